// The repository store: a key-value view of the one part of one bucket that
// a grant gives to a Volume. Keys are relative to the grant's prefix; keys
// that could leave it are refused, and missing objects come back as
// ErrSnapshotMissing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/platform/objstore/s3.h"
#include "internal/snapshot/snapshot.h"

namespace kelvo::snapshot {

// One listed object.
struct Object {
  std::string Key;  // relative to the grant's prefix
  std::int64_t Size = 0;
  TimePoint Modified;
};

// A body as it arrives; dropping it closes it.
using Body = objstore::Body;

class Store {
 public:
  virtual ~Store() = default;
  // Deleting a missing key succeeds.
  virtual Status Delete(const Context& ctx, const std::string& key) = 0;
  virtual Result<Body> Get(const Context& ctx, const std::string& key) = 0;
  // Exactly length bytes from offset (length 0: an empty body when offset is
  // at most the size; negative: to the end); else ErrOutOfRange.
  virtual Result<Body> GetRange(const Context& ctx, const std::string& key, std::int64_t offset,
                                std::int64_t length) = 0;
  // Every object whose relative key starts with prefix.
  virtual Result<std::vector<Object>> List(const Context& ctx, const std::string& prefix) = 0;
  // Stores the object, replacing any at key.
  virtual Status Put(const Context& ctx, const std::string& key, Reader& body) = 0;
  // Stores the object only when none is at key (If-None-Match: *); an
  // existing one fails with an error that is objstore::ErrPrecondition().
  virtual Status PutIfAbsent(const Context& ctx, const std::string& key, Reader& body) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<std::shared_ptr<Store>> Open(const Context& ctx, const Grant& grant) = 0;
};

// Reaches the grant's bucket through the S3 client, made with options (its
// clock and stall limit). Fails with "open grant storage: CAUSE" when the
// client cannot be built.
class GrantOpener final : public Opener {
 public:
  explicit GrantOpener(objstore::ClientOptions options = {}) : options_(std::move(options)) {}
  Result<std::shared_ptr<Store>> Open(const Context& ctx, const Grant& grant) override;

 private:
  objstore::ClientOptions options_;
};

// Reaches the grant's bucket through a bucket-level store that exists
// already. Fails with "grant \"B\"/\"P\" must name one bucket and repository
// prefix" unless the bucket is set and the prefix ends in "/".
class ObjectStore final : public Opener {
 public:
  explicit ObjectStore(std::shared_ptr<objstore::Store> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<Store>> Open(const Context& ctx, const Grant& grant) override;

 private:
  std::shared_ptr<objstore::Store> s_;
};

// The object key of relative key k beneath prefix, or "key \"K\" outside
// the repository" for an empty key, a leading "/", any "..", or a key that
// is not in clean form (one trailing "/" allowed).
Result<std::string> objectKey(const std::string& prefix, const std::string& k);

}  // namespace kelvo::snapshot
