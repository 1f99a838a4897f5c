// The installer's files on Windows: a new file private to its owner, an
// existing one keeping its access list, the backup private, and nothing
// written when nothing changes.
#include <windows.h>
#include <sddl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "internal/mcp/install.h"
#include "tests/internal/mcp/install_support.h"
#include "tests/support/support.h"

namespace kelvo::mcp {
namespace {

namespace fs = std::filesystem;
using testing::Home;
using testsupport::privacyFault;
using testsupport::slurp;

// Its owner and everyone may read and write it, as a 0666 file.
void openToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  BOOL ok = SetFileSecurityW(win32::widen(path).c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             sd);
  LocalFree(sd);
  ASSERT_TRUE(ok) << win32::systemMessage(GetLastError());
}

struct Stamp {
  DWORD volume = 0, high = 0, low = 0;
  FILETIME written{};
  bool operator==(const Stamp& o) const {
    return volume == o.volume && high == o.high && low == o.low &&
           CompareFileTime(&written, &o.written) == 0;
  }
};
Stamp stampOf(const std::string& path) {
  HANDLE h = CreateFileW(win32::widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.ftLastWriteTime};
}

TEST(InstallWindows, NewFilesArePrivateAndExistingOnesKeepTheirAccessList) {
  Home h;
  InstallResult r;
  ASSERT_TRUE(Install(h.options("cursor"), r));
  const std::string path = h.dir / ".cursor/mcp.json";
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(privacyFault(h.dir / ".cursor"), "");
  EXPECT_EQ(privacyFault(path), "");
  const std::string first = slurp(path);

  // Again: nothing is written, not even a backup.
  const Stamp before = stampOf(path);
  InstallResult again;
  ASSERT_TRUE(Install(h.options("Cursor"), again));
  EXPECT_EQ(again.status, "unchanged");
  EXPECT_TRUE(stampOf(path) == before);
  EXPECT_FALSE(fs::exists(nativePath(path + ".kelvo-backup")));

  // A file the user opened to others stays so; its backup is private.
  openToEveryone(path);
  const std::string open = privacyFault(path);
  ASSERT_NE(open, "");
  InstallOptions hosted = h.options("cursor");
  hosted.hosted = true;
  hosted.url = "https://api.kelvo.dev/mcp";
  hosted.force = true;
  InstallResult updated;
  ASSERT_TRUE(Install(hosted, updated)) << updated.status;
  EXPECT_EQ(updated.status, "updated");
  EXPECT_EQ(updated.backup, path + ".kelvo-backup");
  EXPECT_EQ(slurp(path + ".kelvo-backup"), first);
  EXPECT_EQ(privacyFault(path + ".kelvo-backup"), "");
  EXPECT_EQ(privacyFault(path), open);
  EXPECT_EQ(nlohmann::json::parse(slurp(path))["mcpServers"]["kelvo"],
            nlohmann::json({{"url", "https://api.kelvo.dev/mcp"}}));
  for (const auto& e : fs::directory_iterator(nativePath(h.dir / ".cursor"))) {
    EXPECT_FALSE(e.path().filename().wstring().starts_with(L".kelvo-")) << utf8Of(e.path());
  }
}

// What is not a plain file is left to the user, and the program is this
// executable.
TEST(InstallWindows, FoldersAreNotConfigurationFilesAndTheProgramIsThisOne) {
  Home h;
  fs::create_directories(nativePath(h.dir / ".cursor/mcp.json"));
  InstallResult r;
  auto st = Install(h.options("cursor"), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "mcp.json is a symbolic link or not a file; configure it by hand");

  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(programPath(), win32::narrow(std::wstring(self, n)));
}

}  // namespace
}  // namespace kelvo::mcp
