// API keys, one per context: kept in the operating system's credential store
// (service "kelvo", the context name as account), with a credentials file in
// the client directory as the fallback when the store cannot take a key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo {
class Clock;
}

namespace kelvo::cli::core {

class App;

// "no stored credential": neither the store nor the file holds a key for the
// context. Compared by identity (Error::is).
const Error& errNoStoredCredential();

// The key store of App; abstract so a host or a test can substitute its own.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Removes the context's key; a key that is not there counts as success.
  virtual Status Delete(const std::string& context) = 0;
  // The context's key; errNoStoredCredential() when there is none.
  virtual Result<std::string> Get(const std::string& context) = 0;
  // Stores or replaces the context's key.
  virtual Status Set(const std::string& context, const std::string& key) = 0;
};

// The Secret Service (libsecret) on Linux. Items carry the attributes
// service = "kelvo" and account = the context name, so
// `secret-tool lookup service kelvo account NAME` finds them. Every call is
// bounded in time; a store that does not answer fails instead of hanging.
// The library is loaded at the first call, not at start; when it cannot be
// loaded every call fails with an error that says so (and the key operations
// below fall back to the credentials file).
// On Windows the system's credential store, without a library to load:
// each key is a generic credential with the target name "kelvo:NAME", the
// user name NAME (the context) and the key's bytes as its secret, kept for
// this user on this machine. The store's failures read "credential store:
// OP kelvo:NAME: cause"; a key longer than a credential holds (2560 bytes)
// is refused so, and goes to the file.
class OSKeyring final : public Keyring {
 public:
  explicit OSKeyring(std::string library = "libsecret-1.so.0");
  ~OSKeyring() override;
  Status Delete(const std::string& context) override;
  Result<std::string> Get(const std::string& context) override;
  Status Set(const std::string& context, const std::string& key) override;

  struct library;

 private:
  Result<const library*> load();

  std::string soname_;
};

// An in-memory store for tests and embedding hosts. `fault`, when set, is
// asked before each operation ("Delete", "Get", "Set") and fails it by
// returning an error.
class MemoryKeyring final : public Keyring {
 public:
  Status Delete(const std::string& context) override;
  Result<std::string> Get(const std::string& context) override;
  Status Set(const std::string& context, const std::string& key) override;

  std::function<std::optional<Error>(std::string_view op, const std::string& context)> fault;
  // A copy of the stored keys.
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

// The credentials file: "credentials" in the client directory.
std::string credentialsFile(const App& a);

// The map of a credentials file: missing, unreadable or undecodable content
// counts as empty, and a partly decodable object gives the part that decoded.
// Never fails.
std::map<std::string, std::string> readCredentialsFile(const std::string& path);
std::map<std::string, std::string> readCredentialsFile(const App& a);

// The pieces the key operations work on; App supplies them in the overloads
// below.
struct KeyStore {
  Keyring& keyring;
  std::string credentialsPath;  // the file; its directory is the client directory
  Writer& errOut;               // for the fallback warning
  std::shared_ptr<Clock> clock;  // waits for the file's lock; the real clock when unset
};

// Stores a key in the keyring; when the keyring fails, warns on errOut and
// stores it in the credentials file instead (directory 0700, file 0600,
// changed under its lock file, which also clears the temporary copies a
// killed writer left). Fails only when the fallback file cannot be written.
Status storeKey(const KeyStore& s, const std::string& context, const std::string& key);
// The key from the keyring, else from the credentials file, else
// errNoStoredCredential(); the keyring's own failure is never returned.
Result<std::string> loadKey(const KeyStore& s, const std::string& context);
// Removes the key from both places. When the file held the key, the result
// is the file write's; otherwise the keyring's.
Status deleteKey(const KeyStore& s, const std::string& context);

Status storeKey(App& a, const std::string& context, const std::string& key);
Result<std::string> loadKey(App& a, const std::string& context);
Status deleteKey(App& a, const std::string& context);

}  // namespace kelvo::cli::core
