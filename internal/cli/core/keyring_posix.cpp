// The Secret Service through libsecret, loaded when a key is first used.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/dynlib.h"
#include "internal/cli/core/keyring.h"

namespace kelvo::cli::core {
namespace {

// Long enough for a slow session bus, short enough that a store that never
// answers (a prompt nobody can see) does not hold the command forever.
constexpr auto kStoreTimeout = std::chrono::seconds(20);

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

}  // namespace

// The few entry points of libsecret (and of the GLib objects it hands out)
// that the store uses. The library and its GLib tree are loaded when the store
// is first used, so commands that never touch a key do not pay for them.
struct OSKeyring::library {
  decltype(&::secret_password_store_sync) store;
  decltype(&::secret_password_lookup_sync) lookup;
  decltype(&::secret_password_clear_sync) clear;
  decltype(&::secret_password_free) freePassword;
  decltype(&::g_cancellable_new) cancellableNew;
  decltype(&::g_cancellable_cancel) cancel;
  decltype(&::g_cancellable_is_cancelled) isCancelled;
  decltype(&::g_object_unref) unref;
  decltype(&::g_error_free) errorFree;
};

namespace {

// Cancels a libsecret call that outlives kStoreTimeout.
class Deadline {
 public:
  explicit Deadline(const OSKeyring::library& lib) : lib_(lib), cancel_(lib.cancellableNew()) {
    watcher_ = std::jthread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kStoreTimeout, [this] { return finished_; })) lib_.cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    lib_.unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancel_; }
  bool expired() const { return lib_.isCancelled(cancel_); }

  // The failure of a call in words, freeing err.
  Error failure(GError* err) const {
    std::string msg = expired() ? "the credential store did not answer in time"
                                : (err != nullptr && err->message != nullptr ? std::string(err->message)
                                                                             : std::string("credential store failure"));
    if (err != nullptr) lib_.errorFree(err);
    return newError(std::move(msg));
  }

 private:
  const OSKeyring::library& lib_;
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::jthread watcher_;
};

}  // namespace

// --- OSKeyring ---

OSKeyring::OSKeyring(std::string library) : soname_(std::move(library)) {}
OSKeyring::~OSKeyring() = default;

namespace {

// The GLib functions come from libsecret's own dependencies, which a lookup
// through its handle searches too.
Status bindSecret(SharedLibrary& so, OSKeyring::library& lib) {
  return so.bind("secret_password_store_sync", lib.store)
      .bind("secret_password_lookup_sync", lib.lookup)
      .bind("secret_password_clear_sync", lib.clear)
      .bind("secret_password_free", lib.freePassword)
      .bind("g_cancellable_new", lib.cancellableNew)
      .bind("g_cancellable_cancel", lib.cancel)
      .bind("g_cancellable_is_cancelled", lib.isCancelled)
      .bind("g_object_unref", lib.unref)
      .bind("g_error_free", lib.errorFree)
      .status();
}

}  // namespace

Result<const OSKeyring::library*> OSKeyring::load() {
  return loadLibrary<library>(soname_, "Secret Service", bindSecret);
}

Status OSKeyring::Delete(const std::string& context) {
  auto lib = load();
  if (!lib) return fail(lib.error());
  Deadline d(**lib);
  GError* err = nullptr;
  (*lib)->clear(kelvoSchema(), d.cancellable(), &err, "service", kService, "account", context.c_str(), nullptr);
  // FALSE without an error means nothing matched: already gone.
  if (err != nullptr || d.expired()) return fail(d.failure(err));
  return {};
}

Result<std::string> OSKeyring::Get(const std::string& context) {
  auto lib = load();
  if (!lib) return fail(lib.error());
  Deadline d(**lib);
  GError* err = nullptr;
  gchar* secret =
      (*lib)->lookup(kelvoSchema(), d.cancellable(), &err, "service", kService, "account", context.c_str(), nullptr);
  if (err != nullptr || d.expired()) {
    if (secret != nullptr) (*lib)->freePassword(secret);
    return fail(d.failure(err));
  }
  if (secret == nullptr) return fail(errNoStoredCredential());
  std::string key(secret);
  (*lib)->freePassword(secret);
  return key;
}

Status OSKeyring::Set(const std::string& context, const std::string& key) {
  auto lib = load();
  if (!lib) return fail(lib.error());
  Deadline d(**lib);
  GError* err = nullptr;
  std::string label = "kelvo: " + context;
  gboolean ok = (*lib)->store(kelvoSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(), d.cancellable(),
                              &err, "service", kService, "account", context.c_str(), nullptr);
  if (!ok || err != nullptr || d.expired()) return fail(d.failure(err));
  return {};
}

}  // namespace kelvo::cli::core
