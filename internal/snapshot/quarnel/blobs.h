// The storage adapter the repository format is written onto: blobs named by
// their IDs. The repository snapshotter maps it onto the volume's Store
// under "quarnel/"; tests use an in-memory one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/snapshot/quarnel/crypto.h"

namespace kelvo::snapshot::quarnel {

// "BLOB not found": a blob the storage lacks. Deliberately not the
// snapshot layer's ErrSnapshotMissing, which means a missing repository or
// manifest only.
const Error& ErrBlobNotFound();
// "blob already exists": a conditional put found the blob present.
const Error& ErrBlobExists();

struct BlobInfo {
  std::string id;
  std::int64_t size = 0;
  TimePoint modified;
};

class Blobs {
 public:
  virtual ~Blobs() = default;
  // The whole blob; ErrBlobNotFound when missing.
  virtual Result<Bytes> get(const Context& ctx, const std::string& id) = 0;
  // length bytes from offset, exactly; ErrBlobNotFound when missing.
  virtual Result<Bytes> getRange(const Context& ctx, const std::string& id, std::int64_t offset,
                                 std::int64_t length) = 0;
  // Stores data under id, replacing what is there.
  virtual Status put(const Context& ctx, const std::string& id, std::string_view data) = 0;
  // Stores data only when id is absent (If-None-Match: *); ErrBlobExists
  // when it is present.
  virtual Status putIfAbsent(const Context& ctx, const std::string& id, const Bytes& data) = 0;
  // Every blob whose ID begins with prefix, in ID order.
  virtual Result<std::vector<BlobInfo>> list(const Context& ctx, const std::string& prefix) = 0;
  // Removes id; a missing blob is no error.
  virtual Status remove(const Context& ctx, const std::string& id) = 0;
};

}  // namespace kelvo::snapshot::quarnel
