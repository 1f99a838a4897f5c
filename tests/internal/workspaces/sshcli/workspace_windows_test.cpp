// The desktop identity's files on Windows: private means an access list
// that lets in the owner alone and takes nothing from its folder, as
// OpenSSH for Windows requires of a private key. (Wine makes no symbolic
// links, so the refusal of a reparse point in the identity's place is not
// tried here.)
#include "internal/workspaces/sshcli/workspace.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/support/support.h"

namespace kelvo::sshcli {
namespace {

namespace fs = std::filesystem;

// Whether path's access list lets in its owner and nobody else (the
// system's account aside, which wine names in every list; wine keeps no
// mark of a list that takes nothing from its folder).
bool ownerOnly(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(win32::widen(path).c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool ownerIn = false, others = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(who, owner)) {
      ownerIn = true;
    } else if (!IsWellKnownSid(who, WinLocalSystemSid)) {
      others = true;
    }
  }
  LocalFree(sd);
  return dacl != nullptr && ownerIn && !others;
}

// Everyone may read path, as a file copied in by hand may allow.
void openToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  ASSERT_TRUE(SetFileSecurityW(win32::widen(path).c_str(), DACL_SECURITY_INFORMATION, sd));
  LocalFree(sd);
  ASSERT_FALSE(ownerOnly(path));
}

TEST(IdentityOnWindows, MadeOwnerOnlyAndTightenedAgain) {
  testsupport::TempDir home;
  const std::string subject = identitySubject("https://api.example", "usr_1");
  auto first = localIdentity(home.path(), subject);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_TRUE(ownerOnly(first->path));
  EXPECT_TRUE(ownerOnly(first->path + ".pub"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(nativePath(home.path() + "\\.ssh"))) ++files;
  EXPECT_EQ(files, 2u);

  openToEveryone(first->path);
  auto second = localIdentity(home.path(), subject);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->publicKey, first->publicKey);
  EXPECT_TRUE(ownerOnly(first->path));
}

TEST(IdentityOnWindows, PublishingMakesAPrivateFileAndNeverReplacesOne) {
  testsupport::TempDir home;
  const std::string there = home.write("key", "first");
  ASSERT_TRUE(publishIdentity(there, "second"));
  EXPECT_EQ(testsupport::slurp(there), "first");
  const std::string fresh = home.path() + "\\fresh";
  ASSERT_TRUE(publishIdentity(fresh, "made"));
  EXPECT_EQ(testsupport::slurp(fresh), "made");
  EXPECT_TRUE(ownerOnly(fresh));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(nativePath(home.path()))) ++files;
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace kelvo::sshcli
