// The repository format's blob storage over a Volume's repository store:
// every blob lives under "quarnel/" inside the grant's prefix. Failures of
// the store itself come back as storeError, so a verification can tell a
// store that cannot be reached from content that does not match.
#pragma once

#include <memory>
#include <string>

#include "internal/snapshot/quarnel/blobs.h"
#include "internal/snapshot/store.h"

namespace kelvo::snapshot::quarnel {

inline constexpr const char* kBlobKeyPrefix = "quarnel/";
inline constexpr const char* kStorageType = "kelvo-snapshot-store";
inline constexpr const char* kStorageDisplayName = "snapshot repository";

// "invalid blob offset or length": a ranged read outside a blob, or one
// that did not answer the length asked for.
const Error& ErrInvalidRange();

// A failure of the repository store itself; its text is the wrapped
// error's, and is()/as() reach the wrapped error.
class storeError final : public ErrorNode {
 public:
  explicit storeError(Error err) : err_(std::move(err)) {}
  std::string text() const override { return err_.what(); }
  const ErrorNode* cause() const override { return err_.node(); }

 private:
  Error err_;
};
Error makeStoreError(Error err);
// True when e's chain holds a storeError.
bool isStoreError(const Error& e);

// What a store error becomes for the repository format: a missing object is
// ErrBlobNotFound (never the snapshot layer's ErrSnapshotMissing), a range
// outside the object ErrInvalidRange, anything else a storeError.
Error mapErr(const Error& e);

// The blob storage of one repository store. Safe for concurrent use.
class storage final : public Blobs {
 public:
  storage(std::string id, std::shared_ptr<Store> st) : id_(std::move(id)), st_(std::move(st)) {}

  Result<Bytes> get(const Context& ctx, const std::string& id) override;
  Result<Bytes> getRange(const Context& ctx, const std::string& id, std::int64_t offset, std::int64_t length) override;
  Status put(const Context& ctx, const std::string& id, std::string_view data) override;
  Status putIfAbsent(const Context& ctx, const std::string& id, const Bytes& data) override;
  Result<std::vector<BlobInfo>> list(const Context& ctx, const std::string& prefix) override;
  Status remove(const Context& ctx, const std::string& id) override;

  // The blob's size and time, from a listing of its exact key;
  // ErrBlobNotFound when there is none.
  Result<BlobInfo> metadata(const Context& ctx, const std::string& id);

  // The handle this storage is registered under.
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<Store> st_;
};

// The process-wide registry through which a repository's local
// configuration finds its storage again: one entry per open repository.
void registerStorage(const std::shared_ptr<storage>& s);
void unregisterStorage(const std::string& id);
// The registered storage, or "snapshot store handle is closed".
Result<std::shared_ptr<storage>> lookupStorage(const std::string& id);

// The local configuration of one open repository, as JSON: the storage
// type with its handle, no cache, the client identity.
std::string encodeLocalConfig(const std::string& handle);
// The storage a local configuration names, through the registry. Fails on
// another storage type or an unregistered handle.
Result<std::shared_ptr<storage>> storageOfConfig(std::string_view text);

}  // namespace kelvo::snapshot::quarnel
