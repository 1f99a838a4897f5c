// describe and events as the real binary against the emulator: the page and
// the listing, and the ends of an event watch (server close 0, Ctrl+C 130).
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;

// Runs the kelvo binary as a child process against an in-process TLS emulator and checks its exact
// output and exit codes. Each test gets a fresh server holding one Job and one Event about it,
// both with terminal control bytes in their messages. The environment from env() points the binary
// at that server, so it must be built after SetUp has started it. The watch test also drives the
// server while the binary runs, closing its streams or reading its request journal to know when to
// act.
class ViewsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tls = true;
    // The key must equal KELVO_API_KEY in env().
    o.tokens = {{"peer-key", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "finetune"}, {"namespace", "default"}}},
                             {"spec", {{"image", "python:3.12"}}},
                             {"status", {{"phase", "Running"}, {"message", "step 3\x1b]0;owned\x07"}}}}));
    // The event carries no timestamp, which is why the AGE column is blank in the expected tables.
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Event"},
                             {"metadata", {{"name", "e1"}, {"namespace", "default"}}},
                             {"involvedObject", {{"kind", "Job"}, {"name", "finetune"}, {"namespace", "default"}}},
                             {"type", "Warning"},
                             {"reason", "Preempted"},
                             {"message", "machine lost\r\x1b[2K"}}));
  }
  std::map<std::string, std::string> env() {
    // The server speaks TLS with its own CA, so the child needs that CA file to accept the
    // connection.
    return baseEnv(home.path(), "",
                   {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"}, {"SSL_CERT_FILE", server->caFile()}});
  }
  // Polls the journal for a request with watch=true, 1000 tries 10 ms apart, so it gives up after
  // roughly ten seconds.
  bool watchOpened() {
    for (int i = 0; i < 1000; ++i) {
      for (auto& r : server->journal()) {
        if (r.queryValue("watch") == "true") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::unique_ptr<emulator::Server> server;
  TempDir home;
};

// Server text reaches a file or a pipe as sent, a terminal with its
// controls visible.
TEST_F(ViewsProcess, DescribeShowsThePageWithServerTextMadeVisibleOnATerminal) {
  auto r = runKelvo({"describe", "job", "finetune"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Name:     finetune\nProject:  default\nKind:     Job\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Phase:    Running\nMessage:  step 3\x1b]0;owned\x07\nImage:    python:3.12\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Events:\n  TYPE     REASON     AGE  MESSAGE\n  Warning  Preempted       machine lost\r\x1b[2K\n"))
      << r.out;
  EXPECT_EQ(r.err, "");

  Terminal t({"describe", "job", "finetune"}, env(), "");
  EXPECT_EQ(t.wait(), 0) << t.screen();
  // ESC shows as ^[ and BEL as ^G; the line ends in \r\n because the terminal turns \n into that.
  EXPECT_NE(t.screen().find("Message:  step 3^[]0;owned^G\r\n"), std::string::npos) << t.screen();
  // A carriage return on a terminal ends the cell as a line feed does.
  EXPECT_NE(t.screen().find("Warning  Preempted       machine lost...\r\n"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find('\x1b'), std::string::npos) << t.screen();
}

TEST_F(ViewsProcess, EventWatchEndsWithZeroWhenTheServerClosesAnd130OnCtrlC) {
  {
    Process p(kelvoBinary(), {{"events", "-w"}, env()});
    ASSERT_TRUE(p.waitForOut("machine lost"));
    server->closeWatches();
    auto r = p.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "AGE    TYPE     REASON                   OBJECT                           MESSAGE\n"
              "       Warning  Preempted                job/finetune                     machine lost\r\x1b[2K\n");
  }
  // The first watch is in the journal too; left there, it would satisfy watchOpened() before the
  // second process had sent anything.
  server->clearJournal();
  Process p(kelvoBinary(), {{"events", "--for", "job/finetune", "-w", "-o", "name"}, env()});
  ASSERT_TRUE(watchOpened());
  ASSERT_TRUE(p.waitForOut("event.kelvo.dev/e1\n"));
  // Sent only once the watch is open and the event printed, so the signal meets a running watch
  // and not start-up.
  p.signal(SIGINT);
  auto r = p.wait();
  // A process killed by the signal would not count as exited; 130 is 128 + SIGINT (2), returned by
  // the binary itself.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kelvo::testing
