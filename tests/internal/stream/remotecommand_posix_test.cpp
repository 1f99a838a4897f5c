// The v5 remote-command client against the emulator's pod exec route, which
// runs real commands on this machine: output and error output apart, the
// end of input as [255, 0] while output still flows, the exit Status in its
// three forms, a connection that ends without one, and terminal sizes.
#include "internal/stream/remotecommand.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/ws/ws.h"
#include "tests/platform/emulator.h"
#include "tests/platform/processes.h"
#include "tests/support/support.h"

namespace kelvo::stream {
namespace {

using namespace std::chrono_literals;

class ScriptedSizes final : public SizeQueue {
 public:
  explicit ScriptedSizes(std::deque<TerminalSize> s) : sizes_(std::move(s)) {}
  std::optional<TerminalSize> next() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !sizes_.empty() || stopped_; });
    if (sizes_.empty()) return std::nullopt;
    auto s = sizes_.front();
    sizes_.pop_front();
    return s;
  }
  void stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TerminalSize> sizes_;
  bool stopped_ = false;
};

class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator writes a command's input to its pipe, which a command
    // that has exited no longer reads; its program ignores SIGPIPE, and so
    // does the process that runs it here.
    std::signal(SIGPIPE, SIG_IGN);
    emulator::Options o;
    o.tokens = {{"k-1", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    procs = &emulator::processes(*server, {.trustedUsers = {"alice"}});
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // Dials the pod route for argv with the given query switches.
  std::unique_ptr<ws::Conn> exec(const std::vector<std::string>& argv, bool in, bool tty = false) {
    std::string url = server->baseURL() + "/api/v1/namespaces/p/pods/x/exec?";
    for (const auto& a : argv) url += "command=" + escape(a) + "&";
    url += std::string("stdin=") + (in ? "true" : "false") + "&stdout=true&stderr=" + (tty ? "false" : "true") +
           "&tty=" + (tty ? "true" : "false");
    ws::DialOptions o;
    o.header.set("Authorization", "Bearer k-1");
    o.protocols = {kRemoteCommandProtocol};
    o.proxy = transport::ProxyEnv{};
    auto c = ws::dial(Context::background(), url, o);
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  static std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  std::unique_ptr<emulator::Server> server;
  emulator::Processes* procs = nullptr;
};

TEST_F(RemoteCommandTest, InputOutputAndTheExitCode) {
  // Output written after the end of input still arrives.
  auto c = exec({"sh", "-c", "cat; echo after >&2; echo done; exit 3"}, true);
  ASSERT_TRUE(c);
  StringReader in("hello\nworld\n");
  StringWriter out, err;
  Status st = remoteCommand(*c, {.in = &in, .out = &out, .err = &err});
  ASSERT_FALSE(st);
  const auto* exit = st.error().as<ExitCodeError>();
  ASSERT_NE(exit, nullptr) << st.error().what();
  EXPECT_EQ(exit->code(), 3);
  EXPECT_EQ(st.error().what(), "command terminated with exit code 3");
  EXPECT_EQ(out.str(), "hello\nworld\ndone\n");
  EXPECT_EQ(err.str(), "after\n");
  EXPECT_TRUE(procs->inputEnded("pod-x-1"));
}

TEST_F(RemoteCommandTest, StatusForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // empty: success
  } cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 255"}, "command terminated with exit code 255"},
      {{"no-such-program-here"}, "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const auto& tc : cases) {
    auto c = exec(tc.argv, false);
    ASSERT_TRUE(c);
    StringWriter out;
    Status st = remoteCommand(*c, {.out = &out});
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st) << tc.argv[0];
      EXPECT_EQ(st.error().what(), tc.err);
    }
  }
}

// Input without end, as from a device: every read has bytes.
class EndlessInput final : public Reader {
 public:
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::memset(buf, 'x', n);
    return n;
  }
};

// A command that exits while input still flows: the server sends the
// Status and closes, and the input's sends refused by that close never
// stand in for the Status, however the two meet.
TEST_F(RemoteCommandTest, ACommandThatEndsWhileInputFlowsReportsItsStatus) {
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    auto c = exec({"head", "-c", "5"}, true);
    ASSERT_TRUE(c);
    EndlessInput in;
    StringWriter out;
    Status st = remoteCommand(*c, {.in = &in, .out = &out});
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(out.str(), "xxxxx");
  }
}

TEST_F(RemoteCommandTest, AConnectionThatEndsWithoutAStatusIsAnError) {
  auto c = exec({"sh", "-c", "echo ready; exec sleep 60"}, false);
  ASSERT_TRUE(c);
  testsupport::WatchedWriter out;
  std::optional<Status> st;
  std::jthread run([&] { st = remoteCommand(*c, {.out = &out}); });
  ASSERT_TRUE(out.waitFor([](const std::string& t) { return t == "ready\n"; })) << out.str();
  procs->abortAttached("pod-x-1");
  run.join();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().what(),
            "the stream ended before the remote command's exit status: websocket: close 1006 (abnormal closure): "
            "unexpected EOF");
}

TEST_F(RemoteCommandTest, SizesReachTheTerminal) {
  // stty reads the pseudo-terminal's size once the second size has come.
  auto c = exec({"sh", "-c", "read x; stty size"}, true, true);
  ASSERT_TRUE(c);
  ScriptedSizes sizes({{80, 24}, {120, 40}});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdReader in(fds[0]);
  StringWriter out;
  std::optional<Status> st;
  std::jthread run([&] { st = remoteCommand(*c, {.in = &in, .out = &out, .sizes = &sizes}); });
  ASSERT_TRUE(procs->waitSizes("pod-x-1", 2, 10s));
  ASSERT_EQ(::write(fds[1], "go\n", 3), 3);
  run.join();
  ::close(fds[1]);
  ::close(fds[0]);
  ASSERT_TRUE(st && *st) << (st && !*st ? st->error().what() : "");
  EXPECT_EQ(procs->sizes("pod-x-1"), (std::vector<std::pair<int, int>>{{80, 24}, {120, 40}}));
  EXPECT_NE(out.str().find("40 120"), std::string::npos) << out.str();
  EXPECT_EQ(sizeMessage({80, 24}), R"({"Width":80,"Height":24})");
}

}  // namespace
}  // namespace kelvo::stream
