// shell in process against the emulator, whose Processes run real
// commands: which Sandbox a shell opens or creates and what it leaves, the
// usage errors, the remote command after "--", standard input attached
// without a terminal, and the remote exit code whatever the clean-up did.
#include <gtest/gtest.h>

#include <thread>

#include "getter_support.h"
#include "internal/base/strings.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/processes.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::withoutRequestId;

// Each test gets its own emulator holding one Sandbox, dev, and one Job, x. The expected listings
// count on dev being there from the start, and x lets job/x be refused for its kind while an
// object of that name exists.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::processes(*e.server, {.trustedUsers = {"alice"}});
    ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                               {"kind", "Sandbox"},
                               {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
    ASSERT_TRUE(e.server->put(
        {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"metadata", {{"name", "x"}, {"namespace", "default"}}}}));
  }
  // Output, errors and journal are emptied first, so what a test reads afterwards belongs to the
  // latest run alone. Standard input is not reset: a reader set on e.a.Streams.In stays for the
  // next call.
  int shell(std::vector<std::string> args) {
    e.out->clear();
    e.err->clear();
    e.server->clearJournal();
    args.insert(args.begin(), "shell");
    return e.run(args);
  }
  bool exists(const std::string& name) { return e.server->get("kelvo.dev/v1", "Sandbox", "default", name).has_value(); }
  // Sorted, so that a comparison does not depend on the order in which the server lists its
  // objects.
  std::vector<std::string> sandboxes() {
    std::vector<std::string> out;
    for (const auto& s : e.server->list("kelvo.dev/v1", "Sandbox", "default")) out.push_back(s["metadata"]["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Takes the spec of the first POST to a path ending in /processes. As shell() clears the
  // journal, that is the process of the latest run. If none was started the result is JSON null,
  // which equals no expected spec.
  json processSpec() {
    for (const auto& r : e.server->journal()) {
      if (r.method == "POST" && r.path.ends_with("/processes")) return json::parse(r.body)["spec"];
    }
    return nullptr;
  }

  EmulatedApp e;
};

TEST_F(ShellTest, WhichSandboxAndWhatStays) {
  // The cases run in order against one emulator, so each builds on what the earlier ones left:
  // sandbox/fresh, created without --rm, appears in every later listing. A usage error must leave
  // the listing as it was.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // "NAME" stands for the generated name
    // The Sandboxes expected once the command has ended, with NAME again for the generated one.
    std::vector<std::string> after;
  } cases[] = {
      {{"sandbox/dev", "--", "true"}, 0, "", {"dev"}},
      {{"dev", "--", "true"}, 0, "", {"dev"}},
      {{"sandboxes/dev", "--", "sh", "-c", "exit 3"}, 3, "", {"dev"}},
      {{"sandbox/dev", "--cpu", "4", "--", "true"}, 2,
       "Error: sandbox/dev already exists: --cpu applies only when a shell creates it\n", {"dev"}},
      {{"sandbox/dev", "--memory", "8Gi", "--cpu", "4"}, 2,
       "Error: sandbox/dev already exists: --cpu applies only when a shell creates it\n", {"dev"}},
      {{"sandbox/dev", "--rm", "--", "true"}, 2,
       "Error: sandbox/dev already exists; --rm only deletes a Sandbox this command creates: use `kelvo delete "
       "sandbox/dev`\n",
       {"dev"}},
      {{"sandbox/tmp", "--rm", "--", "true"}, 0, "sandbox/tmp created\nsandbox/tmp deleted\n", {"dev"}},
      {{"sb/fresh", "--cpu", "2", "--", "true"}, 0, "sandbox/fresh created\n", {"dev", "fresh"}},
      {{"--", "true"}, 0, "sandbox/NAME created\nsandbox/NAME deleted\n", {"dev", "fresh"}},
      {{"--keep", "--", "true"}, 0,
       "sandbox/NAME created\nsandbox/NAME stays: `kelvo shell sandbox/NAME` opens it again.\n",
       {"NAME", "dev", "fresh"}},
      {{"job/x"}, 2, "Error: kelvo shell opens a Sandbox: want sandbox/NAME, got \"job/x\"\n", {"dev", "fresh"}},
      {{"sandbox/"}, 2, "Error: kelvo shell opens a Sandbox: want sandbox/NAME, got \"sandbox/\"\n",
       {"dev", "fresh"}},
      {{"nosuchkind/a"}, 2, "Error: kelvo shell opens a Sandbox: want sandbox/NAME, got \"nosuchkind/a\"\n",
       {"dev", "fresh"}},
      {{"a", "b", "--", "true"}, 2,
       "Error: kelvo shell takes one Sandbox, got 2: kelvo shell sandbox/NAME [-- COMMAND...]\n", {"dev", "fresh"}},
      {{"--keep", "--rm"}, 2, "Error: --keep and --rm are exclusive\n", {"dev", "fresh"}},
  };
  for (const auto& tc : cases) {
    std::string label = join(tc.args, " ");
    std::vector<std::string> before = sandboxes();
    EXPECT_EQ(shell(tc.args), tc.code) << label << "\n" << e.err->str();
    std::string err = e.err->str(), name;
    // The name is cut out of the message: 8 skips "sandbox/", and 11 is "shell-" plus five
    // generated characters. Where no generated name was printed, name stays empty.
    if (auto at = err.find("sandbox/shell-"); at != std::string::npos) name = err.substr(at + 8, 11);
    std::string want = tc.err;
    // NAME is replaced only if a name was generated. The usage messages contain a literal
    // sandbox/NAME, and it has to survive for their comparison.
    for (std::size_t at; !name.empty() && (at = want.find("NAME")) != std::string::npos;) want.replace(at, 4, name);
    EXPECT_EQ(err, want) << label;
    std::vector<std::string> after = tc.after;
    for (auto& n : after) {
      if (n == "NAME") n = name;
    }
    // Sorted again after the substitution: NAME stands first in the expected list, but a name
    // beginning with "shell-" belongs after dev and fresh.
    std::sort(after.begin(), after.end());
    EXPECT_EQ(sandboxes(), after) << label;
    if (!name.empty()) {
      // substr takes at most 11 characters, so this catches a shorter name; a longer one already
      // fails the comparison of the messages above.
      EXPECT_EQ(name.size(), 11u);
      // The search starts at index 6, behind "shell-", so only the generated characters are held
      // to the lower-case base32 alphabet.
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 6), std::string::npos) << name;
      // The kept Sandbox is removed by hand, or it would turn up in the listings of the cases that
      // follow.
      if (tc.args.front() == "--keep") {
        ASSERT_TRUE(e.server->remove("kelvo.dev/v1", "Sandbox", "default", name));
      }
    }
  }
}

// A named Sandbox without --rm stays after the command, which is why its spec can be read back
// here. The quantities must arrive as the strings that were typed, and the image is the one used
// when no flag names any.
TEST_F(ShellTest, TheCreatedSandboxCarriesTheGeneratorsFlags) {
  ASSERT_EQ(shell({"sandbox/made", "--cpu", "4", "--memory", "8Gi", "--", "true"}), 0) << e.err->str();
  auto made = e.server->get("kelvo.dev/v1", "Sandbox", "default", "made");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["spec"]["image"], "kelvo/agent-tools");
  EXPECT_EQ((*made)["spec"]["resources"]["cpu"], "4");
  EXPECT_EQ((*made)["spec"]["resources"]["memory"], "8Gi");
}

TEST_F(ShellTest, TheCommandAfterTheDashReplacesBash) {
  // Without a terminal on standard input: no terminal, input still attached.
  e.a.Streams.In = std::make_shared<StringReader>("echo from-stdin\nexit 6\n");
  // The reader holds a script for bash: the echoed line proves that input reached the remote
  // process, and exit 6 that its code came back.
  EXPECT_EQ(shell({"sandbox/dev"}), 6) << e.err->str();
  EXPECT_EQ(e.out->str(), "from-stdin\n");
  // The whole spec is compared, so a further field in the request would fail the test too.
  EXPECT_EQ(processSpec(), json({{"command", {"bash"}}, {"stdin", true}, {"tty", false}}));

  e.a.Streams.In = std::make_shared<StringReader>("");
  // With sh -c, the words after the script become $0 and $1, so "zsh -l" is printed only if each
  // argument arrives separately and -l is not taken for a flag of kelvo.
  EXPECT_EQ(shell({"sandbox/dev", "--", "sh", "-c", "echo $0 $1", "zsh", "-l"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "zsh -l\n");
  EXPECT_EQ(processSpec()["command"], json({"sh", "-c", "echo $0 $1", "zsh", "-l"}));
  // A "--" with nothing behind it falls back to bash, which finds the input empty and ends with 0.
  EXPECT_EQ(shell({"sandbox/dev", "--"}), 0) << e.err->str();
  EXPECT_EQ(processSpec()["command"], json({"bash"}));
}

TEST_F(ShellTest, TheRemoteCodeHoldsWhenTheDeleteFails) {
  // The fault answers in place of the store, so the Sandbox is still there after the failed
  // delete. It serves one request; the second half of the test needs it spent, so that the 404
  // added there is what the next delete meets.
  e.server->addFault(emulator::Fault::respond("DELETE", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/", 500,
                                              emulator::statusBody(500, "InternalError", "store is down")));
  // The clean-up fails, yet the exit code is the remote command's 7; the failure shows only on
  // standard error, with the command to run by hand.
  EXPECT_EQ(shell({"--", "sh", "-c", "exit 7"}), 7);
  std::string err = e.err->str();
  auto at = err.find("sandbox/shell-");
  ASSERT_NE(at, std::string::npos) << err;
  std::string name = err.substr(at + 8, 11);
  EXPECT_EQ(withoutRequestId(err), "sandbox/" + name + " created\nsandbox/" + name +
                                       " was not deleted (store is down): run `kelvo delete sandbox/" + name + "`\n");
  EXPECT_TRUE(exists(name));
  // A Sandbox already gone counts as deleted.
  e.server->addFault(emulator::Fault::respond("DELETE", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/", 404,
                                              emulator::statusBody(404, "NotFound", "gone")));
  // A new name is needed, because --rm on a Sandbox that already exists is a usage error.
  EXPECT_EQ(shell({"sandbox/other", "--rm", "--", "true"}), 0);
  EXPECT_EQ(e.err->str(), "sandbox/other created\nsandbox/other deleted\n");
}

// The Job x exists but must not be offered. Once one Sandbox is on the command line no further
// name is offered, and only the closing line ":4" remains. These calls go through e.run, as
// shell() would put "shell" in front of __complete.
TEST_F(ShellTest, CompletionOffersSandboxesOnly) {
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "lab"}, {"namespace", "default"}}}}));
  e.out->clear();
  EXPECT_EQ(e.run({"__complete", "shell", ""}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "sandbox/dev\nsandbox/lab\n:4\n");
  e.out->clear();
  EXPECT_EQ(e.run({"__complete", "shell", "sandbox/dev", ""}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), ":4\n");
}

TEST_F(ShellTest, CtrlCStillDeletesTheShellsOwnSandbox) {
  auto& procs = emulator::processes(*e.server);
  // The test supplies the interrupt channel itself, so Ctrl-C is a value sent to it and no signal
  // reaches the test process. ReleaseInterrupts is replaced to match and does nothing.
  e.a.Interrupts = std::make_shared<Channel<int>>(1);
  e.a.ReleaseInterrupts = [] {};
  int code = -1;
  // The command blocks until it is interrupted, so it runs on a thread of its own. A jthread joins
  // when it is destroyed, so a failed assertion below cannot leave it running with references to
  // dead locals.
  std::jthread run([&] { code = shell({"--", "sleep", "60"}); });
  std::string name;
  // The generated name is known only once the Sandbox exists, so the server is polled: up to 3000
  // rounds of 10 ms, about 30 seconds. The prefix keeps dev from matching.
  for (int i = 0; i < 3000 && name.empty(); ++i) {
    for (const auto& s : e.server->list("kelvo.dev/v1", "Sandbox", "default")) {
      std::string n = s["metadata"]["name"];
      if (n.starts_with("shell-")) name = n;
    }
    if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(name.empty());
  // Waits until the client is attached to the process, so that the interrupt meets a running
  // command and not the shell's preparations.
  ASSERT_TRUE(procs.waitAttached("sb-" + name + "-1", 1, std::chrono::seconds(30)));
  ASSERT_TRUE(e.a.Interrupts->send(SIGINT));
  // Joined before code and the error text are read, since the other thread writes both.
  run.join();
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(code, 130) << e.err->str();
  EXPECT_FALSE(exists(name));
  EXPECT_NE(e.err->str().find("sandbox/" + name + " deleted\n"), std::string::npos) << e.err->str();
}

}  // namespace
}  // namespace kelvo::cli
