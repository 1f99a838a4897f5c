/*
 * Runs agentrun commands against an emulated server and checks the exit code, the printed text and
 * the requests that arrived. The fixture stores a run named triage; a test seeds its team, steps
 * or answer through runs, calls reset, runs a command and then reads the server's journal. An
 * empty journal proves that a command was refused locally, before a request went out. Dropped
 * answers and repeated commands show how idempotency keys keep one message or control from being
 * stored twice.
 */
#include "internal/cli/agentrun.h"
#include "internal/json/nlohmann.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/agents.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;

// Path of the run that SetUp stores; tests append /team, /messages or /team-controls to find the
// requests about it.
constexpr const char* kRun = "/apis/kelvo.dev/v1/namespaces/default/agentruns/triage";

// The phase matters to send: a run stored as Succeeded refuses new messages with a Conflict.
json agentRun(const std::string& name, const std::string& phase = "Running") {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "AgentRun"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"agent", "triager"}}},
          {"status", {{"phase", phase}}}};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AgentRunTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run without its stored run.
  void SetUp() override { ASSERT_TRUE(t.server->put(agentRun("triage"))); }
  // Forgets the requests and the printed text, but not what the server holds: runs, messages,
  // controls and faults outlive it. That is why sequence numbers go on counting across resets
  // within one test.
  void reset() {
    t.server->clearJournal();
    t.out->clear();
    t.err->clear();
  }
  EmulatedApp t;
  // Bound to the server inside t, so it must stay declared after t: members are initialised in
  // order of declaration.
  emulator::AgentRuns& runs = emulator::agentRuns(*t.server);
};

// Each control code point becomes one blank, whether it takes one byte or two: DEL followed by a
// space gives two blanks, and so does the two-byte U+0085. The no-break space U+00A0 lies just
// past the controls and stays. A stray byte that is not UTF-8 becomes U+FFFD. The limit is 100
// code points: 100 stay untouched, while 101 are cut to 100 plus an ellipsis. In the last case 99
// x and one accented letter fill the limit, so the line break and the tail give way to the
// ellipsis.
TEST(TeamCell, ControlsBecomeBlanksAndLongTextIsCut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"line\nbreak\ttab\rret", "line break tab ret"},
      {"\x1b]52;c;b3duZWQ=\x07", " ]52;c;b3duZWQ= "},
      {"del\x7f nel\xc2\x85 csi\xc2\x9b apc\xc2\x9f nbsp\xc2\xa0", "del  nel  csi  apc  nbsp\xc2\xa0"},
      {"bad \x9b byte", "bad \xef\xbf\xbd byte"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::string(100, 'x') + "\u2026"},
      // Code points, not bytes: 100 two-byte letters stay whole.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {std::string(99, 'x') + "\xc3\xa9\n" + "tail", std::string(99, 'x') + "\xc3\xa9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(teamCell(c.in), c.want) << c.in;
}

TEST_F(AgentRunTest, TeamOutputIsCheckedBeforeAnyRequestAndJSONPassesThroughCompacted) {
  reset();
  EXPECT_EQ(t.run({"agentrun", "team", "triage", "-o", "yaml"}), 1);
  EXPECT_EQ(t.err->str(), "Error: unsupported output \"yaml\": use -o json or omit -o for a summary\n");
  EXPECT_TRUE(t.server->journal().empty());

  runs.setTeam("default", "triage", "{ \"zeta\" : 1.50, \"items\": [ {\"id\":\"t<1>\", \"x\":\"a & b\"} ],\n \"big\": 123456789012345678901234567890 }");
  reset();
  ASSERT_EQ(t.run({"agentrun", "team", "triage", "-o", "json"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "{\"zeta\":1.50,\"items\":[{\"id\":\"t\\u003c1\\u003e\",\"x\":\"a \\u0026 b\"}],\"big\":123456789012345678901234567890}\n");
  ASSERT_EQ(requestsTo(*t.server, "GET", std::string(kRun) + "/team").size(), 1u);
}

TEST_F(AgentRunTest, KindSlashNameIsUsedAsGiven) {
  ASSERT_TRUE(t.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "train"}, {"namespace", "default"}}},
                             {"spec", json::object()}}));
  reset();
  // The command is expected to fail here; what counts is the path, which shows that job/ chose the
  // jobs resource instead of agentruns.
  EXPECT_EQ(t.run({"agentrun", "team", "job/train"}), 1);
  EXPECT_EQ(requestsTo(*t.server, "GET", "/apis/kelvo.dev/v1/namespaces/default/jobs/train/team").size(), 1u);
  reset();
  EXPECT_EQ(t.run({"agentrun", "team", "missing"}), 1);
  EXPECT_TRUE(has(t.err->str(), "Error from server (NotFound)")) << t.err->str();
}

// A saved answer keeps the bytes the agent wrote; a terminal sees its
// controls visible.
TEST_F(AgentRunTest, AnswerEndsWithOneLineBreakAndShowsControlsOnlyOnATerminal) {
  // A line break is added where the text has none at its end, and existing ones are neither
  // doubled nor trimmed. On a terminal ESC shows as ^[ and a carriage return as a backslash and r,
  // while line breaks still break lines.
  struct Case {
    std::string text, toFile, toTerminal;
  } cases[] = {
      {"done", "done\n", "done\n"},
      {"done\n", "done\n", "done\n"},
      {"two\nlines\n\n", "two\nlines\n\n", "two\nlines\n\n"},
      {"\x1b[2Jcleared", "\x1b[2Jcleared\n", "^[[2Jcleared\n"},
      {"crlf\r\n", "crlf\r\n", "crlf\\r\n"},
  };
  for (bool terminal : {false, true}) {
    // Captured by value, because the function stays in the app after the loop variable is gone.
    t.a.IsTerminal = [terminal](int) { return terminal; };
    for (const auto& c : cases) {
      runs.setAnswer("default", "triage", c.text);
      reset();
      ASSERT_EQ(t.run({"agentrun", "answer", "triage"}), 0) << t.err->str();
      EXPECT_EQ(t.out->str(), terminal ? c.toTerminal : c.toFile);
    }
  }
  // Answers were set for triage alone, so this run exists but has none: the NotFound is about the
  // answer, not the run.
  ASSERT_TRUE(t.server->put(agentRun("fresh")));
  reset();
  EXPECT_EQ(t.run({"agentrun", "answer", "fresh"}), 1);
  EXPECT_TRUE(t.err->str().starts_with("Error from server (NotFound): agentrun fresh has no answer yet\n")) << t.err->str();
}

TEST_F(AgentRunTest, StepsTableAndJSON) {
  // The fields extra and next are not part of the printed form and must vanish from the JSON
  // output. The line break in the second outcome tests the table, which keeps the first line and
  // marks the cut with three dots, while the JSON keeps the whole value.
  runs.setSteps("default", "triage",
                R"({"items":[{"id":1,"name":"fetch-issues","occurrence":1,"effect":"Read","outcome":"Succeeded","resultSize":20480,"extra":true},
                            {"id":12,"name":"label","occurrence":3,"effect":"Write","outcome":"Failed\nretry","resultSize":0}],"next":"x"})");
  // Unlike team, steps does not refuse yaml: it prints the same table as with no -o at all.
  for (const char* output : {"", "yaml"}) {
    reset();
    std::vector<std::string> args{"agentrun", "steps", "triage"};
    if (*output) args.insert(args.end(), {"-o", output});
    ASSERT_EQ(t.run(args), 0) << t.err->str();
    EXPECT_EQ(t.out->str(),
              "STEP  NAME            EFFECT  OUTCOME    RESULT BYTES\n"
              "1     fetch-issues#1  Read    Succeeded  20480\n"
              "12    label#3         Write   Failed...  0\n")
        << output;
  }
  reset();
  ASSERT_EQ(t.run({"agentrun", "steps", "triage", "-o", "json"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            R"({"items":[{"id":1,"name":"fetch-issues","occurrence":1,"effect":"Read","outcome":"Succeeded","resultSize":20480},)"
            R"({"id":12,"name":"label","occurrence":3,"effect":"Write","outcome":"Failed\nretry","resultSize":0}]})"
            "\n");
  // A reply without items prints null, not an empty list.
  runs.setSteps("default", "triage", "{}");
  reset();
  ASSERT_EQ(t.run({"agentrun", "steps", "triage", "-o", "json"}), 0);
  EXPECT_EQ(t.out->str(), "{\"items\":null}\n");
}

TEST_F(AgentRunTest, SendPostsTheMessageWithAGeneratedIdempotencyKey) {
  reset();
  ASSERT_EQ(t.run({"agentrun", "send", "triage", "Now check the closed ones too"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "message 1 sent to agentrun/triage\n");
  auto posts = requestsTo(*t.server, "POST", std::string(kRun) + "/messages");
  ASSERT_EQ(posts.size(), 1u);
  // Without --key the body holds the payload alone; the generated key goes in the header.
  EXPECT_EQ(json::parse(posts[0].body), json({{"payload", "Now check the closed ones too"}}));
  EXPECT_TRUE(posts[0].header("Idempotency-Key").starts_with("kelvo-messages-")) << posts[0].header("Idempotency-Key");

  // A key travels in the body; sent twice, the message is delivered once.
  for (int i = 0; i < 2; ++i) {
    reset();
    ASSERT_EQ(t.run({"agentrun", "send", "triage", "Retry", "--key", "retry-1", "-o", "json"}), 0) << t.err->str();
    // Both rounds print seq 2: the repeat gets the receipt of the message already stored, not a
    // new number.
    EXPECT_EQ(t.out->str(), "{\"seq\":2,\"messageKey\":\"retry-1\"}\n");
  }
  // Three sends so far, two messages: the first one and a single Retry.
  EXPECT_EQ(runs.messages("default", "triage").size(), 2u);
  reset();
  ASSERT_EQ(t.run({"agentrun", "send", "triage", "again", "-o", "yaml"}), 0);
  // Number 3 confirms that the repeated key used up no number; yaml falls back to the plain
  // summary.
  EXPECT_EQ(t.out->str(), "message 3 sent to agentrun/triage\n");

  ASSERT_TRUE(t.server->put(agentRun("old", "Succeeded")));
  reset();
  EXPECT_EQ(t.run({"agentrun", "send", "old", "hello"}), 1);
  EXPECT_TRUE(has(t.err->str(), "Error from server (Conflict): agentrun old has finished")) << t.err->str();
  // A Conflict is an answer, so the outcome is known and the notice about an unknown one must not
  // appear.
  EXPECT_FALSE(has(t.err->str(), "outcome")) << t.err->str();
}

TEST_F(AgentRunTest, SendWithoutAnAnswerNamesItsKey) {
  auto drop = emulator::Fault::drop("POST", std::string(kRun) + "/messages");
  // A count of -1 keeps the fault in force for each attempt; otherwise a resend on a fresh
  // connection could succeed and the command would not fail.
  drop.count = -1;
  t.server->addFault(drop);
  reset();
  EXPECT_EQ(t.run({"agentrun", "send", "triage", "hello"}), 1);
  // The transport may send it again on a fresh connection, with the same key.
  auto posts = requestsTo(*t.server, "POST", std::string(kRun) + "/messages");
  ASSERT_FALSE(posts.empty());
  const std::string key = posts[0].header("Idempotency-Key");
  // Resends must repeat the key, or the server could not tell a second attempt from a second
  // message.
  for (const auto& p : posts) EXPECT_EQ(p.header("Idempotency-Key"), key);
  EXPECT_TRUE(has(t.err->str(), "The outcome of POST " + std::string(kRun) + "/messages is unknown; its Idempotency-Key is " +
                                    key + ".\n"))
      << t.err->str();
}

TEST_F(AgentRunTest, TaskControlKeysAndReceipts) {
  runs.setTeam("default", "triage", R"({"items":[{"id":"t-1","name":"Lint","actions":["Retry","Redirect","Cancel"]}]})");
  std::vector<std::string> keys;
  // Both rounds send a request and print the same receipt: the command does not remember keys, so
  // it is the server that recognises the repeat.
  for (int i = 0; i < 2; ++i) {
    reset();
    ASSERT_EQ(t.run({"agentrun", "cancel-task", "triage", "t-1", "--key", "request-1"}), 0) << t.err->str();
    EXPECT_EQ(t.out->str(),
              "Cancel request saved for t-1 (key request-1). An in-flight operation may finish first.\n"
              "Check application: kelvo agentrun team triage\n");
    auto posts = requestsTo(*t.server, "POST", std::string(kRun) + "/team-controls");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("Idempotency-Key"), "request-1");
    EXPECT_EQ(json::parse(posts[0].body), json({{"taskId", "t-1"}, {"action", "Cancel"}, {"requestKey", "request-1"}}));
  }
  for (int i = 0; i < 2; ++i) {
    reset();
    ASSERT_EQ(t.run({"agentrun", "retry-task", "triage", "t-1", "-o", "json"}), 0) << t.err->str();
    auto posts = requestsTo(*t.server, "POST", std::string(kRun) + "/team-controls");
    ASSERT_EQ(posts.size(), 1u);
    const std::string key = posts[0].header("Idempotency-Key");
    EXPECT_TRUE(key.starts_with("kelvo-team-control-")) << key;
    EXPECT_EQ(json::parse(posts[0].body)["requestKey"], key);
    // The two cancels share one key and took seq 1 together, so the retries get 2 and 3.
    EXPECT_EQ(json::parse(t.out->str()), json({{"seq", 2 + i}, {"messageKey", key}}));
    keys.push_back(key);
  }
  // Without --key each run of the command makes its own key, so two retries are two separate
  // controls.
  EXPECT_NE(keys[0], keys[1]);
  // One control for the shared request-1 and one for each generated key.
  EXPECT_EQ(runs.controls("default", "triage").size(), 3u);

  // The server's refusal comes back as its error, without the notice.
  reset();
  EXPECT_EQ(t.run({"agentrun", "retry-task", "triage", "t-9"}), 1);
  EXPECT_TRUE(t.err->str().starts_with("Error from server (NotFound): agentrun triage has no task t-9\n")) << t.err->str();
  EXPECT_FALSE(has(t.err->str(), "outcome")) << t.err->str();
}

// The length is counted in bytes as given, blanks included: one blank plus 16383 letters makes
// 16384 and passes, while 16383 letters plus two blanks makes 16385 and fails although the trimmed
// text would fit. Text of blanks alone counts as empty, also when the blank is the three-byte
// ideographic space U+3000.
TEST_F(AgentRunTest, RedirectInstructionBounds) {
  runs.setTeam("default", "triage", R"({"items":[{"id":"t-1","actions":["Redirect"]}]})");
  const std::string bounds = "Error: --instruction must contain 1\u201316384 UTF-8 bytes\n";
  struct Case {
    std::string instruction;
    int code;
  } cases[] = {
      {"", 1}, {" \t\n ", 1}, {"\xe3\x80\x80", 1}, {std::string(16384, 'a'), 0}, {std::string(16385, 'a'), 1},
      {" " + std::string(16383, 'a'), 0}, {std::string(16383, 'a') + "  ", 1},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(t.run({"agentrun", "redirect-task", "triage", "t-1", "--instruction", c.instruction}), c.code)
        << c.instruction.size();
    auto posts = requestsTo(*t.server, "POST", std::string(kRun) + "/team-controls");
    if (c.code == 0) {
      ASSERT_EQ(posts.size(), 1u);
      // The instruction arrives unchanged; the leading blank of the accepted case is not trimmed
      // away.
      EXPECT_EQ(json::parse(posts[0].body)["instruction"], c.instruction);
    } else {
      EXPECT_EQ(t.err->str(), bounds);
      EXPECT_TRUE(t.server->journal().empty());
    }
  }
  reset();
  // Leaving the flag out is a usage error with code 2, whereas an empty value, as in the first
  // case above, gets code 1.
  EXPECT_EQ(t.run({"agentrun", "redirect-task", "triage", "t-1"}), 2);
  EXPECT_TRUE(has(t.err->str(), "required flag(s) \"instruction\" not set")) << t.err->str();
  reset();
  EXPECT_EQ(t.run({"agentrun", "cancel-task", "triage", "t-1", "-o", "yaml"}), 1);
  EXPECT_EQ(t.err->str(), "Error: unsupported output \"yaml\": use -o json or omit -o\n");
  EXPECT_TRUE(t.server->journal().empty());
}

TEST_F(AgentRunTest, TaskControlWithoutAnAnswerAsksForTheSameKey) {
  auto drop = emulator::Fault::drop("POST", std::string(kRun) + "/team-controls");
  drop.count = -1;
  t.server->addFault(drop);
  reset();
  // The key holds U+009B, a control that could start a terminal sequence; the notice shows it as a
  // blank, hence k [1 in the expected text.
  EXPECT_EQ(t.run({"agentrun", "retry-task", "triage", "t-1", "--key", "k\xc2\x9b[1"}), 1);
  EXPECT_TRUE(t.err->str().starts_with("Request outcome is unknown; repeat the unchanged command with --key k [1.\n"))
      << t.err->str();
  reset();
  EXPECT_EQ(t.run({"agentrun", "retry-task", "triage", "t-1"}), 1);
  auto posts = requestsTo(*t.server, "POST", std::string(kRun) + "/team-controls");
  ASSERT_FALSE(posts.empty());
  const std::string key = posts[0].header("Idempotency-Key");
  // The generated key is the same in each attempt and is the one the notice names, so repeating
  // the command with it cannot store the control twice.
  for (const auto& p : posts) EXPECT_EQ(json::parse(p.body)["requestKey"], key);
  EXPECT_TRUE(has(t.err->str(), "repeat the unchanged command with --key " + key + ".\n")) << t.err->str();
  // Only the command's own notice: the JSON call adds none for a key it was given.
  EXPECT_FALSE(has(t.err->str(), "The outcome of")) << t.err->str();
  // A key no header can carry is never sent, so its outcome is known.
  reset();
  // A line break would end the header line, so the command fails before sending and must not ask
  // for a repeat.
  EXPECT_EQ(t.run({"agentrun", "retry-task", "triage", "t-1", "--key", "a\nb"}), 1);
  EXPECT_FALSE(has(t.err->str(), "Request outcome is unknown")) << t.err->str();
  EXPECT_TRUE(requestsTo(*t.server, "POST", std::string(kRun) + "/team-controls").empty());
}

TEST_F(AgentRunTest, ArgumentsAndSignIn) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"agentrun", "triage"}, 2, "unexpected arguments: triage"},
      {{"agentrun", "a", "b"}, 2, "unexpected arguments: a b"},
      {{"agentrun", "team"}, 2, "accepts 1 arg(s), received 0"},
      {{"agentrun", "send", "triage"}, 2, "accepts 2 arg(s), received 1"},
      {{"agentrun", "cancel-task", "triage", "t-1", "x"}, 2, "accepts 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(t.run(c.args), c.code) << c.args[1];
    EXPECT_TRUE(has(t.err->str(), c.err)) << t.err->str();
  }
  reset();
  // The bare command is no error: it prints its help, which lists the subcommands, and ends with
  // 0.
  ASSERT_EQ(t.run({"agentrun"}), 0);
  EXPECT_TRUE(has(t.out->str(), "Follow a team, manage a task, or continue a run")) << t.out->str();
  EXPECT_TRUE(has(t.out->str(), "redirect-task")) << t.out->str();
  // Clears the key for the rest of the test, so the signed-out check has to come last.
  t.a.Env.APIKey.clear();
  reset();
  EXPECT_EQ(t.run({"agentrun", "team", "triage"}), 1);
  EXPECT_TRUE(has(t.err->str(), "not logged in")) << t.err->str();
}

}  // namespace
}  // namespace kelvo::cli
