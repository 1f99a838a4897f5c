// agentrun as the real binary against the emulator: the team report's
// layout for the reply shapes a run goes through, and the streams and exit
// codes of the subcommands.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/agents.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;

// Runs the agentrun subcommands of the kelvo binary against an emulator and checks stdout, stderr
// and exit code. The fixture stores two running AgentRuns; a test then gives triage a team through
// setTeam before it starts the binary. GoogleTest builds a new fixture for each test, so a team
// set in one test is gone in the next.
class AgentRunProcess : public ::testing::Test {
 protected:
  // The server pointer is taken after the peer has started, since the runs are stored through it.
  // No test gives fresh a team, which is why its JSON case can expect version 0 and no items.
  void SetUp() override {
    ASSERT_TRUE(peer.start());
    server = peer.server.get();
    for (const char* name : {"triage", "fresh"}) {
      ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                               {"kind", "AgentRun"},
                               {"metadata", {{"name", name}, {"namespace", "default"}}},
                               {"spec", {{"agent", "triager"}}},
                               {"status", {{"phase", "Running"}}}}));
    }
  }
  std::map<std::string, std::string> env() { return peer.env(); }
  PeerPlatform peer;
  // Borrowed from peer, which owns the server; do not delete it here.
  emulator::Server* server = nullptr;
};

// Without a summary the counts come from the items: one Completed and one Running of three give 1
// / 3 complete and 1 active, and the Failed one counts as neither. A summary's own numbers win, as
// in 2 active where no item is Running. Its action picks the Next hint: no action falls back to
// describe, while Archive prints no hint.
TEST_F(AgentRunProcess, TeamReportGoldens) {
  // Longer than the report shows: the version 2 case expects the first 100 letters and an ellipsis
  // in place of the other 50.
  const std::string progress150(150, 'p');
  struct Case {
    const char* name;
    std::string reply;  // "" leaves the run without a team
    // The complete stdout, trailing blanks included. A control character in a reply comes out as
    // one space, so a state of Blocked, newline, now reads "Blocked now". The line on peak model
    // calls appears with 17 observed calls and is absent with 0.
    std::string want;
  } cases[] = {
      {"an empty team of a run that predates team tracking", "",
       "Team progress\n"
       "\n"
       "\n"
       "0 / 0 tasks complete \u00b7 0 active\n"
       "This run predates team tracking. Use agentrun steps for its history.\n"
       "\n"
       "Next: kelvo describe agentrun triage\n"
       "\n"
       "Use -o json for task results, files, usage and check output.\n"},
      {"no title: the summary is derived; version 1 shows no dependencies",
       R"({"version":1,"items":[
          {"id":"t-1","name":"Lint","state":"Completed","progress":"clean"},
          {"id":"t-2","state":"Running","assignment":"Fix the flaky test","attempt":2,"dependsOn":["t-1"]},
          {"id":"t-3","name":"Docs","state":"Failed","assignment":"Update README","actions":["Retry","Cancel"],
           "control":{"action":"Retry","state":"Pending","message":"queued"}}]})",
       "Team progress\n"
       "\n"
       "\n"
       "1 / 3 tasks complete \u00b7 1 active\n"
       "\n"
       "TASK        STATE      ASSIGNMENT / PROGRESS\n"
       "Lint (t-1)  Completed  clean\n"
       "t-2         Running    Fix the flaky test\n"
       "                       Attempt 2\n"
       "Docs (t-3)  Failed     Update README\n"
       "                       Available: Retry, Cancel\n"
       "                       Retry: Pending queued\n"
       "\n"
       "Next: kelvo describe agentrun triage\n"
       "\n"
       "Use -o json for task results, files, usage and check output.\n"},
      {"version 2: files, waits, controls made blanks, a long progress cut, keys in any case",
       R"({"Summary":{"Title":"Triage \u001b[31mred","message":"Two tasks\nneed you","ACTION":"ManageTasks",
                      "completed":1,"total":4,"active":2},
          "planning":{"mode":"Manual","requested":3,"concurrency":2,"ready":1,"taskCount":4},
          "concurrency":{"peakModelCalls":3,"observedCalls":17},
          "verification":{"state":"Passed\u0085"},
          "Version":2,
          "items":[
           {"id":"t-1","name":"Lint","state":"Completed","progress":"clean","writePaths":["src/a.go","src/b.go"]},
           {"id":"t-2","name":"Tests","state":"Waiting","assignment":"Run the tests","waitReason":"Files",
            "waitingFor":["t-1","t-9"],"dependsOn":["t-1"]},
           {"id":"t-3","state":"Queued","progress":")" +
           progress150 + R"(","waitReason":"Capacity","dependsOn":["t-1","t-2"]},
           {"ID":"t-4","Name":"Review","State":"Blocked\nnow","WaitReason":"Upstream","WaitingFor":["t-3"]}]})",
       "Triage  [31mred\n"
       "Two tasks need you\n"
       "\n"
       "1 / 4 tasks complete \u00b7 2 active\n"
       "Team size: up to 2 at once (Manual); 1 ready of 4 tasks; requested maximum 3\n"
       "Peak parallel model calls: 3 (measured from 17 finished calls)\n"
       "\n"
       "TASK          STATE        ASSIGNMENT / PROGRESS\n"
       "Lint (t-1)    Completed    clean\n"
       "                           Assigned files: src/a.go, src/b.go\n"
       "Tests (t-2)   Waiting      Run the tests\n"
       "                           Read-only; no shell commands\n"
       "                           Shared files in use by: Lint, \n"
       "t-3           Queued       " +
           std::string(100, 'p') +
           "\u2026\n"
           "                           Waiting for a team slot\n"
           "                           Read-only; no shell commands\n"
           "                           Follows: Lint, Tests\n"
           "Review (t-4)  Blocked now  \n"
           "                           Read-only; no shell commands\n"
           "                           Waiting for: t-3\n"
           "\n"
           "Verification: Passed \n"
           "\n"
           "Next: kelvo agentrun retry-task triage TASK, redirect-task triage TASK --instruction TEXT, or cancel-task "
           "triage TASK\n"
           "Use only the actions listed for that task.\n"
           "\n"
           "Use -o json for task results, files, usage and check output.\n"},
      {"a finished run: its answer is next",
       R"({"summary":{"title":"Answered","message":"The run finished","action":"ViewAnswer","completed":2,"total":2},
           "version":3,"items":[]})",
       "Answered\n"
       "The run finished\n"
       "\n"
       "2 / 2 tasks complete \u00b7 0 active\n"
       "\n"
       "Next: kelvo agentrun answer triage\n"
       "\n"
       "Use -o json for task results, files, usage and check output.\n"},
      {"a run that waits for a message, with automatic planning",
       R"({"summary":{"title":"Waiting for you","action":"SendMessage"},
           "planning":{"mode":"Auto","requested":5,"concurrency":4,"ready":0,"taskCount":0},
           "concurrency":{"peakModelCalls":0,"observedCalls":0},"version":3})",
       "Waiting for you\n"
       "\n"
       "\n"
       "0 / 0 tasks complete \u00b7 0 active\n"
       "Team size: up to 4 at once (Auto); 0 ready of 0 tasks\n"
       "\n"
       "Next: kelvo agentrun send triage \"Your follow-up\"\n"
       "\n"
       "Use -o json for task results, files, usage and check output.\n"},
      {"an action without a hint",
       R"({"summary":{"title":"Done","action":"Archive"},"version":2})",
       "Done\n"
       "\n"
       "\n"
       "0 / 0 tasks complete \u00b7 0 active\n"
       "\n"
       "Use -o json for task results, files, usage and check output.\n"},
  };
  auto& runs = emulator::agentRuns(*server);
  for (const auto& c : cases) {
    // Nothing here removes a team between cases, so the case with the empty reply has to stay
    // first; placed later it would report the team of the case before it.
    if (!c.reply.empty()) runs.setTeam("default", "triage", c.reply);
    auto r = runKelvo({"agentrun", "team", "triage"}, env());
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Exit code 0 goes with an accepted command, 1 with a well-formed one that is refused, and 2 with
// arguments that do not fit the subcommand. Task t-1 lists Retry as its one action, so retry-task
// passes and cancel-task on the same task ends in a Conflict.
TEST_F(AgentRunProcess, StreamsAndExitCodes) {
  auto& runs = emulator::agentRuns(*server);
  runs.setTeam("default", "triage", R"({"items":[{"id":"t-1","actions":["Retry"]}],"version":2})");
  struct Case {
    std::vector<std::string> args;
    int code;
    // stdout has to equal out, while stderr has to contain err.
    std::string out, err;
  } cases[] = {
      {{"agentrun", "retry-task", "triage", "t-1", "--key", "r1"}, 0,
       "Retry request saved for t-1 (key r1). An in-flight operation may finish first.\n"
       "Check application: kelvo agentrun team triage\n",
       ""},
      {{"agentrun", "cancel-task", "triage", "t-1"}, 1, "",
       "Error from server (Conflict): Cancel is not allowed for task t-1 now; see agentrun team\n"},
      {{"agentrun", "team", "fresh", "-o", "json"}, 0, "{\"items\":[],\"summary\":{},\"version\":0}\n", ""},
      {{"agentrun", "redirect-task", "triage", "t-1", "--instruction", " "}, 1, "",
       "Error: --instruction must contain 1\u201316384 UTF-8 bytes\n"},
      {{"agentrun", "team", "triage", "extra"}, 2, "", "accepts 1 arg(s), received 2"},
      {{"agentrun", "stray"}, 2, "", "unexpected arguments: stray"},
  };
  for (const auto& c : cases) {
    auto r = runKelvo(c.args, env());
    EXPECT_EQ(r.exitCode, c.code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << ": " << r.err;
    // An empty string is found at position 0 of any text, so the check above cannot fail for these
    // cases and emptiness needs a check of its own.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args[1];
    }
  }
  // This environment gives the emulator's URL but no key, so the command has to stop at the
  // missing login.
  auto r = runKelvo({"agentrun", "answer", "triage"}, baseEnv(peer.home.path(), "", {{"KELVO_API_URL", server->baseURL()}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not logged in"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelvo::testing
