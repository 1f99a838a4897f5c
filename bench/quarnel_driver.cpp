// Saves DIR with the repository format into an in-memory bucket, saves it
// again unchanged and after changing one file in a hundred, restores it into
// OUT, then restores again with 20 ms added to every store request at 1, 2,
// 4 and 8 workers. Prints "save SECONDS", "resave SECONDS BYTES_ADDED",
// "change SECONDS BYTES_ADDED", "restore SECONDS" and "latency WORKERS
// SECONDS". Driven by bench/quarnel.sh; DIR is changed in place.
//
// kelvo-quarnel-bench --save DIR saves DIR once into a bucket that keeps
// every object but the bodies of the data packs, so the process's peak RSS
// is the save's own; prints "save SECONDS" and "rss KIB".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/snapshot/quarnel/snapshotter.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"

namespace {

using namespace kelvo;

std::int64_t stored(testing::MemoryStore& mem) {
  std::int64_t n = 0;
  for (const auto& k : mem.keys("bench")) n += mem.size("bench", k);
  return n;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The in-memory bucket, less the data packs' bodies: read and dropped.
class DroppingPacks final : public objstore::Store {
 public:
  explicit DroppingPacks(std::shared_ptr<testing::MemoryStore> mem) : mem_(std::move(mem)) {}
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
    auto slash = key.rfind('/');
    if (key.compare(slash == std::string::npos ? 0 : slash + 1, 1, "p") != 0) {
      return mem_->Put(ctx, bucket, key, body, opts);
    }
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
};

snapshot::Grant benchGrant() {
  snapshot::Grant g;
  g.Bucket = "bench";
  g.Prefix = "vol/";
  g.RepositoryKey = std::string(32, 'b');
  return g;
}

int saveOnly(const std::string& dir) {
  auto store = std::make_shared<DroppingPacks>(std::make_shared<testing::MemoryStore>());
  snapshot::quarnel::Snapshotter snap(std::make_shared<snapshot::ObjectStore>(store), realClock(),
                                      std::chrono::hours(2), 8);
  auto t = std::chrono::steady_clock::now();
  auto m = snap.Save(Context::background(), benchGrant(), dir, {"."}, {});
  if (!m) {
    std::fprintf(stderr, "save: %s\n", m.error().what().c_str());
    return 1;
  }
  std::printf("save %.3f\n", since(t));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("rss %ld\n", ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--save") return saveOnly(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo-quarnel-bench DIR OUT | --save DIR\n");
    return 2;
  }
  std::string dir = argv[1], out = argv[2];
  auto mem = std::make_shared<testing::MemoryStore>();
  snapshot::quarnel::Snapshotter snap(std::make_shared<snapshot::ObjectStore>(mem), realClock(), std::chrono::hours(2),
                                      8);
  snapshot::Grant g = benchGrant();
  auto ctx = Context::background();
  auto fail = [](const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what().c_str());
    return 1;
  };

  auto t = std::chrono::steady_clock::now();
  auto first = snap.Save(ctx, g, dir, {"."}, {});
  if (!first) return fail("save", first.error());
  std::printf("save %.3f\n", since(t));

  std::int64_t before = stored(*mem);
  t = std::chrono::steady_clock::now();
  auto second = snap.Save(ctx, g, dir, {"."}, {first->ID});
  if (!second) return fail("resave", second.error());
  std::printf("resave %.3f %lld\n", since(t), static_cast<long long>(stored(*mem) - before));

  int i = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || i++ % 100 != 0) continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  before = stored(*mem);
  t = std::chrono::steady_clock::now();
  auto third = snap.Save(ctx, g, dir, {"."}, {second->ID});
  if (!third) return fail("change", third.error());
  std::printf("change %.3f %lld\n", since(t), static_cast<long long>(stored(*mem) - before));

  t = std::chrono::steady_clock::now();
  if (auto st = snap.Restore(ctx, g, third->ID, out, {}); !st) return fail("restore", st.error());
  std::printf("restore %.3f\n", since(t));

  mem->setLatency(std::chrono::milliseconds(20));
  for (int workers : {1, 2, 4, 8}) {
    std::filesystem::remove_all(out);
    snap.Parallel = workers;
    t = std::chrono::steady_clock::now();
    if (auto st = snap.Restore(ctx, g, third->ID, out, {}); !st) return fail("restore", st.error());
    std::printf("latency %d %.3f\n", workers, since(t));
  }
  return 0;
}
