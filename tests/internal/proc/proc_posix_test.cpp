/*
 * Starts real programs, mostly small /bin/sh scripts, and checks what the parent gets back and
 * what the child finds at its start. Most tests fill an Options, call run() and compare the
 * ExitStatus and the bytes its writers collected; runSh() wraps that for scripts. Others go to
 * findProgram(), Child::start() or startDetached() directly, where the search on PATH or the life
 * of the process is the point. Several read /proc, so they need Linux. Tests that change signals,
 * the working folder or environment variables alter the whole test process and put the old state
 * back before they end.
 */
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/internal/base/scoped_env.h"
#include "tests/internal/proc/watching_writer.h"
#include "tests/support/support.h"

namespace kelvo::proc {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::ScopedEnv;
using kelvo::testing::WatchingWriter;

// Scripts the tests run are executable unless a test says otherwise.
struct TempDir : testsupport::TempDir {
  // Hides the base's path() behind a field of type fs::path, so that tests can write dir.path /
  // "name". The base is constructed before this initializer runs, so the call is valid here.
  fs::path path = testsupport::TempDir::path();
  fs::path write(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    return testsupport::TempDir::write(name, body, static_cast<mode_t>(mode));
  }
};

Result<ExitStatus> runSh(const std::string& script, Writer* out, std::vector<std::string> extra = {}) {
  Options o;
  // The last "sh" becomes $0 of the script, so that the first of extra is $1 and "$@" holds
  // exactly extra.
  o.argv = {"/bin/sh", "-c", script, "sh"};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.out = out;
  return run(Context::background(), o);
}

TEST(Proc, ArgumentsReachTheChildUnchanged) {
  StringWriter out;
  // printf repeats its format for each argument left, so five arguments give five lines and the
  // empty one still shows as []. $HOME stays literal because the shell does not expand the result
  // of "$@" again.
  auto st = runSh("printf '[%s]\\n' \"$@\"", &out, {"a", "b c", "", "--flag=x", "$HOME"});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out.str(), "[a]\n[b c]\n[]\n[--flag=x]\n[$HOME]\n");
}

TEST(Proc, ExitStatusAndItsTexts) {
  struct Case {
    std::string script;
    // A child ended by a signal has code -1 and the signal's number; shell is then 128 plus that
    // number, as a shell's $? would be: SIGTERM is 15, so 143. After a normal exit signal is 0 and
    // shell equals code.
    int code, signal, shell;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, 0, "exit status 0"},
      {"exit 7", 7, 0, 7, "exit status 7"},
      {"exit 255", 255, 0, 255, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, 143, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, 137, "signal: killed"},
      {"kill -HUP $$", -1, SIGHUP, 129, "signal: hangup"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    auto st = runSh(c.script, &out);
    ASSERT_TRUE(st) << c.script << ": " << st.error().what();
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_EQ(st->shellCode(), c.shell) << c.script;
    EXPECT_EQ(st->text(), c.text) << c.script;
    EXPECT_EQ(st->success(), c.script == "exit 0") << c.script;
  }
}

TEST(Proc, EnvironmentIsInheritedWholeUnlessGiven) {
  ScopedEnv mark("KELVO_PROC_TEST_MARK", "inherited value");
  StringWriter out;
  auto st = runSh("printf '%s|%s\\n' \"$KELVO_PROC_TEST_MARK\" \"${PATH:+set}\"", &out);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(out.str(), "inherited value|set\n");

  Options o;
  o.argv = {"/usr/bin/env"};
  // A given env replaces the inherited one entirely, and its order is kept. env is run by its full
  // path and without a shell, which could add variables of its own to the output.
  o.env = std::vector<std::string>{"ONLY=this", "AND=that"};
  StringWriter own;
  o.out = &own;
  auto st2 = run(Context::background(), o);
  ASSERT_TRUE(st2) << st2.error().what();
  EXPECT_EQ(own.str(), "ONLY=this\nAND=that\n");
}

TEST(Proc, StreamsWithoutDescriptorsArePumped) {
  // Larger than a pipe buffer in both directions, so a pump that is not
  // concurrent with the child would deadlock here.
  std::string input;
  // 200000 lines come to 2,288,890 bytes, far above the 64 KiB a Linux pipe holds by default.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  StringReader in(input);
  StringWriter out, err;
  Options o;
  // cat ends only at end of input, so to-stderr also shows that the write end of the child's input
  // was closed once the reader ran dry.
  o.argv = {"/bin/sh", "-c", "cat; echo to-stderr >&2"};
  o.in = &in;
  o.out = &out;
  o.err = &err;
  auto st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out.str(), input);
  EXPECT_EQ(err.str(), "to-stderr\n");
}

TEST(Proc, StreamsWithDescriptorsAreHandedOver) {
  TempDir dir;
  fs::path file = dir.path / "out.txt";
  // With O_CLOEXEC the descriptor opened here closes at exec, so the child can hold the file only
  // through the copy made its standard output.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdWriter w(fd);
  // The child writes straight to the file: the test checks the descriptor
  // it holds as standard output is the file itself.
  auto st = runSh("echo direct; readlink /proc/self/fd/1", &w);
  ::close(fd);
  ASSERT_TRUE(st) << st.error().what();
  std::ifstream f(file);
  std::string first, second;
  std::getline(f, first);
  std::getline(f, second);
  EXPECT_EQ(first, "direct");
  // /proc gives the path with symbolic links resolved, and the temporary folder may be reached
  // through one, hence canonical().
  EXPECT_EQ(second, fs::canonical(file).string());
}

TEST(Proc, ChildThatStopsReadingDoesNotEndUs) {
  // With SIGPIPE at its default, a write into the closed pipe would kill the
  // test process.
  std::string input(8 << 20, 'x');
  StringReader in(input);
  StringWriter out;
  Options o;
  o.argv = {"/bin/sh", "-c", "head -c 3"};
  o.in = &in;
  o.out = &out;
  auto st = run(Context::background(), o);
  ASSERT_TRUE(st) << st.error().what();
  // head has what it wants after 3 of the 8 MiB and exits with 0. The write that then fails for
  // want of a reader must not turn run()'s result into an error.
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(out.str(), "xxx");
}

TEST(Proc, ChildStartsWithDefaultSignalsWhateverWeIgnoreOrBlock) {
  struct sigaction ign {}, oldInt {}, oldPipe {};
  // Handlers are reset by exec, but an ignored signal stays ignored and the blocked mask is kept.
  // The child gets defaults only if both are undone before its program starts.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &oldInt);
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  StringWriter status;
  Options o;
  // grep is started directly, so /proc/self is the process run() started, with no shell in between
  // that could change its signals.
  o.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  o.out = &status;
  auto st = run(Context::background(), o);
  // A shell that gets Ctrl+C's signal at its default dies of it.
  StringWriter ignored;
  auto interrupted = runSh("kill -INT $$; echo survived", &ignored);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);

  // Checked only after the signal state is back: a failing ASSERT returns from the test at once
  // and would leave SIGINT ignored and blocked for the tests after it.
  ASSERT_TRUE(st) << st.error().what();
  // The standard signals only: the C library's two internal real-time
  // signals are its own business in every program it starts.
  std::string text = status.str();
  // Reads the 16 hex digits after the key, its colon and the tab. Signal n is bit n-1, so a
  // blocked SIGINT (2) would show as 0x2 and SIGTERM (15) as 0x4000; the final mask keeps signals
  // 1 to 31.
  auto maskOf = [&](const std::string& key) {
    std::size_t at = text.find(key + ":\t");
    EXPECT_NE(at, std::string::npos) << text;
    return std::stoull(text.substr(at + key.size() + 2, 16), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(maskOf("SigBlk"), 0u) << text;
  EXPECT_EQ(maskOf("SigIgn"), 0u) << text;
  ASSERT_TRUE(interrupted) << interrupted.error().what();
  EXPECT_EQ(interrupted->signal, SIGINT);
  EXPECT_EQ(interrupted->shellCode(), 130);
  EXPECT_EQ(interrupted->text(), "signal: interrupt");
  EXPECT_EQ(ignored.str(), "");
}

TEST(Proc, EndOfContextKillsTheChild) {
  auto [ctx, cancel] = withCancel(Context::background());
  WatchingWriter out("ready", cancel);
  Options o;
  // exec lets sleep take over the shell's pid, so killing that one process leaves nobody holding
  // the output pipe open.
  o.argv = {"/bin/sh", "-c", "echo ready; exec sleep 600"};
  o.out = &out;
  auto st = run(ctx, o);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->text(), "signal: killed");
}

// A process that has not ended (a zombie has).
bool running(pid_t pid) {
  // For a pid that is gone the file does not open, text stays empty and the result is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself hold blanks or a ')', so the last one is
  // looked for. In "123 (sleep) S 1" the state letter is two characters after it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(Proc, AChildLeadingItsOwnGroupTakesItsBackgroundProcessesAlong) {
  struct Case {
    const char* what;
    const char* script;  // starts a background sleep, writes its pid to $1, says ready
    bool cancel;
    std::string ended;
  } cases[] = {
      {"cancelled", "sleep 600 & echo $! > \"$1\"; echo ready; wait", true, "signal: killed"},
      {"ended on its own", "sleep 600 & echo $! > \"$1\"; echo ready", false, "exit status 0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string pidFile = (dir.path / "pid").string();
    auto [ctx, cancel] = withCancel(Context::background());
    WatchingWriter out("ready", c.cancel ? cancel : std::function<void()>());
    Options o;
    o.argv = {"/bin/sh", "-c", c.script, "sh", pidFile};
    o.out = &out;  // a pipe the background sleep holds open too
    o.ownProcessGroup = true;
    // In the second case the shell exits at once while its sleep still holds the pipe's write end.
    // Without the kill of the group, end of output would come only after 600 seconds.
    auto st = run(ctx, o);
    ASSERT_TRUE(st) << c.what << ": " << st.error().what();
    EXPECT_EQ(st->text(), c.ended) << c.what;
    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild) << c.what;
    // The group's SIGKILL is sent before run() returns, but the kernel ends
    // the grandchild on its own schedule: wait for that, with room for a
    // loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The grandchild is not our child, so waitpid() cannot wait for it; its state is polled in
    // /proc instead.
    while (running(grandchild) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(running(grandchild)) << c.what;
  }
  // Only when asked: otherwise the child stays in our group, for the
  // terminal's Ctrl+C.
  for (bool own : {false, true}) {
    StringWriter out;
    Options o;
    // Field 5 of stat is the process group. $$ names the outer shell even inside $( ), so both
    // numbers are about the child that run() started.
    o.argv = {"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"};
    o.out = &out;
    o.ownProcessGroup = own;
    ASSERT_TRUE(run(Context::background(), o));
    std::istringstream words(out.str());
    pid_t pid = 0, group = 0;
    ASSERT_TRUE(words >> pid >> group) << out.str();
    EXPECT_EQ(group, own ? pid : ::getpgrp()) << own;
  }
}

TEST(Proc, ContextThatHasEndedKillsAtOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  Options o;
  o.argv = {"sleep", "600"};
  auto st = run(ctx, o);
  // A context that ended beforehand is no start error: run() still returns a status, that of a
  // killed child.
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(Proc, StartErrors) {
  TempDir dir;
  // The literal is split because a hex escape takes all hex digits that follow, and the E of ELF
  // is one.
  dir.write("bin/notaprogram", "\x7f" "ELF garbage\n");
  dir.write("bin/notexecutable", "#!/bin/sh\n", fs::perms(0644));
  // The file without execute permission is passed over by the search and reported as not found.
  // The garbage one is found, so its error comes from exec and names the full path. A name with a
  // slash skips PATH.
  ScopedEnv path("PATH", (dir.path / "bin").string() + ":relative/bin:");

  struct Case {
    std::string name, error;
  } cases[] = {
      {"kelvo-no-such-program", "exec: \"kelvo-no-such-program\": executable file not found in $PATH"},
      {"notexecutable", "exec: \"notexecutable\": executable file not found in $PATH"},
      {"notaprogram", "fork/exec " + (dir.path / "bin/notaprogram").string() + ": exec format error"},
      {"/nonexistent/prog", "exec: \"/nonexistent/prog\": no such file or directory"},
  };
  for (const Case& c : cases) {
    Options o;
    o.argv = {c.name};
    auto st = run(Context::background(), o);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().what(), c.error);
  }
}

TEST(Proc, RelativePathEntriesAreNotSearched) {
  TempDir dir;
  dir.write("bin/kelvo-proc-rel", "#!/bin/sh\necho found\n");
  fs::path cwd = fs::current_path();
  // From this folder the entry bin would lead to the program, so "not found" can only mean that
  // relative entries are skipped.
  fs::current_path(dir.path);
  ScopedEnv path("PATH", "bin::.");
  auto found = findProgram("kelvo-proc-rel");
  fs::current_path(cwd);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().what(), "exec: \"kelvo-proc-rel\": executable file not found in $PATH");
}

TEST(Proc, FindProgramTakesTheFirstExecutableOnPath) {
  TempDir dir;
  dir.write("a/tool", "#!/bin/sh\n", fs::perms(0644));
  fs::path b = dir.write("b/tool", "#!/bin/sh\n");
  dir.write("c/tool", "#!/bin/sh\n");
  fs::create_directories(dir.path / "d/tool");
  // The search must pass a folder named tool in d and a file without execute permission in a, then
  // stop at b before c. The slash after b must not be doubled in the result.
  ScopedEnv path("PATH", (dir.path / "d").string() + ":" + (dir.path / "a").string() + ":" +
                             (dir.path / "b").string() + "/:" + (dir.path / "c").string());
  auto found = findProgram("tool");
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_EQ(*found, b.string());
}

TEST(Proc, ChildNotWaitedForIsKilledAndReaped) {
  pid_t pid;
  {
    Options o;
    o.argv = {"sleep", "600"};
    auto child = Child::start(o);
    ASSERT_TRUE(child) << child.error().what();
    pid = child->pid();
  }
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // Only a reaped child gives ECHILD: for one still running waitpid() would have returned 0, for a
  // zombie its pid.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Proc, ADetachedChildRunsOnItsOwn) {
  TempDir dir;
  fs::path mark = dir.path / "ran";
  Options o;
  // The pid is written under another name and then renamed, so once mark exists its content is
  // complete.
  o.argv = {"/bin/sh", "-c", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", mark.string()};
  ASSERT_TRUE(startDetached(o));
  ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(mark); }));
  // Reaped once it has ended: no zombie of ours stays.
  pid_t pid = 0;
  std::ifstream(mark) >> pid;
  // A pid of 0 would make the kill() below address our own process group, which always exists.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie still does, so ESRCH
  // means it has been reaped.
  EXPECT_TRUE(testsupport::waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));

  StringWriter piped;
  o.out = &piped;
  auto st = startDetached(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "exec: a detached program takes no piped stream");
}

}  // namespace
}  // namespace kelvo::proc
