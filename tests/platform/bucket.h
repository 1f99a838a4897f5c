// The emulator's object store: the subset of S3 that the object-store
// client speaks, served on the emulator's own port under /s3/ (path-style:
// /s3/BUCKET/KEY) over an in-memory bucket store. Every request must carry
// a Signature Version 4 Authorization made with credentials the store was
// given; a request signed otherwise is refused with 403
// SignatureDoesNotMatch or InvalidAccessKeyId. Served: GetObject with
// ranges, HeadObject, PutObject with If-None-Match "*" and
// x-amz-checksum-sha256, DeleteObject, ListObjectsV2 with prefix, max-keys,
// start-after and continuation-token, and CreateBucket (buckets also come
// into being with their first object).
#pragma once

#include <string>

namespace kelvo::testing {
class MemoryStore;
}

namespace kelvo::emulator {

class Server;

class Bucket {
 public:
  // "BASE/s3": the endpoint a grant names.
  std::string endpoint() const;
  // Accepts requests signed with this key pair from now on.
  void allow(const std::string& accessKeyID, const std::string& secretAccessKey);
  // The objects, for tests to read and plant.
  testing::MemoryStore& objects();

  struct Impl;
  explicit Bucket(Impl& impl) : impl_(&impl) {}

 private:
  Impl* impl_;
};

// Serves the object store on s (once) and returns its controls.
Bucket& bucket(Server& s);

}  // namespace kelvo::emulator
