// The lifecycle tables built at start-up: each kind's counts, the order of
// the generated rows, and bases left unchanged by the tables built on them.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kelvo/v1/lifecycle.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {
namespace {

bool contains(const std::vector<Phase>& list, const Phase& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// Pins every table to literal numbers, so adding or dropping a row means editing its entry here.
// The counts show what a kind adds to its vocabulary's base: AgentRun has 11 phases against 10 and
// 33 transitions against 24, while Function matches LongRunning in each number.
TEST(Lifecycles, EveryTableHasItsBaseAndCounts) {
  const Lifecycles& t = lifecycles();
  struct Case {
    const char* name;
    // Refers into t rather than copying, so t has to outlive the array.
    const Lifecycle& table;
    // The base's name, not the kind's: the AgentRun table still carries "RunToCompletion".
    const char* vocabulary;
    std::size_t phases, terminal, work, transitions;
    // With the first row and the count, the last row fixes both ends of a table. A row appended
    // after it fails here; a swap of two middle rows does not show in this test.
    Transition last;
  } cases[] = {
      {"RunToCompletion", t.RunToCompletion, "RunToCompletion", 10, 3, 3, 24,
       {"Suspended", "Cancelling", "spec.state Cancelled or delete"}},
      {"LongRunning", t.LongRunning, "LongRunning", 8, 2, 3, 16,
       {"Stopped", "Terminating", "delete, maxLifetime or onIdle Delete"}},
      {"CatalogLike", t.CatalogLike, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
      {"AgentRun", t.AgentRun, "RunToCompletion", 11, 3, 3, 33, {"Waiting", "Cancelling", "the cancel state or delete"}},
      {"AgentGroup", t.AgentGroup, "RunToCompletion", 10, 3, 3, 26, {"Queued", "Succeeded", "sealed with no runs"}},
      {"Job", t.Job, "RunToCompletion", 10, 3, 3, 25,
       {"Suspending", "Failed", "timeout or a permanent failure while suspending"}},
      {"FunctionCall", t.FunctionCall, "RunToCompletion", 10, 3, 3, 24,
       {"Suspended", "Cancelling", "spec.state Cancelled or delete"}},
      {"Pipeline", t.Pipeline, "RunToCompletion", 10, 3, 3, 24,
       {"Suspended", "Cancelling", "spec.state Cancelled or delete"}},
      {"PipelineRun", t.PipelineRun, "RunToCompletion", 10, 3, 3, 24,
       {"Suspended", "Cancelling", "spec.state Cancelled or delete"}},
      {"InferenceEndpoint", t.InferenceEndpoint, "LongRunning", 8, 2, 3, 20,
       {"Stopped", "Running", "spec.state Running"}},
      {"Sandbox", t.Sandbox, "LongRunning", 8, 2, 3, 20, {"Running", "Failed", "node lost with Ephemeral continuity"}},
      {"Workspace", t.Workspace, "LongRunning", 8, 2, 3, 23,
       {"Recovering", "Stopped", "an ephemeral Workspace lost its node"}},
      {"Function", t.Function, "LongRunning", 8, 2, 3, 16,
       {"Stopped", "Terminating", "delete, maxLifetime or onIdle Delete"}},
      {"Connection", t.Connection, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
      {"Environment", t.Environment, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
      {"FunctionCatalog", t.FunctionCatalog, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
      {"Image", t.Image, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
      {"Secret", t.Secret, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
      {"Volume", t.Volume, "CatalogLike", 3, 0, 1, 5, {"Ready", "Pending", "spec change or re-request"}},
  };
  for (const auto& c : cases) {
    // The same assertions run for all entries, so without the name a failure would not tell which
    // table broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.table.Vocabulary, c.vocabulary);
    EXPECT_EQ(c.table.Phases.size(), c.phases);
    EXPECT_EQ(c.table.Terminal.size(), c.terminal);
    EXPECT_EQ(c.table.Work.size(), c.work);
    // ASSERT, not EXPECT: back() and front() below need a non-empty vector, and no expected count
    // is zero. A mismatch ends the whole test, leaving later entries unchecked.
    ASSERT_EQ(c.table.Transitions.size(), c.transitions);
    EXPECT_EQ(c.table.Transitions.back(), c.last);
    // The empty From marks creation, and its target is the table's own first phase. Reordering
    // Phases therefore moves the entry point; for CatalogLike it is "Pending".
    EXPECT_EQ(c.table.Transitions.front(), (Transition{"", c.table.Phases.front(), "create admitted"}));
  }
}

TEST(Lifecycles, GeneratedRowsFollowThePhaseOrder) {
  const Lifecycles& t = lifecycles();
  // Collects the sources in table order and keeps duplicates, so comparing with a literal list
  // checks order, missing rows and extra rows at once.
  auto rowsTo = [](const Lifecycle& l, const Phase& to) {
    std::vector<Phase> from;
    for (const auto& tr : l.Transitions) {
      if (tr.To == to) from.push_back(tr.From);
    }
    return from;
  };
  const auto& run = t.RunToCompletion.Transitions;
  // The 24 rows end in two generated blocks: 4 into Suspending at 14 to 17, then 6 into Cancelling
  // at 18 to 23. A row inserted ahead of them shifts both ranges.
  for (std::size_t i = 14; i < 18; ++i) EXPECT_EQ(run[i].To, "Suspending") << i;
  for (std::size_t i = 18; i < 24; ++i) EXPECT_EQ(run[i].To, "Cancelling") << i;
  // Four sources in all, and the four rows at 14 to 17 already account for them, so none of the
  // first 14 rows leads to Suspending.
  EXPECT_EQ(rowsTo(t.RunToCompletion, "Suspending"),
            (std::vector<Phase>{"Queued", "Provisioning", "Running", "Recovering"}));
  // Suspending and Suspended can be cancelled too, after the four that can be suspended.
  // Cancelling itself and the terminal phases have no such row.
  EXPECT_EQ(rowsTo(t.RunToCompletion, "Cancelling"),
            (std::vector<Phase>{"Queued", "Provisioning", "Running", "Recovering", "Suspending", "Suspended"}));
  const auto& service = t.LongRunning.Transitions;
  // LongRunning has one generated block: 8 phases less the 2 terminal ones gives 6 rows, at 10 to
  // 15.
  for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ(service[i].To, "Terminating") << i;
  EXPECT_EQ(rowsTo(t.LongRunning, "Terminating"),
            (std::vector<Phase>{"Pending", "Starting", "Running", "Recovering", "Stopping", "Stopped"}));
  // Row 9 is the last one before the generated block, so this pins the seam between the two parts.
  EXPECT_EQ(service[9], (Transition{"Recovering", "Failed", "caps exhausted or a permanent failure"}));
}

TEST(Lifecycles, PhasesTerminalAndWork) {
  const Lifecycles& t = lifecycles();
  // An added phase goes after the base's ten, which keep their positions: index 9 is still
  // "Cancelled" and "Waiting" takes index 10.
  EXPECT_EQ(t.AgentRun.Phases.back(), "Waiting");
  EXPECT_EQ(t.AgentRun.Phases[9], "Cancelled");
  // Waiting is neither an end state nor work, so a phase missing from one list must not be assumed
  // to be in the other.
  EXPECT_FALSE(contains(t.AgentRun.Terminal, "Waiting"));
  EXPECT_FALSE(contains(t.AgentRun.Work, "Waiting"));
  // Terminal has two entries in the count test, so these two are the full list. Stopped is not
  // among them.
  EXPECT_TRUE(contains(t.LongRunning.Terminal, "Terminating"));
  EXPECT_TRUE(contains(t.LongRunning.Terminal, "Failed"));
  // Failed is a phase of CatalogLike but does not end it, unlike in the other two bases.
  EXPECT_TRUE(t.CatalogLike.Terminal.empty());
  EXPECT_EQ(t.CatalogLike.Work, std::vector<Phase>{"Pending"});
  EXPECT_EQ(t.RunToCompletion.Terminal, (std::vector<Phase>{"Succeeded", "Failed", "Cancelled"}));
  EXPECT_EQ(t.RunToCompletion.Work, (std::vector<Phase>{"Provisioning", "Running", "Recovering"}));
  // The plain copies are their bases.
  EXPECT_EQ(t.FunctionCall, t.RunToCompletion);
  EXPECT_EQ(t.Function, t.LongRunning);
  EXPECT_EQ(t.Secret, t.CatalogLike);
}

TEST(Lifecycles, ExtendLeavesTheBaseUnchanged) {
  // The bases as they stand after every table was built on them.
  const Lifecycles& t = lifecycles();
  EXPECT_EQ(t.RunToCompletion.Phases.size(), 10u);
  EXPECT_EQ(t.RunToCompletion.Transitions.size(), 24u);
  EXPECT_EQ(t.LongRunning.Transitions.size(), 16u);
  // The literal counts above would show a base altered while the tables were being built; equality
  // with a fresh build also covers the contents of the rows.
  EXPECT_EQ(t.RunToCompletion, buildLifecycles().RunToCompletion);

  const Lifecycle base = t.CatalogLike;
  // The arguments are added phases, added work phases and added transitions. Vocabulary and
  // Terminal carry over, and 5 transitions become 6.
  Lifecycle a = base.Extend({"Archived"}, {"Ready"}, {{"Ready", "Archived", "archived"}});
  Lifecycle b = base.Extend({}, {}, {{"Failed", "Ready", "repaired"}});
  EXPECT_EQ(base, t.CatalogLike);
  EXPECT_EQ(a.Vocabulary, "CatalogLike");
  EXPECT_EQ(a.Phases, (std::vector<Phase>{"Pending", "Ready", "Failed", "Archived"}));
  EXPECT_EQ(a.Work, (std::vector<Phase>{"Pending", "Ready"}));
  EXPECT_TRUE(a.Terminal.empty());
  EXPECT_EQ(a.Transitions.size(), 6u);
  // Six and not seven: the row given to a must not turn up in b, which was extended from the same
  // base.
  EXPECT_EQ(b.Transitions.size(), 6u);
  EXPECT_EQ(b.Transitions.back().Trigger, "repaired");
  // Changing a after the fact would show up in base or b if the results shared their vectors.
  a.Phases.push_back("Gone");
  a.Transitions.clear();
  EXPECT_EQ(base, t.CatalogLike);
  EXPECT_EQ(b.Phases.size(), 3u);
}

}  // namespace
}  // namespace kelvo::api::v1
