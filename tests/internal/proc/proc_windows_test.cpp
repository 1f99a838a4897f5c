// Child processes on Windows: the command line as the C runtime and the
// shell read it back, handles, exit codes, termination, job objects and
// batch files. The test program is its own child: started with
// KELVO_PROC_CHILD set, it does what the variable names and exits before any
// test runs.
#include "internal/proc/proc.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/internal/base/scoped_env.h"
#include "tests/internal/proc/watching_writer.h"
#include "tests/support/support.h"

// The C runtime's own parse of the command line, as main's argv gets it.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, void* startInfo);

namespace kelvo::proc {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::ScopedEnv;
using kelvo::testing::WatchingWriter;
using win32::narrow;

void say(DWORD which, std::string_view text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

std::vector<std::string> argsOf(int argc, wchar_t** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  return out;
}

// The child's part: KELVO_PROC_CHILD names it, the arguments after the
// program's name are its data.
int childMain(const std::string& mode) {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  int startInfo = 0;
  __wgetmainargs(&argc, &argv, &env, 0, &startInfo);
  std::vector<std::string> args = argsOf(argc, argv);
  if (mode == "args") {
    // Each word in brackets as the C runtime read it, then as the shell's
    // parser (CommandLineToArgvW) did.
    std::string text;
    for (const std::string& a : args) text += "[" + a + "]\n";
    int n = 0;
    wchar_t** shell = CommandLineToArgvW(GetCommandLineW(), &n);
    text += "--\n";
    for (const std::string& a : argsOf(n, shell)) text += "[" + a + "]\n";
    LocalFree(shell);
    say(STD_OUTPUT_HANDLE, text);
    return 0;
  }
  if (mode == "exit") return std::atoi(args.at(1).c_str());
  if (mode == "cat") {
    char buf[16 * 1024];
    DWORD n = 0, w = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &w, nullptr)) return 1;
    }
    say(STD_ERROR_HANDLE, "to-stderr\n");
    return 0;
  }
  if (mode == "head") {
    char buf[3];
    DWORD n = 0;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr);
    say(STD_OUTPUT_HANDLE, std::string_view(buf, n));
    return 0;
  }
  if (mode == "env") {
    std::string text;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      if (e[0] != L'=') text += narrow(e) + "\n";  // the drives' working folders
    }
    FreeEnvironmentStringsW(block);
    say(STD_OUTPUT_HANDLE, text);
    return 0;
  }
  if (mode == "stdout-type") {
    say(STD_OUTPUT_HANDLE, "direct\n");
    say(STD_OUTPUT_HANDLE, GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_DISK ? "disk\n" : "other\n");
    return 0;
  }
  if (mode == "sleep") {
    say(STD_OUTPUT_HANDLE, "ready\n");
    Sleep(600 * 1000);
    return 0;
  }
  if (mode == "touch") {
    HANDLE h = CreateFileW(win32::widen(args.at(1)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
    return 0;
  }
  if (mode == "group") {
    // Leaves a sleeping child of its own behind, holding our output too,
    // says its pid, then sleeps as well or ends (args[1]).
    Options o;
    o.argv = {args.at(0)};
    o.env = std::vector<std::string>{"KELVO_PROC_CHILD=sleep"};
    auto child = Child::start(o);
    if (!child) return 2;
    say(STD_OUTPUT_HANDLE, std::to_string(child->pid()) + "\nready\n");
    if (args.at(1) == "sleep") Sleep(600 * 1000);
    // Without the Child's destructor, which would end the grandchild.
    ExitProcess(0);
  }
  return 99;
}

const bool kIsChild = [] {
  if (auto mode = getEnv("KELVO_PROC_CHILD")) std::exit(childMain(*mode));
  return false;
}();

std::string self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return narrow(std::wstring_view(buf, n));
}

// This program in mode, with args after its name.
Options childOptions(const std::string& mode, std::vector<std::string> args = {}) {
  Options o;
  o.argv = {self()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  setEnv("KELVO_PROC_CHILD", mode);
  return o;
}

// The environment variable is read by the child at its start: set while a
// test starts children, gone afterwards.
struct ChildTest : ::testing::Test {
  void TearDown() override { unsetEnv("KELVO_PROC_CHILD"); }
};

// The process of that id has ended (or is gone), within the limit.
bool ends(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  DWORD limit = static_cast<DWORD>(testsupport::scaled(std::chrono::seconds(30)).count());
  bool ended = WaitForSingleObject(h, limit) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST_F(ChildTest, ArgumentsReachTheChildUnchangedByEitherParser) {
  const std::vector<std::string> words = {
      "a", "b c", "", "--flag=x", "$HOME", "%PATH%", "a\"b", "\"", "\"\"", "a\\b", "a\\\\b", "a\\\"b", "a\\\\\"b",
      "C:\\dir\\", "C:\\my dir\\", "\\\\server\\share\\", "\\", "\\\\", "\\\"", "tab\there", "new\nline",
      "caf\xc3\xa9 \xe2\x98\x83", "x&y|z<w>v^u", "'single'", " lead", "trail ",
  };
  // The program's own name with a blank: a hard link to this program in a
  // folder with one.
  testsupport::TempDir dir;
  const std::string program = dir.path() + "\\a folder\\kelvo child.exe";
  fs::create_directories(nativePath(program).parent_path());
  ASSERT_TRUE(CreateHardLinkW(win32::widen(program).c_str(), win32::widen(self()).c_str(), nullptr));
  for (const std::string& name : {self(), program}) {
    Options o = childOptions("args", words);
    o.argv[0] = name;
    StringWriter out;
    o.out = &out;
    auto st = run(Context::background(), o);
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_TRUE(st->success()) << st->text();
    std::string want = "[" + name + "]\n";
    for (const std::string& w : words) want += "[" + w + "]\n";
    EXPECT_EQ(out.str(), want + "--\n" + want);
  }
}

TEST_F(ChildTest, ExitCodesAndTheirTexts) {
  struct Case {
    std::string code;
    int want;
    std::string text;
  } cases[] = {
      {"0", 0, "exit status 0"},
      {"7", 7, "exit status 7"},
      {"255", 255, "exit status 255"},
      {"70000", 70000, "exit status 70000"},
  };
  for (const Case& c : cases) {
    auto st = run(Context::background(), childOptions("exit", {c.code}));
    ASSERT_TRUE(st) << c.code << ": " << st.error().what();
    EXPECT_EQ(st->code, c.want);
    EXPECT_TRUE(st->exited());
    EXPECT_EQ(st->shellCode(), c.want);
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.want == 0);
  }
}

TEST_F(ChildTest, EnvironmentIsInheritedWholeUnlessGiven) {
  ScopedEnv mark("KELVO_PROC_TEST_MARK", "inherited value \xe2\x82\xac");
  StringWriter out;
  Options o = childOptions("env");
  o.out = &out;
  auto st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_NE(out.str().find("KELVO_PROC_TEST_MARK=inherited value \xe2\x82\xac\n"), std::string::npos) << out.str();

  StringWriter own;
  o.out = &own;
  o.env = std::vector<std::string>{"KELVO_PROC_CHILD=env", "ONLY=this", "AND=th\xc3\xa0t"};
  st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  // Wine adds variables of its own (WINE..., SystemRoot) to every process.
  EXPECT_TRUE(own.str().starts_with("KELVO_PROC_CHILD=env\nONLY=this\nAND=th\xc3\xa0t\n")) << own.str();
  EXPECT_EQ(own.str().find("KELVO_PROC_TEST_MARK"), std::string::npos) << own.str();
}

TEST_F(ChildTest, StreamsWithoutDescriptorsArePumped) {
  // Larger than a pipe's buffer both ways, so a pump that is not
  // concurrent with the child would deadlock here.
  std::string input;
  for (int i = 0; i < 50000; ++i) input += "line " + std::to_string(i) + "\n";
  StringReader in(input);
  StringWriter out, err;
  Options o = childOptions("cat");
  o.in = &in;
  o.out = &out;
  o.err = &err;
  auto st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out.str(), input);
  EXPECT_EQ(err.str(), "to-stderr\n");
}

TEST_F(ChildTest, StreamsWithDescriptorsAreHandedOver) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "\\out.txt";
  int fd = _wopen(win32::widen(file).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  FdWriter w(fd);
  Options o = childOptions("stdout-type");
  o.out = &w;
  auto st = run(Context::background(), o);
  _close(fd);
  ASSERT_TRUE(st) << st.error().what();
  // The file itself is the child's standard output, not a pipe to it.
  EXPECT_EQ(testsupport::slurp(file), "direct\ndisk\n");
}

TEST_F(ChildTest, ChildThatStopsReadingDoesNotEndUs) {
  std::string input(8 << 20, 'x');
  StringReader in(input);
  StringWriter out;
  Options o = childOptions("head");
  o.in = &in;
  o.out = &out;
  auto st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(out.str(), "xxx");
}

// Windows has no signals: the child is ended, and reported as ended by the
// number it was sent.
TEST_F(ChildTest, EndOfContextOrASignalEndsTheChild) {
  auto [ctx, cancel] = withCancel(Context::background());
  WatchingWriter out("ready", cancel);
  Options o = childOptions("sleep");
  o.out = &out;
  auto st = run(ctx, o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(st->signal, 9);
  EXPECT_EQ(st->shellCode(), 137);
  EXPECT_EQ(st->text(), "signal: killed");

  auto [ended, cancelEnded] = withCancel(Context::background());
  cancelEnded();
  st = run(ended, childOptions("sleep"));
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(st->text(), "signal: killed");

  auto child = Child::start(childOptions("sleep"));
  ASSERT_TRUE(child) << child.error().what();
  child->signal(15);
  child->signal(9);  // the first one ended it
  st = child->wait();
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->text(), "signal: terminated");
  EXPECT_FALSE(child->wait());
}

TEST_F(ChildTest, AChildLeadingItsOwnGroupTakesWhatItStartedAlong) {
  struct Case {
    const char* what;
    const char* then;
    bool cancel;
    std::string ended;
  } cases[] = {
      {"cancelled", "sleep", true, "signal: killed"},
      {"ended on its own", "exit", false, "exit status 0"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = withCancel(Context::background());
    WatchingWriter out("ready", c.cancel ? cancel : std::function<void()>());
    Options o = childOptions("group", {c.then});
    o.out = &out;  // a pipe the grandchild holds open too
    o.ownProcessGroup = true;
    auto st = run(ctx, o);
    ASSERT_TRUE(st) << c.what << ": " << st.error().what();
    EXPECT_EQ(st->text(), c.ended) << c.what;
    DWORD grandchild = static_cast<DWORD>(std::stoul(out.seen()));
    EXPECT_TRUE(ends(grandchild)) << c.what;
  }
}

TEST_F(ChildTest, OnlyTheStandardHandlesAreInherited) {
  // The write end of a pipe, inheritable: while a child holds a copy, the
  // pipe has a writer.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  auto child = Child::start(childOptions("sleep"));
  ASSERT_TRUE(child) << child.error().what();
  CloseHandle(w);
  DWORD avail = 0;
  EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr)) << "the child holds the pipe's write end";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(r);
}

TEST_F(ChildTest, AChildNotWaitedForIsEnded) {
  DWORD pid = 0;
  {
    auto child = Child::start(childOptions("sleep"));
    ASSERT_TRUE(child) << child.error().what();
    pid = static_cast<DWORD>(child->pid());
  }
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h != nullptr) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

TEST_F(ChildTest, ADetachedChildRunsOnItsOwn) {
  testsupport::TempDir dir;
  const std::string mark = dir.path() + "\\ran";
  ASSERT_TRUE(startDetached(childOptions("touch", {mark})));
  EXPECT_TRUE(testsupport::waitUntil([&] { return fs::exists(nativePath(mark)); }));

  StringWriter piped;
  Options o = childOptions("touch", {mark});
  o.out = &piped;
  auto st = startDetached(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "exec: a detached program takes no piped stream");
}

// cmd.exe runs a batch file: words it would split or read are quoted, and
// words no quoting keeps from it are refused.
TEST_F(ChildTest, BatchFilesGetTheirWordsOrNothing) {
  testsupport::TempDir dir;
  const std::string script = dir.write("bin\\echo args.cmd", "@echo [%1]\r\n@echo [%~2]\r\n@echo [%3]\r\n");
  StringWriter out;
  Options o;
  o.argv = {script, "x&echo injected", "a b", "plain"};
  o.out = &out;
  auto st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(st->success()) << st->text();
  EXPECT_EQ(out.str(), "[\"x&echo injected\"]\r\n[a b]\r\n[plain]\r\n");

  ScopedEnv path("PATH", dir.path() + "\\bin");
  dir.write("bin\\kelvo-proc-batch.bat", "@echo [%1]\r\n");
  StringWriter found;
  o.argv = {"kelvo-proc-batch", "by name"};
  o.out = &found;
  st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(found.str(), "[\"by name\"]\r\n");

  for (const char* word : {"%PATH%", "a\"b", "a!b", "line\r\nbreak"}) {
    o.argv = {script, "fine", word};
    st = run(Context::background(), o);
    ASSERT_FALSE(st) << word;
    EXPECT_EQ(st.error().what(), "fork/exec " + script +
                                     ": argument 2 holds %, !, a double quote or a line break, which cmd.exe would not "
                                     "pass on unchanged");
  }
}

TEST_F(ChildTest, StartErrors) {
  testsupport::TempDir dir;
  dir.write("bin\\notaprogram.exe", "MZ garbage\n");
  ScopedEnv path("PATH", dir.path() + "\\bin;relative\\bin;");
  struct Case {
    std::string name, error;
  } cases[] = {
      {"kelvo-no-such-program", "exec: \"kelvo-no-such-program\": executable file not found in %PATH%"},
      {"notaprogram", "fork/exec " + dir.path() + "\\bin\\notaprogram.exe: exec format error"},
      {"C:\\nonexistent\\prog", "exec: \"C:\\nonexistent\\prog\": no such file or directory"},
  };
  for (const Case& c : cases) {
    Options o;
    o.argv = {c.name};
    auto st = run(Context::background(), o);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().what(), c.error);
  }
  Options nul;
  nul.argv = {self(), std::string("a\0b", 3)};
  auto st = run(Context::background(), nul);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "fork/exec " + self() + ": invalid argument");
}

TEST(FindProgram, SearchesAbsoluteEntriesWithEachExtension) {
  testsupport::TempDir dir;
  dir.write("rel\\tool.exe", "");
  dir.write("a\\tool.txt", "");
  fs::create_directories(nativePath(dir.path() + "\\b\\tool.exe"));
  dir.write("c\\tool.cmd", "");
  dir.write("d\\tool.exe", "");
  dir.write("e\\tool", "");
  dir.write("f\\my.tool", "");
  const fs::path cwd = fs::current_path();
  fs::current_path(nativePath(dir.path()));
  ScopedEnv ext("PATHEXT", ".EXE;.CMD");
  // Relative entries are skipped, a quoted one is read without its quotes.
  ScopedEnv path("PATH", "rel;.;;" + dir.path() + "\\a;\"" + dir.path() + "\\b\";" + dir.path() + "\\c\\;" +
                             dir.path() + "\\d;" + dir.path() + "\\e;" + dir.path() + "\\f");
  struct Case {
    std::string name, found, error;
  } cases[] = {
      // The folders in PATH's order, each with every extension: a folder
      // named tool.exe and a file of another extension are passed by.
      {"tool", dir.path() + "\\c\\tool.cmd", ""},
      {"TOOL.EXE", dir.path() + "\\d\\TOOL.EXE", ""},
      {"my.tool", dir.path() + "\\f\\my.tool", ""},
      {dir.path() + "/d/tool", dir.path() + "/d/tool.exe", ""},
      // A name without extension is no program by itself.
      {dir.path() + "\\e\\tool", "", "exec: \"" + dir.path() + "\\e\\tool\": no such file or directory"},
      {"rel\\tool", dir.path() + "\\rel\\tool.exe", ""},
      {"", "", "exec: \"\": executable file not found in %PATH%"},
  };
  for (const Case& c : cases) {
    auto found = findProgram(c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().what();
    EXPECT_EQ(fs::absolute(nativePath(*found)), fs::absolute(nativePath(c.found))) << c.name;
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kelvo::proc
