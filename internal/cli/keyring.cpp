/*
 * Keeps one API key per context, in the desktop's credential store through libsecret or, when that
 * fails, in a private JSON file. Storing and loading try the keyring first and turn to the file
 * only on failure, whereas deleting goes through both. Each libsecret call runs under its own
 * deadline, so an unanswered request ends in an error. Changes to the file read the whole map,
 * alter one entry and replace the file through a temporary one. An in-memory keyring offers the
 * same operations without the system store.
 */
#include "internal/cli/keyring.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/cli/app.h"
#include "internal/json/json.h"

namespace kelvo::cli {
namespace {

// Long enough for a slow session bus, short enough that a store that never
// answers (a prompt nobody can see) does not hold the command forever.
constexpr auto kStoreTimeout = std::chrono::seconds(20);

// The entry with the null name ends the attribute list. The schema is static because libsecret is
// handed a pointer to it on each call.
const SecretSchema* kelvoSchema() {
  // Matching on attributes only, so items stored by other tools (secret-tool)
  // under the same service and account are found too.
  static const SecretSchema schema = {
      "dev.kelvo.ApiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

constexpr const char* kService = "kelvo";

// Cancels a libsecret call that outlives kStoreTimeout.
class Deadline {
 public:
  // The watcher starts in the body, once the mutex, condition variable and flag it uses have been
  // constructed.
  Deadline() : cancel_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // wait_for returns false only if the time ran out with finished_ still unset, so a call that
      // ends in time is not cancelled.
      if (!cv_.wait_for(lock, kStoreTimeout, [this] { return finished_; }))
        g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      // Setting the flag under the mutex keeps the watcher from missing the wake-up between its
      // check and its wait, which would make the join last the full timeout.
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    // The join must come before the unref, because the watcher may still be using cancel_.
    watcher_.join();
    g_object_unref(cancel_);
  }
  GCancellable* cancellable() const { return cancel_; }
  bool expired() const { return g_cancellable_is_cancelled(cancel_); }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread watcher_;
};

// Takes ownership of err and frees it, so callers must not touch it afterwards. An expired
// deadline takes precedence over libsecret's own message, and a null err gets a general text.
Error storeError(GError* err, const Deadline& d) {
  std::string msg = d.expired() ? "the credential store did not answer in time"
                                : (err != nullptr && err->message != nullptr
                                       ? std::string(err->message)
                                       : std::string("credential store failure"));
  if (err != nullptr) g_error_free(err);
  return newError(std::move(msg));
}

// Only a first capital that is not followed by another capital is lowered: "Permission denied"
// becomes "permission denied", while a phrase opening with an acronym keeps its case.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The system's phrases read lower-case inside our messages ("open x: permission denied").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

// "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result can always be opened as
// a directory name.
std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The final target of a chain of symlinks (the path itself when it is none).
std::string followLinks(std::string path) {
  // The hop limit ends a cycle of links; the path reached by then is returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // Some file systems report a link size of zero, hence the 4096 fallback. readlink adds no
    // terminator, so the string is cut to the returned length below.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: /a/link pointing to b/c leads to
    // /a/b/c.
    path = (!target.empty() && target[0] == '/') ? target : dirName(path) + "/" + target;
  }
  return path;
}

Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  // The recursion creates missing parents first and stops at "/" or ".", which are their own
  // parent.
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  // EEXIST is accepted because another process may have created the directory since the stat
  // above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(pathError("mkdir", dir, errno));
  return {};
}

}  // namespace

const Error& errNoStoredCredential() {
  static const Error e = newError("no stored credential");
  return e;
}

// --- OSKeyring ---

Status OSKeyring::Delete(const std::string& context) {
  Deadline d;
  GError* err = nullptr;
  secret_password_clear_sync(kelvoSchema(), d.cancellable(), &err, "service", kService, "account",
                             context.c_str(), nullptr);
  // FALSE without an error means nothing matched: already gone.
  if (err != nullptr || d.expired()) return fail(storeError(err, d));
  return {};
}

Result<std::string> OSKeyring::Get(const std::string& context) {
  Deadline d;
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(kelvoSchema(), d.cancellable(), &err, "service",
                                              kService, "account", context.c_str(), nullptr);
  // A secret that arrives together with an error or after the deadline is freed and reported as a
  // failure.
  if (err != nullptr || d.expired()) {
    if (secret != nullptr) secret_password_free(secret);
    return fail(storeError(err, d));
  }
  if (secret == nullptr) return fail(errNoStoredCredential());
  std::string key(secret);
  secret_password_free(secret);
  return key;
}

Status OSKeyring::Set(const std::string& context, const std::string& key) {
  Deadline d;
  GError* err = nullptr;
  std::string label = "kelvo: " + context;
  gboolean ok = secret_password_store_sync(kelvoSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           key.c_str(), d.cancellable(), &err, "service", kService,
                                           "account", context.c_str(), nullptr);
  if (!ok || err != nullptr || d.expired()) return fail(storeError(err, d));
  return {};
}

// --- MemoryKeyring ---

Status MemoryKeyring::Delete(const std::string& context) {
  // The optional fault hook runs before the lock is taken and can make the call fail without
  // touching the stored keys.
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

Status writePrivateFile(const std::string& path, std::string_view data) {
  // Resolving links first means the rename replaces the file a link points to and leaves the link
  // itself in place.
  std::string target = followLinks(path);
  std::string dir = dirName(target);
  if (auto s = mkdirAll(dir); !s) return s;

  std::string base = target.substr(target.find_last_of('/') + 1);
  // The temporary file sits in the target's directory because rename is atomic only within one
  // file system; readers see either the old content or the new.
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600 from the start: the content is never readable by others
  if (fd < 0) return fail(pathError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return fail(pathError(op, path, err));
  };
  if (fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  std::size_t off = 0;
  // write may accept only part of the data, so the loop continues from the offset reached and
  // retries after a signal.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename, so that a crash does not leave the final name on
  // data that never reached the disk.
  if (fsync(fd) != 0) return abandon("write", errno);
  // abandon is not used from here on, since it would close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(pathError("write", path, err));
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(pathError("rename", path, err));
  }
  // Syncing the directory makes the rename itself durable. It is best effort: the new file is
  // already in place, so a failure here is not reported.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

std::string credentialsFile(const App& a) { return a.kelvoDir() + "/credentials"; }

// A file that is missing, unreadable or not a JSON object yields an empty map, and entries whose
// value is not a string are skipped.
std::map<std::string, std::string> readCredentialsFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::map<std::string, std::string> readCredentialsFile(const App& a) {
  return readCredentialsFile(credentialsFile(a));
}

namespace {

Status writeCredentials(const std::string& path, const std::map<std::string, std::string>& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, key] : m) v[k] = key;
  return writePrivateFile(path, json::write(v));
}

}  // namespace

// Success in the keyring leaves the file untouched. Otherwise a warning names the cause, and the
// outcome is that of the file write.
Status storeKey(const KeyStore& s, const std::string& context, const std::string& key) {
  auto set = s.keyring.Set(context, key);
  if (set) return {};
  (void)s.errOut.write(fmt::format("warning: keychain unavailable ({}); storing the key in {}\n",
                                   set.error().what(), s.credentialsPath));
  auto m = readCredentialsFile(s.credentialsPath);
  m[context] = key;
  return writeCredentials(s.credentialsPath, m);
}

// Any keyring failure, not just a missing entry, leads to the file; if that has no entry either,
// the caller gets errNoStoredCredential whatever the keyring reported.
Result<std::string> loadKey(const KeyStore& s, const std::string& context) {
  auto got = s.keyring.Get(context);
  if (got) return got;
  auto m = readCredentialsFile(s.credentialsPath);
  auto it = m.find(context);
  if (it != m.end()) return it->second;
  return fail(errNoStoredCredential());
}

// The keyring's result counts only when the file holds no entry for the context; once an entry is
// removed there, the status is that of rewriting the file.
Status deleteKey(const KeyStore& s, const std::string& context) {
  auto del = s.keyring.Delete(context);
  auto m = readCredentialsFile(s.credentialsPath);
  if (m.erase(context) == 0) return del;
  return writeCredentials(s.credentialsPath, m);
}

namespace {
KeyStore storeOf(App& a) { return KeyStore{a.keyring(), credentialsFile(a), a.errOut()}; }
}  // namespace

Status storeKey(App& a, const std::string& context, const std::string& key) {
  return storeKey(storeOf(a), context, key);
}
Result<std::string> loadKey(App& a, const std::string& context) {
  return loadKey(storeOf(a), context);
}
Status deleteKey(App& a, const std::string& context) { return deleteKey(storeOf(a), context); }

}  // namespace kelvo::cli
