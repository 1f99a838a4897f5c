// OSKeyring on the Windows credential store, as other programs see it there
// (the shared wine prefix's store: every name is unique to the run).
#include "internal/cli/core/keyring.h"

#include <windows.h>
#include <wincred.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "internal/base/win32.h"
#include "tests/support/support.h"

namespace kelvo::cli::core {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::privacyFault;

// A context name no other run uses, with a character outside ASCII.
std::string uniqueContext(std::string_view what) {
  std::random_device seed;
  return "kelvo-test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(seed()) + "-\xc3\xa9";
}

// The credential as the store keeps it, read by target name; nullopt when
// there is none.
struct Stored {
  DWORD type;
  std::string user;
  std::string secret;
  DWORD persist;
};
std::optional<Stored> stored(const std::string& target) {
  PCREDENTIALW c = nullptr;
  if (!CredReadW(win32::widen(target).c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  Stored s{c->Type, c->UserName != nullptr ? win32::narrow(c->UserName) : "",
           std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize), c->Persist};
  CredFree(c);
  return s;
}

// Removes what a failed test left.
struct Forget {
  std::string context;
  ~Forget() { CredDeleteW(win32::widen("kelvo:" + context).c_str(), CRED_TYPE_GENERIC, 0); }
};

TEST(OSKeyringWindows, AGenericCredentialNamedKelvoColonContext) {
  const std::string ctx = uniqueContext("form");
  Forget forget{ctx};
  OSKeyring ring;
  // Bytes as they are, none of them text to the store.
  const std::string key = std::string("kv1_\x00\xff\xc3\xa9 \"k\"", 12);
  ASSERT_TRUE(ring.Set(ctx, key));
  auto s = stored("kelvo:" + ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(s->user, ctx);
  EXPECT_EQ(s->secret, key);
  EXPECT_EQ(s->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  auto got = ring.Get(ctx);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, key);

  ASSERT_TRUE(ring.Set(ctx, "kv1_replaced"));
  EXPECT_EQ(stored("kelvo:" + ctx)->secret, "kv1_replaced");
  EXPECT_EQ(*ring.Get(ctx), "kv1_replaced");

  ASSERT_TRUE(ring.Delete(ctx));
  EXPECT_FALSE(stored("kelvo:" + ctx));
  EXPECT_TRUE(ring.Delete(ctx)) << "a key already gone counts as deleted";
  auto gone = ring.Get(ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errNoStoredCredential()));
}

// What another program stored in that form is read, and only that form.
TEST(OSKeyringWindows, ReadsWhatAnotherProgramStoredUnderTheTarget) {
  const std::string ctx = uniqueContext("peer"), bare = uniqueContext("bare");
  Forget forget{ctx};
  auto write = [](const std::string& target, const std::string& user, const std::string& secret) {
    std::wstring t = win32::widen(target), u = win32::widen(user);
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = t.data();
    c.UserName = u.data();
    c.CredentialBlobSize = static_cast<DWORD>(secret.size());
    c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&c, 0) != 0;
  };
  ASSERT_TRUE(write("kelvo:" + ctx, ctx, "key-from-peer"));
  OSKeyring ring;
  auto got = ring.Get(ctx);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "key-from-peer");

  // The context's name alone, or under another service, is not ours.
  for (const std::string& target : {bare, "other:" + bare}) ASSERT_TRUE(write(target, bare, "not-ours"));
  EXPECT_TRUE(ring.Get(bare).error().is(errNoStoredCredential()));
  EXPECT_TRUE(ring.Delete(bare));
  for (const std::string& target : {bare, "other:" + bare}) {
    EXPECT_EQ(stored(target)->secret, "not-ours") << target;
    CredDeleteW(win32::widen(target).c_str(), CRED_TYPE_GENERIC, 0);
  }
}

// A key the store refuses goes to the private file, and neither the store's
// error nor the warning shows it.
TEST(OSKeyringWindows, AKeyTooLongForTheStoreGoesToThePrivateFile) {
  const std::string ctx = uniqueContext("long");
  Forget forget{ctx};
  const std::string key = "kv1_" + std::string(2560, 's');
  OSKeyring ring;
  auto direct = ring.Set(ctx, key);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().what(), "credential store: write kelvo:" + ctx +
                                       ": the key is longer than the 2560 bytes a credential holds");
  EXPECT_FALSE(stored("kelvo:" + ctx));

  TempDir home;
  const std::string dir = home.path() + "/.kelvo", file = dir + "/credentials";
  StringWriter errOut;
  KeyStore s{ring, file, errOut};
  ASSERT_TRUE(storeKey(s, ctx, key));
  EXPECT_EQ(errOut.str(),
            "warning: keychain unavailable (" + direct.error().what() + "); storing the key in " + file + "\n");
  EXPECT_EQ(errOut.str().find("ssss"), std::string::npos);
  EXPECT_EQ(privacyFault(file), "");
  EXPECT_EQ(privacyFault(dir), "");
  auto got = loadKey(s, ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, key);
  ASSERT_TRUE(deleteKey(s, ctx));
  EXPECT_EQ(testsupport::slurp(file), "{}");
}

// Sign-in's road with the store working: the key is there and the file is
// never made.
TEST(OSKeyringWindows, KeyOperationsKeepTheFileAway) {
  const std::string ctx = uniqueContext("ops");
  Forget forget{ctx};
  OSKeyring ring;
  TempDir home;
  const std::string dir = home.path() + "/.kelvo";
  StringWriter errOut;
  KeyStore s{ring, dir + "/credentials", errOut};
  ASSERT_TRUE(storeKey(s, ctx, "kv1_stored"));
  EXPECT_EQ(stored("kelvo:" + ctx)->secret, "kv1_stored");
  EXPECT_EQ(*loadKey(s, ctx), "kv1_stored");
  ASSERT_TRUE(deleteKey(s, ctx));
  EXPECT_FALSE(stored("kelvo:" + ctx));
  EXPECT_FALSE(loadKey(s, ctx));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(errOut.str(), "");
}

}  // namespace
}  // namespace kelvo::cli::core
