// The parts of the test support that only POSIX systems have: modes,
// /bin/sh, /proc and the drop to nobody.
#include "tests/support/support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace kelvo::testsupport {
namespace {

TEST(TempDir, PrivateAndGoneWithEverythingInIt) {
  std::string path;
  {
    TempDir d("kelvo-support");
    path = d.path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string f = d.write("a/b/c.txt", "x", 0600);
    EXPECT_EQ(f, d / "a/b/c.txt");
    // A directory a test left without permissions does not keep it alive.
    ::chmod((d / "a").c_str(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Shell, StatusOutputAndQuoting) {
  for (const char* word : {"plain", "it's", "$HOME `x` \"q\" \\", ""}) {
    auto r = runShell("printf %s " + shellQuote(word));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, word);
  }
  EXPECT_EQ(runShell("echo out; echo err >&2; exit 3").status, 3);
  EXPECT_EQ(runShell("echo out; echo err >&2; exit 3").out, "out\n");
  EXPECT_EQ(runShell("kill -9 $$").status, -1);
}

TEST(BlockedThread, SeenOnceItWaitsInTheCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<pid_t> reader{0};
  std::thread t([&] {
    reader = threadId();
    char c;
    (void)!::read(fds[0], &c, 1);
  });
  while (reader.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntilBlockedIn(reader, SYS_read));
  EXPECT_FALSE(waitUntilBlockedIn(reader, kPollCall, std::chrono::milliseconds(20)));
  (void)!::write(fds[1], "x", 1);
  t.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A server started on a free port counts once it holds the port itself:
// not while another process holds it, and not after it ended.
TEST(ListensOn, OnlyTheProcessThatHoldsThePort) {
  int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  auto serve = [&](const std::string& script) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", "-c", script.c_str(), std::to_string(port).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const std::string listen =
      "import socket, sys, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); time.sleep(60)\n";
  pid_t holder = serve(listen);
  ASSERT_TRUE(listensOn(holder, port, std::chrono::seconds(30)));

  // The port is taken: a second server ends at its bind, and an idle
  // process never holds it.
  pid_t loser = serve(listen);
  EXPECT_FALSE(listensOn(loser, port, std::chrono::seconds(30)));
  pid_t idle = serve("import time; time.sleep(60)");
  EXPECT_FALSE(listensOn(idle, port, std::chrono::milliseconds(300)));
  for (pid_t p : {holder, loser, idle}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

// Permissions bind in the test's own process where the tests run
// unprivileged, in a child as nobody where they run as root; either way the
// scratch directories are the test's to write.
TEST(AsNobody, PermissionsBindAndTheScratchIsTheTests) {
  if (rerunAsNobody()) return;
  EXPECT_NE(::geteuid(), 0u);
  TempDir d;
  d.write("locked/x", "x");
  ASSERT_EQ(::chmod((d / "locked").c_str(), 0), 0);
  EXPECT_NE(::access((d / "locked/x").c_str(), R_OK), 0);
  EXPECT_EQ(::access(::testing::TempDir().c_str(), W_OK), 0);
}

// Run only as runTestAsNobody's children.
TEST(AsNobody, DISABLED_Passes) { EXPECT_EQ(::geteuid(), 65534u); }
TEST(AsNobody, DISABLED_Fails) { FAIL() << "failed as uid " << ::geteuid(); }
TEST(AsNobody, DISABLED_Skips) { GTEST_SKIP() << "skipped as uid " << ::geteuid(); }

TEST(AsNobody, TheChildsOutcomeComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root drops to nobody";
  struct Case {
    const char* test;
    bool passed, skipped;
    std::string output;
  } cases[] = {
      {"AsNobody.DISABLED_Passes", true, false, "[       OK ] AsNobody.DISABLED_Passes"},
      {"AsNobody.DISABLED_Fails", false, false, "failed as uid 65534"},
      {"AsNobody.DISABLED_Skips", false, true, "skipped as uid 65534"},
      // A name that runs nothing has not passed.
      {"AsNobody.NoSuchTest", false, false, "[  PASSED  ] 0 tests."},
  };
  for (const auto& c : cases) {
    NobodyRun r = runTestAsNobody(c.test);
    EXPECT_EQ(r.passed, c.passed) << c.test << "\n" << r.output;
    EXPECT_EQ(r.skipped, c.skipped) << c.test << "\n" << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.test << "\n" << r.output;
  }
}

}  // namespace
}  // namespace kelvo::testsupport
