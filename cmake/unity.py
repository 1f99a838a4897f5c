#!/usr/bin/env python3
"""Groups a target's source files into unity units: a few files compiled as
one, so that their headers are parsed and their templates instantiated once.

    unity.py [--cache FILE] OUT_DIR TARGET SOURCE_DIR MAX_FILES MAX_BYTES FILE...

Writes OUT_DIR/TARGET_N.cpp (only those whose text changed), removes the
target's units it no longer makes, and prints the files to compile, one a
line: the units, and the files that build alone. Files are named relative to
SOURCE_DIR, so the units hold no path of the checkout and ccache hits across
clones. --cache keeps each file's scan in FILE until the file changes.

One unit is one translation unit, so what a file declares for itself alone
reaches the files after it: the names in its anonymous namespace, its static
functions and namespace-scope constants, its using-directives and its macros.
A name that reaches a file which uses it unqualified could be taken for
another one there (a better overload, or one that hides the name the file
meant) and change what it does without a compile error. So a file never
joins a unit in which such a name of its own is used by another file, or
another file's is used by it. A name that a block, a type's body or a
parameter list declares is found there before any other file's, so its uses
there, after the declaration, are no lookups that another file's name could
meet. A file that defines macros or opens a
namespace with a using-directive comes last in its unit. Every unit includes
first the headers all of its files include, so that what one file declares
never reaches the headers of another; a file that includes after its code
has begun, or after a macro of its own, builds alone.
"""
import json
import os
import re
import sys

# Changed whenever the scan changes what it finds, so that cached scans of
# an older one are not used.
SCANNER = 7

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t class co_await
co_return co_yield concept const consteval constexpr constinit const_cast continue decltype default
delete do double dynamic_cast else enum explicit export extern false final float for friend goto if
inline int long mutable namespace new noexcept not nullptr operator or override private protected
public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while std
""".split())

TOKEN = re.compile(r"""
    (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])*')
  | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<num>\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*)
  | (?P<punct>::|->|[{}()\[\];,<>=.~&*+\-!%^|/?:#])
  | (?P<ws>\s+)
  | (?P<other>.)
""", re.X | re.S)


def strip_comments(text):
    """The text with comments blanked, keeping line breaks and literals."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            # A digit separator (1'000) is no character literal; a prefix
            # (L'x', u8'x') is.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
                k -= 1
            if c == "'" and k < i and text[k].isdigit():
                out.append(c)
                i += 1
                continue
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Source:
    FIELDS = ("size", "includes", "alone", "closes", "own", "used", "aliases")

    @classmethod
    def restore(cls, path, entry):
        src = cls.__new__(cls)
        src.path = path
        src.rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
        for f in cls.FIELDS:
            v = entry[f]
            setattr(src, f, {k: set(x) for k, x in v.items()} if f in ("own", "used") else v)
        return src

    def saved(self):
        return {f: {k: sorted(x) for k, x in getattr(self, f).items()} if f in ("own", "used") else getattr(self, f)
                for f in self.FIELDS}

    def __init__(self, path):
        self.path = path
        self.rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        self.size = len(raw.encode("utf-8", errors="replace"))
        self.includes = []
        self.alone = False    # builds as a unit of its own
        self.closes = False   # no file may follow it in its unit
        defined = coded = False
        code_lines = []
        text = strip_comments(raw)
        raw_lines = raw.split("\n")
        for n, line in enumerate(text.split("\n")):
            s = line.strip()
            if s.startswith("#"):
                d = re.sub(r"^#\s*", "", s)
                if d.startswith("include"):
                    # The name as written: literals are blanked in the scan.
                    d = re.match(r'\s*#\s*(include\s*("[^"]*"|<[^>]*>))', raw_lines[n]).group(1)
                    self.includes.append(self.tree_include(d))
                    # The unit's includes come first: ahead of a macro meant
                    # to configure one of them, and outside the namespace
                    # of one included within the code.
                    self.alone = self.alone or defined or coded
                elif d.startswith("define"):
                    defined = self.closes = True
                code_lines.append("")
            else:
                coded = coded or bool(s)
                code_lines.append(line)
        self.own = {}         # names that reach the files after it -> their namespaces
        self.aliases = {}     # of those, the aliases: name -> what it names
        self.used = {}        # namespace -> identifiers its code there may look up unqualified
        self.scan("\n".join(code_lines))

    def tree_include(self, directive):
        """The include line, with a name found beside the file written as the
        tree names it (as the compiler looks beside the file first)."""
        m = re.match(r'include\s*"([^"]+)"', directive)
        if m:
            beside = os.path.join(os.path.dirname(self.path), m.group(1))
            if os.path.exists(beside):
                return '#include "%s"' % os.path.relpath(beside, ROOT).replace(os.sep, "/")
            return '#include "%s"' % m.group(1)
        return "#" + directive

    def scan(self, code):
        toks = []
        for m in TOKEN.finditer(code):
            kind = m.lastgroup
            if kind == "ws":
                continue
            toks.append(("lit", '""') if kind in ("str", "chr") else (kind, m.group(0)))
        # Scopes: each '{' opens a named namespace ('ns' with its name), an
        # anonymous one ('anon'), a type's body ('type') or a 'block'.
        stack = []
        starts = []   # where each open scope began
        stmt = []     # tokens of the declaration being read at namespace scope
        at = []       # their positions
        uses = []     # (position, namespace, identifier)
        # Names a block or a type declares for itself: name -> [(from, scope)]
        # with scope the position of its '{'; a lookup of the name from there
        # to the scope's end finds that declaration before any file's.
        local = {}
        ends = {}     # scope's '{' -> its '}'
        prev = None
        for i, (kind, t) in enumerate(toks):
            at_ns = all(k in ("ns", "anon") for k, _ in stack)
            space = "::".join(n for k, n in stack if k == "ns" and n)
            if kind == "id" and t not in KEYWORDS and prev not in (".", "->", "::"):
                uses.append((i, space, t))
            prev = t
            if t == "{":
                opened = self.opening(stmt)
                if at_ns and opened[0] in ("block", "type"):
                    self.declaration(stmt, space, "anon" in (k for k, _ in stack), body=True)
                if not at_ns:
                    for name, j in local_names(stmt, at, body=True):
                        local.setdefault(name, []).append((j, starts[-1]))
                if opened[0] in ("block", "type"):
                    for name, j in parameters(stmt, at):
                        local.setdefault(name, []).append((j, i))
                stack.append(opened)
                starts.append(i)
                stmt, at = [], []
            elif t == "}":
                if stack:
                    stack.pop()
                    ends[starts.pop()] = i
                stmt, at = [], []
            elif t == ";":
                if at_ns:
                    self.declaration(stmt, space, "anon" in (k for k, _ in stack), body=False)
                else:
                    for name, j in local_names(stmt, at, body=False):
                        local.setdefault(name, []).append((j, starts[-1]))
                stmt, at = [], []
            else:
                stmt.append(t)
                at.append(i)
        for i, space, t in uses:
            if not any(j <= i <= ends.get(scope, len(toks)) for j, scope in local.get(t, ())):
                self.used.setdefault(space, set()).add(t)

    def opening(self, stmt):
        if stmt and stmt[0] == "inline":
            stmt = stmt[1:]
        if stmt and stmt[0] == "namespace":
            if len(stmt) == 1:
                return ("anon", "")
            name = "".join(t for t in stmt[1:] if t != "inline")
            # Test files once kept their helpers in a namespace that each
            # unit named apart; one merged from an older branch would share
            # it with the other files of its unit, unseen by the scan.
            if name == "KELVO_UNIT":
                sys.exit("unity.py: %s opens namespace KELVO_UNIT, which no longer exists: "
                         "its helpers belong in namespace {" % self.rel)
            return ("ns", name)
        if stmt and stmt[0] == "extern" and len(stmt) == 2 and stmt[1] == '""':
            return ("ns", "")   # extern "C" {
        depth = 0
        for j, t in enumerate(stmt):
            if t in ("(", "["):
                depth += 1
            elif t in (")", "]"):
                depth -= 1
            elif t == "=" and depth == 0:
                return ("block", "")   # an initializer
            elif t in ("class", "struct", "union", "enum") and depth == 0:
                # struct X {...} and not struct X* f() {...}: a body follows
                # the head directly or after a base list.
                if "(" not in stmt[j:]:
                    return ("type", "")
        return ("block", "")

    def declaration(self, stmt, space, in_anon, body):
        """Records the names a namespace-scope declaration gives the file
        alone: everything in an anonymous namespace, and static functions,
        constants, using-directives and aliases anywhere."""
        if not stmt:
            return
        s = list(stmt)
        # template <...>
        while s and s[0] == "template":
            s = s[angle_end(s, 1) + 1:]
        if not s:
            return
        if s[0] == "using":
            if s[1:2] == ["namespace"]:
                if not self.harmless_using(s):
                    self.closes = True
            elif "=" in s:
                self.declare(s[1], space)      # using X = ...;
                self.aliases[s[1]] = "".join(s[3:])
            else:
                # using a::b, c::d;  each name stands for what it names
                item = []
                for t in s[1:] + [","]:
                    if t != ",":
                        item.append(t)
                    elif item:
                        self.declare(item[-1], space)
                        self.aliases[item[-1]] = "".join(item)
                        item = []
            return
        if s[0] == "namespace" and "=" in s:
            self.declare(s[1], space)          # a namespace alias
            self.aliases[s[1]] = "".join(s[3:])
            return
        if s[0] in ("static_assert", "friend", '""'):
            return
        # A macro's invocation (TEST(...) {...}, KELVO_RECORD(...);) names
        # nothing the scan can see.
        if re.fullmatch(r"[A-Z][A-Z0-9_]+", s[0]) and s[1:2] == ["("]:
            return
        head = s[:s.index("(")] if "(" in s else s
        internal = in_anon or "static" in head or (
            not body and ("const" in head or "constexpr" in head) and "extern" not in head and "inline" not in head)
        if internal:
            for name in self.declared_names(s, body):
                self.declare(name, space)

    def declare(self, name, space):
        self.own.setdefault(name, set()).add(space)

    @staticmethod
    def harmless_using(s):
        """Using-directives that bring in only literal operators, which no
        name of another file can meet."""
        text = "".join(s)
        return re.fullmatch(r"usingnamespacestd(::(literals|chrono_literals|string_literals|string_view_literals))+", text) is not None

    @staticmethod
    def declared_names(s, body):
        names = set()
        # Type heads: struct X, enum class X, union X.
        for j, t in enumerate(s):
            if t in ("struct", "class", "union", "enum"):
                k = j + 1
                while k < len(s) and s[k] in ("class", "struct", "alignas", "final"):
                    k += 1
                if k < len(s) and re.match(r"[A-Za-z_]", s[k]) and s[k] not in KEYWORDS:
                    names.add(s[k])
                break
        # Declarators: the identifier before the first '(' at the top level
        # (a function) and those before '=', '{', '[', ',' or the end (a
        # variable), skipping what sits inside brackets and initializers.
        depth = 0
        angle = 0
        after_init = False
        for j, t in enumerate(s):
            if t in ("(", "["):
                if depth == 0 and not after_init and j > 0:
                    name = s[j - 1]
                    if t == "(" and j > 1 and s[j - 2] == "operator":
                        names.add("operator")
                    elif re.match(r"[A-Za-z_]", name) and name not in KEYWORDS:
                        if not (j > 1 and s[j - 2] == "::"):
                            names.add(name)
                depth += 1
            elif t in (")", "]"):
                depth -= 1
            elif depth == 0 and t == "<":
                angle += 1
            elif depth == 0 and t == ">" and angle:
                angle -= 1
            elif depth == 0 and angle == 0 and t == "=":
                if j > 0 and re.match(r"[A-Za-z_]", s[j - 1]) and s[j - 1] not in KEYWORDS:
                    names.add(s[j - 1])
                after_init = True
            elif depth == 0 and angle == 0 and t == ",":
                after_init = False
            elif j > 1 and s[j - 1] == "operator":
                names.add("operator")
        if not body and s and re.match(r"[A-Za-z_]", s[-1]) and s[-1] not in KEYWORDS:
            names.add(s[-1])   # int x;  Type name;
        if body and s and re.match(r"[A-Za-z_]", s[-1]) and s[-1] not in KEYWORDS and "(" not in s and \
                not any(t in ("struct", "class", "union", "enum") for t in s):
            names.add(s[-1])   # Type name{...}, and not the base of struct X : Base {
        return names


# Words that may begin or make up a type in a declaration.
TYPE_WORDS = set("""
auto bool char char8_t char16_t char32_t const constexpr double float int long short signed static
thread_local typename unsigned void volatile wchar_t std
""".split())


def local_names(stmt, at, body):
    """The names a statement within a block or a type's body declares there,
    with their positions: `T name = ...;`, `T a, *b;`, `T name{`, `T name(...)`,
    a type's head (`struct Case {`), `namespace fs = ...;`, `using X = ...;` and `using a::X;`.
    Anything else declares nothing, as far as the scan knows."""
    s, a = list(stmt), list(at)
    while len(s) > 1 and s[0] in ("public", "private", "protected") and s[1] == ":":
        s, a = s[2:], a[2:]
    if not s:
        return []
    if s[0] in ("struct", "class", "union", "enum"):
        k = 1
        while k < len(s) and s[k] in ("class", "struct", "final"):
            k += 1
        if body and k < len(s) and re.fullmatch(r"[A-Za-z_]\w*", s[k]) and s[k] not in KEYWORDS and \
                all(t not in ("(", "=") for t in s[k + 1:]):
            return [(s[k], a[k])]
        return []
    if len(s) >= 3 and s[0] in ("namespace", "using") and s[2] == "=" and re.fullmatch(r"[A-Za-z_]\w*", s[1]):
        return [(s[1], a[1])]
    if s[0] == "using" and s[1:2] != ["namespace"] and "," not in s and re.fullmatch(r"[A-Za-z_]\w*", s[-1]):
        return [(s[-1], a[-1])]   # using a::b;
    # The type: words, qualified names, balanced <...>, then *, & or const.
    j, typed = 0, False
    while j < len(s):
        t = s[j]
        if t in TYPE_WORDS or (re.fullmatch(r"[A-Za-z_]\w*", t) and t not in KEYWORDS):
            if typed and s[j - 1] not in ("::",) and j + 1 < len(s) and s[j + 1] in ("=", "{", "(", "[", ","):
                break   # the declarator
            if typed and s[j - 1] not in ("::",) and j + 1 == len(s):
                break
            typed = True
            j += 1
        elif t == "::" or (typed and t in ("*", "&")):
            j += 1
        elif t == "<" and typed:
            k = angle_end(s, j)
            if k == len(s):
                return []
            j = k + 1
        else:
            return []
    if j >= len(s) or not typed or s[j] in TYPE_WORDS:
        return []
    names = [(s[j], a[j])]
    # Further declarators after commas outside brackets: `, *b = ...`.
    depth = 0
    for k in range(j + 1, len(s)):
        t = s[k]
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1
        elif t == "," and depth == 0:
            m = k + 1
            while m < len(s) and s[m] in ("*", "&"):
                m += 1
            if m < len(s) and re.fullmatch(r"[A-Za-z_]\w*", s[m]) and s[m] not in KEYWORDS and \
                    (m + 1 == len(s) or s[m + 1] in ("=", "{", "(", "[", ",")):
                names.append((s[m], a[m]))
    return names


def parameters(stmt, at):
    """The parameters a function's or a lambda's body sees: the names of the
    parenthesized list that closes its head (`f(const Case& c) {`,
    `[&](int n) mutable {`); none for `if (...) {` and the other statements."""
    s = list(stmt)
    while s and s[-1] in ("const", "noexcept", "override", "final", "mutable"):
        s = s[:-1]
    if not s or s[-1] != ")":
        return []
    depth, k = 0, len(s) - 1
    while k >= 0:
        if s[k] == ")":
            depth += 1
        elif s[k] == "(":
            depth -= 1
            if depth == 0:
                break
        k -= 1
    if k < 1:
        return []
    before = s[k - 1]
    if not (before == "]" or (re.fullmatch(r"[A-Za-z_]\w*", before) and before not in KEYWORDS)):
        return []
    # A macro's arguments (TEST(Suite, Name) {) name nothing.
    if re.fullmatch(r"[A-Z][A-Z0-9_]+", before):
        return []
    names = []
    seg, depth = [], 0
    for m in range(k + 1, len(s)):
        t = s[m]
        if t in ("(", "[", "<"):
            depth += 1
        elif t in (")", "]", ">"):
            depth -= 1
        if (t == "," and depth == 0) or m == len(s) - 1:
            if "=" in seg:
                seg = seg[:seg.index("=")]
            got = local_names([x for x, _ in seg], [p for _, p in seg], body=False)
            names.extend(got[:1])
            seg = []
        else:
            seg.append((t, at[m]))
    return names


def angle_end(s, j):
    """The position of the '>' that closes the '<' at s[j], or len(s) when
    none does (a statement's tokens hold no ';', '{' or '}')."""
    depth = 0
    for k in range(j, len(s)):
        if s[k] == "<":
            depth += 1
        elif s[k] == ">":
            depth -= 1
            if depth == 0:
                return k
    return len(s)


def within(inner, outer):
    """Whether code in namespace inner sees the names of namespace outer."""
    return outer == "" or inner == outer or inner.startswith(outer + "::")


def homes(target, space):
    """The namespaces that hold what an alias declared in space names (the
    target as written, "a::b::n"): a::b within space, or a::b itself."""
    absolute = target.startswith("::")
    target = target.lstrip(":")
    if "::" not in target:
        return []
    home = target.rsplit("::", 1)[0]
    return [home] if absolute or not space else [home, space + "::" + home]


def meet(a, b):
    """Whether a's names may reach b's lookups or b's reach a's: a name of
    one file's, declared in a namespace the other's code lies in (or within),
    that the other uses unqualified there. An alias both files declare alike
    is the same name to both; so is an alias to code in the namespace that
    holds what it names, where lookup finds that first (the helpers of
    namespace kelvo::cli::testing that kelvo::cli's files take in with
    `using testing::X;`, and their own definitions)."""
    def reaches(x, y):
        for name, spaces in x.own.items():
            alias = x.aliases.get(name)
            if alias is not None and alias == y.aliases.get(name):
                continue
            for space, names in y.used.items():
                if name not in names:
                    continue
                for s in spaces:
                    if within(space, s) and not (alias is not None and any(within(space, h) for h in homes(alias, s))):
                        return True
        return False
    return reaches(a, b) or reaches(b, a)


def batches(sources, max_files, max_bytes):
    """Greedy, in the order given: a file joins the first open unit with
    room whose files it does not meet."""
    units = []
    for src in sources:
        if src.alone:
            units.append([src])
            continue
        placed = False
        for u in units:
            if u[0].alone or u[-1].closes or len(u) >= max_files:
                continue
            if sum(x.size for x in u) + src.size > max_bytes:
                continue
            if any(meet(src, x) for x in u):
                continue
            u.append(src)
            placed = True
            break
        if not placed:
            units.append([src])
    return units


def load(paths, cache_path):
    """The scan of every file, from the cache where the file is unchanged."""
    cache = {}
    if cache_path and os.path.exists(cache_path):
        try:
            with open(cache_path, encoding="utf-8") as f:
                cache = json.load(f)
        except (OSError, ValueError):
            cache = {}
    if cache.get("scanner") != SCANNER:
        cache = {"scanner": SCANNER}
    sources, changed = [], False
    for path in paths:
        st = os.stat(path)
        key = [st.st_mtime_ns, st.st_size]
        entry = cache.get(path)
        if entry and entry["key"] == key:
            src = Source.restore(path, entry)
        else:
            src = Source(path)
            cache[path] = dict(src.saved(), key=key)
            changed = True
        sources.append(src)
    if cache_path and changed:
        os.makedirs(os.path.dirname(cache_path), exist_ok=True)
        tmp = "%s.%d" % (cache_path, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(cache, f)
        os.replace(tmp, cache_path)
    return sources


def main(argv):
    global ROOT
    args = argv[1:]
    cache_path = None
    while args and args[0].startswith("--"):
        if args[0] == "--cache":
            cache_path = args[1]
            args = args[2:]
        else:
            sys.exit("unity.py: unknown option " + args[0])
    out_dir, target, ROOT, max_files, max_bytes = args[:5]
    ROOT = os.path.abspath(ROOT)
    sources = load(args[5:], cache_path)
    os.makedirs(out_dir, exist_ok=True)
    result = []
    for n, unit in enumerate(batches(sources, int(max_files), int(max_bytes))):
        if len(unit) == 1:
            result.append(unit[0].path)
            continue
        includes = []
        for src in unit:
            for inc in src.includes:
                if inc not in includes:
                    includes.append(inc)
        body = []
        for src in unit:
            body.append('#include "%s"\n' % src.rel)
        text = "// Generated by cmake/unity.py: one unit of %s.\n%s\n\n%s" % (target, "\n".join(includes), "".join(body))
        path = os.path.join(out_dir, "%s_%d.cpp" % (target, n))
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        result.append(path)
    # Units of an earlier configuration that this one no longer makes.
    for name in os.listdir(out_dir):
        path = os.path.join(out_dir, name)
        if re.fullmatch(re.escape(target) + r"_\d+\.cpp", name) and path not in result:
            os.remove(path)
    print("\n".join(result))


ROOT = "."
if __name__ == "__main__":
    main(sys.argv)
