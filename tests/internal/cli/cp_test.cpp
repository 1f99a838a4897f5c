// cp in process against the emulator's files and outputs subresources over
// real scratch directories: the argument rules, a tree that goes up and
// comes back equal (checked with diff -r), the chunked PUTs with their
// modes, the wait while a Sandbox starts with the body sent again from its
// start, and a hostile server: unsafe listing names, endless trees, wrong
// digests, refused and strange signed URLs, and credentials kept from the
// signed-URL host.
#include "internal/cli/cp.h"
#include "internal/json/nlohmann.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "getter_support.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "tests/platform/files.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EmulatedApp;
using testing::withoutRequestId;
using testsupport::TempDir;

// Journal path of the file requests for the Sandbox that SetUp creates. The query is kept apart
// from the path, so one constant matches requests for different files.
constexpr const char* kFiles = "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/files";

using kelvo::testsupport::slurp;

// Every name below dir, "/"-joined, sorted.
std::vector<std::string> treeOf(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir((dir + "/" + rel).c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = rel.empty() ? n : rel + "/" + n;
    out.push_back(p);
    // A symbolic link to a directory has another d_type, so it is listed but not entered and
    // cannot lead into a loop.
    if (e->d_type == DT_DIR) {
      for (auto& sub : treeOf(dir, p)) out.push_back(sub);
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result comparable with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs cp in process against an emulated server that holds the Sandbox dev and the Job train.
// Tests plant or read the Sandbox's files through box, a real directory the emulator serves from,
// keep the local side in local, and look at what was sent through the journal.
class CpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files = &emulator::files(*e.server);
    // Both objects must exist, or a copy would end in NotFound before it reached the behaviour
    // under test.
    for (auto [kind, name] : {std::pair{"Sandbox", "dev"}, std::pair{"Job", "train"}}) {
      ASSERT_TRUE(e.server->put(
          {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", "default"}}}}));
    }
    box = files->dirOf("default", "sandboxes", "dev");
  }
  // Copies the matching requests in journal order. The journal grows over the runs of one test
  // until clearJournal is called, so counts include earlier runs.
  std::vector<emulator::Request> requests(const std::string& method, const std::string& path) {
    std::vector<emulator::Request> out;
    for (const auto& r : e.server->journal()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  int cp(std::vector<std::string> args) {
    // Cleared before the run, so that expectations on the output see the latest cp alone.
    e.out->clear();
    e.err->clear();
    args.insert(args.begin(), "cp");
    return e.run(args);
  }
  // Runs cp on a second thread because it blocks on the emulated clock, while this thread moves
  // the clock on, once for each pause.
  int runWithPauses(std::vector<std::string> args, const std::vector<Duration>& pauses) {
    int code = -1;
    std::jthread t([&] { code = cp(args); });
    for (auto p : pauses) {
      // Waits until cp is really sleeping. Time advanced before that would not count towards its
      // wait, and cp would sleep on with nobody left to wake it.
      EXPECT_TRUE(e.clock->waitForPending(1));
      e.clock->advance(p);
    }
    // The join has to come before code is read, as the other thread writes it.
    t.join();
    return code;
  }
  // A 409 alone could be another conflict; the reason SandboxStarting marks it as one to wait out,
  // and retryAfterSeconds gives the length of the wait, 3 seconds.
  static std::string startingBody() {
    return json{{"kind", "Status"},   {"apiVersion", "v1"},          {"status", "Failure"},
                {"message", "sandbox dev is starting"}, {"reason", "SandboxStarting"}, {"code", 409},
                {"details", {{"retryAfterSeconds", 3}}}}
        .dump();
  }

  EmulatedApp e;
  // Points into the server owned by e, so it is valid only as long as e is.
  emulator::Files* files = nullptr;
  std::string box;
  TempDir local;
};

TEST_F(CpTest, RemoteReferences) {
  // A remote reference has exactly one slash before its first colon, with a name on both sides of
  // it. Further colons belong to the path, so "sb/dev:/w:with:colons" gives "/w:with:colons". A
  // start of ".", "/" or "~" or a backslash before the colon makes the argument local, and ref and
  // path then stay empty.
  struct Case {
    std::string arg;
    bool remote;
    std::string ref, path;
  } cases[] = {
      {"C:\\x", false, "", ""},
      {"./a:b", false, "", ""},
      {"~/x:y", false, "", ""},
      {".hidden/x:y", false, "", ""},
      {"sb/dev:/w", true, "sb/dev", "/w"},
      {"sb/dev:/w:with:colons", true, "sb/dev", "/w:with:colons"},
      {"a/b/c:/x", false, "", ""},
      {"job/x:outputs", true, "job/x", "outputs"},
      {"/dev:/x", false, "", ""},
      {"job/:x", false, "", ""},
      {"a\\b/c:/x", false, "", ""},
      {"plain", false, "", ""},
  };
  for (const auto& tc : cases) {
    auto r = remoteRef(tc.arg);
    EXPECT_EQ(r.remote, tc.remote) << tc.arg;
    EXPECT_EQ(r.ref, tc.ref) << tc.arg;
    EXPECT_EQ(r.path, tc.path) << tc.arg;
  }
}

TEST_F(CpTest, ArgumentRulesInOrder) {
  // The rows go from the argument count to the server's answer. Mistakes in the arguments exit
  // with 2, and they come first: job/x does not exist, yet its row reports the bad path. The last
  // row reaches the server and exits with 1.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"only-one"}, 2, "Error: accepts 2 arg(s), received 1\n"},
      {{"C:\\x", "D:\\y"}, 2,
       "Error: cp needs exactly one side as KIND/NAME:/path (or KIND/NAME:outputs/OUTPUT)\n"},
      {{"sb/dev:/a", "sb/dev:/b"}, 2,
       "Error: cp needs exactly one side as KIND/NAME:/path (or KIND/NAME:outputs/OUTPUT)\n"},
      {{"job/x:outputs", "."}, 2,
       "Error: \"outputs\": the container path must be absolute, or outputs/OUTPUT for a Job output\n"},
      {{"sb/dev:work", "."}, 2,
       "Error: \"work\": the container path must be absolute, or outputs/OUTPUT for a Job output\n"},
      {{".", "job/train:outputs/model"}, 2,
       "Error: outputs are read-only; copy into the container with KIND/NAME:/path\n"},
      {{"sb/nope:/a", "."}, 1,
       "Error from server (NotFound): sandboxes \"nope\" not found\nfix: check the name and project (`kelvo get "
       "sandboxes -p <project>`)\n"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cp(tc.args), tc.code) << tc.args[0];
    // The request ID is taken out because it is not a fixed text that a row could contain.
    EXPECT_EQ(withoutRequestId(e.err->str()), tc.err) << tc.args[0];
  }
  EXPECT_TRUE(requests("PUT", kFiles).empty());
}

TEST_F(CpTest, ATreeGoesUpAndComesBackEqual) {
  TempDir src;
  src.write("data/a.txt", "alpha\n", 0644);
  src.write("data/run.sh", "#!/bin/sh\necho hi\n", 0755);
  // 300 << 10 is 307200 bytes, a body large enough to be worth streaming, with a mode unlike those
  // of the other files.
  src.write("data/sub/deep/b.bin", std::string(300 << 10, '\x7f'), 0600);
  src.write("data/empty", "", 0644);
  // The empty directory and the link are there to be skipped: the summary below counts four files
  // and nothing is sent for these two.
  ASSERT_EQ(::mkdir((src / "data/emptydir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.txt", (src / "data/link").c_str()), 0);

  // The target ends in a slash, so the source's base name is joined to it and the files land under
  // /workspace/data.
  ASSERT_EQ(cp({src / "data", "sb/dev:/workspace/"}), 0) << e.err->str();
  // a.txt has 6 bytes, run.sh 18, b.bin 307200 and empty none, which makes 307224.
  std::int64_t total = 6 + 18 + (300 << 10);
  EXPECT_EQ(e.err->str(), fmt::format("4 files, {} bytes\n", total));
  EXPECT_EQ(e.out->str(), "");

  auto puts = requests("PUT", kFiles);
  ASSERT_EQ(puts.size(), 4u);
  std::vector<std::string> order;
  for (const auto& p : puts) {
    // The mode travels in the query as octal digits, without a leading zero.
    order.push_back(p.queryValue("path") + " " + p.queryValue("mode"));
    EXPECT_EQ(p.header("Content-Length"), "") << "streamed without a length";
    EXPECT_EQ(p.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(p.header("Content-Type"), "application/octet-stream");
  }
  // The files go up one after another in name order, with a subdirectory entered at its place
  // among its siblings.
  EXPECT_EQ(order, (std::vector<std::string>{"/workspace/data/a.txt 644", "/workspace/data/empty 644",
                                             "/workspace/data/run.sh 755", "/workspace/data/sub/deep/b.bin 600"}));
  EXPECT_EQ(slurp(box + "/workspace/data/sub/deep/b.bin"), std::string(300 << 10, '\x7f'));

  // Down again into an existing directory: the base name is joined.
  ASSERT_EQ(cp({"sb/dev:/workspace/data", local.path()}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), fmt::format("4 files, {} bytes\n", total));
  // Compared with the Sandbox's copy and not with src, because src also holds the link and the
  // empty directory that never went up. diff looks at content and names, not at modes, so these
  // are checked separately below.
  auto diff = testsupport::runShell("diff -r " + testsupport::shellQuote(box + "/workspace/data") + " " +
                                    testsupport::shellQuote(local / "data") + " 2>&1");
  EXPECT_EQ(diff.status, 0) << diff.out;
  struct stat st;
  ASSERT_EQ(::stat((local / "data/sub").c_str(), &st), 0);
  // Directories made on the way down get 0750, whatever mode they have in the Sandbox.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Listed modes are not applied: the files keep the temporary file's.
  ASSERT_EQ(::stat((local / "data/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Content is first written to a temporary file with ".part-" in its name; none may remain after
  // success.
  for (const auto& name : treeOf(local.path())) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;

  // One file to a new name, and a path that is neither: the read's error.
  ASSERT_EQ(cp({"sb/dev:/workspace/data/a.txt", local / "copy.txt"}), 0) << e.err->str();
  EXPECT_EQ(slurp(local / "copy.txt"), "alpha\n");
  EXPECT_EQ(cp({"sb/dev:/missing", local / "m"}), 1);
  EXPECT_EQ(withoutRequestId(e.err->str()), "Error from server (NotFound): /missing: no such file or directory\n");
  // The failed read must not leave an empty target behind.
  EXPECT_EQ(::access((local / "m").c_str(), F_OK), -1);
}

// As os.MkdirAll: the target's directories are made as the system reads
// the path, so one missing before a ".." is made, not an error.
TEST_F(CpTest, ATreeComesDownThroughAMissingDirectoryAndDotDot) {
  ASSERT_EQ(::mkdir((box + "/data").c_str(), 0755), 0);
  std::ofstream(box + "/data/a.txt") << "alpha\n";
  // The target does not exist yet, so the remote directory becomes "got" itself and no "data" is
  // joined below it.
  ASSERT_EQ(cp({"sb/dev:/data", local / "new/../got"}), 0) << e.err->str();
  EXPECT_EQ(slurp(local / "got/a.txt"), "alpha\n");
  struct stat st;
  // Shortening "new/../got" to "got" as text would give the same file but never make "new"; its
  // presence shows that the path was walked as written.
  EXPECT_EQ(::stat((local / "new").c_str(), &st), 0);
}

TEST_F(CpTest, OnlyLinksAndDirectoriesSendNothing) {
  TempDir src;
  ASSERT_EQ(::mkdir((src / "d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src / "d/sub").c_str(), 0755), 0);
  // Following this link would send a file from outside the tree.
  ASSERT_EQ(::symlink("/etc/passwd", (src / "d/passwd").c_str()), 0);
  // Here the source argument itself is a link to a directory, and it is not followed either.
  ASSERT_EQ(::symlink("d", (src / "link").c_str()), 0);
  for (const char* from : {"d", "link"}) {
    ASSERT_EQ(cp({src / from, "sb/dev:/w"}), 0) << e.err->str();
    EXPECT_EQ(e.err->str(), "0 files, 0 bytes\n");
  }
  EXPECT_TRUE(requests("PUT", kFiles).empty());
  // A source that does not exist is an error, unlike a tree with nothing to send, which succeeds
  // with zero files.
  EXPECT_EQ(cp({src / "nothing", "sb/dev:/w"}), 1);
  EXPECT_EQ(e.err->str(), "Error: lstat " + src / "nothing" + ": no such file or directory\n");
}

TEST_F(CpTest, AStartingSandboxGetsTheWholeBodyAgain) {
  TempDir src;
  src.write("f.txt", "the whole body");
  // The fault answers one PUT; the next one reaches the emulator's normal handling.
  e.server->addFault(emulator::Fault::respond("PUT", kFiles, 409, startingBody()));
  // The pause equals the retryAfterSeconds of the body, so advancing the clock by it ends the
  // wait.
  EXPECT_EQ(runWithPauses({src / "f.txt", "sb/dev:/w/f.txt"}, {3s}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "sandboxes/dev is starting; waiting for it\n1 files, 14 bytes\n");
  auto puts = requests("PUT", kFiles);
  // The journal holds the refused PUT too. Had the file not been read again from its start, the
  // second body would be short or empty.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, "the whole body");
  EXPECT_EQ(puts[1].body, "the whole body");
  EXPECT_EQ(slurp(box + "/w/f.txt"), "the whole body");

  // A failure of one file: the server's error as printError shows it.
  e.server->addFault(emulator::Fault::respond("PUT", kFiles, 403,
                                              emulator::statusBody(403, "Forbidden", "read-only file system")));
  // Runs without moving the clock, since a 403 is reported at once and not waited out.
  EXPECT_EQ(cp({src / "f.txt", "sb/dev:/ro/f.txt"}), 1);
  EXPECT_EQ(withoutRequestId(e.err->str()), "Error from server (Forbidden): read-only file system\n");
}

TEST_F(CpTest, UnsafeListingsRefuseBeforeAnyWrite) {
  for (const char* bad : {"..", "a/b", "a\\b", "/etc", "."}) {
    // The good entry comes first on purpose. That nothing is written shows the whole listing is
    // checked before the first file is fetched.
    files->setListing("/w", {json{{"name", "fine"}, {"dir", false}}.dump(), json{{"name", bad}, {"dir", false}}.dump()});
    EXPECT_EQ(cp({"sb/dev:/w", local / "out"}), 1) << bad;
    // The name is shown as a JSON string, so the backslash in a\b appears doubled.
    EXPECT_EQ(e.err->str(), "Error: /w lists the unsafe name " + json(bad).dump() + "; refusing to write outside " +
                                local / "out" + "\n");
    EXPECT_TRUE(treeOf(local.path()).empty()) << bad;
  }
  // One level down the refusal holds for that directory alone.
  ASSERT_EQ(::mkdir((box + "/t").c_str(), 0755), 0);
  std::ofstream(box + "/t/ok.txt") << "ok";
  ASSERT_EQ(::mkdir((box + "/t/sub").c_str(), 0755), 0);
  files->setListing("/t/sub", {json{{"name", "../../escape"}, {"dir", false}}.dump()});
  EXPECT_EQ(cp({"sb/dev:/t", local / "t"}), 1);
  EXPECT_EQ(e.err->str(), "Error: /t/sub lists the unsafe name \"../../escape\"; refusing to write outside " +
                              local / "t/sub" + "\n");
  // t/sub is missing from the list: a directory is made only after its listing has passed, while
  // the sibling file is kept.
  EXPECT_EQ(treeOf(local.path()), (std::vector<std::string>{"t", "t/ok.txt"}));
}

TEST_F(CpTest, ARemotePathEndingInDotsIsRefusedBeforeAnyWrite) {
  ASSERT_EQ(::mkdir((box + "/w").c_str(), 0755), 0);
  std::ofstream(box + "/w/f") << "x";
  ASSERT_EQ(::mkdir((local / "out").c_str(), 0755), 0);
  TempDir src;
  std::string file = src.write("f.txt", "x");
  // shown is the path as the user typed it, and base its last element once a trailing slash is
  // dropped: "/w/../" is shown whole, but its base is "..".
  struct Case {
    std::string from, to, shown, base;
  } cases[] = {
      // Into a directory, "/w/.." would land in the directory's parent.
      {"sb/dev:/w/..", local / "out", "/w/..", ".."},
      {"sb/dev:/w/../", local / "out", "/w/../", ".."},
      {"sb/dev:/w/.", local / "out", "/w/.", "."},
      {"job/train:outputs/a/..", local / "out", "outputs/a/..", ".."},
      {file, "sb/dev:/w/..", "/w/..", ".."},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the check below proves the refusal came before any request of
    // this run.
    e.server->clearJournal();
    EXPECT_EQ(cp({c.from, c.to}), 2) << c.from;
    EXPECT_EQ(e.err->str(), "Error: \"" + c.shown + "\": the path must end in a name, not \"" + c.base + "\"\n");
    EXPECT_EQ(treeOf(local.path()), std::vector<std::string>{"out"}) << c.from;
    EXPECT_TRUE(e.server->journal().empty()) << c.from;
  }
  // Covers the upload row: the Sandbox holds just what the test put there.
  EXPECT_EQ(treeOf(box), (std::vector<std::string>{"w", "w/f"}));
}

TEST_F(CpTest, AListingOfItsOwnNameIsAFile) {
  ASSERT_EQ(::mkdir((box + "/w").c_str(), 0755), 0);
  std::ofstream(box + "/w/report") << "the file itself";
  // The emulator lists a file as one regular entry with its own name.
  ASSERT_EQ(cp({"sb/dev:/w/report", local.path()}), 0) << e.err->str();
  // Taken for a directory, the listing would have put the content at report/report instead.
  EXPECT_EQ(slurp(local / "report"), "the file itself");
  EXPECT_EQ(e.err->str(), "1 files, 15 bytes\n");
}

TEST_F(CpTest, AnExistingFileIsReplacedOnlyByCompleteContent) {
  ASSERT_EQ(::mkdir((box + "/w").c_str(), 0755), 0);
  std::ofstream(box + "/w/f") << "new content";
  std::string target = local.write("f", "old");
  // Makes one read break off, so the first cp fails midway and the second runs undisturbed.
  files->breakReads(1);
  EXPECT_EQ(cp({"sb/dev:/w/f", target}), 1);
  EXPECT_EQ(slurp(target), "old");
  // The incomplete temporary file is removed as well, not only kept away from the target.
  EXPECT_EQ(treeOf(local.path()), std::vector<std::string>{"f"});
  ASSERT_EQ(cp({"sb/dev:/w/f", target}), 0) << e.err->str();
  EXPECT_EQ(slurp(target), "new content");
}

TEST_F(CpTest, AnEndlessTreeStopsAt64Levels) {
  std::string p = box + "/deep";
  // Makes "deep" and 69 directories below it, 70 in all and so past the limit of 64.
  for (int i = 0; i < 70; ++i) {
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    p += "/d";
  }
  EXPECT_EQ(cp({"sb/dev:/deep", local / "deep"}), 1);
  EXPECT_NE(e.err->str().find("more than 64 levels of directories"), std::string::npos) << e.err->str();
}

// Adds outputs to the Job train. Their names contain slashes, which become directories on the way
// down, and in one case a space and a semicolon, which need escaping in a URL.
class CpOutputsTest : public CpTest {
 protected:
  void SetUp() override {
    // Has to run first: it sets files and creates the Job that the outputs belong to.
    CpTest::SetUp();
    files->addOutput("default", "jobs", "train", "model", model);
    files->addOutput("default", "jobs", "train", "a/one.txt", "one");
    files->addOutput("default", "jobs", "train", "a/sub/two.txt", "two!");
    files->addOutput("default", "jobs", "train", "b c;d", "spaced");
  }
  // 204800 bytes and then "end", 204803 in all; the distinct tail makes a cut-off copy differ in
  // content and not just in length. Initialized before SetUp runs, which uses it.
  std::string model = std::string(200 << 10, 'm') + "end";
};

TEST_F(CpOutputsTest, OneOutputIsVerifiedAndEqualsItsDigest) {
  ASSERT_EQ(cp({"job/train:outputs/model", local.path(), "--rank", "1"}), 0) << e.err->str();
  std::string digest = codec::hex(digest::sha256(model));
  // A single output is reported with its size and the first 12 hex digits of its digest, not with
  // a file count.
  EXPECT_EQ(e.err->str(), local / "model" + ": " + std::to_string(model.size()) + " bytes, sha256 " +
                              digest.substr(0, 12) + "\n");
  // The system's sha256sum checks the file independently of the digest code that cp shares with
  // this test; its line starts with the 64 hex digits.
  auto sum = testsupport::runShell("sha256sum " + testsupport::shellQuote(local / "model"));
  EXPECT_EQ(sum.out.substr(0, 64), digest);

  auto asked = requests("GET", "/apis/kelvo.dev/v1/namespaces/default/jobs/train/outputs/model");
  ASSERT_EQ(asked.size(), 1u);
  // --rank travels as a query parameter of the one request to the API server.
  EXPECT_EQ(asked[0].query, "rank=1");
  // The signed-URL host never sees the API key or the platform's agent.
  auto fetched = files->signedRequests();
  ASSERT_EQ(fetched.size(), 1u);
  for (const auto& [k, v] : fetched[0].headers) {
    EXPECT_NE(k, "Authorization");
    EXPECT_EQ(v.find("kelvo/"), std::string::npos) << k;
  }

  // Upper-case digests count; names are escaped per segment.
  files->setOutputAnswer("b c;d", {std::nullopt, std::nullopt, codec::hex(digest::sha256("spaced"))});
  // Changes digest in place, so the answer set next carries upper-case digits, while the computed
  // ones are lower case.
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  files->setOutputAnswer("model", {std::nullopt, std::nullopt, digest});
  ASSERT_EQ(cp({"job/train:outputs/model", local / "again"}), 0) << e.err->str();
  EXPECT_EQ(slurp(local / "again"), model);
  ASSERT_EQ(cp({"job/train:outputs/b c;d", local / "spaced"}), 0) << e.err->str();
  EXPECT_EQ(slurp(local / "spaced"), "spaced");
  bool escaped = false;
  // The journal keeps the decoded path, so finding the name whole shows that the space and the
  // semicolon arrived as part of one segment.
  for (const auto& r : e.server->journal()) escaped |= r.path.ends_with("/outputs/b c;d");
  EXPECT_TRUE(escaped);
}

TEST_F(CpOutputsTest, AHostileOutputAnswerLeavesNothing) {
  using Answer = emulator::Files::OutputAnswer;
  // An answer holds status, Location and digest in this order, and nullopt leaves the emulator's
  // usual value. A signedStatus of 0 lets the signed-URL host answer normally.
  struct Case {
    std::string name;
    Answer answer;
    int signedStatus;
    std::string err;
  } cases[] = {
      {"wrong digest", {std::nullopt, std::nullopt, std::string(64, 'a')}, 0,
       "Error: sha256 mismatch: got " + codec::hex(digest::sha256(model)) + ", the output is " +
           std::string(64, 'a') + "; nothing was written\n"},
      {"no redirect", {200, std::nullopt, std::nullopt}, 0,
       "Error: the server returned 200 OK without a signed download URL and digest\n"},
      {"no digest", {std::nullopt, std::nullopt, std::string()}, 0,
       "Error: the server returned 302 Found without a signed download URL and digest\n"},
      {"refused", {}, 403, "Error: download failed: 403 Forbidden\n"},
      {"file scheme", {std::nullopt, std::string("file:///etc/passwd"), std::nullopt}, 0,
       "Error: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"\n"},
  };
  // The target already has content, so a row fails if cp empties or replaces it before the
  // download is verified.
  std::string target = local.write("model", "previous");
  for (const auto& tc : cases) {
    files->setOutputAnswer("model", tc.answer);
    // Set for every row, zero included, so that the 403 of one row does not carry over to the
    // next.
    files->setSignedStatus(tc.signedStatus);
    EXPECT_EQ(cp({"job/train:outputs/model", target}), 1) << tc.name;
    EXPECT_EQ(e.err->str(), tc.err) << tc.name;
    EXPECT_EQ(slurp(target), "previous") << tc.name;
    // No temporary file may stay beside the untouched target.
    EXPECT_EQ(treeOf(local.path()), std::vector<std::string>{"model"}) << tc.name;
  }
}

TEST_F(CpOutputsTest, SignedURLsFollowOnlyWebRedirects) {
  files->setSignedRedirects(3);
  ASSERT_EQ(cp({"job/train:outputs/model", local / "m"}), 0) << e.err->str();
  EXPECT_EQ(slurp(local / "m"), model);
  // Three redirects and the final download make four requests.
  EXPECT_EQ(files->signedRequests().size(), 4u);

  // A redirect to another scheme is not followed.
  files->setSignedRedirects(0);
  files->setOutputAnswer("model", {std::nullopt, files->signedBase() + "/to-ftp", std::nullopt});
  EXPECT_EQ(cp({"job/train:outputs/model", local / "f"}), 1);
  // The redirect that is not followed becomes the final answer, so its own 302 is reported as the
  // failure.
  EXPECT_EQ(e.err->str(), "Error: download failed: 302 Found\n");
  EXPECT_EQ(::access((local / "f").c_str(), F_OK), -1);

  // A Location on the API server's own origin is fetched without the key.
  files->setSignedRedirects(0);
  files->setOutputAnswer("model", {std::nullopt, e.server->baseURL() + "/apis/kelvo.dev/v1/namespaces/default/jobs/train",
                                   std::nullopt});
  EXPECT_EQ(cp({"job/train:outputs/model", local / "n"}), 1);
  // The 401 is the proof that no key was sent: this path is an API request, and the server turns
  // it away for lack of one.
  EXPECT_EQ(e.err->str(), "Error: download failed: 401 Unauthorized\n");
  EXPECT_EQ(::access((local / "n").c_str(), F_OK), -1);
}

TEST_F(CpOutputsTest, AllOutputsUnderAPrefix) {
  // The trailing slash asks for everything under the prefix, and the prefix is cut from the local
  // names: a/sub/two.txt becomes sub/two.txt.
  ASSERT_EQ(cp({"job/train:outputs/a/", local / "out"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "2 files, 7 bytes\n");
  EXPECT_EQ(treeOf(local / "out"), (std::vector<std::string>{"one.txt", "sub", "sub/two.txt"}));
  EXPECT_EQ(slurp(local / "out/sub/two.txt"), "two!");

  ASSERT_EQ(cp({"job/train:outputs/", local / "all"}), 0) << e.err->str();
  // The sizes are those of the model, "one", "two!" and "spaced": 204803 + 3 + 4 + 6 = 204816.
  EXPECT_EQ(e.err->str(), fmt::format("4 files, {} bytes\n", model.size() + 3 + 4 + 6));

  EXPECT_EQ(cp({"job/train:outputs/zzz/", local / "none"}), 1);
  EXPECT_EQ(e.err->str(), "Error: train has no outputs under \"outputs/zzz/\" yet\n");
  // The local directory is not made when nothing matches the prefix.
  EXPECT_EQ(::access((local / "none").c_str(), F_OK), -1);

  // The name starts with the requested prefix and so is selected, but its ".." elements would lead
  // out of the target; the check on the resulting path refuses it.
  files->addOutput("default", "jobs", "train", "a/../../escape", "x");
  EXPECT_EQ(cp({"job/train:outputs/a/", local / "esc"}), 1);
  EXPECT_EQ(e.err->str(), "Error: output \"a/../../escape\" is not a path inside " + local / "esc" + "\n");
  EXPECT_EQ(::access((local / "escape").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kelvo::cli
