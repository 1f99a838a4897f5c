/*
 * Packs directory trees into compressed tar archives and compares the result with a map of what
 * each tree must yield. Most tests call packToTempFile under a PrivateTmp, which lets them see
 * whether a temporary file is left behind; others call packSource with an in-memory sink. The
 * standard tools tar, gzip, zstd and Python read the archives independently. Failures are provoked
 * from the beforeCopy hook, which runs before a file's content is copied, or by files and
 * directories that cannot be used.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/archive/pack.h"
#include "internal/archive/walk.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/native.h"
#include "tests/internal/archive/archive_support.h"
#include "tests/support/support.h"

namespace kelvo::archive {
namespace {

using testing::have;
using testing::readFile;
using testing::run;
using testing::shq;
using testing::TempDir;
using testing::writeFile;

// Points the temporary directory (TMPDIR, TMP on Windows) at a private
// directory for the test's lifetime, so that leftover temporary files can be
// seen.
class PrivateTmp {
 public:
  // The old value is read in the initialiser list, before the body overwrites the variable.
  PrivateTmp() : old_(getEnv(testsupport::kTempDirVariable)) {
    setEnv(testsupport::kTempDirVariable, dir_.path());
  }
  // A variable that was unset is unset again rather than left empty. The body runs before the
  // members are destroyed, so nothing is pointed at dir_ once it goes.
  ~PrivateTmp() {
    if (old_) setEnv(testsupport::kTempDirVariable, *old_);
    else unsetEnv(testsupport::kTempDirVariable);
  }
  const std::string& path() const { return dir_.path(); }
  // Counts direct entries only, which is enough to tell an empty directory from one with a
  // leftover.
  std::size_t count() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(nativePath(dir_.path()))) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// 60 + 1 + 70 + 1 + 40 + 4 makes 176 bytes, beyond the 100 from which the pax test expects a path
// record.
std::string longName() {
  return std::string(60, 'd') + "/" + std::string(70, 'e') + "/" + std::string(40, 'f') + ".txt";
}

struct Expected {
  std::string content;
  // The mode in the archive, which can differ from the one on disk.
  unsigned mode;
};

// A tree that holds every kind of entry the packer must treat specially, and
// the entries the archive must hold.
std::map<std::string, Expected> makeTree(const std::string& root) {
  // The map sorts its keys by bytes, the order in which the archive must hold its entries, so a
  // test can walk both side by side.
  std::map<std::string, Expected> want;
  auto add = [&](const std::string& rel, const std::string& content, mode_t mode, unsigned archived) {
    writeFile(root, rel, content, mode);
    want[rel] = Expected{content, archived};
  };
  add(".gitignore", "*.o\n/ignored/\n!keep.o\n", 0644, 0644);
  add(".kelvoignore", "secret.env\nlogs/\n", 0644, 0644);
  add("a.txt", "a\n", 0644, 0644);
  add("a/b", "ab\n", 0644, 0644);
  add("run.sh", "#!/bin/sh\n", 0755, 0755);
  // The archived mode is the mode on disk with 0600 added: 0400 and 0000 both become 0600, while
  // 0604 has those bits already and stays as it is.
  add("readonly", "r", 0400, 0600);
  add("noperm", "none", 0000, 0600);
  add("group", "g", 0604, 0604);
  add("empty", "", 0644, 0644);
  // Matches "*.o" too, but the later "!keep.o" in .gitignore brings it back.
  add("keep.o", "kept", 0644, 0644);
  add(longName(), "long", 0644, 0644);
  add("caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "unicode", 0644, 0644);
  // Ignore files count at the root only. This one excludes everything, yet it and its neighbour
  // are expected in the archive as ordinary files.
  add("sub/.gitignore", "*\n", 0644, 0644);
  add("sub/inner.txt", "inner", 0644, 0644);
  std::string big;
  // Comes to 1,328,890 bytes, a little over 20 chunks of 64 KiB, so that the compressor really has
  // work to divide among its threads.
  for (int i = 0; i < 120000; ++i) big += "line " + std::to_string(i) + "\n";
  add("big.txt", big, 0644, 0644);
  // Files written without add are absent from the expected map: these fall to the ignore patterns,
  // and .git is left out by its name.
  writeFile(root, "main.o", "object");
  writeFile(root, "ignored/x", "x");
  writeFile(root, "secret.env", "KEY=1");
  writeFile(root, "logs/today.log", "log");
  writeFile(root, ".git/config", "[core]");
  // A .git that is a file is left out like a directory of that name, while the rest of nested is
  // kept.
  writeFile(root, "nested/.git", "gitdir: ../elsewhere");
  writeFile(root, "nested/file", "nested");
  want["nested/file"] = Expected{"nested", 0644};
  writeFile(root, "deep/down/.kelvo/state", "state");
  // Only the exact name .kelvo is skipped, so a name that merely begins with it stays.
  writeFile(root, "deep/down/.kelvo2", "kept");
  want["deep/down/.kelvo2"] = Expected{"kept", 0644};
  // Empty directories, symbolic links and the FIFO below give no entry.
  std::filesystem::create_directories(std::filesystem::path(root) / "only/empty/dirs");
  std::filesystem::create_symlink("a.txt", std::filesystem::path(root) / "link-to-a");
  std::filesystem::create_symlink("a", std::filesystem::path(root) / "link-to-dir");
  testsupport::makeFifo(root + "/fifo");
  return want;
}

PackOptions smallChunks(unsigned threads) {
  PackOptions o;
  o.gzip.threads = threads;
  // Far smaller than the big file of makeTree, so one file spans several chunks whatever the
  // thread count.
  o.gzip.chunkSize = 64 * 1024;
  return o;
}

TEST(PackSource, ArchiveReadByTheRealTools) {
  for (const char* tool : {"tar", "gzip", "sha256sum"})
    if (!have(tool)) KELVO_PEER_MISSING(tool << " is not installed");
  TempDir tree;
  auto want = makeTree(tree.path());
  PrivateTmp tmp;

  auto archive = packToTempFile(Context::background(), tree.path(), smallChunks(4));
  ASSERT_TRUE(archive) << archive.error().what();
  // A copy, because the path is needed after the archive object is gone.
  const std::string path = archive->path();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(tmp.path()));
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("kelvo-source-", 0), 0u);
  EXPECT_TRUE(path.size() > 7 && path.substr(path.size() - 7) == ".tar.gz");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read the temporary file, since it holds the source.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), archive->compressedSize);
  // The sum of the file contents alone, without tar headers or padding.
  std::uint64_t content = 0;
  for (auto& [name, e] : want) content += e.content.size();
  EXPECT_EQ(archive->contentBytes, content);

  EXPECT_EQ(run("gzip -t " + shq(path)).status, 0);
  auto sum = run("sha256sum " + shq(path));
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(sum.out.substr(0, 64), archive->sha256);
  EXPECT_EQ(archive->digest(), "sha256:" + archive->sha256);

  // The listing: names in byte order, fixed owners and times, modes | 0600.
  auto listing = run("TZ=UTC tar --quoting-style=literal --numeric-owner -tvzf " + shq(path));
  ASSERT_EQ(listing.status, 0);
  std::istringstream lines(listing.out);
  std::string line;
  std::vector<std::string> names;
  // Advances in step with the listing, so one pass finds entries that are out of order, extra or
  // wrong.
  auto it = want.begin();
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string perms, owner, size, date, time, name;
    f >> perms >> owner >> size >> date >> time;
    // The name is the rest of the line, so a name with spaces would stay whole; only the leading
    // blank is removed.
    std::getline(f, name);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
    ASSERT_NE(it, want.end()) << "extra entry " << name;
    EXPECT_EQ(name, it->first);
    std::string wantPerms = "-";
    // Goes from the owner's read bit down and picks the letter by position. For 0604, bits 8 and 7
    // give "rw" and bit 2 gives "r", so the string is "-rw----r--".
    for (int bit = 8; bit >= 0; --bit) wantPerms += (it->second.mode >> bit & 1) ? "rwx"[(8 - bit) % 3] : '-';
    EXPECT_EQ(perms, wantPerms) << name;
    EXPECT_EQ(owner, "0/0") << name;
    EXPECT_EQ(size, std::to_string(it->second.content.size())) << name;
    EXPECT_EQ(date + " " + time, "1970-01-01 00:00") << name;
    ++it;
  }
  // An iterator short of the end means that the archive stopped before all expected entries had
  // come.
  EXPECT_EQ(it, want.end()) << "entries missing after " << (names.empty() ? "" : names.back());

  // Extraction gives back the same files and nothing else.
  TempDir out;
  ASSERT_EQ(run("tar -xzf " + shq(path) + " -C " + shq(out.path())).status, 0);
  std::size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
    // tar creates parent directories for the files it extracts; these are not entries and are
    // passed over.
    if (!e.is_regular_file()) continue;
    ++files;
    std::string rel = std::filesystem::relative(e.path(), out.path()).string();
    // The check must come before want[rel], which would insert a missing key and so change the
    // size compared below.
    ASSERT_TRUE(want.count(rel)) << "unexpected " << rel;
    EXPECT_EQ(readFile(e.path().string()), want[rel].content) << rel;
  }
  EXPECT_EQ(files, want.size());

  // Replacing the result with an error destroys the archive object it held, and its file must go
  // with it.
  archive = fail(newError("dropped"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(tmp.count(), 0u);
}

TEST(PackSource, PaxRecordsOnlyForLongOrNonAsciiNames) {
  if (!have("python3")) KELVO_PEER_MISSING("python3 is not installed");
  TempDir tree;
  makeTree(tree.path());
  PrivateTmp tmp;
  auto archive = packToTempFile(Context::background(), tree.path());
  ASSERT_TRUE(archive) << archive.error().what();
  // The set of pax keys must be exactly path or empty, so any other record, such as one for the
  // time or size, fails as well. The length is measured in UTF-8 bytes, not characters. Owners,
  // owner names and times must be zero or empty.
  const char* script =
      "import sys, tarfile\n"
      "bad = 0\n"
      "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
      "  for m in t.getmembers():\n"
      "    raw = m.name.encode('utf-8', 'surrogateescape')\n"
      "    need = len(raw) > 100 or any(b >= 128 for b in raw)\n"
      "    keys = set(m.pax_headers)\n"
      "    if keys != ({'path'} if need else set()) or m.uname or m.gname or m.uid or m.gid or m.mtime:\n"
      "      print('bad', m.name, keys); bad = 1\n"
      "sys.exit(bad)\n";
  TempDir scriptDir;
  writeFile(scriptDir.path(), "check.py", script);
  auto r = run("python3 " + shq(scriptDir / "check.py") + " " + shq(archive->path()));
  EXPECT_EQ(r.status, 0) << r.out;
}

// Packs into memory and returns the compressed bytes. The file count is dropped and an error is
// passed on as it came.
Result<std::string> packBytes(const std::string& dir, const PackOptions& o = smallChunks(4)) {
  StringWriter sink;
  auto total = packSource(Context::background(), dir, sink, o);
  if (!total) return fail(total.error());
  return sink.str();
}

TEST(PackSource, Deterministic) {
  TempDir one;
  makeTree(one.path());
  auto first = packBytes(one.path());
  ASSERT_TRUE(first) << first.error().what();

  // Times, thread counts and creation order do not matter.
  ASSERT_EQ(run("touch -d '2001-02-03 04:05' $(find " + shq(one.path()) + " -type f)").status, 0);
  // One thread instead of four; the chunk size stays the same, so only the scheduling differs.
  auto second = packBytes(one.path(), smallChunks(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  TempDir two;
  auto want = makeTree(two.path());
  (void)want;
  // In the second tree a.txt is now the last file created instead of one of the first, which can
  // change the order in which the directory returns it.
  std::filesystem::remove(two / "a.txt");
  writeFile(two.path(), "a.txt", "a\n");
  auto third = packBytes(two.path(), smallChunks(7));
  ASSERT_TRUE(third);
  EXPECT_EQ(*first, *third);

  // One permission bit or one byte changes the archive.
  ::chmod((two / "a.txt").c_str(), 0645);
  auto chmodded = packBytes(two.path());
  ASSERT_TRUE(chmodded);
  EXPECT_NE(*first, *chmodded);
  ::chmod((two / "a.txt").c_str(), 0644);
  // The mode is back at 0644 and the new content has the old length, so the changed byte is the
  // only difference from the first archive.
  writeFile(two.path(), "a.txt", "b\n");
  auto edited = packBytes(two.path());
  ASSERT_TRUE(edited);
  EXPECT_NE(*first, *edited);
}

// Zstandard wraps the same tar stream as gzip; extra patterns come after
// the ignore files, and skipped directories are known by identity, not name.
TEST(PackSource, ZstandardExtraPatternsAndSkippedDirectories) {
  for (const char* tool : {"gzip", "zstd"})
    if (!have(tool)) KELVO_PEER_MISSING(tool << " is not installed");
  TempDir tree;
  auto want = makeTree(tree.path());
  PrivateTmp tmp;
  auto gz = packToTempFile(Context::background(), tree.path());
  ASSERT_TRUE(gz) << gz.error().what();
  PackOptions o;
  o.compression = Compression::Zstd;
  auto zst = packToTempFile(Context::background(), tree.path(), o);
  ASSERT_TRUE(zst) << zst.error().what();
  EXPECT_TRUE(zst->path().ends_with(".tar.zst")) << zst->path();
  EXPECT_EQ(zst->files, want.size());
  EXPECT_EQ(gz->files, want.size());
  auto tarOf = [](const std::string& cmd) {
    auto r = run(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    return r.out;
  };
  // The compressed bytes differ by format, so the tar streams are compared after unpacking.
  EXPECT_EQ(tarOf("zstd -dc " + shq(zst->path())), tarOf("gzip -dc " + shq(gz->path())));
  auto again = packToTempFile(Context::background(), tree.path(), o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha256, zst->sha256);

  // The first pattern drops a file that was packed before; the second overrides the secret.env
  // line of .kelvoignore, because extra patterns come later.
  o.extraPatterns = {"big.txt", "!secret.env"};
  // link-to-dir points to the directory a, so skipping it must leave out a/b although the path is
  // a different one. A directory that does not exist is no error.
  o.skipDirs = {tree / "link-to-dir", tree / "no-such-dir"};
  auto less = packToTempFile(Context::background(), tree.path(), o);
  ASSERT_TRUE(less) << less.error().what();
  auto listing = run("zstd -dc " + shq(less->path()) + " | tar -tf -").out;
  EXPECT_EQ(listing.find("big.txt"), std::string::npos);
  EXPECT_EQ(listing.find("a/b"), std::string::npos);
  EXPECT_NE(listing.find("secret.env"), std::string::npos) << "a later negation brings a file back";
  // big.txt and a/b are gone and secret.env is added.
  EXPECT_EQ(less->files, want.size() - 2 + 1);
}

TEST(PackSource, EmptyDirectoriesGiveAnArchiveWithoutEntries) {
  if (!have("tar")) KELVO_PEER_MISSING("tar is not installed");
  TempDir tree;
  std::filesystem::create_directories(tree / "x/y/z");
  std::filesystem::create_directories(tree / "w");
  PrivateTmp tmp;
  auto archive = packToTempFile(Context::background(), tree.path());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->contentBytes, 0u);
  auto r = run("tar -tzf " + shq(archive->path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // A tar stream without entries is just its end mark, two blocks of 512 zero bytes, with no
  // padding to a larger record.
  EXPECT_EQ(run("gzip -dc " + shq(archive->path())).out, std::string(1024, '\0'));
}

TEST(PackSource, FileChangingSizeWhilePackedFails) {
  // One way of changing the file between the moment its size is noted and the copy. The error is
  // the text that follows the file's path.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string error;
  };
  // The error names the file that changed.
  const Case cases[] = {
      {"grows", [](const std::string& p) { writeFile("/", p, std::string(70000, 'y')); },
       " grew while it was packed: archive/tar: write too long"},
      {"grows by one byte",
       [](const std::string& p) { writeFile("/", p, std::string(65536, 'x') + "!"); },
       " grew while it was packed: archive/tar: write too long"},
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 100); },
       " shrank while it was packed: archive/tar: missed writing 65436 bytes"},
  };
  for (const Case& c : cases) {
    TempDir tree;
    writeFile(tree.path(), "a.txt", "first");
    // The size that goes into the tar header. Cut to 100 bytes, the file leaves 65536 - 100 =
    // 65436 bytes missing, the number in the expected message.
    writeFile(tree.path(), "m.bin", std::string(65536, 'x'));
    writeFile(tree.path(), "z.txt", "last");
    PrivateTmp tmp;
    PackOptions o = smallChunks(3);
    // The hook runs for each file, so the change is limited to the middle one. The files before
    // and after it stay intact, which shows that the error names the right one.
    o.beforeCopy = [&](const std::string& path) {
      if (path == tree / "m.bin") c.change(path);
    };
    auto archive = packToTempFile(Context::background(), tree.path(), o);
    ASSERT_FALSE(archive) << c.name;
    EXPECT_EQ(archive.error().what(), "pack source: " + (tree / "m.bin") + c.error) << c.name;
    EXPECT_EQ(tmp.count(), 0u) << "the temporary file outlived a failure: " << c.name;
  }
}

TEST(PackSource, EndedContextStopsPacking) {
  TempDir tree;
  writeFile(tree.path(), "a", "1");
  writeFile(tree.path(), "b", "2");
  PrivateTmp tmp;
  auto [ctx, cancel] = withCancel(Context::background());
  PackOptions o;
  // Cancels as soon as the first file is about to be copied, so the second is never due.
  o.beforeCopy = [&, c = cancel](const std::string&) { c(); };
  auto archive = packToTempFile(ctx, tree.path(), o);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().what(), "pack source: context canceled");
  // The prefix in the message does not hide the cause: the error is still recognised as a
  // cancellation.
  EXPECT_TRUE(archive.error().is(canceledError()));
  EXPECT_EQ(tmp.count(), 0u);
}

TEST(PackSource, EndedContextStopsTheCopyOfALargeFile) {
  // One file only: nothing after it would notice the context between files.
  TempDir tree;
  // 8 MiB of pseudo-random bytes from a fixed start value. They hardly compress, so a small output
  // proves that the content was not copied, not that it shrank.
  std::string noise(8 << 20, '\0');
  std::uint32_t x = 1;
  for (char& ch : noise) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  writeFile(tree.path(), "big.bin", noise);
  auto [ctx, cancel] = withCancel(Context::background());
  PackOptions o;
  // The cancellation comes after the file has been chosen, so only a check within the copy itself
  // can stop it.
  o.beforeCopy = [c = cancel](const std::string&) { c(); };
  StringWriter sink;
  auto total = packSource(ctx, tree.path(), sink, o);
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().is(canceledError()));
  // Not a byte of the (incompressible) content went out.
  EXPECT_LT(sink.str().size(), 4096u);
}

struct IgnoreFileCase {
  const char* name;
  std::function<void(const std::string& dir)> make;
  std::string error;  // after the ignore file's path
};

// The assertions here return from this function only, so one failing case does not keep the
// caller's loop from trying the rest.
void expectIgnoreFileRefused(const IgnoreFileCase& c) {
  TempDir tree;
  writeFile(tree.path(), "a.txt", "a");
  c.make(tree.path());
  PrivateTmp tmp;
  auto archive = packToTempFile(Context::background(), tree.path());
  ASSERT_FALSE(archive) << c.name;
  EXPECT_EQ(archive.error().what(), "pack source: " + tree.path() + c.error) << c.name;
  EXPECT_EQ(tmp.count(), 0u) << c.name;
}

TEST(PackSource, IgnoreFilesMustNotBeFifosOrDevices) {
  // A plain open of a FIFO without a writer waits, and /dev/zero never ends, so the refusal must
  // come from the kind of file and not from reading it. The link is followed: what counts is the
  // kind of its target.
  const IgnoreFileCase cases[] = {
      {"FIFO .gitignore", [](const std::string& d) { ASSERT_TRUE(testsupport::makeFifo(d + "/.gitignore")); },
       "/.gitignore is not a regular file"},
      {".kelvoignore linked to /dev/zero",
       [](const std::string& d) { std::filesystem::create_symlink("/dev/zero", d + "/.kelvoignore"); },
       "/.kelvoignore is not a regular file"},
  };
  for (const IgnoreFileCase& c : cases) expectIgnoreFileRefused(c);
}

TEST(PackSource, IgnoreFilesMustBeRegularAndBounded) {
  const IgnoreFileCase cases[] = {
      {"directory .gitignore", [](const std::string& d) { std::filesystem::create_directory(d + "/.gitignore"); },
       "/.gitignore is not a regular file"},
      {".kelvoignore above the bound",
       [](const std::string& d) {
         writeFile(d, ".kelvoignore", "*.o\n");
         // truncate extends the file with zero bytes to one byte above the bound, without writing
         // them all.
         ASSERT_EQ(::truncate((d + "/.kelvoignore").c_str(), static_cast<off_t>(kMaxIgnoreFile) + 1), 0);
       },
       "/.kelvoignore is larger than 100 MiB"},
  };
  for (const IgnoreFileCase& c : cases) expectIgnoreFileRefused(c);
  // Exactly at the bound is read; a missing file adds nothing.
  TempDir tree;
  writeFile(tree.path(), "a.o", "a");
  writeFile(tree.path(), "b.txt", "b");
  writeFile(tree.path(), ".gitignore", "*.o\n");
  // The rest of the file is zero bytes after the first line, which must still count as a pattern.
  ASSERT_EQ(::truncate((tree / ".gitignore").c_str(), static_cast<off_t>(kMaxIgnoreFile)), 0);
  auto m = loadIgnoreFiles(tree.path());
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_TRUE(m->match("a.o", false));
}

// An ignore file that cannot be read adds nothing, and the other still
// counts. Root reads any file, so the test runs as nobody there.
TEST(PackSource, UnreadableIgnoreFileAddsNothing) {
  if (testsupport::rerunAsNobody()) return;
  TempDir tree;
  writeFile(tree.path(), ".gitignore", "*.o\n");
  // Each file excludes a different name, so the two checks below show which of them was read.
  writeFile(tree.path(), ".kelvoignore", "*.txt\n", 0000);
  auto m = loadIgnoreFiles(tree.path());
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_TRUE(m->match("a.o", false));
  EXPECT_FALSE(m->match("b.txt", false));
}

TEST(PackSource, UnreadableDirectoryEndsPacking) {
  // Root would list the directory in spite of its mode, and there would be no error to see.
  if (testsupport::rerunAsNobody()) return;
  TempDir tree;
  writeFile(tree.path(), "locked/x", "x");
  ::chmod((tree / "locked").c_str(), 0);
  StringWriter sink;
  auto total = packSource(Context::background(), tree.path(), sink);
  ASSERT_FALSE(total);
  // packSource reports the error bare; the "pack source: " in front of other messages here comes
  // with packToTempFile.
  EXPECT_EQ(total.error().what(), "open " + (tree / "locked") + ": permission denied");
}

TEST(PackSource, RootThatCannotBeWalked) {
  TempDir tree;
  writeFile(tree.path(), "file", "x");
  // A root that does not exist and one that is a file must both fail on opening, each with the
  // system's own reason.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/kelvo-test-dir", "pack source: open /nonexistent/kelvo-test-dir: no such file or directory"},
      {tree / "file", "pack source: open " + (tree / "file") + ": not a directory"},
  };
  for (const auto& [dir, error] : cases) {
    PrivateTmp tmp;
    auto archive = packToTempFile(Context::background(), dir);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().what(), error);
    EXPECT_EQ(tmp.count(), 0u);
  }
}

TEST(PackSource, DotRootGivesPlainRelativePaths) {
  TempDir tree;
  writeFile(tree.path(), "sub/x", "x");
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the first assertion on the result. A failure then cannot leave later tests in a directory that
  // is removed.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tree.path().c_str()), 0);
  EXPECT_EQ(joinRoot(".", "sub/x"), "sub/x");
  StringWriter sink;
  PackOptions o;
  std::vector<std::string> opened;
  o.beforeCopy = [&](const std::string& p) { opened.push_back(p); };
  auto total = packSource(Context::background(), ".", sink, o);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(total) << total.error().what();
  EXPECT_EQ(*total, 1u);
  // The hook sees "sub/x", not "./sub/x": a root of "." adds nothing in front.
  EXPECT_EQ(opened, std::vector<std::string>{"sub/x"});
}

TEST(PackSource, TemporaryDirectoryMissing) {
  // Kept by hand and put back before any fatal assertion, which would otherwise leave the variable
  // pointing at a missing directory.
  std::optional<std::string> old = getEnv(testsupport::kTempDirVariable);
  setEnv(testsupport::kTempDirVariable, "/nonexistent/kelvo-tmp");
  // Windows makes the variable a full path ("C:\nonexistent\kelvo-tmp").
  const std::string missing = tempDir();
  TempDir tree;
  auto archive = packToTempFile(Context::background(), tree.path());
  if (old) setEnv(testsupport::kTempDirVariable, *old);
  else unsetEnv(testsupport::kTempDirVariable);
  EXPECT_TRUE(missing.ends_with("kelvo-tmp")) << missing;
  ASSERT_FALSE(archive);
  // The message shows the name pattern with its star, as no actual file name came into being.
  EXPECT_EQ(archive.error().what(), "createtemp " + missing + "/kelvo-source-*.tar.gz: no such file or directory");
}

TEST(ListSourceFiles, ByteOrderOfSlashPaths) {
  TempDir tree;
  // "-", "." and "/" are neighbours in ASCII in that order, so "a-b" and "a.txt" come before
  // "a/a". Sorting each directory by its bare names would put everything in a first. The name that
  // starts with byte C3 comes last only if bytes are compared as unsigned.
  for (const char* f : {"a/b", "a.txt", "a-b", "B", "a/a", "\xC3\xA9", "Z/z"}) writeFile(tree.path(), f, "x");
  auto files = listSourceFiles(Context::background(), tree.path(), IgnoreMatcher{});
  ASSERT_TRUE(files);
  std::vector<std::string> want = {"B", "Z/z", "a-b", "a.txt", "a/a", "a/b", "\xC3\xA9"};
  EXPECT_EQ(*files, want);
}

}  // namespace
}  // namespace kelvo::archive
