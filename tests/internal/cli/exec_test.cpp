// exec and attach in process against the emulator, which runs the created
// Processes for real: the usage line, the Process body and the attach query
// for each -i/-t combination, the remote exit code, the wait while a
// Sandbox starts on the fake clock, Process names from discovery, and a
// declined attach rendered as the server's error.
#include "internal/cli/exec.h"
#include "internal/json/nlohmann.h"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "getter_support.h"
#include "tests/platform/events.h"
#include "tests/platform/lifecycle.h"
#include "tests/platform/processes.h"

namespace kelvo::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EmulatedApp;
using testing::withoutRequestId;

// The error stream without the "request-id: " line that every server error
// ends with.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::processes(*e.server, {.trustedUsers = {"alice"}});
    for (const char* kind : {"Sandbox", "App"}) {
      ASSERT_TRUE(e.server->put(
          {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
    }
  }
  std::vector<emulator::Request> requests(const std::string& method, const std::string& suffix) {
    std::vector<emulator::Request> out;
    for (const auto& r : e.server->journal()) {
      if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  // Runs args on a thread, advancing the fake clock by each pause as soon
  // as a wait has started.
  int runWithPauses(const std::vector<std::string>& args, const std::vector<Duration>& pauses) {
    int code = -1;
    std::jthread t([&] { code = e.run(args); });
    for (auto p : pauses) {
      EXPECT_TRUE(e.clock->waitForPending(1));
      e.clock->advance(p);
    }
    t.join();
    return code;
  }
  static std::string startingBody(int retryAfter) {
    json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"}, {"message", "sandbox dev is starting"},
               {"reason", "SandboxStarting"}, {"code", 409}};
    if (retryAfter > 0) st["details"] = {{"retryAfterSeconds", retryAfter}};
    return st.dump();
  }

  EmulatedApp e;
};

TEST_F(ExecTest, TheDashMustStandBetweenObjectAndCommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"exec", "sb/dev"}, {"exec", "--", "ls"}, {"exec", "sb/dev", "--"}, {"exec", "-it", "sb/dev", "ls"}}) {
    e.err->clear();
    EXPECT_EQ(e.run(args), 2) << args.back();
    EXPECT_EQ(e.err->str(), "Error: usage: kelvo exec [-it] KIND/NAME -- COMMAND [ARGS...]\n");
  }
  EXPECT_TRUE(requests("POST", "/processes").empty());
}

TEST_F(ExecTest, TheSwitchesShapeTheProcessAndTheAttach) {
  const std::string noTTY = "Unable to use a TTY - input is not a terminal or the right kind of file\n";
  struct Case {
    std::vector<std::string> flags;
    bool onTerminal;  // the App's input is a terminal
    bool tty, in;
    std::string query;
    std::string warning;
  } cases[] = {
      {{}, false, false, false, "stderr=true&stdin=false&stdout=true&tty=false", ""},
      {{"-i"}, false, false, true, "stderr=true&stdin=true&stdout=true&tty=false", ""},
      {{"-t"}, true, true, true, "stderr=false&stdin=true&stdout=true&tty=true", ""},
      {{"-it"}, true, true, true, "stderr=false&stdin=true&stdout=true&tty=true", ""},
      // A terminal would never see the end of this input: none is made,
      // and the input stays attached.
      {{"-t"}, false, false, true, "stderr=true&stdin=true&stdout=true&tty=false", noTTY},
      {{"-it"}, false, false, true, "stderr=true&stdin=true&stdout=true&tty=false", noTTY},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.flags) + (tc.onTerminal ? " on a terminal" : ""));
    e.server->clearJournal();
    e.out->clear();
    e.err->clear();
    int master = -1, slave = -1;
    if (tc.onTerminal) {
      ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      e.a.Streams.In = std::make_shared<FdReader>(slave);
      e.a.IsTerminal = [](int fd) { return ::isatty(fd) == 1; };
    } else {
      e.a.Streams.In = std::make_shared<StringReader>("");
      e.a.IsTerminal = nullptr;
    }
    std::vector<std::string> args{"exec"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    for (const char* w : {"sb/dev", "--", "sh", "-c", "echo out; echo err >&2; exit 3"}) args.push_back(w);
    EXPECT_EQ(e.run(args), 3) << e.err->str();
    if (tc.onTerminal) {
      ::close(slave);
      ::close(master);
    }
    // The remote code alone: nothing printed for it.
    if (!tc.tty) {
      EXPECT_EQ(e.err->str(), tc.warning + "err\n");
    }
    EXPECT_NE(e.out->str().find("out"), std::string::npos);

    auto posts = requests("POST", "/sandboxes/dev/processes");
    ASSERT_EQ(posts.size(), 1u);
    json body = json::parse(posts[0].body);
    EXPECT_EQ(body["apiVersion"], "kelvo.dev/v1");
    EXPECT_EQ(body["kind"], "Process");
    EXPECT_EQ(body["spec"]["command"], json({"sh", "-c", "echo out; echo err >&2; exit 3"}));
    EXPECT_EQ(body["spec"]["tty"], tc.tty);
    EXPECT_EQ(body["spec"]["stdin"], tc.in);
    auto attaches = requests("GET", "/attach");
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0].query, tc.query);
    EXPECT_TRUE(attaches[0].path.starts_with("/apis/kelvo.dev/v1/namespaces/default/processes/sb-dev-"));
    EXPECT_EQ(attaches[0].header("User-Agent"), "kelvo/" + e.a.Version);
  }
}

TEST_F(ExecTest, InputReachesTheCommandAndSuccessIsZero) {
  e.a.Streams.In = std::make_shared<StringReader>("from stdin\n");
  EXPECT_EQ(e.run({"exec", "-i", "sb/dev", "--", "cat"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "from stdin\n");
}

TEST_F(ExecTest, WaitsWhileTheSandboxStarts) {
  e.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/processes",
                                              409, startingBody(5)));
  e.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/processes",
                                              409, startingBody(0)));
  EXPECT_EQ(runWithPauses({"exec", "sb/dev", "--", "true"}, {5s, 2s}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "sandboxes/dev is starting; waiting for it\n");
  auto posts = requests("POST", "/processes");
  ASSERT_EQ(posts.size(), 3u);
  std::set<std::string> keys;
  for (const auto& p : posts) keys.insert(p.header("Idempotency-Key"));
  EXPECT_EQ(keys.size(), 3u) << "each attempt carries a key of its own";
  EXPECT_TRUE(posts[0].header("Idempotency-Key").starts_with("kelvo-processes-"));
}

TEST_F(ExecTest, OnlyAStartingSandboxIsWaitedFor) {
  // Another reason: at once, no notice.
  e.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/processes",
                                              409, emulator::statusBody(409, "Conflict", "busy")));
  EXPECT_EQ(e.run({"exec", "sb/dev", "--", "true"}), 1);
  EXPECT_EQ(withoutRequestId(e.err->str()), "Error from server (Conflict): busy\n");

  // Starting for longer than 10 minutes: the last answer is the error.
  e.err->clear();
  auto f = emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/processes", 409,
                                    startingBody(300));
  f.count = -1;
  e.server->addFault(f);
  EXPECT_EQ(runWithPauses({"exec", "sb/dev", "--", "true"}, {300s, 300s}), 1);
  EXPECT_EQ(withoutRequestId(e.err->str()),
            "sandboxes/dev is starting; waiting for it\nError from server (SandboxStarting): sandbox dev is starting\n");
  e.server->clearFaults();
}

TEST_F(ExecTest, AttachNamesTheProcessFromDiscovery) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string query = "stderr=true&stdin=false&stdout=true&tty=false";
    std::string warning;
  } cases[] = {
      {{"attach", "sb/dev", "--process", "12"}, "/apis/kelvo.dev/v1/namespaces/default/processes/sb-dev-12/attach"},
      {{"attach", "sandbox", "dev", "--process", "sb-dev-12"},
       "/apis/kelvo.dev/v1/namespaces/default/processes/sb-dev-12/attach"},
      // App has no short names: the plural stands in.
      {{"attach", "apps/dev", "--process", "3", "--rank", "1"},
       "/apis/kelvo.dev/v1/namespaces/default/processes/apps-dev-3/attach"},
      // A terminal on input that is none, as exec has it.
      {{"attach", "sb/dev", "--process", "12", "-t"},
       "/apis/kelvo.dev/v1/namespaces/default/processes/sb-dev-12/attach",
       "stderr=true&stdin=true&stdout=true&tty=false",
       "Unable to use a TTY - input is not a terminal or the right kind of file\n"},
  };
  for (const auto& tc : cases) {
    e.server->clearJournal();
    e.err->clear();
    // No such Process: the declined upgrade is the server's own error.
    EXPECT_EQ(e.run(tc.args), 1);
    auto attaches = requests("GET", "/attach");
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0].path, tc.path);
    EXPECT_EQ(attaches[0].query, tc.query);
    std::string name = tc.path.substr(tc.path.rfind("processes/") + 10);
    name = name.substr(0, name.find('/'));
    EXPECT_EQ(withoutRequestId(e.err->str()),
              tc.warning + "Error from server (NotFound): processes.kelvo.dev \"" + name + "\" not found\n");
  }
  e.err->clear();
  EXPECT_EQ(e.run({"attach", "sb/dev"}), 2);
  EXPECT_EQ(e.err->str(), "Error: required flag(s) \"process\" not set\n");
}

TEST_F(ExecTest, AttachToAnEndedProcessGetsItsCode) {
  EXPECT_EQ(e.run({"exec", "sb/dev", "--", "sh", "-c", "echo once; exit 5"}), 5);
  EXPECT_EQ(e.out->str(), "once\n");
  e.out->clear();
  EXPECT_EQ(e.run({"attach", "sb/dev", "--process", "1"}), 5) << e.err->str();
  EXPECT_EQ(e.out->str(), "");
}

// A Sandbox that lives on the emulator's clock: it starts by itself, a
// command asked of it while it is stopped starts it again and is answered
// "starting" until it runs, which exec waits out; its Processes are listed
// with their codes, and describe and events show its Attempts and phases.
TEST(ExecOnALivingSandbox, StartsStopsAndRunsWhatIsAsked) {
  EmulatedApp e([](emulator::Options&) {});
  emulator::processes(*e.server, {.trustedUsers = {"alice"}});
  emulator::installLifecycles(*e.server, {.step = 1s});
  emulator::installEvents(*e.server);
  auto phase = [&] {
    auto sb = e.server->get("kelvo.dev/v1", "Sandbox", "default", "dev");
    return sb && sb->contains("status") && (*sb)["status"].is_object() ? (*sb)["status"].value("phase", "") : "";
  };
  // Advances the clock a step whenever something waits on it, until done
  // says so (bounded in real time).
  auto stepUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) {
      if (e.clock->waitForPending(1, 100ms)) e.clock->advance(1s);
    }
    return done();
  };
  ASSERT_EQ(e.run({"create", "sandbox", "dev"}), 0) << e.err->str();
  ASSERT_TRUE(stepUntil([&] { return phase() == "Running"; })) << phase();
  EXPECT_EQ(e.run({"exec", "sb/dev", "--", "sh", "-c", "echo first; exit 4"}), 4) << e.err->str();

  ASSERT_EQ(e.run({"stop", "sb/dev"}), 0) << e.err->str();
  ASSERT_TRUE(stepUntil([&] { return phase() == "Stopped"; })) << phase();
  e.out->clear();
  e.err->clear();
  std::atomic<int> code{-1};
  std::jthread exec([&] { code = e.run({"exec", "sb/dev", "--", "echo", "second"}); });
  // The clock moves until the Process is made; the attach after it takes
  // no time of the clock's.
  EXPECT_TRUE(stepUntil([&] { return e.server->get("kelvo.dev/v1", "Process", "default", "sb-dev-2").has_value(); }));
  exec.join();
  EXPECT_EQ(code, 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "second\n");
  EXPECT_EQ(e.err->str(), "sandboxes/dev is starting; waiting for it\n");
  EXPECT_EQ(phase(), "Running");

  e.out->clear();
  ASSERT_EQ(e.run({"get", "processes", "-o", "custom-columns=NAME:.metadata.name,PHASE:.status.phase,CODE:.status.exitCode"}),
            0)
      << e.err->str();
  EXPECT_EQ(e.out->str(), "NAME       PHASE       CODE\nsb-dev-1   Failed      4\nsb-dev-2   Succeeded   0\n");

  e.out->clear();
  ASSERT_EQ(e.run({"describe", "sb/dev"}), 0) << e.err->str();
  std::string page = e.out->str();
  EXPECT_NE(page.find("Phase:    Running\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Placement: (attempt dev-2)\n  offering:       local-cpu\n  regionClass:    us\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("Conditions:\n  TYPE   STATUS  REASON   MESSAGE\n  Ready  True    Running  \n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("  Normal  Stopped   "), std::string::npos) << page;

  e.out->clear();
  ASSERT_EQ(e.run({"events", "--for", "sandbox/dev", "-o", "custom-columns=REASON:.reason,TYPE:.type"}), 0);
  EXPECT_EQ(e.out->str(),
            "REASON     TYPE\nPending    Normal\nStarting   Normal\nRunning    Normal\nStopping   Normal\n"
            "Stopped    Normal\nStarting   Normal\nRunning    Normal\n");
}

}  // namespace
}  // namespace kelvo::cli
