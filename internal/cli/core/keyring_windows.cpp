// The Windows credential store: each key is a generic credential whose
// target name is "kelvo:" and the context name, whose user name is the
// context name, and whose blob is the key's bytes. The store answers at
// once, so no call needs a time limit; nothing is loaded at run time.
#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/cli/core/keyring.h"

namespace kelvo::cli::core {
namespace {

constexpr std::string_view kService = "kelvo";

// The most a credential's secret holds since Windows 7 (the SDK's
// CRED_MAX_CREDENTIAL_BLOB_SIZE; mingw's header still has the older 512).
constexpr std::size_t kMaxSecret = 5 * 512;

std::wstring targetOf(const std::string& context) { return win32::widen(fmt::format("{}:{}", kService, context)); }

// The store's failure, naming the context (never the key).
Error storeFailure(std::string_view op, const std::string& context, DWORD code) {
  return errorf("credential store: {} {}:{}: {}", op, kService, context, win32::phrase(code));
}

}  // namespace

OSKeyring::OSKeyring(std::string library) : soname_(std::move(library)) {}
OSKeyring::~OSKeyring() = default;

Status OSKeyring::Delete(const std::string& context) {
  if (CredDeleteW(targetOf(context).c_str(), CRED_TYPE_GENERIC, 0)) return {};
  DWORD code = GetLastError();
  // Nothing of that name: already gone.
  if (code == ERROR_NOT_FOUND) return {};
  return fail(storeFailure("delete", context, code));
}

Result<std::string> OSKeyring::Get(const std::string& context) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(targetOf(context).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return fail(errNoStoredCredential());
    return fail(storeFailure("read", context, code));
  }
  std::string key(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return key;
}

Status OSKeyring::Set(const std::string& context, const std::string& key) {
  if (key.size() > kMaxSecret) {
    return fail(errorf("credential store: write {}:{}: the key is longer than the {} bytes a credential holds",
                       kService, context, kMaxSecret));
  }
  std::wstring target = targetOf(context), user = win32::widen(context);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(key.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(key.data()));
  // This user on this machine alone: a key does not roam with the profile.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) return fail(storeFailure("write", context, GetLastError()));
  return {};
}

}  // namespace kelvo::cli::core
