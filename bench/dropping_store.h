// The in-memory bucket of the snapshot benchmarks, less the bodies of the
// objects a predicate names: those are read to their end and dropped, so a
// save's peak RSS is its own and not the bucket's. And what the drivers
// print of a save into it, and the store of their paired runs.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "internal/snapshot/snapshot.h"
#include "internal/snapshot/store.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"

namespace kelvo::bench {

inline double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Where a paired save and restore keeps its objects: the in-memory bucket,
// or, given an endpoint, an S3 server reached through the real client (its
// bucket "bench" made beforehand), each run under a prefix of its own.
struct PairStore {
  std::shared_ptr<snapshot::Opener> opener;
  snapshot::Grant grant;
  const char* name = "memory";
};

inline PairStore pairStore(const std::string& endpoint) {
  PairStore s;
  s.grant.Bucket = "bench";
  s.grant.RepositoryKey = std::string(32, 'b');
  if (endpoint.empty()) {
    s.opener = std::make_shared<snapshot::ObjectStore>(std::make_shared<testing::MemoryStore>());
    s.grant.Prefix = "vol/";
    return s;
  }
  s.opener = std::make_shared<snapshot::GrantOpener>();
  s.grant.Endpoint = endpoint;
  s.grant.Region = "us-east-1";
  s.grant.Credentials = {"bench", "bench", ""};
  s.grant.Prefix = "vol-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
  s.name = "s3";
  return s;
}

// Prints "save SECONDS" (since start) and "rss KIB", the process's peak, or
// the save's error; returns the exit code.
inline int reportSaveAlone(const Result<snapshot::Manifest>& m, std::chrono::steady_clock::time_point start) {
  if (!m) {
    std::fprintf(stderr, "save: %s\n", m.error().what().c_str());
    return 1;
  }
  std::printf("save %.3f\n", since(start));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("rss %ld\n", ru.ru_maxrss);
  return 0;
}

class DroppingStore final : public objstore::Store {
 public:
  DroppingStore(std::shared_ptr<testing::MemoryStore> mem, std::function<bool(const std::string& key)> drop)
      : mem_(std::move(mem)), drop_(std::move(drop)) {}
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& key) override {
    return mem_->Delete(ctx, bucket, key);
  }
  Result<objstore::GetResult> Get(const Context& ctx, const std::string& bucket, const std::string& key,
                                  const objstore::Range* range) override {
    return mem_->Get(ctx, bucket, key, range);
  }
  Result<objstore::ObjectInfo> Head(const Context& ctx, const std::string& bucket, const std::string& key) override {
    return mem_->Head(ctx, bucket, key);
  }
  Result<objstore::ListPage> List(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                  const std::string& after, int max) override {
    return mem_->List(ctx, bucket, prefix, after, max);
  }
  Result<std::string> PresignGet(const Context& ctx, const std::string& bucket, const std::string& key,
                                 Duration validity) override {
    return mem_->PresignGet(ctx, bucket, key, validity);
  }
  Result<std::string> PresignPut(const Context& ctx, const std::string& bucket, const std::string& key,
                                 Duration validity, const std::string& sha256) override {
    return mem_->PresignPut(ctx, bucket, key, validity, sha256);
  }
  Result<objstore::ObjectInfo> Put(const Context& ctx, const std::string& bucket, const std::string& key,
                                   Reader& body, const objstore::PutOptions& opts) override {
    if (!drop_(key)) return mem_->Put(ctx, bucket, key, body, opts);
    objstore::ObjectInfo info;
    info.Bucket = bucket;
    info.Key = key;
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = body.read(buf.data(), buf.size());
      if (!n) return kelvo::fail(n.error());
      if (*n == 0) break;
      info.Size += static_cast<std::int64_t>(*n);
    }
    return info;
  }

 private:
  std::shared_ptr<testing::MemoryStore> mem_;
  std::function<bool(const std::string&)> drop_;
};

}  // namespace kelvo::bench
