/*
 * Runs the commands that change an object's state against an emulated server and checks the
 * request each one sends as well as the line it prints. Objects are put into the server first, the
 * command runs in process, and the PATCH requests are then picked out of the server's journal. A
 * fake clock makes the timestamps in the annotations exact. Usage errors have to end with exit
 * code 2 before any request, while a missing object ends with 1 after its lookup.
 */
#include "internal/cli/state.h"
#include "internal/json/nlohmann.h"

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;

// The spec has an image but no state, so a state found in the store later must have come from a
// command.
json stateObject(const std::string& kind, const std::string& name) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"image", "x"}}}};
}

// Keeps the PATCH requests only, so that a command's lookups do not count against the single write
// expected of it.
std::vector<emulator::Request> statePatches(const emulator::Server& s) {
  std::vector<emulator::Request> out;
  for (auto& r : s.journal()) {
    if (r.method == "PATCH") out.push_back(r);
  }
  return out;
}

// The fake clock starts at 2026-01-01T00:00:00Z; the half second shows
// that requests carry whole seconds.
constexpr const char* kNow = "2026-01-01T00:00:07Z";

TEST(StateCommands, SendTheStateAndPrintThePastTense) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(stateObject("Job", "x")));
  ASSERT_TRUE(e.server->put(stateObject("Sandbox", "box")));
  // 7.5 seconds must come out as 07: the fraction is cut off, whereas rounding up would give 08.
  e.clock->advance(std::chrono::milliseconds(7500));
  // The patch is compared as text, so key order and any additional field matter. Of these commands
  // start alone sends both an annotation and a state, and the two have to travel in one patch.
  struct Case {
    std::vector<std::string> args;
    std::string patch;
    std::string line;
  } cases[] = {
      {{"suspend", "job/x"}, R"({"spec":{"state":"Suspended"}})", "job/x suspended\n"},
      {{"resume", "job", "x"}, R"({"spec":{"state":"Running"}})", "job/x resumed\n"},
      {{"cancel", "job/x"}, R"({"spec":{"state":"Cancelled"}})", "job/x canceled\n"},
      {{"stop", "sandbox/box"}, R"({"spec":{"state":"Stopped"}})", "sandbox/box stopped\n"},
      {{"start", "sb/box"},
       std::string(R"({"metadata":{"annotations":{"kelvo.dev/start-requested-at":")") + kNow +
           R"("}},"spec":{"state":"Running"}})",
       "sandbox/box started\n"},
      {{"request", "restart", "job/x"},
       std::string(R"({"metadata":{"annotations":{"kelvo.dev/restart-requested-at":")") + kNow + R"("}}})",
       "job/x restart requested\n"},
      {{"rollout", "restart", "job/x"},
       std::string(R"({"metadata":{"annotations":{"kelvo.dev/restart-requested-at":")") + kNow + R"("}}})",
       "job/x restart requested\n"},
      {{"request", "approve-burst", "job", "x"},
       std::string(R"({"metadata":{"annotations":{"kelvo.dev/approve-burst-requested-at":")") + kNow + R"("}}})",
       "job/x approve-burst requested\n"},
  };
  for (const auto& c : cases) {
    e.server->clearJournal();
    e.out->clear();
    ASSERT_EQ(e.run(c.args), 0) << c.args[0] << ": " << e.err->str();
    EXPECT_EQ(e.out->str(), c.line);
    auto p = statePatches(*e.server);
    ASSERT_EQ(p.size(), 1u) << c.args[0];
    EXPECT_EQ(p[0].body, c.patch) << c.args[0];
    // With a merge patch the server changes just the fields named, so the image in the spec needs
    // no mention.
    EXPECT_EQ(p[0].header("Content-Type"), "application/merge-patch+json");
    EXPECT_EQ(p[0].queryValue("fieldManager"), "kelvo");
  }
  // Cancel is the last case that sets the Job's state; the restart and approve-burst requests
  // after it touch annotations only, so Cancelled must still be stored. The stored value has a
  // double l, the printed "canceled" a single one.
  EXPECT_EQ((*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["spec"]["state"], "Cancelled");
}

// The same action is requested at 00:00:00 and again 61 seconds later. Both write the same
// annotation key, so the second time, 00:01:01, must replace the first.
TEST(StateCommands, EachRequestCarriesItsOwnTime) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(stateObject("Job", "x")));
  ASSERT_EQ(e.run({"request", "verify", "job/x"}), 0) << e.err->str();
  e.clock->advance(std::chrono::seconds(61));
  ASSERT_EQ(e.run({"request", "verify", "job/x"}), 0) << e.err->str();
  auto obj = *e.server->get("kelvo.dev/v1", "Job", "default", "x");
  EXPECT_EQ(obj["metadata"]["annotations"]["kelvo.dev/verify-requested-at"], "2026-01-01T00:01:01Z");
}

TEST(StateCommands, UsageErrorsSendNothing) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(stateObject("Job", "x")));
  e.server->clearJournal();
  // The counts follow the command that takes the arguments: "request restart" has received one,
  // the action itself, while "rollout restart job x y" has received three, as restart is a command
  // of its own there.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"request", "reboot", "job/x"},
       "unknown action \"reboot\": use one of restart, refresh-secrets, reload-sinks, verify, resend, start, "
       "reimport, approve-burst, drain"},
      {{"request", "restart"}, "accepts between 2 and 3 arg(s), received 1"},
      {{"cancel"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"rollout", "restart", "job", "x", "y"}, "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), 2) << c.message;
    EXPECT_EQ(e.err->str(), "Error: " + c.message + "\n");
  }
  // The whole journal is checked, not just the patches: a usage error must not even cause a
  // lookup.
  EXPECT_TRUE(e.server->journal().empty());
  // A missing object: the lookup's error, and no patch.
  e.err->clear();
  // The command line is valid here, so the code is 1 and not the 2 of a usage error.
  EXPECT_EQ(e.run({"suspend", "job/nope"}), 1);
  EXPECT_NE(e.err->str().find("not found"), std::string::npos) << e.err->str();
  EXPECT_TRUE(statePatches(*e.server).empty());
}

// The list of actions is the one the unknown-action error prints, in the same order; a new action
// has to be added to the expected text of both tests.
TEST(StateCommands, HelpTexts) {
  EmulatedApp e;
  ASSERT_EQ(e.run({"request", "--help"}), 0);
  EXPECT_NE(e.out->str().find("Request an action: restart, refresh-secrets, reload-sinks, verify, resend, start, "
                              "reimport, approve-burst, drain"),
            std::string::npos)
      << e.out->str();
  // Cleared so that the second search cannot be satisfied by the help printed before.
  e.out->clear();
  ASSERT_EQ(e.run({"rollout", "--help"}), 0);
  EXPECT_NE(e.out->str().find("Restart without a spec change (alias of `request restart`)"), std::string::npos)
      << e.out->str();
}

}  // namespace
}  // namespace kelvo::cli
