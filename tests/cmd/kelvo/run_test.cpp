// The real binary on the main road: `kelvo run` against the emulator with
// real Jobs (the emulator runs each Job's command from the uploaded source),
// streaming the log, the final line, the exit code, and Ctrl+C with and
// without a terminal.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "process_support.h"
#include "tests/platform/blobs.h"
#include "tests/platform/emulator.h"
#include "tests/platform/jobs.h"
#include "tests/platform/logs.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// Prints its arguments and a file of the uploaded source, then exits with
// the code the first argument names.
constexpr const char* kTrain = R"(import sys
print("data:", open("data/config.txt").read().strip(), flush=True)
print("args:", " ".join(sys.argv[1:]), flush=True)
sys.exit(int(sys.argv[1]))
)";

// Announces itself, then waits to be cancelled.
constexpr const char* kLong = R"(import time
print("started", flush=True)
time.sleep(600)
)";

class RunRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tokens = {{"k-alice", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    emulator::installLogs(*server);
    emulator::installBlobs(*server);
    emulator::JobOptions jo;
    jo.runJobs = true;
    jo.trustedUsers = {"alice"};
    jo.scratchRoot = scratch.path();
    life = &emulator::jobs(*server, jo);
    project.write("train.py", kTrain);
    project.write("long.py", kLong);
    project.write("data/config.txt", "lr=0.1\n");
    project.write(".kelvoignore", "secret.txt\n");
    project.write("secret.txt", "do not upload\n");
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::map<std::string, std::string> env() {
    return baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "k-alice"}});
  }
  ProcessResult run(const std::vector<std::string>& args) {
    Process p(kelvoBinary(), {.args = args, .env = env(), .cwd = project.path()});
    return p.wait();
  }

  TempDir home, project, scratch;
  std::unique_ptr<emulator::Server> server;
  emulator::Jobs* life = nullptr;
};

TEST_F(RunRoad, RunsTheCommandFromTheUploadedSourceAndTakesItsExitCode) {
  struct Case {
    std::string code;
    int exit;
    std::string final;
  } cases[] = {
      {"0", 0, " ✓ Succeeded in "},
      {"3", 3, " ✗ Failed         (BackoffLimitExceeded) after "},
  };
  for (const auto& c : cases) {
    auto r = run({"run", "--gpu", "L4", "--", "python3", "train.py", c.code, "--lr", "0.1"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    // Standard output carries the Job's log and nothing else.
    EXPECT_EQ(r.out, "data: lr=0.1\nargs: " + c.code + " --lr 0.1\n") << r.err;
    EXPECT_NE(r.err.find(" created · no estimate · Ctrl+C to cancel, -d to detach\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ▶ Running\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.final), std::string::npos) << r.err;
  }
  // The ignored file never left the machine.
  for (const auto& req : server->journal()) EXPECT_EQ(req.body.find("do not upload"), std::string::npos);
}

TEST_F(RunRoad, DetachReturnsAtOnceAndTheJobRunsOn) {
  auto r = run({"run", "-d", "--", "python3", "train.py", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" · kelvo logs -f job/run-"), std::string::npos) << r.err;
  EXPECT_TRUE(life->waitFinished(1, 60s));
}

TEST_F(RunRoad, LogsOfARealJobByIndexAndAttempt) {
  auto r = run({"run", "-d", "--", "python3", "train.py", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string name = r.err.substr(4, r.err.find(' ') - 4);  // "job/NAME created ..."
  ASSERT_TRUE(life->waitFinished(1, 60s));
  const std::string log = "data: lr=0.1\nargs: 0\n";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{}, log},
      {{"--index", "0"}, log},
      {{"--attempt", "1"}, log},
      {{"--rank", "0"}, log},
      {{"--all-indexes"}, "[0] data: lr=0.1\n[0] args: 0\n"},
      {{"--attempt", "2"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"logs", "job/" + name};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto l = run(args);
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(l.out, c.out) << args.back();
  }
}

TEST_F(RunRoad, WithoutATerminalCtrlCCancelsAndExits130) {
  Process p(kelvoBinary(), {.args = {"run", "--", "python3", "long.py"}, .env = env(), .cwd = project.path()});
  ASSERT_TRUE(p.waitForOut("started\n"));
  p.signal(SIGINT);
  auto r = p.wait();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("Canceling job/run-"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << r.err;
  // The emulator killed the command and the Job ended.
  EXPECT_TRUE(life->waitFinished(1, 60s));
  EXPECT_EQ(life->cancels(), 1u);
}

// A process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST_F(RunRoad, ACancelledJobTakesTheProcessesItsCommandStartedAlong) {
  // The emulator runs the command in a process group of its own and kills
  // the group: a background grandchild would otherwise live on, keep the log
  // open and leave the Job Running.
  std::string pidFile = scratch.path() + "/grandchild.pid";
  Process p(kelvoBinary(), {.args = {"run", "--", "sh", "-c", "sleep 600 & echo $! > \"$1\"; echo started; wait", "job",
                                     pidFile},
                            .env = env(),
                            .cwd = project.path()});
  ASSERT_TRUE(p.waitForOut("started\n"));
  pid_t grandchild = 0;
  ASSERT_TRUE(std::ifstream(pidFile) >> grandchild);
  p.signal(SIGINT);
  auto r = p.wait();
  EXPECT_EQ(r.exitCode, 130) << r.err;
  ASSERT_TRUE(life->waitFinished(1, 60s));
  EXPECT_FALSE(running(grandchild));
  auto jobs = server->list("kelvo.dev/v1", "Job", "default");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"]["phase"], "Cancelled");
}

TEST_F(RunRoad, NonASCIINamesReachTheJob) {
  project.write("donn\xC3\xA9" "es/caf\xC3\xA9.txt", "bonjour\n");
  auto r = run({"run", "--", "cat", "donn\xC3\xA9" "es/caf\xC3\xA9.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "bonjour\n") << r.err;
}

TEST_F(RunRoad, IgnoreFileThatIsAFIFOFailsInsteadOfHanging) {
  ASSERT_EQ(::mkfifo((project.path() + "/.gitignore").c_str(), 0644), 0);
  auto r = run({"run", "--", "python3", "train.py", "0"});
  EXPECT_EQ(r.exitCode, 125) << r.err;
  EXPECT_EQ(r.err, "Error: pack source: .gitignore is not a regular file\n");
  EXPECT_TRUE(server->journal().empty());
}

// The kelvo-source-* archives in dir.
std::vector<std::string> sourceArchives(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("kelvo-source-")) out.push_back(name);
  }
  return out;
}

// Waits (bounded, so a broken build fails instead of hanging) until kelvo's
// temporary archive in dir holds compressed bytes.
bool waitForArchiveBytes(const std::string& dir) {
  for (int i = 0; i < 12000; ++i) {
    for (const std::string& name : sourceArchives(dir)) {
      std::error_code ec;
      if (std::filesystem::file_size(dir + "/" + name, ec) > 0 && !ec) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// p's end, or SIGKILL after a minute: a process that ignores the signal it
// got fails the test instead of hanging it.
ProcessResult waitAtMostAMinute(Process& p) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread guard([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 60s, [&] { return ended; })) p.signal(SIGKILL);
  });
  ProcessResult r = p.wait();
  {
    std::lock_guard lk(mu);
    ended = true;
  }
  cv.notify_all();
  guard.join();
  return r;
}

TEST_F(RunRoad, SignalsWhilePackingLeaveNoTemporaryArchive) {
  // 1 TiB that reads as zeros and takes no disk: packing it outlasts the
  // test. The archive's file gets its first bytes (a buffer's worth of
  // compressed zeros) only well inside the copy of this one file, which is
  // where every signal lands.
  {
    std::ofstream(project.path() + "/huge.bin");
    ASSERT_EQ(::truncate((project.path() + "/huge.bin").c_str(), off_t(1) << 40), 0);
  }
  // Each ends the run as Ctrl+C does and exits 128 + the signal.
  struct Case {
    int sig;
    int code;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    TempDir tmp;
    auto e = env();
    e["TMPDIR"] = tmp.path();
    Process p(kelvoBinary(), {.args = {"run", "--", "python3", "train.py", "0"}, .env = e, .cwd = project.path()});
    ASSERT_TRUE(waitForArchiveBytes(tmp.path()));
    p.signal(c.sig);
    auto r = waitAtMostAMinute(p);
    EXPECT_TRUE(r.exited) << "killed by " << r.termSignal;
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sourceArchives(tmp.path()).empty());
  }
  // Nothing reached the server: packing comes before the offer.
  EXPECT_TRUE(server->journal().empty());
}

TEST_F(RunRoad, OnATerminalCtrlCAsksAndYCancels) {
  Terminal t({"run", "--", "python3", "long.py"}, env(), project.path());
  ASSERT_TRUE(t.waitFor("started")) << t.screen();
  t.type("\x03");
  ASSERT_TRUE(t.waitFor("? [y/N] ")) << t.screen();
  EXPECT_NE(t.screen().find("\r\nCancel job/run-"), std::string::npos) << t.screen();
  t.type("y\r");
  EXPECT_EQ(t.wait(), 130) << t.screen();
  EXPECT_NE(t.screen().find("Canceling job/run-"), std::string::npos) << t.screen();
  // It followed the Job to its end.
  EXPECT_NE(t.screen().find(" ✗ Cancelled      · $0"), std::string::npos) << t.screen();
  EXPECT_EQ(life->cancels(), 1u);
}

TEST_F(RunRoad, OnATerminalAnotherAnswerDetaches) {
  Terminal t({"run", "--", "python3", "long.py"}, env(), project.path());
  ASSERT_TRUE(t.waitFor("started")) << t.screen();
  t.type("\x03");
  ASSERT_TRUE(t.waitFor("? [y/N] ")) << t.screen();
  t.type("n\r");
  EXPECT_EQ(t.wait(), 130) << t.screen();
  EXPECT_NE(t.screen().find("Detached; `kelvo logs -f job/run-"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("Canceling"), std::string::npos) << t.screen();
  // The Job keeps running after a detach.
  EXPECT_EQ(life->cancels(), 0u);
  EXPECT_EQ(life->finished(), 0u);
}

}  // namespace
}  // namespace kelvo::testing
