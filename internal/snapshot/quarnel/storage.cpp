/*
 * Stores blobs as objects in a Store by putting a fixed key prefix in front of each blob id and
 * taking it off again when listing. Errors from the store are translated on the way out, so
 * callers see a missing blob, a bad range, an existing blob or a storeError. A mutex-guarded map
 * links handles to open storages: a storage has to be registered before the JSON configuration
 * carrying its handle can be resolved back to it.
 */
#include "internal/snapshot/quarnel/storage.h"

#include <map>
#include <mutex>

#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::snapshot::quarnel {

namespace {

std::string keyOf(const std::string& id) { return kBlobKeyPrefix + id; }

// The bytes of a body; a failure to read them is the store's.
Result<Bytes> drain(Body& body) {
  auto data = readAll(*body);
  if (!data) return fail(makeStoreError(data.error()));
  return data;
}

// The map holds shared ownership, so a registered storage stays alive until its entry is erased or
// replaced. Hold mu for each access to byID.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<storage>> byID;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

const Error& ErrInvalidRange() {
  static const Error e = newError("invalid blob offset or length");
  return e;
}

Error makeStoreError(Error err) { return Error(std::make_shared<storeError>(std::move(err))); }

bool isStoreError(const Error& e) { return e.as<storeError>() != nullptr; }

// The first two cases drop the store's own error text and chain; the last keeps the original error
// as the cause.
Error mapErr(const Error& e) {
  if (e.is(ErrSnapshotMissing())) return wrapWith(ErrBlobNotFound().what(), ErrBlobNotFound());
  if (e.is(ErrOutOfRange())) return wrapWith(ErrInvalidRange().what(), ErrInvalidRange());
  return makeStoreError(e);
}

Result<Bytes> storage::get(const Context& ctx, const std::string& id) {
  auto body = st_->Get(ctx, keyOf(id));
  if (!body) return fail(mapErr(body.error()));
  return drain(*body);
}

Result<Bytes> storage::getRange(const Context& ctx, const std::string& id, std::int64_t offset, std::int64_t length) {
  if (offset < 0) return fail(ErrInvalidRange());
  auto body = st_->GetRange(ctx, keyOf(id), offset, length < 0 ? -1 : length);
  if (!body) return fail(mapErr(body.error()));
  auto data = drain(*body);
  if (!data) return data;
  // A store may answer a range running past the end with fewer bytes: offset 90, length 20 on a
  // 100-byte blob could give 10, which is refused here. A negative length means up to the end, so
  // there is no size to compare.
  if (length >= 0 && static_cast<std::int64_t>(data->size()) != length) return fail(ErrInvalidRange());
  return data;
}

Status storage::put(const Context& ctx, const std::string& id, std::string_view data) {
  ViewReader body(data);
  if (auto st = st_->Put(ctx, keyOf(id), body); !st) return fail(makeStoreError(st.error()));
  return {};
}

Status storage::putIfAbsent(const Context& ctx, const std::string& id, const Bytes& data) {
  ViewReader body(data);
  if (auto st = st_->PutIfAbsent(ctx, keyOf(id), body); !st) {
    if (st.error().is(objstore::ErrPrecondition())) return fail(wrapWith(ErrBlobExists().what(), ErrBlobExists()));
    return fail(makeStoreError(st.error()));
  }
  return {};
}

Result<std::vector<BlobInfo>> storage::list(const Context& ctx, const std::string& prefix) {
  auto objects = st_->List(ctx, keyOf(prefix));
  if (!objects) return fail(makeStoreError(objects.error()));
  std::vector<BlobInfo> out;
  out.reserve(objects->size());
  const std::size_t skip = std::char_traits<char>::length(kBlobKeyPrefix);
  for (const Object& o : *objects) {
    // substr throws when its start lies past the end of the string, so shorter keys are passed
    // over.
    if (o.Key.size() < skip) continue;
    out.push_back({o.Key.substr(skip), o.Size, o.Modified});
  }
  return out;
}

Status storage::remove(const Context& ctx, const std::string& id) {
  if (auto st = st_->Delete(ctx, keyOf(id)); !st) return fail(mapErr(st.error()));
  return {};
}

// The id serves as a listing prefix, so asking for "ab" can also return "abc"; only an exact match
// counts. Errors from list are already translated and pass through unchanged.
Result<BlobInfo> storage::metadata(const Context& ctx, const std::string& id) {
  auto all = list(ctx, id);
  if (!all) return fail(all.error());
  for (const BlobInfo& b : *all) {
    if (b.id == id) return b;
  }
  return fail(wrapWith(ErrBlobNotFound().what(), ErrBlobNotFound()));
}

void registerStorage(const std::shared_ptr<storage>& s) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.byID[s->id()] = s;
}

void unregisterStorage(const std::string& id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.byID.erase(id);
}

Result<std::shared_ptr<storage>> lookupStorage(const std::string& id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byID.find(id);
  if (it == r.byID.end()) return fail(newError("snapshot store handle is closed"));
  // The shared_ptr is copied under the lock, so the caller's storage outlives a later
  // unregisterStorage.
  return it->second;
}

std::string encodeLocalConfig(const std::string& handle) {
  json::Ordered cfg = json::Ordered::object();
  cfg["storage"] = {{"type", kStorageType}, {"config", {{"id", handle}}}};
  cfg["caching"] = json::Ordered::object();
  cfg["hostname"] = "kelvo";
  cfg["username"] = "snapshot";
  cfg["description"] = kStorageDisplayName;
  cfg["readonly"] = false;
  return json::write(cfg);
}

Result<std::shared_ptr<storage>> storageOfConfig(std::string_view text) {
  auto cfg = json::parse(text);
  if (!cfg || !cfg->is_object() || !cfg->contains("storage") || !(*cfg)["storage"].is_object()) {
    return fail(newError("invalid repository configuration"));
  }
  const json::Value& st = (*cfg)["storage"];
  std::string type = st.value("type", "");
  if (type != kStorageType) return fail(errorf("unknown storage type \"{}\"", type));
  // The order matters: st is const, and operator[] on a const JSON object requires the key to
  // exist, so contains comes before each lookup.
  if (!st.contains("config") || !st["config"].is_object() || !st["config"].contains("id") ||
      !st["config"]["id"].is_string()) {
    return fail(newError("invalid repository configuration"));
  }
  return lookupStorage(st["config"]["id"].get<std::string>());
}

}  // namespace kelvo::snapshot::quarnel
