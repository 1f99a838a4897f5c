/*
 * Runs the edit and diff commands in process against an emulated server, with generated shell
 * scripts standing in for the editor. The fixture puts one Job and points TMPDIR at a directory of
 * its own; a test then sets EDITOR or VISUAL where it needs an editor, runs the command, and
 * checks the exit code, the output streams, the requests in the server's journal and what is left
 * in TMPDIR. Journal and streams gather over several runs, so loops clear what they are about to
 * compare. The tests at the end call withResourceVersion and unifiedDiff directly, with neither
 * server nor editor.
 */
#include "internal/cli/edit.h"
#include "internal/json/nlohmann.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/yaml/yaml.h"
#include "tests/internal/base/scoped_env.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;
using kelvo::testing::ScopedEnv;

// The sed scripts below match the YAML text of this object, such as "image: x", "gpus:" and "team:
// nlp". Renaming a field or changing a value here makes them match nothing, and edit then reports
// that no changes were made.
json job(const std::string& image) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Job"},
          {"metadata", {{"name", "x"}, {"namespace", "default"}, {"labels", {{"team", "nlp"}}}}},
          {"spec", {{"image", image}, {"gpus", 1}}}};
}

using kelvo::testsupport::slurp;

// A scratch directory for editor stand-ins and what they record, and a
// second one that serves as TMPDIR, so a test sees what edit leaves there.
class Edit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kelvo-edit-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
    // mutable buffer.
    scratch = ::mkdtemp(t.data());
    fs::create_directory(scratch / "tmp");
    tmpdir.emplace("TMPDIR", (scratch / "tmp").string());
    // With VISUAL empty the command falls back to EDITOR, so a value inherited from the
    // surrounding shell cannot win over the script a test sets.
    visual.emplace("VISUAL", "");
    ASSERT_TRUE(e.server->put(job("x")));
  }
  void TearDown() override { fs::remove_all(scratch); }

  // An editor: a shell script whose body edits "$1"; it records its
  // arguments and the file's mode first.
  std::string editor(const std::string& name, const std::string& body) {
    fs::path p = scratch / name;
    // The empty loop leaves f at the last argument, which is the file even when flags such as
    // --wait come before it. Both records are overwritten by the next editor that runs. The
    // temporary stream closes at the end of the statement, so the script is complete on disk
    // before it is executed.
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > '" << (scratch / "args").string() << "'\nfor f; do :; done; stat -c %a \"$f\" > '"
                     << (scratch / "mode").string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Reads the version as it is at the moment of the call. The Job must exist, since the result of
  // get is dereferenced unchecked.
  std::string rv() { return (*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["metadata"]["resourceVersion"]; }
  // Directories count too, so a fresh directory left behind without its file also fails this
  // check.
  bool tmpEmpty() { return fs::is_empty(scratch / "tmp"); }
  // The one kelvo-edit-*.yaml file in the temporary directory, if that is
  // all it holds.
  std::optional<fs::path> keptFile() {
    // Everything is collected before judging: a kept file with a leftover directory beside it
    // gives nullopt, just as no file or two files do.
    std::vector<fs::path> all;
    for (const auto& d : fs::directory_iterator(scratch / "tmp")) all.push_back(d.path());
    if (all.size() != 1 || !fs::is_regular_file(all[0])) return std::nullopt;
    std::string name = all[0].filename().string();
    if (!name.starts_with("kelvo-edit-") || !name.ends_with(".yaml")) return std::nullopt;
    return all[0];
  }

  EmulatedApp e;
  fs::path scratch;
  // Optional because TMPDIR's value is known only once SetUp has created scratch.
  std::optional<ScopedEnv> tmpdir, visual;
};

// The cases share one Job and build on each other: after the first the image is z, after the
// second gpus is gone, after the third the team is cv. The final checks rely on that sum, so
// reordering or removing a case can break the others.
TEST_F(Edit, SendsWhatChangedUnderTheLiveVersion) {
  struct Case {
    std::string script;
    std::string patch;  // with RV for the live version; empty: nothing sent
    std::string out, err;
  } cases[] = {
      {"sed -i 's/image: x/image: z/' \"$1\"", R"({"metadata":{"resourceVersion":"RV"},"spec":{"image":"z"}})",
       "job/x edited\n", ""},
      {"sed -i '/gpus:/d' \"$1\"", R"({"metadata":{"resourceVersion":"RV"},"spec":{"gpus":null}})", "job/x edited\n",
       ""},
      // The version typed in the editor does not count: the live one does.
      {"sed -i -e 's/resourceVersion: .*/resourceVersion: \"999\"/' -e 's/team: nlp/team: cv/' \"$1\"",
       R"({"metadata":{"labels":{"team":"cv"},"resourceVersion":"RV"}})", "job/x edited\n", ""},
      {"true", "", "", "Edit canceled, no changes made.\n"},
      {"printf '\\n\\n' >> \"$1\"; sed -i '1i\\\\' \"$1\"", "", "", "Edit canceled, no changes made.\n"},
      // Changes that cancel out: an empty patch, without the version.
      {"echo '# a note' >> \"$1\"", "{}", "job/x edited\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScopedEnv ed("EDITOR", editor("ed" + std::to_string(n++), c.script));
    // Must be read before the run, because a successful PATCH moves the Job to a new version while
    // the request carries the one edit started from.
    std::string version = rv();
    e.server->clearJournal();
    e.out->clear();
    e.err->clear();
    ASSERT_EQ(e.run({"edit", "job", "x"}), 0) << c.script << ": " << e.err->str();
    EXPECT_EQ(e.out->str(), c.out) << c.script;
    EXPECT_EQ(e.err->str(), c.err) << c.script;
    auto p = requestsTo(*e.server, "PATCH");
    // Blank lines added at the start or end do not count as a change, so nothing is sent. A YAML
    // comment does count, yet leaves the object equal, so a PATCH with the body {} goes out.
    if (c.patch.empty()) {
      EXPECT_TRUE(p.empty()) << c.script;
    } else {
      ASSERT_EQ(p.size(), 1u) << c.script;
      std::string want = c.patch;
      // The search is case-sensitive, so "resourceVersion" itself does not match and the two
      // letters replaced are the placeholder value. The body {} has no placeholder and stays as it
      // is.
      if (auto at = want.find("RV"); at != std::string::npos) want.replace(at, 2, version);
      EXPECT_EQ(p[0].body, want);
      EXPECT_EQ(p[0].header("Content-Type"), "application/merge-patch+json");
      EXPECT_EQ(p[0].queryValue("fieldManager"), "kelvo");
    }
    // The script recorded this while the file was open in the editor: only the owner may read or
    // write it.
    EXPECT_EQ(slurp(scratch / "mode"), "600\n");
    EXPECT_TRUE(tmpEmpty()) << c.script;
  }
  auto obj = *e.server->get("kelvo.dev/v1", "Job", "default", "x");
  EXPECT_EQ(obj["spec"], json({{"image", "z"}}));
  EXPECT_EQ(obj["metadata"]["labels"]["team"], "cv");
}

TEST_F(Edit, TheEditorSeesTheWholeObjectInAFreshDirectory) {
  // This editor fails on purpose: had EDITOR been chosen over VISUAL, the run below would not
  // return 0.
  ScopedEnv ed("EDITOR", editor("other", "exit 7"));
  // VISUAL wins, split at blanks, with the file as the last argument.
  std::string shown = (scratch / "shown").string();
  // The flag becomes the first argument and the file the second, hence "$2" in the script.
  ScopedEnv vis("VISUAL", editor("vis", "cp \"$2\" '" + shown + "'") + " --wait");
  ASSERT_EQ(e.run({"edit", "job/x"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "Edit canceled, no changes made.\n");
  std::string args = slurp(scratch / "args");
  // rfind with position 0 can only match at the very start, so comparing with 0 is a prefix test.
  // The same idiom is used further down.
  EXPECT_EQ(args.rfind("--wait ", 0), 0u) << args;
  // The record is "--wait " (7 characters), the path and echo's newline (1). For a path of 40
  // characters the size is 48, and substr(7, 40) yields just the path.
  fs::path file = args.substr(7, args.size() - 8);
  EXPECT_EQ(file.filename(), "x.yaml");
  // The layout is TMPDIR/kelvo-edit-.../x.yaml, so the parent of the parent is TMPDIR itself.
  EXPECT_EQ(file.parent_path().parent_path(), scratch / "tmp");
  EXPECT_EQ(file.parent_path().filename().string().rfind("kelvo-edit-", 0), 0u) << file;
  // Status, managed fields and the version included, keys sorted.
  auto live = *e.server->get("kelvo.dev/v1", "Job", "default", "x");
  EXPECT_EQ(slurp(shown), yaml::write(live));
  EXPECT_NE(slurp(shown).find("resourceVersion:"), std::string::npos);
  EXPECT_TRUE(tmpEmpty());

  // A name never places the file outside the fresh directory.
  ScopedEnv plain("VISUAL", editor("vis2", "true"));
  // Called directly because the name is the point here: of "../../evil" only the last component
  // becomes the file name. The editor changes nothing, so the saved text comes back equal to the
  // input.
  auto saved = editInEditor(e.a, Context::background(), "../../evil", "a: 1\n");
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(*saved, "a: 1\n");
  args = slurp(scratch / "args");
  // No flag this time, so the record is the path and a newline, and dropping the last character is
  // enough.
  EXPECT_EQ(fs::path(args.substr(0, args.size() - 1)).filename(), "evil.yaml");
  EXPECT_EQ(fs::path(args.substr(0, args.size() - 1)).parent_path().parent_path(), scratch / "tmp");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Edit, EditorFailuresSendNothingAndLeaveNoFile) {
  struct Case {
    std::string script;
    int code;
    std::string err;  // with ED for the editor
  } cases[] = {
      {"exit 3", 1, "Error: editor ED: exit status 3\n"},
      {"kill -TERM $$", 1, "Error: editor ED: signal: terminated\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The path is kept in a variable because the expected message names the editor by it. For the
    // same reason each case gets a script of its own.
    std::string ed = editor("bad" + std::to_string(n++), c.script);
    ScopedEnv env("EDITOR", ed);
    e.server->clearJournal();
    e.err->clear();
    // The editor's own status appears only in the message: exit 3 and death by SIGTERM both make
    // the command return 1.
    EXPECT_EQ(e.run({"edit", "job/x"}), c.code) << c.script;
    std::string want = c.err;
    if (auto at = want.find("ED"); at != std::string::npos) want.replace(at, 2, ed);
    EXPECT_EQ(e.err->str(), want);
    EXPECT_TRUE(requestsTo(*e.server, "PATCH").empty());
    // Unlike an edit refused after the save, a failed editor leaves no copy behind.
    EXPECT_TRUE(tmpEmpty()) << c.script;
  }
  // A program that is not there.
  ScopedEnv missing("EDITOR", "no-such-editor-here -w");
  e.err->clear();
  // The lookup uses the first word alone, while the message opens with the whole setting, flag
  // included.
  EXPECT_EQ(e.run({"edit", "job/x"}), 1);
  EXPECT_EQ(e.err->str(),
            "Error: editor no-such-editor-here -w: exec: \"no-such-editor-here\": executable file not found in $PATH\n");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Edit, AnObjectChangedMeanwhileIsAConflict) {
  ScopedEnv ed("EDITOR", editor("ed", "sed -i 's/image: x/image: mine/' \"$1\""));
  // Someone else changes the Job while the editor is open.
  bool once = false;
  // The hook runs when the PATCH arrives, after the editor has closed. It first replaces the Job,
  // which makes the version in the patch outdated, then returns an empty optional so that the
  // emulator handles the request as usual and finds the conflict.
  e.server->route("PATCH", "/apis/kelvo.dev/v1/namespaces/default/jobs/x", [&](const emulator::Request&) {
    // Without this guard a further PATCH would change the Job again.
    if (!once) {
      once = true;
      EXPECT_TRUE(e.server->put(job("theirs")));
    }
    return std::optional<emulator::Reply>();
  });
  EXPECT_EQ(e.run({"edit", "job/x"}), 1);
  EXPECT_NE(e.err->str().find("(Conflict)"), std::string::npos) << e.err->str();
  EXPECT_EQ((*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["spec"]["image"], "theirs");
  // The edits are not lost with the run.
  auto file = keptFile();
  ASSERT_TRUE(file) << e.err->str();
  EXPECT_NE(slurp(*file).find("image: mine"), std::string::npos);
  // The line naming the copy has to come before the error itself.
  EXPECT_EQ(e.err->str().rfind("A copy of your changes has been stored to \"" + file->string() + "\"\n", 0), 0u);
}

// The first five cases are turned down before a request is made; only the last reaches the server,
// whose route answers 422. Text that cannot be read as YAML or expressed as JSON exits with 2, the
// other refusals with 1.
TEST_F(Edit, AnEditRefusedAfterTheSaveIsKeptWhereStandardErrorSays) {
  const std::string identity = "Error: At least one of apiVersion, kind and name was changed\n";
  struct Case {
    std::string what, script;
    int code;
    std::string err;  // the start of what follows the line naming the file
    bool sent;        // a PATCH reached the server
  } cases[] = {
      {"not YAML", "printf 'a: b: c\\n' > \"$1\"", 2,
       "Error: the edited file is not valid YAML: yaml: mapping values are not allowed in this context\n", false},
      {"a number JSON has not", "sed -i 's/image: x/image: .inf/' \"$1\"", 2,
       "Error: the edited file is not valid YAML: json: unsupported value: +Inf\n", false},
      {"another kind", "sed -i 's/^kind: Job$/kind: Sandbox/' \"$1\"", 1, identity, false},
      {"another group", "sed -i 's|^apiVersion: .*|apiVersion: other.dev/v1|' \"$1\"", 1, identity, false},
      {"another name", "sed -i 's/^  name: x$/  name: other/' \"$1\"", 1, identity, false},
      {"invalid to the server", "sed -i 's/image: x/image: refused/' \"$1\"", 1, "Error from server (Invalid): ", true},
  };
  e.server->route("PATCH", "/apis/kelvo.dev/v1/namespaces/default/jobs/x",
                  [](const emulator::Request& r) -> std::optional<emulator::Reply> {
                    // An empty optional leaves the request to the emulator's normal handling, so
                    // only a patch holding the marker word is refused.
                    if (r.body.find("refused") == std::string::npos) return std::nullopt;
                    return emulator::replyStatus(422, "Invalid", "Job.kelvo.dev \"x\" is invalid: spec.image: not allowed");
                  });
  int n = 0;
  for (const auto& c : cases) {
    fs::path saved = scratch / "saved";
    // The appended cp records exactly what the script left in the file, for comparison with the
    // kept copy. It goes to scratch rather than scratch/tmp, where keptFile would count it as a
    // second file.
    ScopedEnv ed("EDITOR", editor("kept" + std::to_string(n++), c.script + "\ncp \"$1\" '" + saved.string() + "'"));
    e.server->clearJournal();
    e.err->clear();
    e.out->clear();
    EXPECT_EQ(e.run({"edit", "job/x"}), c.code) << c.what;
    EXPECT_EQ(e.out->str(), "") << c.what;
    EXPECT_EQ(requestsTo(*e.server, "PATCH").size(), c.sent ? 1u : 0u) << c.what;
    auto file = keptFile();
    ASSERT_TRUE(file) << c.what << ": " << e.err->str();
    EXPECT_EQ(slurp(*file), slurp(saved)) << c.what;
    // The mask drops the bits outside the permission set, so this demands exactly mode 600 for the
    // kept copy.
    EXPECT_EQ(fs::status(*file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string named = "A copy of your changes has been stored to \"" + file->string() + "\"\n";
    EXPECT_EQ(e.err->str().rfind(named + c.err, 0), 0u) << c.what << ": " << e.err->str();
    // The live image staying x is also what lets the next script find "image: x" to replace.
    EXPECT_EQ((*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["spec"]["image"], "x") << c.what;
    // keptFile accepts only a directory holding a single file, so a copy left here would fail the
    // next case.
    fs::remove(*file);
  }
}

TEST_F(Edit, CtrlCBelongsToTheEditorWhileItRuns) {
  fs::path started = scratch / "started", go = scratch / "go";
  // The script reports that it is open by creating one file, then waits for another before it
  // edits. That holds the editor open while the interrupts are delivered.
  ScopedEnv ed("EDITOR", editor("slow", "touch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                                            "' ]; do sleep 0.05; done\nsed -i 's/image: x/image: z/' \"$1\""));
  // The capacity of one matters: a second value fits only after the command has taken the first,
  // which the loop below uses as its signal.
  e.a.Interrupts = std::make_shared<Channel<int>>(1);
  int code = -1;
  std::thread run([&] { code = e.run({"edit", "job/x"}); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(e.a.Interrupts->send(SIGINT));
  // A second press fits only once the first was taken (and dealt with).
  while (!e.a.Interrupts->trySend(SIGINT)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Creating this file lets the script go on. It must come after both interrupts, or they could
  // arrive when the editor has already ended.
  std::ofstream(go.string()) << "";
  // The join must precede the checks, since code is a plain int written by the other thread.
  run.join();
  EXPECT_EQ(code, 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x edited\n");
  EXPECT_EQ((*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["spec"]["image"], "z");
}

// The object as diff shows it, for GNU diff to compare.
std::string diffSide(json obj) {
  // obj was passed by value, so the erasing below leaves the caller's object whole.
  auto& md = obj["metadata"];
  for (const char* k : {"resourceVersion", "generation", "managedFields"}) md.erase(k);
  // The test for the key is needed because operator[] on a missing one would insert a null, which
  // would then show in the YAML.
  if (md.contains("annotations")) md["annotations"].erase("kelvo.dev/last-applied");
  return yaml::write(obj);
}

std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  // A short read is not the end; only a read of 0 bytes is. The pipe is drained before pclose, so
  // the command is not cut off while still writing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = WEXITSTATUS(st);
  return out;
}

// Runs diff, then apply, and compares the diff's output with GNU diff's on the objects before and
// after. Exit codes follow GNU diff: 0 when nothing differs, 1 when something does. The edits
// gather in m, and since each is applied, the next case differs from the live Job by its own edit
// alone.
TEST_F(Edit, DiffShowsWhatApplyWouldChangeAsGNUDiffDoes) {
  fs::path manifest = scratch / "job.yaml";
  auto write = [&](const json& obj) { std::ofstream(manifest) << yaml::write(obj); };
  json m = job("x");
  m["metadata"]["name"] = "y";
  write(m);
  // Nothing live: every line added, and nothing created.
  ASSERT_EQ(e.run({"diff", "-f", manifest.string()}), 1) << e.err->str();
  EXPECT_EQ(e.err->str(), "");
  EXPECT_EQ(e.out->str().rfind("--- live/job/y\n+++ merged/job/y\n@@ -0,0 +1,", 0), 0u) << e.out->str();
  EXPECT_FALSE(e.server->get("kelvo.dev/v1", "Job", "default", "y"));
  // The merged object may be asked of the server, but a request that is not a GET must be a dry
  // run, or diff itself would change the Job.
  for (const auto& r : e.server->journal()) {
    if (r.method != "GET") {
      EXPECT_EQ(r.queryValue("dryRun"), "All") << r.method << " " << r.path;
    }
  }
  // Applied: nothing differs, the bookkeeping fields included.
  ASSERT_EQ(e.run({"apply", "-f", manifest.string()}), 0) << e.err->str();
  e.out->clear();
  EXPECT_EQ(e.run({"diff", "-f", manifest.string()}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "");

  // The shell prints a path when diff is installed and nothing otherwise.
  bool haveDiff = sh("command -v diff").size() > 0;
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
  } cases[] = {
      {"a changed value", [](json& o) { o["spec"]["image"] = "x2"; }},
      {"an added label", [](json& o) { o["metadata"]["labels"]["tier"] = "gold"; }},
      {"a removed field", [](json& o) { o["spec"].erase("gpus"); }},
      {"a nested addition", [](json& o) { o["spec"]["env"] = {{"A", "1"}, {"B", "two\nlines"}}; }},
  };
  for (const auto& c : cases) {
    c.edit(m);
    write(m);
    // Has to be fetched before the apply below, which overwrites the live Job.
    std::string live = diffSide(*e.server->get("kelvo.dev/v1", "Job", "default", "y"));
    e.out->clear();
    e.err->clear();
    ASSERT_EQ(e.run({"diff", "-f", manifest.string()}), 1) << c.what << ": " << e.err->str();
    EXPECT_EQ(e.err->str(), "") << c.what;
    // Saved now because apply writes to the same stream.
    std::string ours = e.out->str();
    ASSERT_EQ(e.run({"apply", "-f", manifest.string()}), 0) << e.err->str();
    std::string merged = diffSide(*e.server->get("kelvo.dev/v1", "Job", "default", "y"));
    // Placed after the apply, so that the live Job keeps pace with m even where GNU diff is
    // missing.
    if (!haveDiff) continue;
    std::ofstream(scratch / "live") << live;
    std::ofstream(scratch / "merged") << merged;
    // The labels replace file names and timestamps in the header, making the two outputs
    // comparable byte for byte.
    std::string gnu = sh("cd '" + scratch.string() + "' && diff -u --label live/job/y --label merged/job/y live merged");
    EXPECT_EQ(ours, gnu) << c.what;
  }
  if (!haveDiff) KELVO_PEER_MISSING("GNU diff not installed: compared with the applied objects only");
}

TEST_F(Edit, DiffStopsAtTheFirstFailure) {
  fs::path manifest = scratch / "two.yaml";
  json a = job("x"), b = job("x");
  a["metadata"]["name"] = "new";
  b["kind"] = "Nonsense";
  std::ofstream(manifest) << yaml::write(a) << "---\n" << yaml::write(b);
  // Differences also exit with 1, so the error stream is what shows a failure here. The first
  // document is a valid new Job, yet its diff is not printed either.
  EXPECT_EQ(e.run({"diff", "-f", manifest.string()}), 1);
  EXPECT_NE(e.err->str(), "");
  EXPECT_EQ(e.out->str(), "");
  e.err->clear();
  EXPECT_EQ(e.run({"diff"}), 2);
  EXPECT_EQ(e.err->str(), "Error: -f is required\n");
  e.err->clear();
  EXPECT_EQ(e.run({"diff", "-f", manifest.string(), "job/x"}), 2);
}

TEST(WithResourceVersion, Cases) {
  struct Case {
    std::string patch, rv, want;
  } cases[] = {
      {R"({"spec":{"a":1}})", "7", R"({"metadata":{"resourceVersion":"7"},"spec":{"a":1}})"},
      {R"({"metadata":{"labels":{"b":null}}})", "7", R"({"metadata":{"labels":{"b":null},"resourceVersion":"7"}})"},
      {R"({"metadata":"odd"})", "7", R"({"metadata":{"resourceVersion":"7"}})"},
      {R"({"metadata":{"resourceVersion":"1"}})", "7", R"({"metadata":{"resourceVersion":"7"}})"},
      {"{}", "7", "{}"},
      {R"({"spec":{"a":1}})", "", R"({"spec":{"a":1}})"},
      {"[1]", "7", "[1]"},
      {"not json", "7", "not json"},
  };
  // A patch that is an object gains the version, replacing one it already had or a metadata that
  // is no object. The empty patch, an empty version, and text that is no JSON object come back
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(withResourceVersion(c.patch, c.rv), c.want) << c.patch;
}

TEST(UnifiedDiff, BookkeepingFieldsNeverShow) {
  json live = {{"kind", "Job"},
               {"metadata",
                {{"name", "x"},
                 {"resourceVersion", "4"},
                 {"generation", 2},
                 {"managedFields", json::array({{{"manager", "kelvo"}}})},
                 {"annotations", {{"kelvo.dev/last-applied", "{}"}, {"note", "a"}}}}},
               {"spec", {{"image", "x"}}}};
  json merged = live;
  merged["metadata"]["resourceVersion"] = "5";
  merged["metadata"]["generation"] = 3;
  merged["metadata"]["annotations"]["kelvo.dev/last-applied"] = R"({"spec":{}})";
  // Version, generation and the last-applied annotation all differ between the two, yet the diff
  // is empty.
  EXPECT_EQ(*unifiedDiff("job/x", &live, merged), "");
  merged["spec"]["image"] = "z";
  EXPECT_EQ(*unifiedDiff("job/x", &live, merged),
            "--- live/job/x\n+++ merged/job/x\n@@ -4,4 +4,4 @@\n     note: a\n   name: x\n spec:\n-  image: x\n+  image: z\n");
  // No live object: every line added.
  EXPECT_EQ(*unifiedDiff("job/x", nullptr, merged),
            "--- live/job/x\n+++ merged/job/x\n@@ -0,0 +1,7 @@\n+kind: Job\n+metadata:\n+  annotations:\n+    note: a\n"
            "+  name: x\n+spec:\n+  image: z\n");
  // A path stops where a value on the way is not an object.
  json odd = {{"metadata", "text"}};
  EXPECT_EQ(*unifiedDiff("job/x", &odd, odd), "");
}

}  // namespace
}  // namespace kelvo::cli
