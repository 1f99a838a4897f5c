/*
 * Tests the volume commands at two levels. The VolumeTree tests call a staging tree directly on a
 * scratch directory: they graft local files in, list, cat, export and remove, then check the
 * result on disk. The VolumeCmd tests run whole command lines against an emulated server, where
 * put and rm save a snapshot and commit it as a new revision, and ls and get read one back. Both
 * levels depend on process-wide state such as the umask, TMPDIR and the working directory, so the
 * fixtures and tests set these before the code under test runs.
 */
#include "internal/cli/volume.h"
#include "internal/json/nlohmann.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/cli/core/exit.h"
#include "internal/codec/path.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "internal/snapshot/tarzst/tarzst.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/platform/volumes.h"

namespace kelvo::cli {
namespace {

using core::usageError;

using nlohmann::json;
using ScratchDir = kelvo::testing::TempDir;

// A background context is never cancelled, so a failure in a test that passes it comes from the
// operation itself. The export test makes its own cancellable context.
const Context kCtx = Context::background();

// Returns the raw wait status of std::system, so callers may compare it only with 0, which means
// the shell exited with success. The set -e prefix stops the shell at the first failing command.
int volumeShell(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }

// Tells a mistake in how the command was called from a failure while it ran. At the command line
// the difference shows in the exit code: rm of the root gives 2, a missing path gives 1.
bool isUsage(const Error& e) { return e.as<usageError>() != nullptr; }

// A staging tree over a fresh directory, with a local area beside it.
struct TreeFixture {
  // The directories have to exist before openTree runs, which is why the tree is an optional
  // filled in the body and not in the initializer list.
  TreeFixture() {
    // Fixes the umask so that the modes the tests compare do not depend on the shell that started
    // them. It applies to the whole process, so the old value is kept for the destructor.
    old = ::umask(022);
    ::mkdir((dir / "tree").c_str(), 0700);
    ::mkdir((dir / "local").c_str(), 0755);
    t.emplace(*openTree(dir / "tree"));
  }
  ~TreeFixture() { ::umask(old); }
  std::string local(const std::string& rel) const { return dir / ("local/" + rel); }
  // Renders as for a terminal, where control characters in names are escaped. A failed listing is
  // recorded as a test failure and the text written so far is returned, so the caller's comparison
  // still runs.
  std::string listing(const std::string& path) {
    StringWriter w;
    auto st = t->list(path, w, printers::Sink::terminal);
    EXPECT_TRUE(st) << st.error().what();
    return w.str();
  }
  // Declared before the tree on purpose: members are destroyed in reverse order, so the tree goes
  // first and its directory is still there while it closes.
  ScratchDir dir;
  std::optional<tree> t;
  mode_t old = 0;
};

TEST(VolumePath, TypedPathsBecomeVolumePaths) {
  // Every spelling gives the same relative path: the leading slash, the dot element and the
  // doubled slash vanish, and a .. at the root stays at the root instead of climbing out.
  for (const char* p : {"train/x.csv", "/train/x.csv", "./train//x.csv", "/../train/x.csv"}) {
    EXPECT_EQ(volumePath(p), "train/x.csv") << p;
  }
  // The root has the single form ".", whether it is typed as a slash, as nothing, or as a .. with
  // nowhere to go.
  for (const char* p : {"/", "", ".", ".."}) EXPECT_EQ(volumePath(p), ".") << p;
  EXPECT_EQ(notInVolume("/x").what(), "/x: no such file or directory in the Volume");
  // The unit is chosen before rounding: 1048575 is still below 1 MiB, so it is divided by 1024 and
  // 1023.999 rounds to "1024.0 KiB". One byte more moves to the next unit. INT64_MAX, just under
  // 2^63, rounds up to 8.0 EiB.
  struct {
    std::int64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"}, {1073741824, "1.0 GiB"}, {INT64_MAX, "8.0 EiB"}};
  for (const auto& c : sizes) EXPECT_EQ(bytesIEC(c.n), c.text) << c.n;
}

TEST(VolumeTree, GraftLandsFilesAndMergesDirectories) {
  TreeFixture f;
  f.dir.write("local/config.yaml", "a: 1\n");
  f.dir.write("local/data/x.csv", "x\n");
  f.dir.write("local/data/sub/y.csv", "y\n");
  ::symlink("x.csv", f.local("data/link").c_str());
  ::mkfifo(f.local("data/pipe").c_str(), 0644);
  ::chmod(f.local("config.yaml").c_str(), 0600);
  // The 5 nanoseconds are there to catch a copy that keeps only whole seconds.
  timespec ts[2] = {{1600000000, 5}, {1600000000, 5}};
  ::utimensat(AT_FDCWD, f.local("config.yaml").c_str(), ts, 0);
  f.dir.write("tree/train/old.csv", "old\n");
  // This file makes etc an existing directory, which decides the cases below: "/etc" without a
  // trailing slash then means "into etc" and not "as a file named etc".
  f.dir.write("tree/etc/keep", "k");

  struct Case {
    std::string local, remote, lands;
  } cases[] = {
      {"config.yaml", "/etc/", "etc/config.yaml"},
      {"config.yaml", "/etc", "etc/config.yaml"},
      {"config.yaml", "/etc/app.yaml", "etc/app.yaml"},
      {"config.yaml", "/", "config.yaml"},
  };
  // The cases share one tree and run in order. The second lands on the file the first left at
  // etc/config.yaml, so it also shows that a graft replaces an existing file.
  for (const auto& c : cases) {
    ASSERT_TRUE(f.t->graft(kCtx, f.local(c.local), c.remote, false, {})) << c.remote;
    EXPECT_EQ(f.dir.read("tree/" + c.lands), "a: 1\n") << c.remote;
    struct stat st;
    ASSERT_EQ(::lstat((f.dir / ("tree/" + c.lands)).c_str(), &st), 0);
    // Mode 0600 differs from the 0644 a new file would usually get under umask 022, so it can only
    // have come from the source.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  }
  // A directory is merged into the target and not nested below it: data/sub/y.csv becomes
  // train/sub/y.csv, with no train/data, and old.csv, which the source lacks, survives.
  ASSERT_TRUE(f.t->graft(kCtx, f.local("data"), "/train", false, {}));
  EXPECT_EQ(f.dir.read("tree/train/old.csv"), "old\n");
  EXPECT_EQ(f.dir.read("tree/train/sub/y.csv"), "y\n");
  // The link is copied as a link with its text unchanged, not as the content it points to. The
  // fifo beside it is left out without failing the graft.
  EXPECT_EQ(std::filesystem::read_symlink(f.dir / "tree/train/link"), "x.csv");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "tree/train/pipe"));

  // A file over a non-empty directory of the same path.
  f.dir.write("local/data2/sub", "file");
  // The merge above left y.csv in train/sub, so a file named sub cannot take that place. Only the
  // start of the message is compared, since the rest gives the underlying cause.
  auto replace = f.t->graft(kCtx, f.local("data2"), "/train", false, {});
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().what().rfind("replace train/sub: ", 0), 0u) << replace.error().what();

  // With extract set, the source must be an archive. A directory is refused as a usage error, and
  // the message names the local path as it was given.
  auto dirExtract = f.t->graft(kCtx, f.local("data"), "/", true, {});
  ASSERT_FALSE(dirExtract);
  EXPECT_TRUE(isUsage(dirExtract.error()));
  EXPECT_EQ(dirExtract.error().what(), "--extract needs an archive file; " + f.local("data") + " is a directory");
}

TEST(VolumeTree, ExtractGoesThroughTheBounds) {
  TreeFixture f;
  ASSERT_EQ(volumeShell("cd " + f.dir.path + "/local && mkdir -p a && echo hi > a/f && tar -czf a.tgz a"), 0);
  ASSERT_TRUE(f.t->graft(kCtx, f.local("a.tgz"), "/raw", true, {}));
  EXPECT_EQ(f.dir.read("tree/raw/a/f"), "hi\n");
  // The same archive went in with the default limits above, so the 2 in the third field alone
  // causes this refusal. The error is matched by identity, not by its text.
  auto bounded = f.t->graft(kCtx, f.local("a.tgz"), "/raw2", true, {0, 0, 2});
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().is(volumes::ErrExtractLimits()));
}

TEST(VolumeTree, GraftFollowsLinksThatStayInside) {
  TreeFixture f;
  f.dir.write("local/config.yaml", "a: 1\n");
  f.dir.write("local/data/x.csv", "x\n");
  ASSERT_EQ(volumeShell("cd " + f.dir.path + "/local && mkdir -p a && echo hi > a/f && tar -czf a.tgz a"), 0);
  f.dir.write("tree/train/old.csv", "old\n");
  ::symlink("train", (f.dir / "tree/latest").c_str());
  ::mkdir((f.dir / "tree/nested").c_str(), 0755);
  ::symlink("../train", (f.dir / "tree/nested/v").c_str());
  ::symlink("../outside", (f.dir / "tree/out").c_str());
  ::symlink("/etc", (f.dir / "tree/abs").c_str());
  ::symlink("loop", (f.dir / "tree/loop").c_str());

  // Each remote path goes through a link planted above. Links that resolve inside the tree are
  // followed, also when relative with .. as in nested/v, and missing directories such as train/sub
  // are created. Links that lead out, by a relative or an absolute target, fail and name the link.
  // The link that points at itself ends in the system's loop error.
  struct Case {
    std::string local, remote;
    bool extract;
    std::string lands;  // empty: the graft fails with error
    std::string error;
  } cases[] = {
      {"config.yaml", "/latest", false, "train/config.yaml", ""},
      {"config.yaml", "/latest/", false, "train/config.yaml", ""},
      {"config.yaml", "/latest/sub/app.yaml", false, "train/sub/app.yaml", ""},
      {"config.yaml", "/nested/v/", false, "train/config.yaml", ""},
      {"data", "/latest", false, "train/x.csv", ""},
      {"a.tgz", "/nested/v/raw", true, "train/raw/a/f", ""},
      {"config.yaml", "/out/x", false, "", "out: path escapes from parent"},
      {"config.yaml", "/abs/x", false, "", "abs: path escapes from parent"},
      {"config.yaml", "/loop/x", false, "", "too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    Status st = f.t->graft(kCtx, f.local(c.local), c.remote, c.extract, {});
    if (c.lands.empty()) {
      ASSERT_FALSE(st) << c.remote;
      EXPECT_EQ(st.error().what(), c.error) << c.remote;
      continue;
    }
    ASSERT_TRUE(st) << c.remote << ": " << st.error().what();
    EXPECT_TRUE(std::filesystem::is_regular_file(f.dir / ("tree/" + c.lands))) << c.remote;
  }
  // Writing through latest must leave the link itself in place. A graft that replaced it with a
  // directory would pass the checks on train but break the link for later readers.
  EXPECT_TRUE(std::filesystem::is_symlink(f.dir / "tree/latest"));
  EXPECT_EQ(f.dir.read("tree/train/old.csv"), "old\n");
  // The refused graft through out must not have created its target either. The link resolves to a
  // sibling of the tree, inside the scratch directory, where a leak would be visible.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "outside"));

  // A link that is the last element and leads out of the tree is no
  // directory of the tree: the file replaces it.
  ASSERT_TRUE(f.t->graft(kCtx, f.local("config.yaml"), "/out", false, {}));
  EXPECT_FALSE(std::filesystem::is_symlink(f.dir / "tree/out"));
  EXPECT_EQ(f.dir.read("tree/out"), "a: 1\n");
}

TEST(VolumeTree, ListRowsStayOneLine) {
  TreeFixture f;
  f.dir.write("tree/line\nfeed.txt", "x");
  ::symlink("t\ny", (f.dir / "tree/l\x1b[2J").c_str());
  // A name or link target is cut at its first line break and ends in "...", so one entry cannot
  // pose as two rows. The terminal sink also shows the escape byte as ^[, two characters instead
  // of one, so its size column starts at 16 and not 15: widths are measured after escaping. The
  // file sink keeps the byte.
  struct {
    printers::Sink to;
    const char* listing;
  } cases[] = {
      {printers::Sink::file,
       "NAME           SIZE\n"
       "l\x1b[2J -> t...  -\n"
       "line...        1 B\n"},
      {printers::Sink::terminal,
       "NAME            SIZE\n"
       "l^[[2J -> t...  -\n"
       "line...         1 B\n"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    ASSERT_TRUE(f.t->list("/", w, c.to));
    EXPECT_EQ(w.str(), c.listing);
  }
}

TEST(VolumeTree, RemoveExportCatAndList) {
  TreeFixture f;
  f.dir.write("tree/train/a.csv", std::string(1536, 'a'));
  f.dir.write("tree/train/models/m.bin", "m");
  ::symlink("models/m.bin", (f.dir / "tree/train/latest").c_str());
  f.dir.write("tree/top.txt", "top\n");

  // Directories get a trailing slash and a dash for the size, and links show their target and a
  // dash. The longest name, "latest -> models/m.bin", has 22 characters, so the sizes start at
  // column 24.
  std::string ls = f.listing("/train");
  EXPECT_EQ(ls,
            "NAME                    SIZE\n"
            "a.csv                   1.5 KiB\n"
            "latest -> models/m.bin  -\n"
            "models/                 -\n");
  // Listing a single file gives one row under its base name, and the leading slash may be missing.
  EXPECT_EQ(f.listing("train/a.csv"), "NAME   SIZE\na.csv  1.5 KiB\n");
  StringWriter none;
  EXPECT_EQ(f.t->list("/nope", none, printers::Sink::terminal).error().what(), "/nope: no such file or directory in the Volume");

  StringWriter cat;
  // A link is followed to the content of its target here, while the listing above and the export
  // below treat it as a link.
  ASSERT_TRUE(f.t->cat(kCtx, "/train/latest", cat));
  EXPECT_EQ(cat.str(), "m");
  auto catDir = f.t->cat(kCtx, "/train", cat);
  ASSERT_FALSE(catDir);
  EXPECT_TRUE(isUsage(catDir.error()));
  EXPECT_EQ(catDir.error().what(), "/train is a directory; download it to a local path instead of -");

  // Export into an existing directory, to a new path, and the root to ".".
  std::string out = f.dir / "out";
  ::mkdir(out.c_str(), 0755);
  // An existing destination directory receives the entry under its own name, giving out/train. The
  // destination "fresh" does not exist yet, so it becomes the copy itself and a.csv lies directly
  // below it.
  ASSERT_TRUE(f.t->exportTo(kCtx, "/train", out, false));
  EXPECT_EQ(f.dir.read("out/train/models/m.bin"), "m");
  EXPECT_EQ(std::filesystem::read_symlink(f.dir / "out/train/latest"), "models/m.bin");
  ASSERT_TRUE(f.t->exportTo(kCtx, "/train", f.dir / "fresh", false));
  EXPECT_EQ(f.dir.read("fresh/a.csv"), std::string(1536, 'a'));
  // The same export again meets its own earlier files. Without force it stops and names the first
  // one in the way, a.csv; with force, the stale content written below is replaced.
  auto exists = f.t->exportTo(kCtx, "/train", out, false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().what(), out + "/train/a.csv exists; pass --force to overwrite it");
  f.dir.write("out/train/a.csv", "stale");
  ASSERT_TRUE(f.t->exportTo(kCtx, "/train", out, true));
  EXPECT_EQ(f.dir.read("out/train/a.csv"), std::string(1536, 'a'));
  std::string cwd = f.dir / "cwd";
  ::mkdir(cwd.c_str(), 0755);
  std::string here = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked: a failing ASSERT returns at once and would leave later tests in a directory that is
  // about to be deleted.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  Status rootExport = f.t->exportTo(kCtx, "/", ".", false);
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_TRUE(rootExport) << rootExport.error().what();
  // The root has no name of its own, so its entries land directly in the destination.
  EXPECT_EQ(f.dir.read("cwd/top.txt"), "top\n");
  EXPECT_EQ(f.dir.read("cwd/train/models/m.bin"), "m");

  // Removing the root is refused as a usage error that points to the clear command, so a stray
  // slash cannot empty the Volume.
  auto rmRoot = f.t->remove("/");
  ASSERT_FALSE(rmRoot);
  EXPECT_TRUE(isUsage(rmRoot.error()));
  EXPECT_EQ(rmRoot.error().what(), "rm needs a path; kelvo volume clear empties the whole Volume");
  EXPECT_EQ(f.t->remove("/gone").error().what(), "/gone: no such file or directory in the Volume");
  ASSERT_TRUE(f.t->remove("/train"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "tree/train"));
}

// A forced export replaces what is at each target by renaming the whole
// new entry over it: the Volume's mode, no part file left beside it.
TEST(VolumeTree, ExportReplacesEachTargetWhole) {
  TreeFixture f;
  f.dir.write("tree/f", "new content");
  ::chmod((f.dir / "tree/f").c_str(), 0751);
  ::symlink("f", (f.dir / "tree/link").c_str());
  // The states a local target can be in before the export. An empty directory needs its own case
  // because rename(2) cannot put a file over a directory.
  enum class there { nothing, file, link, emptyDir };
  struct Case {
    std::string remote;
    there before;  // what is at the local target
  } cases[] = {
      {"/f", there::nothing}, {"/f", there::file},     {"/f", there::link},
      {"/f", there::emptyDir}, {"/link", there::file}, {"/link", there::link},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh directory, out0 to out5, so that the entry count at the end sees only
    // what this one export left.
    std::string dir = "out" + std::to_string(n++);
    std::string target = dir + "/" + codec::pathBase(c.remote);
    SCOPED_TRACE(target);
    ::mkdir((f.dir / dir).c_str(), 0755);
    // The old file has mode 0600, so finding 0751 afterwards shows that the mode came from the
    // tree and was not inherited from the file replaced.
    if (c.before == there::file) f.dir.write(target, "old", 0600);
    // The link dangles on purpose. Writing through it would create a file named elsewhere next to
    // it; replacing the link leaves one entry, which the count below checks.
    if (c.before == there::link) ::symlink("elsewhere", (f.dir / target).c_str());
    if (c.before == there::emptyDir) ::mkdir((f.dir / target).c_str(), 0755);
    Status st = f.t->exportTo(kCtx, c.remote, f.dir / dir + "/", true);
    ASSERT_TRUE(st) << st.error().what();
    if (c.remote == "/link") {
      EXPECT_EQ(std::filesystem::read_symlink(f.dir / target), "f");
    } else {
      EXPECT_EQ(f.dir.read(target), "new content");
      struct stat got;
      ASSERT_EQ(::lstat((f.dir / target).c_str(), &got), 0);
      EXPECT_EQ(got.st_mode & 0777, 0751u);
    }
    // The target must be the only entry, so a temporary name that was not renamed or removed makes
    // the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir / dir), {}), 1) << "a part file was left";
  }

  // An export whose context has ended stops, and the old file stays.
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, so the export starts with a context that has already ended.
  cancel();
  f.dir.write("out0/f", "old", 0600);
  EXPECT_FALSE(f.t->exportTo(ctx, "/f", f.dir / "out0/f", true));
  EXPECT_EQ(f.dir.read("out0/f"), "old");
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

using testing::EmulatedApp;

// The volume commands against the emulator, with snapshots in an in-memory
// bucket and the staging trees in a temporary directory of their own.
class VolumeCmd : public ::testing::Test {
 protected:
  // Swaps the snapshot backend before a command runs. The endpoint uses the reserved .invalid
  // domain, which never resolves; the snapshotters work on the in-memory store instead. The reader
  // pairs the quarnel format as primary with the tar format as fallback, and both share one
  // bucket.
  void SetUp() override {
    emulator::VolumeStore store;
    store.endpoint = "http://s3.invalid";
    vols = &emulator::volumes(*app.server, store);
    mem = std::make_shared<kelvo::testing::MemoryStore>();
    auto opener = std::make_shared<snapshot::ObjectStore>(mem);
    // The bucket opener is captured by value, so it outlives SetUp. The string and the duration
    // passed in are ignored, so settings such as the stall timeout have no effect on these
    // snapshotters.
    app.a.NewSnapshotter = [opener](std::shared_ptr<Clock> clock, const std::string&, Duration) {
      auto primary = std::make_shared<snapshot::quarnel::Snapshotter>(opener, clock, std::chrono::hours(2), 8);
      auto fallback = std::make_shared<tarzst::Snapshotter>(opener, clock, std::chrono::hours(2));
      return std::make_shared<volumeSnapshotReader>(primary, fallback);
    };
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    // An unset variable stays distinct from an empty one, and TearDown unsets it again.
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    ::umask(022);
  }
  void TearDown() override {
    if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // Holds for every test of the fixture, also after failed commands: each run must remove its
    // staging directory. A test that plants entries in tmp itself has to clear them before it
    // ends.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "a staging directory was left behind";
  }

  void addVolume(const std::string& name, json spec = json::object()) {
    ASSERT_TRUE(app.server->put({{"apiVersion", "kelvo.dev/v1"},
                                 {"kind", "Volume"},
                                 {"metadata", {{"name", name}, {"namespace", "default"}}},
                                 {"spec", spec}}));
  }
  // Clears both outputs first, so the expectations after a run see only that command. Returns the
  // exit code: 0 for success, and in these tests 1 for a failure and 2 for wrong usage.
  int run(std::vector<std::string> args) {
    app.out->clear();
    app.err->clear();
    args.insert(args.begin(), "volume");
    return app.run(args);
  }
  // Filters the server's journal by method and path ending, in order of arrival. An empty suffix
  // matches every path.
  std::vector<emulator::Request> requests(const std::string& method, const std::string& suffix) {
    std::vector<emulator::Request> out;
    for (auto& r : app.server->journal()) {
      if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  EmulatedApp app;
  ScratchDir tmp, work;
  std::optional<std::string> oldTmp;
  emulator::Volumes* vols = nullptr;
  std::shared_ptr<kelvo::testing::MemoryStore> mem;
};

TEST_F(VolumeCmd, PutListGetRoundTrip) {
  addVolume("data");
  work.write("ds/a.txt", std::string(1024, 'a'));
  work.write("ds/sub/b.txt", std::string(1024, 'b'));
  work.write("config.yaml", "k: v\n");
  ASSERT_EQ(run({"put", "data", work / "ds", "/train"}), 0) << app.err->str();
  // Two files of 1024 bytes make exactly 2.0 KiB. The next put adds 5 bytes, and 2053 bytes still
  // round to 2.0 KiB, so there the file count shows the change.
  EXPECT_EQ(app.out->str(), "volume/data revision 1 (2 files, 2.0 KiB)\n");
  // The commands in this test name the Volume as data, vol/data, volume/data and volumes/data, and
  // all four reach the same one.
  ASSERT_EQ(run({"put", "vol/data", work / "config.yaml", "/etc/"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "volume/data revision 2 (3 files, 2.0 KiB)\n");
  auto revs = vols->revisions("default", "data");
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[1].files, 3);
  // The commit names the saved snapshot with its numbers.
  auto commits = requests("PUT", "");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(json::parse(commits[1].body)["commit"]["snapshotId"], revs[1].snapshotID);

  ASSERT_EQ(run({"ls", "volumes/data"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "NAME    SIZE\netc/    -\ntrain/  -\n");
  ASSERT_EQ(run({"get", "volume/data", "/etc/config.yaml", "-"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "k: v\n");
  ASSERT_EQ(run({"get", "data", "/train", work / "out"}), 0) << app.err->str();
  EXPECT_EQ(work.read("out/sub/b.txt"), std::string(1024, 'b'));

  // --revision only when given; an explicit 0 is sent as 0.
  app.server->clearJournal();
  // Revision 1 predates the config file put, and reading it must not change what later commands
  // see as the newest.
  ASSERT_EQ(run({"ls", "data", "/train", "--revision", "1"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "NAME   SIZE\na.txt  1.0 KiB\nsub/   -\n");
  ASSERT_EQ(run({"ls", "data"}), 0);
  ASSERT_EQ(run({"ls", "data", "--revision", "0"}), 0) << app.err->str();
  auto opens = requests("POST", "/uploads");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(json::parse(opens[0].body), json({{"mode", "Read"}, {"revision", 1}}));
  EXPECT_EQ(json::parse(opens[1].body), json({{"mode", "Read"}}));
  // An explicit 0 has to stay distinct from an absent flag: without the field the server picks the
  // newest revision, while 0 lists as empty, as the last expectation on the output shows.
  EXPECT_EQ(json::parse(opens[2].body), json({{"mode", "Read"}, {"revision", 0}}));
  EXPECT_EQ(opens[0].header("Idempotency-Key").rfind("kelvo-uploads-", 0), 0u);
  EXPECT_EQ(app.out->str(), "NAME  SIZE\n");

  ASSERT_EQ(run({"rm", "data", "/train/sub"}), 0) << app.err->str();
  // Removing sub/b.txt leaves a.txt and config.yaml, 1024 + 5 = 1029 bytes, which print as 1.0
  // KiB.
  EXPECT_EQ(app.out->str(), "volume/data revision 3 (2 files, 1.0 KiB)\n");
  EXPECT_EQ(run({"rm", "data", "/"}), 2);
  EXPECT_NE(app.err->str().find("rm needs a path; kelvo volume clear empties the whole Volume"), std::string::npos);
}

TEST_F(VolumeCmd, EmptyVolumeAndClear) {
  addVolume("data");
  // A Volume without a revision reads as an empty tree and not as an error. Clearing it still
  // commits, which is why the first revision appears below.
  ASSERT_EQ(run({"ls", "data"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "NAME  SIZE\n");
  EXPECT_EQ(run({"get", "data", "/x", "-"}), 1);
  EXPECT_NE(app.err->str().find("/x: no such file or directory in the Volume"), std::string::npos) << app.err->str();
  ASSERT_EQ(run({"clear", "data"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "volume/data cleared (revision 1)\n");
  EXPECT_EQ(run({"ls", "missing"}), 1);
  EXPECT_NE(app.err->str().find("not found"), std::string::npos);
}

TEST_F(VolumeCmd, SizeBoundCommitsNothing) {
  addVolume("small", {{"size", "1Ki"}});
  work.write("big", std::string(1025, 'x'));
  // 1Ki is 1024 bytes and the file has 1025, the smallest excess. The limit applies before the
  // commit, so no PUT reaches the server and no revision appears.
  EXPECT_EQ(run({"put", "small", work / "big"}), 1);
  EXPECT_NE(app.err->str().find("volume/small would exceed its size 1Ki: snapshot larger than its limit: 1025 bytes "
                                "selected, limit 1024"),
            std::string::npos)
      << app.err->str();
  EXPECT_TRUE(requests("PUT", "").empty());
  EXPECT_TRUE(vols->revisions("default", "small").empty());
}

TEST_F(VolumeCmd, ConflictNamesTheNewestRevision) {
  addVolume("data");
  work.write("f", "f");
  // The fault matches only PUT, so the upload is opened as usual by a POST and the refusal hits
  // the commit.
  app.server->addFault(emulator::Fault::respond(
      "PUT", "/apis/kelvo.dev/v1/namespaces/default/volumes/data/uploads/", 409,
      emulator::statusBody(409, "Conflict", "upload is behind the latest revision")));
  vols->addRevision("default", "data", "");
  vols->addRevision("default", "data", "");
  EXPECT_EQ(run({"put", "data", work / "f"}), 1);
  EXPECT_NE(app.err->str().find("volume/data moved to revision 2 while this ran; upload again on top of revision 2"),
            std::string::npos)
      << app.err->str();

  addVolume("fresh");
  app.server->addFault(emulator::Fault::respond(
      "PUT", "/apis/kelvo.dev/v1/namespaces/default/volumes/fresh/uploads/", 409,
      emulator::statusBody(409, "Conflict", "upload is behind the latest revision")));
  // This Volume has no revision to name, so the server's own message is shown instead.
  EXPECT_EQ(run({"put", "fresh", work / "f"}), 1);
  EXPECT_NE(app.err->str().find("upload is behind the latest revision"), std::string::npos) << app.err->str();
}

TEST_F(VolumeCmd, ExtractKeepsNamesOutsideASCII) {
  addVolume("data");
  std::string script = work / "make.py";
  {
    std::ofstream py(script);
    // The second archive is a copy of the first with the two bytes of the accented e, c3 a9,
    // changed to c3 28. 28 is no continuation byte, so the name is no longer valid UTF-8. The
    // length is unchanged, so the offsets stored in the zip still hold.
    py << "import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1] + '/names.zip', 'w')\n"
          "z.writestr('caf\\u00e9/na\\u00efve.txt', b'n'); z.writestr('\\u65e5\\u672c/x.csv', b'd')\n"
          "z.writestr('plain.txt', b'p'); z.close()\n"
          "d = open(sys.argv[1] + '/names.zip', 'rb').read()\n"
          "open(sys.argv[1] + '/bad.zip', 'wb').write(d.replace(b'caf\\xc3\\xa9', b'caf\\xc3\\x28'))\n";
  }
  ASSERT_EQ(volumeShell("python3 " + script + " " + work.path), 0);
  ASSERT_EQ(run({"put", "data", work / "names.zip", "/raw", "--extract"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "volume/data revision 1 (3 files, 3 B)\n");
  ASSERT_EQ(run({"ls", "data", "/raw"}), 0) << app.err->str();
  // Padding counts characters, not bytes: the first name is 5 characters in 6 bytes and gets 6
  // spaces, to line up with plain.txt at column 11. The rows are in byte order, so the name
  // starting with e6 comes last.
  EXPECT_EQ(app.out->str(), "NAME       SIZE\ncaf\xc3\xa9/      -\nplain.txt  1 B\n\xe6\x97\xa5\xe6\x9c\xac/        -\n");
  ASSERT_EQ(run({"get", "data", "/raw/caf\xc3\xa9/na\xc3\xafve.txt", "-"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "n");

  // A name that cannot be read fails the put; nothing is committed.
  EXPECT_EQ(run({"put", "data", work / "bad.zip", "/raw2", "--extract"}), 1);
  EXPECT_NE(app.err->str().find("archive member 1: its name cannot be read"), std::string::npos) << app.err->str();
  // Only the revision from the first put exists, so the refused archive left no partial commit.
  EXPECT_EQ(vols->revisions("default", "data").size(), 1u);
}

TEST_F(VolumeCmd, PutThroughALinkAndAListingOfAnOddName) {
  addVolume("data");
  work.write("ds/train/old.csv", "old\n");
  ::symlink("train", (work / "ds/latest").c_str());
  work.write("odd/line\nfeed.csv", "x");
  work.write("config.yaml", "k: v\n");
  ASSERT_EQ(run({"put", "data", work / "ds"}), 0) << app.err->str();
  // Each put starts from the tree the previous one committed, so the link must have survived the
  // snapshot for /latest to lead to train.
  ASSERT_EQ(run({"put", "data", work / "config.yaml", "/latest"}), 0) << app.err->str();
  ASSERT_EQ(run({"put", "data", work / "odd", "/train"}), 0) << app.err->str();
  ASSERT_EQ(run({"ls", "data", "/train"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "NAME         SIZE\nconfig.yaml  5 B\nline...      1 B\nold.csv      4 B\n");
  ASSERT_EQ(run({"ls", "data"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "NAME             SIZE\nlatest -> train  -\ntrain/           -\n");
}

TEST_F(VolumeCmd, TheStallSettingMustBeADuration) {
  addVolume("data");
  // The bucket holds no snapshot with this ID, and the tar format test gets "snapshot not found"
  // for it. Here the message is about the setting, so the bad value is reported first.
  vols->addRevision("default", "data", "0123456789abcdef0123456789abcdef");
  // One value that does not parse, one that is zero and one that is negative: only a duration
  // above zero is accepted.
  for (const char* setting : {"soon", "0s", "-1m"}) {
    app.a.Env.ObjectStoreStallTimeout = setting;
    EXPECT_EQ(run({"ls", "data"}), 1) << setting;
    EXPECT_NE(app.err->str().find(std::string("KELVO_OBJECT_STORE_STALL_TIMEOUT: \"") + setting +
                                  "\" is no positive duration"),
              std::string::npos)
        << app.err->str();
  }
}

// What killed runs left in the temporary directory goes with the next
// command; what a live command holds, what is not ours and what only looks
// like a staging directory stays.
TEST_F(VolumeCmd, TheNextCommandRemovesOnlyStagingTreesNoOneHolds) {
  addVolume("data");
  ScratchDir outside;
  outside.write("keep", "k");
  // The names differ in one property each. Those meant to look genuine have six characters after
  // the prefix, while TooLong has seven and is therefore not taken for a staging directory.
  tmp.write("kelvo-volume-Stale1/lock", "");
  tmp.write("kelvo-volume-Stale1/tree/big", "x");
  tmp.write("kelvo-volume-NoLock/tree/big", "x");  // killed before it locked, or an older client's
  tmp.write("kelvo-volume-Held01/lock", "");
  tmp.write("kelvo-volume-Held01/tree/big", "x");
  tmp.write("kelvo-volume-Theirs/tree/big", "x");
  tmp.write("kelvo-volume-AFile1", "x");
  tmp.write("kelvo-volume-TooLong/tree/big", "x");
  ::symlink(outside.path.c_str(), (tmp / "kelvo-volume-Linked").c_str());
  // A lock belongs to its open file, so this one stands for another command.
  int held = ::open((tmp / "kelvo-volume-Held01/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Only root can give a directory away. Without that right the directory still belongs to this
  // user, theirs is false, and the table then expects it to be removed like any other stale tree.
  bool theirs = ::geteuid() == 0 && ::chown((tmp / "kelvo-volume-Theirs").c_str(), 65534, 65534) == 0;

  ASSERT_EQ(run({"ls", "data"}), 0) << app.err->str();
  struct Case {
    const char* entry;
    bool stays;
  } cases[] = {
      {"kelvo-volume-Stale1", false}, {"kelvo-volume-NoLock", false},
      {"kelvo-volume-Held01/tree/big", true}, {"kelvo-volume-Theirs/tree/big", theirs},
      {"kelvo-volume-AFile1", true}, {"kelvo-volume-TooLong/tree/big", true},
      {"kelvo-volume-Linked", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tmp.exists(c.entry), c.stays) << c.entry;
  // The link was neither removed nor followed: a cleanup that went through it would have deleted
  // this file.
  EXPECT_EQ(outside.read("keep"), "k");

  // Once its command has ended, a held tree is stale too.
  ::close(held);
  ASSERT_EQ(run({"ls", "data"}), 0) << app.err->str();
  EXPECT_FALSE(tmp.exists("kelvo-volume-Held01"));
  // These entries outlive the commands by design, so they are removed here to let TearDown find
  // the directory empty. For a link, remove_all deletes the link and not its target.
  for (const char* rest : {"kelvo-volume-Theirs", "kelvo-volume-AFile1", "kelvo-volume-TooLong", "kelvo-volume-Linked"}) {
    std::filesystem::remove_all(tmp / rest);
  }
}

TEST_F(VolumeCmd, TarFormatIsTheFallbackOfReads) {
  addVolume("data");
  work.write("src/old.txt", "from the tar format\n");
  snapshot::Grant g;
  g.Bucket = "volumes";
  // The snapshot has to be saved under the prefix the emulator uses for this Volume, or the
  // fallback would not find it through the command.
  g.Prefix = emulator::Volumes::prefix("default", "data");
  tarzst::Snapshotter tz(std::make_shared<snapshot::ObjectStore>(mem), app.clock, std::chrono::hours(2));
  // Saves straight through the tar snapshotter, since put goes through the reader. The revision is
  // then registered by hand with the ID that Save returned.
  auto m = tz.Save(kCtx, g, work / "src", {"."}, {});
  ASSERT_TRUE(m) << m.error().what();
  vols->addRevision("default", "data", m->ID);
  ASSERT_EQ(run({"get", "data", "/old.txt", "-"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "from the tar format\n");

  // An ID that neither format knows: the fallback fails too, and the error names the Volume.
  vols->addRevision("default", "data", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(run({"ls", "data"}), 1);
  EXPECT_NE(app.err->str().find("volume/data: "), std::string::npos) << app.err->str();
  EXPECT_NE(app.err->str().find("snapshot not found"), std::string::npos) << app.err->str();
}

// A revision in the repository format is checked out in part: while no
// file's content can be read from the bucket, put, ls and rm still work,
// and a get fails only for the file it reads. The revisions saved meanwhile
// keep every file they did not touch.
TEST_F(VolumeCmd, CommandsReadOnlyTheFilesTheyTouch) {
  addVolume("data");
  work.write("ds/big.bin", std::string(5 << 20, 'b'));
  work.write("ds/sub/a.txt", "a\n");
  work.write("ds/sub/deeper/b.txt", "b\n");
  work.write("ds/keep.txt", "keep\n");
  work.write("config.yaml", "k: v\n");
  ASSERT_EQ(run({"put", "data", work / "ds"}), 0) << app.err->str();
  // Set only after the first put, so the fault meets an existing snapshot. It refuses reads of
  // keys with /quarnel/p and leaves writes alone, so later puts can still store new content.
  mem->setFault([](const std::string& op, const std::string& key) -> std::optional<Error> {
    // Data packs hold file content; listings and manifests lie apart.
    if (op == "Get" && key.find("/quarnel/p") != std::string::npos) return newError("file content read");
    return std::nullopt;
  });
  ASSERT_EQ(run({"put", "data", work / "config.yaml", "/sub/deeper/"}), 0) << app.err->str();
  // The totals cover the whole tree, including files whose content was never fetched: four from
  // the first put and config.yaml. The few small bytes on top of 5 MiB vanish in rounding.
  EXPECT_EQ(app.out->str(), "volume/data revision 2 (5 files, 5.0 MiB)\n");
  ASSERT_EQ(run({"ls", "data", "/sub/deeper"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "NAME         SIZE\nb.txt        2 B\nconfig.yaml  5 B\n");
  ASSERT_EQ(run({"rm", "data", "/keep.txt"}), 0) << app.err->str();
  EXPECT_EQ(app.out->str(), "volume/data revision 3 (4 files, 5.0 MiB)\n");
  EXPECT_EQ(run({"get", "data", "/sub/a.txt", "-"}), 1);
  EXPECT_NE(app.err->str().find("file content read"), std::string::npos) << app.err->str();
  // With reads allowed again, a full export proves that revision 3 still refers to the content
  // saved in revision 1, and that only the removed file is gone.
  mem->setFault(nullptr);
  ASSERT_EQ(run({"get", "data", "/", work / "out"}), 0) << app.err->str();
  EXPECT_EQ(work.read("out/big.bin"), std::string(5 << 20, 'b'));
  EXPECT_EQ(work.read("out/sub/a.txt"), "a\n");
  EXPECT_EQ(work.read("out/sub/deeper/config.yaml"), "k: v\n");
  EXPECT_FALSE(std::filesystem::exists(work / "out/keep.txt"));
}

}  // namespace
}  // namespace kelvo::cli
