// An S3 bucket-level store in memory for tests and benchmarks: S3's answers
// for conditional puts, ranges and paged listings, with request counters,
// injected latency and injected faults.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/objstore/s3.h"

namespace kelvo::testing {

class MemoryStore final : public objstore::Store {
 public:
  struct Object {
    // One block: a large body of unknown length grows into address space
    // reserved for it, so it is neither copied nor moved while it grows,
    // nor held twice.
    std::shared_ptr<const char> bytes;
    std::size_t size = 0;
    TimePoint modified;
    std::string etag;
    std::string_view view() const { return {bytes.get(), size}; }
  };
  // Requests made, by operation ("Put", "Get", "Head", "Delete", "List").
  std::map<std::string, int> counts() const;
  int total() const;
  void resetCounts();

  // Called before each request with the operation and the key (the prefix
  // for List); an error it returns fails that request.
  void setFault(std::function<std::optional<Error>(const std::string& op, const std::string& key)> f);
  // Each request first waits this long (real time).
  void setLatency(Duration d) {
    std::lock_guard lk(mu_);
    latency_ = d;
  }
  // The modification time of objects put from now on (default: the wall clock).
  void setNow(std::function<TimePoint()> now);

  // Direct access for tests.
  std::optional<std::string> object(const std::string& bucket, const std::string& key) const;
  // The size of an object, or -1 when there is none.
  std::int64_t size(const std::string& bucket, const std::string& key) const;
  void setObject(const std::string& bucket, const std::string& key, std::string data, TimePoint modified = {});
  std::vector<std::string> keys(const std::string& bucket) const;

  Status Delete(const Context& ctx, const std::string& bucket, const std::string& key) override;
  Result<objstore::GetResult> Get(const Context& ctx, const std::string& bucket, const std::string& key,
                                  const objstore::Range* range = nullptr) override;
  Result<objstore::ObjectInfo> Head(const Context& ctx, const std::string& bucket, const std::string& key) override;
  Result<objstore::ListPage> List(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                  const std::string& after, int max) override;
  Result<std::string> PresignGet(const Context& ctx, const std::string& bucket, const std::string& key,
                                 Duration validity) override;
  Result<std::string> PresignPut(const Context& ctx, const std::string& bucket, const std::string& key,
                                 Duration validity, const std::string& sha256) override;
  Result<objstore::ObjectInfo> Put(const Context& ctx, const std::string& bucket, const std::string& key,
                                   Reader& body, const objstore::PutOptions& opts) override;

 private:
  Status begin(const std::string& op, const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
  std::map<std::string, int> counts_;
  std::function<std::optional<Error>(const std::string&, const std::string&)> fault_;
  std::function<TimePoint()> now_;
  Duration latency_{0};
  int etagSeq_ = 0;
};

}  // namespace kelvo::testing
