// The core's completions through the whole command tree, answered by the
// platform emulator.
#include "internal/cli/core/completion.h"
#include "internal/json/nlohmann.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/root.h"
#include "internal/command/command.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/internal/cli/home_support.h"

namespace kelvo::cli::core {
namespace {

using nlohmann::json;
using testing::EmulatedApp;

// ASSERT_TRUE in a void helper leaves only the helper: after a failed put the remaining names are
// not stored and the calling test goes on, already marked as failed.
void putJobs(emulator::Server& s, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    ASSERT_TRUE(s.put({{"apiVersion", "kelvo.dev/v1"},
                       {"kind", "Job"},
                       {"metadata", {{"name", n}, {"namespace", "default"}}}}));
  }
}

// The completion answer for the words after "kelvo", the last one being
// completed.
std::string complete(EmulatedApp& e, std::vector<std::string> words) {
  // Only the output is cleared, so the answer is this run's alone. The error text keeps growing
  // over the calls of one test, and a later search for "Error" therefore covers all of them.
  e.out->clear();
  // The words are taken by value, so the insertion changes this copy and not the caller's table.
  // An empty last word stands for a cursor after a space.
  words.insert(words.begin(), "__complete");
  EXPECT_EQ(e.run(words), 0) << e.err->str();
  return e.out->str();
}

TEST(Completion, TheCompletingCommandsAndNoOthers) {
  EmulatedApp e;
  auto root = newRoot(e.a);
  int completing = 0;
  for (command::Command* c : root->commandsAsAdded()) {
    bool listed = std::find(kCompletingCommands.begin(), kCompletingCommands.end(), c->name()) !=
                  kCompletingCommands.end();
    // shell completes its own argument (sandbox/NAME only).
    bool own = c->name() == "shell";
    // The comparison works in both directions: a listed command without a completion function
    // fails, and so does a function on a command that is neither listed nor shell.
    EXPECT_EQ(static_cast<bool>(c->validArgsFunction), listed || own) << c->name();
    completing += listed;
  }
  // Without this floor the loop would also pass if no listed name matched a top-level command. It
  // is a lower bound, so a further completing command does not break it.
  EXPECT_GE(completing, 4);
  // Deeper commands are not visited.
  for (command::Command* c : root->commandsAsAdded())
    for (command::Command* sub : c->commands()) EXPECT_FALSE(sub->validArgsFunction) << sub->commandPath();
}

TEST(Completion, KindsNamesAndKindSlashNames) {
  EmulatedApp e;
  putJobs(*e.server, {"train-b", "train-a", "eval"});
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  // Another project's Job is not offered.
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "elsewhere"}, {"namespace", "research"}}}}));

  std::string kinds = complete(e, {"get", ""});
  EXPECT_NE(kinds.find("\njobs\n"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("trainingjobs\n"), std::string::npos) << kinds;
  // A bare kind position offers kinds only; names joined with a slash come once the word itself
  // holds a slash, as in the cases below.
  EXPECT_EQ(kinds.find('/'), std::string::npos) << kinds;
  EXPECT_TRUE(kinds.ends_with("\n:4\n")) << kinds;
  std::vector<std::string> lines;
  // Splits at each newline. The answer ends with one, so nothing is lost after the last piece.
  for (std::size_t at = 0, nl; (nl = kinds.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(kinds.substr(at, nl - at));
  // The last line is the ":4" that ends every answer, not a candidate, and it would upset the sort
  // check.
  lines.pop_back();
  // get's own reports come first, as cobra offers subcommands before the
  // argument completions; then the kinds, sorted.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("transactions\t")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("usage\t")) << lines[1];
  EXPECT_TRUE(std::is_sorted(lines.begin() + 2, lines.end()));

  // The cases share one store and only read from it, so their order does not matter. Names come
  // back sorted although the Jobs were put as train-b, train-a, eval. wait takes a single name and
  // offers nothing after it, while get goes on offering all names, those already typed included.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      // In the answer's order, unfiltered: the shell filters by what
      // follows the slash.
      {{"logs", "job/tr"}, "job/eval\njob/train-a\njob/train-b\n:4\n"},
      {{"get", "jobs/"}, "jobs/eval\njobs/train-a\njobs/train-b\n:4\n"},
      {{"wait", "job", ""}, "eval\ntrain-a\ntrain-b\n:4\n"},
      {{"wait", "job", "eval", ""}, ":4\n"},
      {{"wait", "job/eval", ""}, ":4\n"},
      {{"get", "job", "eval", ""}, "eval\ntrain-a\ntrain-b\n:4\n"},
      {{"get", "job", "eval", "train-a", ""}, "eval\ntrain-a\ntrain-b\n:4\n"},
      {{"open", "sb", ""}, "dev\n:4\n"},
      {{"get", "nosuchkind/"}, ":4\n"},
      {{"get", "nosuchkind", ""}, ":4\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(e, c.words), c.want) << c.words[0] << " " << c.words[1];

  bool limited = false;
  for (const auto& r : e.server->journal()) {
    // Each matching request overwrites the flag, so the last listing of Jobs decides. With no such
    // request it stays false and the check fails.
    if (r.path == "/apis/kelvo.dev/v1/namespaces/default/jobs") limited = r.queryValue("limit") == "500";
  }
  EXPECT_TRUE(limited);
}

TEST(Completion, SilentWithoutAKey) {
  EmulatedApp e;
  putJobs(*e.server, {"a"});
  e.a.Env.APIKey.clear();
  // Only get's own reports, which need no server.
  EXPECT_EQ(complete(e, {"get", ""}),
            "transactions\tList postings on the org's wallet with the balance after each\n"
            "usage\tShow metered usage, itemized or summed by project, kind, member, label, meter, day, segment, "
            "offering or rank\n:4\n");
  // Completing names needs a listing, so without a key only the closing line is left. The exit
  // code is still 0, as complete checks.
  EXPECT_EQ(complete(e, {"get", "job/"}), ":4\n");
  EXPECT_EQ(e.err->str().find("Error"), std::string::npos) << e.err->str();
  // The Job was put straight into the store, which leaves no journal entry; an entry here would be
  // a request made without a key.
  EXPECT_TRUE(e.server->journal().empty());
}

TEST(Completion, GivesUpAfterTheTimeLimit) {
  EmulatedApp e;
  putJobs(*e.server, {"a"});
  // The fault keeps the Job listing unanswered, so the completion can only end through its time
  // limit.
  e.server->addFault(emulator::Fault::hold("GET", "/apis/kelvo.dev/v1/namespaces/default/jobs"));
  std::string answer;
  // The run blocks until the emulated clock moves, so it needs a thread of its own while this one
  // drives the clock.
  std::thread t([&] { answer = complete(e, {"logs", "job/"}); });
  // The clock may move only once the request is pending; this wait is in real time.
  ASSERT_TRUE(e.server->waitForHeld(1, std::chrono::seconds(30)));
  // One millisecond short of the limit there must be no answer yet, and the next millisecond must
  // bring it. Together the two steps pin the limit exactly.
  e.clock->advance(kCompletionTimeLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(answer, "");
  e.clock->advance(std::chrono::milliseconds(1));
  // The join comes before the answer is read again, so the other thread's write is complete and
  // visible.
  t.join();
  EXPECT_EQ(answer, ":4\n");
  EXPECT_EQ(e.err->str().find("Error"), std::string::npos) << e.err->str();
}

TEST(Completion, ContextNamesSortedWithoutAKey) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();
  // The names are out of order and of mixed case on purpose. The sort goes by bytes, so "Beta" (B
  // is 0x42) comes before "alpha" (a is 0x61).
  testing::writeFile(e.home + "/.kelvo/config",
                     "apiVersion: v1\nkind: Config\ncontexts:\n"
                     "- name: zeta\n  context: {cluster: c}\n"
                     "- name: Beta\n  context: {cluster: c}\n"
                     "- name: alpha\n  context: {cluster: c}\n",
                     0600);
  EXPECT_EQ(complete(e, {"get", "--context", ""}), "Beta\nalpha\nzeta\n:4\n");
  EXPECT_EQ(complete(e, {"--context", ""}), "Beta\nalpha\nzeta\n:4\n");
  // A file that does not parse gives no candidates, and the completion still succeeds instead of
  // printing a YAML error into the shell.
  testing::writeFile(e.home + "/.kelvo/config", "contexts: [\n", 0600);
  EXPECT_EQ(complete(e, {"get", "--context", ""}), ":4\n");
}

}  // namespace
}  // namespace kelvo::cli::core
