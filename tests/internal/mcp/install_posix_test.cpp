// The installer's file modes on POSIX systems.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/mcp/install.h"
#include "tests/internal/mcp/install_support.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::mcp {
namespace {

namespace fs = std::filesystem;
using kelvo::testsupport::slurp;
using testing::Home;

using kelvo::testsupport::modeOf;

// Runs the installer for one client through a first install, a repeat, a refused change and a
// forced change in one temporary home, checking results, file bytes and modes along the way. The
// stages build on each other, so their order matters: the bytes kept in first are compared after
// the refusal and again with the backup.
TEST(Install, NewFilesRepeatsAndUpdates) {
  Home h;
  ::umask(022);
  InstallResult r;
  ASSERT_TRUE(Install(h.options("cursor"), r));
  std::string path = h.dir / ".cursor/mcp.json";
  EXPECT_EQ(toJSON(r), R"({"client":"cursor","path":")" + path + R"(","status":"added"})");
  // Under the umask of 022 set above, plain requests for 0777 and 0666 would give 0755 and 0644,
  // so these tighter modes have to come from the installer itself.
  EXPECT_EQ(modeOf(h.dir / ".cursor"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  std::string first = slurp(path);

  // Again: nothing is written, not even a backup.
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  InstallResult again;
  ASSERT_TRUE(Install(h.options("Cursor"), again));
  EXPECT_EQ(again.status, "unchanged");
  EXPECT_EQ(again.backup, "");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A replacement by rename would show as a new inode, a rewrite in place as a new modification
  // time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(path + ".kelvo-backup"));

  // A different entry: refused and untouched, replaced with force, the old
  // bytes in the backup and the file's mode kept.
  ::chmod(path.c_str(), 0644);
  InstallOptions hosted = h.options("cursor");
  hosted.hosted = true;
  hosted.url = "https://api.kelvo.dev/mcp";
  InstallResult refused;
  auto st = Install(hosted, refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errAlreadyHas()));
  EXPECT_EQ(refused.path, path);
  EXPECT_EQ(slurp(path), first);
  hosted.force = true;
  InstallResult updated;
  ASSERT_TRUE(Install(hosted, updated));
  EXPECT_EQ(toJSON(updated), R"({"client":"cursor","path":")" + path + R"(","status":"updated","backup":")" + path +
                                 R"(.kelvo-backup"})");
  EXPECT_EQ(slurp(path + ".kelvo-backup"), first);
  EXPECT_EQ(modeOf(path + ".kelvo-backup"), 0600u);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(nlohmann::json::parse(slurp(path))["mcpServers"]["kelvo"],
            nlohmann::json({{"url", "https://api.kelvo.dev/mcp"}}));
  // The backup's name begins with mcp.json, so a name that begins with .kelvo- would be some other
  // file left behind.
  for (const auto& e : fs::directory_iterator(h.dir / ".cursor")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelvo-")) << e.path();
  }
}

}  // namespace
}  // namespace kelvo::mcp
