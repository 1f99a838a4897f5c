/*
 * Keeps one API key per context by trying a keyring first and falling back to a JSON file of
 * context-to-key strings. Storing touches the file only when the keyring refuses the key, loading
 * reads it only when the keyring yields none, and deleting tries both places. Changes to the file
 * take its lock, read the map again and write it back whole, while plain reads take no lock. The
 * in-memory keyring guards its map with its own mutex.
 */
#include "internal/cli/core/keyring.h"

#include <chrono>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/codec/path.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli::core {

const Error& errNoStoredCredential() {
  static const Error e = newError("no stored credential");
  return e;
}

// --- MemoryKeyring ---

Status MemoryKeyring::Delete(const std::string& context) {
  // Asked before the mutex is taken, so a fault function may itself call entries() without
  // deadlocking.
  if (fault) {
    if (auto e = fault("Delete", context)) return fail(*e);
  }
  std::lock_guard lock(mu_);
  keys_.erase(context);
  return {};
}

Result<std::string> MemoryKeyring::Get(const std::string& context) {
  if (fault) {
    if (auto e = fault("Get", context)) return fail(*e);
  }
  std::lock_guard lock(mu_);
  auto it = keys_.find(context);
  if (it == keys_.end()) return fail(errNoStoredCredential());
  return it->second;
}

Status MemoryKeyring::Set(const std::string& context, const std::string& key) {
  if (fault) {
    if (auto e = fault("Set", context)) return fail(*e);
  }
  std::lock_guard lock(mu_);
  keys_[context] = key;
  return {};
}

std::map<std::string, std::string> MemoryKeyring::entries() const {
  std::lock_guard lock(mu_);
  return keys_;
}

// --- files ---

std::string credentialsFile(const App& a) { return a.kelvoDir() + "/credentials"; }

std::map<std::string, std::string> readCredentialsFile(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = readFileIfExists(path);
  // Two checks: the read itself may have failed, or it succeeded and found no file.
  if (!text || !*text) return out;
  auto v = json::parse(**text);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value of another type does not spoil the rest: {"a":"k1","b":5} gives just a.
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::map<std::string, std::string> readCredentialsFile(const App& a) {
  return readCredentialsFile(credentialsFile(a));
}

namespace {

// The credentials file lies in the client directory, which is made 0700.
std::string clientDir(const std::string& credentialsPath) { return codec::pathDir(credentialsPath); }

// The map replaces the whole file, so callers pass every entry to be kept, not just the changed
// one.
Status writeCredentials(const std::string& path, const std::map<std::string, std::string>& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, key] : m) v[k] = key;
  return writePrivateFile(path, json::write(v), clientDir(path));
}

// Every read-modify-write of the file holds its lock, so parallel sign-ins
// never drop each other's keys. The holder clears the copies a writer that
// was killed left, keys and all.
Result<FileLock> lockCredentials(const KeyStore& s) {
  std::shared_ptr<Clock> clock = s.clock ? s.clock : realClock();
  auto lock = lockFile(s.credentialsPath, *clock, Context::background(), std::chrono::seconds(30),
                       clientDir(s.credentialsPath));
  // Only under the lock: writers here hold it too, so no temporary found now belongs to one still
  // at work.
  if (lock) removeStaleTemporaries(s.credentialsPath);
  return lock;
}

}  // namespace

Status storeKey(const KeyStore& s, const std::string& context, const std::string& key) {
  auto set = s.keyring.Set(context, key);
  if (set) return {};
  (void)s.errOut.write(fmt::format("warning: keychain unavailable ({}); storing the key in {}\n",
                                   set.error().what(), s.credentialsPath));
  // Held until return, so it covers both the read and the write below.
  auto lock = lockCredentials(s);
  if (!lock) return fail(lock.error());
  auto m = readCredentialsFile(s.credentialsPath);
  m[context] = key;
  return writeCredentials(s.credentialsPath, m);
}

Result<std::string> loadKey(const KeyStore& s, const std::string& context) {
  auto got = s.keyring.Get(context);
  if (got) return got;
  auto m = readCredentialsFile(s.credentialsPath);
  auto it = m.find(context);
  if (it != m.end()) return it->second;
  return fail(errNoStoredCredential());
}

Status deleteKey(const KeyStore& s, const std::string& context) {
  auto del = s.keyring.Delete(context);
  // This look without the lock spares the usual case, a key only in the keyring, from waiting for
  // it.
  if (readCredentialsFile(s.credentialsPath).count(context) == 0) return del;
  auto lock = lockCredentials(s);
  if (!lock) return fail(lock.error());
  // Read again, since another process may have changed the file before the lock was ours; if the
  // key went meanwhile, nothing is written.
  auto m = readCredentialsFile(s.credentialsPath);
  if (m.erase(context) == 0) return del;
  return writeCredentials(s.credentialsPath, m);
}

namespace {
// Holds references into the App, so the store must not outlive it; the overloads below use it
// within one call.
KeyStore storeOf(App& a) { return KeyStore{a.keyring(), credentialsFile(a), a.errOut(), a.Clock}; }
}  // namespace

Status storeKey(App& a, const std::string& context, const std::string& key) {
  return storeKey(storeOf(a), context, key);
}
Result<std::string> loadKey(App& a, const std::string& context) {
  return loadKey(storeOf(a), context);
}
Status deleteKey(App& a, const std::string& context) { return deleteKey(storeOf(a), context); }

}  // namespace kelvo::cli::core
