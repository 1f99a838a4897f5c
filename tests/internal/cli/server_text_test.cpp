// Server text through every kind of command output: a terminal sees its
// controls visible, a file or a pipe gets the bytes as sent. One rule, which
// the App's terminal test of each stream decides.
#include "internal/json/nlohmann.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/platform/agents.h"
#include "tests/platform/inference.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;

// A window title (OSC 0, ended by BEL) and a carriage return.
const std::string kHostile = "a\x1b]0;t\x07\rb";
// A raw string, so the backslashes reach the JSON parser, which turns the escapes into the very
// bytes of kHostile. Pasted between quotes in a response body, it gives valid JSON where the raw
// control bytes would not.
const std::string kHostileJSON = R"(a\u001b]0;t\u0007\rb)";
// kHostile on a terminal: as text, and as a table cell (cut at the CR).
const std::string kVisible = "a^[]0;t^G\\rb";
const std::string kVisibleCell = "a^[]0;t^G...";

// Scripts one answer for a method and path, for as long as the server lives.
void respondAlways(EmulatedApp& e, const std::string& method, const std::string& path, const std::string& body,
                   int status = 200) {
  auto f = emulator::Fault::respond(method, path, status, body);
  // A negative count keeps the fault in place however often the command asks.
  f.count = -1;
  e.server->addFault(f);
}

// Carries the text in two fields, because the rows read different ones: spec.image for custom
// columns and status.message for describe.
json hostileJob() {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Job"},
          {"metadata", {{"name", "x"}, {"namespace", "default"}}},
          {"spec", {{"image", kHostile}}},
          {"status", {{"phase", "Failed"}, {"message", kHostile}}}};
}

// Holds only plain text; the rows add the control characters through the run's answer or its
// steps.
json textAgentRun() {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "AgentRun"},
          {"metadata", {{"name", "triage"}, {"namespace", "default"}}},
          {"spec", {{"agent", "triager"}}},
          {"status", {{"phase", "Running"}}}};
}

// Each row runs twice, once with both streams as terminals and once with neither. Free text, such
// as an answer or an error, is shown in full with its controls spelled out. Table cells and the
// fields of describe and whoami are cut at the carriage return and end in "...", so that a value
// stays on its line.
TEST(ServerText, VisibleOnATerminalAndAsSentToAFileOrAPipe) {
  struct Case {
    const char* name;
    std::function<void(EmulatedApp&)> setup;
    std::vector<std::string> args;
    bool toStderr;
    // The expected text includes what stands next to the value, such as a line break or "#1", so a
    // value with something extra after it does not match.
    std::string asSent, onTerminal;  // each found in the stream's text
  } cases[] = {
      {"agentrun answer",
       [](EmulatedApp& e) {
         ASSERT_TRUE(e.server->put(textAgentRun()));
         emulator::agentRuns(*e.server).setAnswer("default", "triage", kHostile);
       },
       {"agentrun", "answer", "triage"}, false, kHostile + "\n", kVisible + "\n"},
      {"agentrun steps",
       [](EmulatedApp& e) {
         ASSERT_TRUE(e.server->put(textAgentRun()));
         emulator::agentRuns(*e.server).setSteps(
             "default", "triage",
             R"({"items":[{"id":1,"name":")" + kHostileJSON + R"(","occurrence":1,"effect":"Read","outcome":"Succeeded"}]})");
       },
       {"agentrun", "steps", "triage"}, false, kHostile + "#1", kVisibleCell + "#1"},
      {"inference chat answer",
       [](EmulatedApp& e) {
         emulator::ChatScript s;
         s.content = kHostile;
         emulator::inference(*e.server).script(s);
       },
       {"inference", "chat", "hi"}, false, kHostile + "\n", kVisible + "\n"},
      {"inference chat charge",
       [](EmulatedApp& e) {
         emulator::ChatScript s;
         s.routedModel = kHostile;
         emulator::inference(*e.server).script(s);
       },
       {"inference", "chat", "hi"}, true, " \u00b7 " + kHostile + " \u00b7 ", " \u00b7 " + kVisible + " \u00b7 "},
      {"inference models",
       [](EmulatedApp& e) {
         emulator::inference(*e.server).setModels(R"({"data":[{"id":"m","display_name":")" + kHostileJSON +
                                                  R"(","context_window":1,"max_output_tokens":1}]})");
       },
       {"inference", "models"}, false, "m       " + kHostile, "m       " + kVisibleCell},
      {"get custom-columns", [](EmulatedApp& e) { ASSERT_TRUE(e.server->put(hostileJob())); },
       {"get", "jobs", "-o", "custom-columns=IMAGE:.spec.image"}, false, "\n" + kHostile + "\n",
       "\n" + kVisibleCell + "\n"},
      {"describe", [](EmulatedApp& e) { ASSERT_TRUE(e.server->put(hostileJob())); }, {"describe", "job/x"}, false,
       "Message:  " + kHostile + "\n", "Message:  " + kVisibleCell + "\n"},
      {"whoami",
       [](EmulatedApp& e) {
         respondAlways(e, "GET", "/auth/whoami", R"({"kind":"User","user":"u","email":")" + kHostileJSON + R"("})");
       },
       {"whoami"}, false, "User " + kHostile + "\n", "User " + kVisibleCell + "\n"},
      {"the server's error",
       [](EmulatedApp& e) {
         respondAlways(e, "GET", "/apis/kelvo.dev/v1/namespaces/default/jobs/x",
                       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":")" + kHostileJSON +
                           R"(","reason":"Broken","code":400})",
                       400);
       },
       {"get", "job/x"}, true, "Error from server (Broken): " + kHostile + "\n",
       "Error from server (Broken): " + kVisible + "\n"},
      {"billing portal",
       [](EmulatedApp& e) {
         respondAlways(e, "POST", "/apis/kelvo.dev/v1/billingaccounts/default/sessions",
                       R"({"url":"https://pay.example/)" + kHostileJSON + R"("})", 201);
       },
       {"billing", "portal", "--print"}, false, "https://pay.example/" + kHostile + "\n",
       "https://pay.example/" + kVisible + "\n"},
  };
  for (const auto& c : cases) {
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? " to a terminal" : " to a pipe"));
      // A new app for each run, so scripted answers and captured output cannot carry over from the
      // run before.
      EmulatedApp e;
      c.setup(e);
      // Ignores the descriptor, so both streams give the same answer here; the next test tells
      // them apart.
      e.a.IsTerminal = [terminal](int) { return terminal; };
      // The exit code is left out on purpose: the row for the server's error fails, and only its
      // text matters.
      e.run(c.args);
      const std::string got = c.toStderr ? e.err->str() : e.out->str();
      EXPECT_NE(got.find(terminal ? c.onTerminal : c.asSent), std::string::npos) << got;
      if (terminal) {
        // Looks at both streams, not just the one under test, since a raw escape byte on either
        // would act on the terminal.
        EXPECT_EQ(e.out->str().find('\x1b'), std::string::npos) << e.out->str();
        EXPECT_EQ(e.err->str().find('\x1b'), std::string::npos) << e.err->str();
      }
    }
  }
}

// The rule follows each stream: a pipe on standard output keeps the bytes
// while a terminal on standard error sees them visible, and the other way
// round.
TEST(ServerText, EachStreamByItsOwnTerminalTest) {
  // Collects what is written and reports a descriptor number of its own choosing. That number is
  // what the terminal test receives, so one stream can pass for a terminal while the other does
  // not.
  struct FdWriterStub final : Writer {
    explicit FdWriterStub(int fd) : fd_(fd) {}
    Status write(std::string_view data) override {
      text.append(data);
      return {};
    }
    int fd() const override { return fd_; }
    std::string text;
    int fd_;
  };
  for (int terminalFd : {1, 2}) {
    SCOPED_TRACE(terminalFd == 1 ? "standard output a terminal" : "standard error a terminal");
    EmulatedApp e;
    // One chat puts the text on both streams: the answer goes to standard output, and the routed
    // model goes into the charge line on standard error.
    emulator::ChatScript s;
    s.content = kHostile;
    s.routedModel = kHostile;
    emulator::inference(*e.server).script(s);
    auto out = std::make_shared<FdWriterStub>(1);
    auto err = std::make_shared<FdWriterStub>(2);
    // The test keeps its own shared pointers, so the collected text can still be read after the
    // run.
    e.a.Streams.Out = out;
    e.a.Streams.ErrOut = err;
    e.a.IsTerminal = [terminalFd](int fd) { return fd == terminalFd; };
    ASSERT_EQ(e.run({"inference", "chat", "hi"}), 0) << err->text;
    // Compared exactly: the answer and one line break are all that standard output may hold.
    EXPECT_EQ(out->text, (terminalFd == 1 ? kVisible : kHostile) + "\n");
    // Only a part is compared here, because the charge line has other fields on both sides of the
    // model name.
    EXPECT_NE(err->text.find(" \u00b7 " + (terminalFd == 2 ? kVisible : kHostile) + " \u00b7 "), std::string::npos)
        << err->text;
  }
}

}  // namespace
}  // namespace kelvo::cli
