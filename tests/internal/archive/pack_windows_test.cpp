// Packing on Windows: names come through the wide API as UTF-8, modes are
// Go's for Windows files, and directories are known by their identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/archive/pack.h"
#include "internal/base/native.h"
#include "tests/internal/archive/archive_support.h"
#include "tests/support/support.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

struct Entry {
  unsigned mode;
  std::string content;
  bool operator==(const Entry&) const = default;
};

// The files of a tar stream as the packer writes it: a PAX "path" record
// where the name needs one, then the file's header and its content.
std::map<std::string, Entry> entriesOf(const std::string& tar) {
  std::map<std::string, Entry> out;
  std::string paxPath;
  for (std::size_t off = 0; off + 512 <= tar.size();) {
    const std::string h = tar.substr(off, 512);
    if (h == std::string(512, '\0')) break;
    const std::uint64_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    const std::string body = tar.substr(off + 512, size);
    off += 512 + (size + 511) / 512 * 512;
    if (h[156] == 'x') {
      // "LEN path=NAME\n"
      std::size_t eq = body.find("path=");
      paxPath = body.substr(eq + 5, body.size() - eq - 6);
      continue;
    }
    std::string name = paxPath.empty() ? std::string(h.c_str(), strnlen(h.c_str(), 100)) : paxPath;
    paxPath.clear();
    out[name] = Entry{static_cast<unsigned>(std::stoul(h.substr(100, 7), nullptr, 8)), body};
  }
  return out;
}

TEST(PackSource, WindowsNamesModesAndSkippedFolders) {
  TempDir tree;
  writeFile(tree.path(), "plain.txt", "p\r\n");
  writeFile(tree.path(), "readonly.txt", "r");
  fs::permissions(nativePath(tree / "readonly.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  writeFile(tree.path(), "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "unicode");
  writeFile(tree.path(), "skipped/inner.txt", "inner");
  writeFile(tree.path(), "kept/inner.txt", "kept");
  PackOptions o;
  o.gzip.threads = 1;
  // Another spelling of the folder: it is known by what it is.
  o.skipDirs = {tree.path() + "\\kept\\..\\skipped\\"};
  auto archive = packToTempFile(Context::background(), tree.path(), o);
  fs::permissions(nativePath(tree / "readonly.txt"), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(archive) << archive.error().what();
  const std::map<std::string, Entry> want = {
      {"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", {0666, "unicode"}},
      {"kept/inner.txt", {0666, "kept"}},
      {"plain.txt", {0666, "p\r\n"}},
      {"readonly.txt", {0644, "r"}},
  };
  EXPECT_EQ(entriesOf(testing::gunzipOneMember(testing::readFile(archive->path()))), want);
  EXPECT_EQ(archive->files, 4u);
  const std::string path = archive->path();
  EXPECT_TRUE(fs::exists(nativePath(path)));
  *archive = SourceArchive();
  EXPECT_FALSE(fs::exists(nativePath(path)));
}

}  // namespace
}  // namespace kelvo::archive
