#!/usr/bin/env python3
"""The units cmake/unity.py forms: files whose own names could meet stay
apart, others share a unit, and a unit compiles to what its files did alone.

    unity_test.py UNITY_PY [COMPILER]
"""
import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

spec = importlib.util.spec_from_file_location("unity", sys.argv[1])
unity = importlib.util.module_from_spec(spec)
spec.loader.exec_module(unity)
COMPILER = sys.argv[2] if len(sys.argv) > 2 else None

TRIM = """
    #include <string>
    namespace kelvo {
    inline std::string trim(const std::string& s) { return "kelvo::trim(" + s + ")"; }
    }
"""

# name: (files in order, the units expected as lists of file indexes)
CASES = {
    "a helper another file calls unqualified keeps them apart": ([
        """namespace kelvo { namespace { int trim(const char*) { return 1; } } int a() { return trim("x"); } }""",
        """namespace kelvo { int b(const char* s) { return trim(s); } }""",
    ], [[0], [1]]),
    "helpers of other names share a unit": ([
        """namespace kelvo { namespace { int fooA() { return 1; } } int a() { return fooA(); } }""",
        """namespace kelvo { namespace { int fooB() { return 2; } } int b() { return fooB(); } }""",
    ], [[0, 1]]),
    "a static function or a constant counts as the file's own": ([
        """namespace kelvo { static int trim(int x) { return x; } const int kLimit = 3; int a() { return trim(kLimit); } }""",
        """namespace kelvo { int b(); int c() { return kLimit + b(); } }""",
    ], [[0], [1]]),
    "a name in a namespace the other file's code is not in reaches nothing": ([
        """namespace kelvo::a { namespace { int trim(int x) { return x; } } int f() { return trim(1); } }""",
        """namespace kelvo::b { int trim(int); int g() { return trim(2); } }""",
    ], [[0, 1]]),
    "a name of an enclosing namespace reaches the code nested in it": ([
        """namespace kelvo { namespace { int trim(int x) { return x; } } }""",
        """namespace kelvo::cli { int trim(long); int g() { return trim(2L); } }""",
    ], [[0], [1]]),
    "members, qualified calls, comments and strings are no lookups": ([
        """namespace kelvo { namespace { int trim(int x) { return x; } } int f() { return trim(1); } }""",
        """namespace kelvo { int g(S s, S* p) { /* trim(1) */ const char* t = "trim(2)"; // trim(4)
           return s.trim() + p->trim() + base::trim(3) + (t != nullptr); } }""",
    ], [[0, 1]]),
    "aliases both files declare alike are one name": ([
        """#include <map>\nnamespace kelvo { using table = std::map<int, int>; table a(); }""",
        """#include <map>\nnamespace kelvo { using table = std::map<int, int>; table b(); }""",
    ], [[0, 1]]),
    "an alias to what the other file's own namespace holds is the same name there": ([
        """namespace kelvo::cli { namespace testing { struct App {}; } namespace { using testing::App; App a(); } }""",
        """namespace kelvo::cli::testing { App make(); }""",
        """namespace kelvo::cli::testing::deep { App made(); }""",
    ], [[0, 1, 2]]),
    "an alias to another namespace's name keeps them apart": ([
        """namespace kelvo::cli { namespace { using testing::App; App a(); } }""",
        """namespace kelvo::cli::core { App make(); }""",
    ], [[0], [1]]),
    "an alias another file reads otherwise keeps them apart": ([
        """#include <map>\nnamespace kelvo { using table = std::map<int, int>; table a(); }""",
        """namespace kelvo { table::value_type b(); }""",
    ], [[0], [1]]),
    "a using-directive closes its unit": ([
        """namespace kelvo { namespace detail { int x(); } using namespace detail; int a() { return x(); } }""",
        """namespace kelvo { int b(); }""",
        """namespace kelvo { int c(); }""",
    ], [[0], [1, 2]]),
    "literal operators come in without closing": ([
        """#include <chrono>\nusing namespace std::chrono_literals;\nnamespace kelvo { auto a() { return 1s; } }""",
        """namespace kelvo { int b(); }""",
    ], [[0, 1]]),
    "a macro set before an include, or an include within the code, builds alone": ([
        """#define TOML_HEADER_ONLY 1\n#include <cstdio>\nnamespace kelvo { int a(); }""",
        """namespace kelvo {\n#include "table.inc"\n}""",
        """namespace kelvo { int c(); }""",
    ], [[0], [1], [2]]),
    "a macro after the includes closes its unit": ([
        """#include <cstdio>\n#define KELVO_NOTE "x"\nnamespace kelvo { const char* a() { return KELVO_NOTE; } }""",
        """namespace kelvo { int b(); }""",
    ], [[0], [1]]),
    "test files' helpers of one name keep them apart as library files'": ([
        """namespace kelvo { namespace { int helper() { return 1; } TEST(A, B) { check(helper()); } } }""",
        """namespace kelvo { namespace { int helper() { return 2; } TEST(A, C) { check(helper()); } } }""",
        """namespace kelvo { namespace { int other() { return 3; } TEST(A, D) { check(other()); } } }""",
    ], [[0, 2], [1]]),
    "a name a block, a parameter list or a type declares for itself is no lookup of another file's": ([
        """namespace kelvo { namespace { int job() { return 1; } struct Case {}; } int a() { return job(); } }""",
        """namespace kelvo { namespace {
           TEST(A, B) { struct Case { int n; }; const Case cases[] = {{1}}; int job = cases[0].n; check(job); }
           int twice(const int& job) { return 2 * job; }
           auto half = [](int job) { return job / 2; };
           struct Row { int job; int get() const { return job; } };
           void f() { namespace fs = std::filesystem; check(fs::path()); } } }""",
        """namespace kelvo { namespace { int fs() { return 3; } } }""",
    ], [[0, 1, 2]]),
    "a name looked up before its block declares it, after the block or in a condition is": ([
        """namespace kelvo { namespace { int job() { return 1; } } int a() { return job(); } }""",
        """namespace kelvo { void f() { check(job()); int job = 2; check(job); } }""",
        """namespace kelvo { void g() { { int job = 2; check(job); } check(job()); } }""",
        """namespace kelvo { void h(bool a) { if (a && job) { check(job); } } }""",
        """namespace kelvo { struct Row { int job; }; int k() { return job(); } }""",
    ], [[0], [1, 2, 3, 4]]),
    "a macro's invocation declares nothing": ([
        """namespace kelvo { namespace { TEST(Suite, Case) { check(1); } } }""",
        """namespace kelvo { namespace { TEST(Suite, Other) { check(2); } } }""",
    ], [[0, 1]]),
}


class Units(unittest.TestCase):
    def form(self, texts, max_files=8):
        with tempfile.TemporaryDirectory() as d:
            unity.ROOT = d
            paths = []
            for i, t in enumerate(texts):
                p = os.path.join(d, "f%d.cpp" % i)
                with open(p, "w") as f:
                    f.write(textwrap.dedent(t))
                paths.append(p)
            units = unity.batches([unity.Source(p) for p in paths], max_files, 1 << 20)
            return [[paths.index(s.path) for s in u] for u in units]

    def test_cases(self):
        for name, (texts, want) in CASES.items():
            with self.subTest(name):
                self.assertEqual(self.form(texts), want)

    def test_a_namespace_of_the_old_unit_macro_is_refused(self):
        with self.assertRaises(SystemExit) as e:
            self.form(["""namespace kelvo { namespace KELVO_UNIT { int helper(); } }"""])
        self.assertIn("KELVO_UNIT", str(e.exception))

    def test_limits(self):
        texts = ["namespace kelvo { int f%d(); }" % i for i in range(5)]
        self.assertEqual(self.form(texts, max_files=2), [[0, 1], [2, 3], [4]])

    @unittest.skipUnless(COMPILER, "no compiler given")
    def test_unit_keeps_each_files_meaning(self):
        # Together, b's unqualified trim would find a's better match and
        # return 1; the units keep b with the header's trim.
        with tempfile.TemporaryDirectory() as d:
            unity.ROOT = d
            files = {
                "trim.h": TRIM,
                "a.cpp": """#include "trim.h"
                    namespace kelvo { namespace { std::string trim(const char*) { return "a's own"; } }
                    std::string a() { return trim("x"); } }""",
                "b.cpp": """#include "trim.h"
                    namespace kelvo { std::string b(const char* s) { return trim(s); } }""",
                "main.cpp": """#include <cstdio>
                    #include <string>
                    namespace kelvo { std::string a(); std::string b(const char*); }
                    int main() { std::printf("%s|%s", kelvo::a().c_str(), kelvo::b("y").c_str()); }""",
            }
            for n, t in files.items():
                with open(os.path.join(d, n), "w") as f:
                    f.write(textwrap.dedent(t))
            out = subprocess.run([sys.executable, sys.argv[1], os.path.join(d, "units"), "t", d, "8", "100000",
                                  os.path.join(d, "a.cpp"), os.path.join(d, "b.cpp")],
                                 check=True, capture_output=True, text=True).stdout.split()
            self.assertEqual([os.path.basename(p) for p in out], ["a.cpp", "b.cpp"])
            exe = os.path.join(d, "prog")
            subprocess.run([COMPILER, "-std=c++20", "-I", d, "-o", exe, *out, os.path.join(d, "main.cpp")], check=True)
            got = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
            self.assertEqual(got, "a's own|kelvo::trim(y)")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
