/*
 * Runs runPython and the deploy and serve commands against a shell script that takes the place of
 * the Python interpreter. PyHost writes that script into a temporary directory under the wanted
 * names and makes the directory the whole PATH; the script then reports its arguments, a variable
 * and a line of stdin on stdout, where the assertions read them. KELVO_PY_TEST_ variables, set
 * before the run, decide how the script ends. The Status that comes back goes through
 * App::exitCode, which gives the process code and prints any message. PATH, the variables and the
 * SIGINT disposition belong to the whole process, so these tests cannot share it with others
 * running at the same time.
 */
#include "internal/cli/python.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/cli/core/app.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/exit.h"
#include "tests/internal/base/scoped_env.h"

namespace kelvo::cli {
namespace {

using core::App, core::errInterrupted, core::exitError, core::usageErrorOf, core::lookPath;

namespace fs = std::filesystem;
using kelvo::testing::ScopedEnv;

// Prints what it was started with, then behaves as the test's variables say.
// Started through PATH, so $0 is the file that the search found.
constexpr const char* fakeRunner = R"(#!/bin/sh
echo "program=${0##*/}"
for a in "$@"; do echo "arg=$a"; done
echo "mark=$KELVO_PY_TEST_MARK"
if read -r line; then echo "stdin=$line"; fi
echo "runner diagnostics" >&2
if [ -n "$KELVO_PY_TEST_SELF_INT" ]; then kill -INT $$; fi
if [ -n "$KELVO_PY_TEST_WAIT" ]; then echo ready; exec /bin/sleep 600; fi
exit ${KELVO_PY_TEST_EXIT:-0}
)";

// Forwards to a StringWriter and runs a callback once a marker is seen.
class WatchingWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    (void)inner.write(data);
    // Searching the text gathered so far, not just this piece, finds a marker that was split over
    // two writes. The exchange empties onMarker before the callback runs, so it fires at most
    // once, even if it causes another write.
    if (onMarker && inner.str().find(marker) != std::string::npos) std::exchange(onMarker, nullptr)();
    return {};
  }
  StringWriter inner;
  std::string marker;
  std::function<void()> onMarker;
};

// An App on captured streams, with a PATH that holds only the runners the
// test puts there (so the machine's own python3 never answers).
struct PyHost {
  App a;
  std::shared_ptr<WatchingWriter> out = std::make_shared<WatchingWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  fs::path bin;
  // Optional because bin must be known before the override can be built, and because the
  // destructor ends it by hand before the directory goes.
  std::optional<ScopedEnv> path;

  explicit PyHost(const std::vector<std::string>& runners, std::string input = "") {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kelvo-python-XXXXXX").string();
    bin = ::mkdtemp(tmpl.data());
    for (const std::string& name : runners) {
      std::ofstream(bin / name) << fakeRunner;
      // The temporary stream above is closed at the end of its statement, so the script is
      // complete by now. A file made by ofstream has no execute bit, and the PATH search needs
      // one.
      fs::permissions(bin / name, fs::perms(0755));
    }
    // This replaces PATH and adds nothing to it. The script therefore has to get by with shell
    // builtins and absolute paths such as /bin/sleep.
    path.emplace("PATH", bin.string());
    a.Streams.In = std::make_shared<StringReader>(std::move(input));
    a.Streams.Out = out;
    a.Streams.ErrOut = err;
    a.LookPath = lookPath;
  }
  ~PyHost() {
    path.reset();
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(bin, ec);
  }
  std::string stdout_() const { return out->inner.str(); }
};

// What counts is the part before a double colon, which must end in .py with exactly that case. So
// x.py::y.txt is a target although it ends in .txt, while app.py:main, with a single colon, is one
// word that ends in main.
TEST(PythonTarget, Recognition) {
  struct Case {
    const char* word;
    bool target;
  } cases[] = {
      {"train.py", true},      {"app.py::main", true}, {".py", true},          {"dir/app.py", true},
      {"app.py::", true},      {"x.py::y.txt", true},  {"APP.PY", false},      {"app.Py", false},
      {"app.pyc", false},      {"app.py:main", false}, {"notes.txt", false},   {"py", false},
      {"", false},             {"app.py ", false},     {"app.py.bak", false},  {"--gpu", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPythonTarget(c.word), c.target) << '"' << c.word << '"';
}

TEST(PythonTarget, Verbs) {
  for (const char* w : {"run", "deploy", "serve"}) EXPECT_TRUE(isPythonVerb(w)) << w;
  for (const char* w : {"Run", "get", "", "runs", "apply"}) EXPECT_FALSE(isPythonVerb(w)) << w;
}

TEST(RunPython, ChildGetsTheRunnerCommandLineStreamsAndEnvironment) {
  // With both names on PATH, the expected program=python3 also shows which one is preferred.
  PyHost h({"python3", "python"}, "hello runner\n");
  ScopedEnv mark("KELVO_PY_TEST_MARK", "from the client's environment");
  // The empty argument and the one with a space would vanish or split if a shell rebuilt the
  // command line; here they must arrive as "arg=" and "arg=a b".
  Status st = runPython(h.a, Context::background(), "run", {"app.py::main", "--epochs", "3", "", "a b"});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(h.stdout_(),
            "program=python3\n"
            "arg=-m\narg=kelvo._app\narg=run\n"
            "arg=app.py::main\narg=--epochs\narg=3\narg=\narg=a b\n"
            "mark=from the client's environment\n"
            "stdin=hello runner\n");
  EXPECT_EQ(h.err->str(), "runner diagnostics\n");
}

TEST(RunPython, ProgramChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> onPath;
    bool lookup;
    std::string program;  // empty: the start fails
    std::string error;
  } cases[] = {
      {"both, lookup", {"python3", "python"}, true, "python3", ""},
      {"python only, lookup", {"python"}, true, "python", ""},
      {"python3 only, no lookup", {"python3"}, false, "python3", ""},
      // Without the hook the name is python3 even when only python exists.
      {"python only, no lookup", {"python"}, false, "", "exec: \"python3\": executable file not found in $PATH"},
      {"neither, lookup", {}, true, "", "exec: \"python\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    PyHost h(c.onPath);
    // With the hook, python3 is looked up first and python second, so when neither exists the
    // error names python, the last one tried.
    if (!c.lookup) h.a.LookPath = nullptr;
    Status st = runPython(h.a, Context::background(), "deploy", {"app.py"});
    if (c.program.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().what(), c.error) << c.name;
      // Printed by the error rendering; exit code 1.
      EXPECT_EQ(h.a.exitCode(Context::background(), st), 1) << c.name;
      EXPECT_EQ(h.err->str(), "Error: " + c.error + "\n") << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().what();
    // Cuts stdout at the first newline, which leaves the program= line.
    EXPECT_EQ(h.stdout_().substr(0, h.stdout_().find('\n')), "program=" + c.program) << c.name;
  }
}

TEST(RunPython, ExitStatusPassesThroughSilently) {
  for (int code : {1, 2, 7, 125, 255}) {
    PyHost h({"python3"});
    ScopedEnv exit("KELVO_PY_TEST_EXIT", std::to_string(code));
    Status st = runPython(h.a, Context::background(), "run", {"train.py"});
    ASSERT_FALSE(st);
    // The code travels in an exitError whose inner error is empty, so exitCode has a number to
    // return and nothing to print.
    const exitError* e = st.error().as<exitError>();
    ASSERT_NE(e, nullptr) << st.error().what();
    EXPECT_EQ(e->code(), code);
    EXPECT_FALSE(e->err().has_value());
    EXPECT_EQ(h.a.exitCode(Context::background(), st), code);
    // Only the runner's own words reach stderr.
    EXPECT_EQ(h.err->str(), "runner diagnostics\n");
  }
}

// An ignored signal stays ignored across fork and exec, unlike a handler, which exec resets. The
// child's SIGINT must therefore be put back to the default explicitly.
TEST(RunPython, ChildHasDefaultInterruptHandlingWhileWeIgnoreIt) {
  PyHost h({"python3"});
  ScopedEnv selfInt("KELVO_PY_TEST_SELF_INT", "1");
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &old);
  // The old disposition returns right after this call and before the first ASSERT, because a
  // failed ASSERT leaves the test at once and SIGINT would stay ignored for later tests.
  Status st = runPython(h.a, Context::background(), "run", {"train.py"});
  ::sigaction(SIGINT, &old, nullptr);
  // Had the child inherited our SIG_IGN it would have exited 0.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "signal: interrupt");
  // Death by a signal has no exit status to pass on, so it is an ordinary error and maps to 1.
  EXPECT_EQ(st.error().as<exitError>(), nullptr);
  EXPECT_EQ(h.a.exitCode(Context::background(), st), 1);
}

TEST(RunPython, InterruptedRunKillsTheChildAndExits130Silently) {
  PyHost h({"python3"});
  ScopedEnv wait("KELVO_PY_TEST_WAIT", "1");
  auto [ctx, cancel] = withCancelCause(Context::background());
  // The script prints this line last and then replaces itself with sleep, keeping its process id.
  // Cancelling on it needs no timer, and the kill hits the process that holds the output pipe.
  h.out->marker = "ready\n";
  // The init-capture makes a copy, since C++17 does not let a lambda capture a structured binding
  // directly.
  h.out->onMarker = [cancel = cancel] { cancel(errInterrupted()); };
  Status st = runPython(h.a, ctx, "serve", {"app.py"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "signal: killed");
  // Drops the runner's own diagnostics, so the last check sees just what exitCode prints.
  h.err->clear();
  // exitCode gets ctx, not a background context, because ctx carries the interrupt as its cancel
  // cause. 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(h.a.exitCode(ctx, st), 130);
  EXPECT_EQ(h.err->str(), "");
}

// deploy and serve under a bare root, as the command tree attaches them.
struct CmdRun {
  int code;
  Status status;
};
CmdRun executeVerb(PyHost& h, const std::vector<std::string>& args) {
  command::Command root("kelvo");
  root.flagErrorFunc = [](command::Command&, const Error& e) { return usageErrorOf(e.what()); };
  root.addCommand(newPythonCmd(h.a, "deploy"));
  root.addCommand(newPythonCmd(h.a, "serve"));
  root.setOut(*h.out);
  root.setErr(*h.err);
  root.setIn(*h.a.Streams.In);
  Status st = root.execute(Context::background(), args);
  // exitCode also prints the error to the host's stderr, so callers can check that text as soon as
  // this returns.
  return {h.a.exitCode(Context::background(), st), st};
}

TEST(PythonCmd, Help) {
  PyHost h({});
  auto deploy = newPythonCmd(h.a, "deploy");
  EXPECT_EQ(deploy->use, "deploy APP.py");
  EXPECT_EQ(deploy->shortHelp, "Deploy the kelvo.App in APP.py as a persistent App");
  EXPECT_EQ(deploy->example, "  kelvo deploy app.py");
  auto serve = newPythonCmd(h.a, "serve");
  EXPECT_EQ(serve->use, "serve APP.py");
  EXPECT_EQ(serve->shortHelp, "Run the App in APP.py and redeploy it whenever a file changes");
  EXPECT_EQ(serve->example, "  kelvo serve app.py");
}

TEST(PythonCmd, RunsTheRunnerWithTheVerbAndTheOneFile) {
  PyHost h({"python3"});
  CmdRun r = executeVerb(h, {"serve", "app.py"});
  EXPECT_EQ(r.code, 0) << (r.status ? "" : r.status.error().what());
  // The variable is unset here, hence the bare "mark=". Stdin is empty, so the script's read fails
  // and no stdin= line follows.
  EXPECT_EQ(h.stdout_(), "program=python3\narg=-m\narg=kelvo._app\narg=serve\narg=app.py\nmark=\n");
}

TEST(PythonCmd, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"deploy", "notes.txt"}, "deploy takes a Python file that defines a kelvo.App, such as app.py"},
      {{"serve", "APP.PY"}, "serve takes a Python file that defines a kelvo.App, such as app.py"},
      {{"deploy"}, "accepts 1 arg(s), received 0"},
      {{"serve", "a.py", "b.py"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    // A working runner is on PATH, so empty stdout below means the arguments were refused before
    // any start.
    PyHost h({"python3"});
    CmdRun r = executeVerb(h, c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(h.err->str(), "Error: " + c.message + "\n");
    // The runner never started.
    EXPECT_EQ(h.stdout_(), "");
  }
}

}  // namespace
}  // namespace kelvo::cli
