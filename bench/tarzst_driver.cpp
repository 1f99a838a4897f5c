// Saves DIR with the tar-and-Zstandard format into an in-memory bucket, then
// restores it into OUT, printing "save SECONDS", "restore SECONDS" and the
// size of the stored object. Driven by bench/tarzst.sh.
//
// kelvo-tarzst-bench --save DIR saves DIR once into a bucket that keeps the
// manifest but drops the object's body once read, so the process's peak RSS
// is the save's own; prints "save SECONDS" and "rss KIB".
//
// kelvo-tarzst-bench --pair DIR OUT [ENDPOINT] is the run above in memory
// or through the S3 client at ENDPOINT (bucket "bench"); prints "store
// memory|s3", "save SECONDS" and "restore SECONDS". Driven by
// bench/snapshot-peers.sh.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/dropping_store.h"
#include "internal/snapshot/tarzst/tarzst.h"

namespace {

using namespace kelvo;
using bench::since;

snapshot::Grant benchGrant() {
  snapshot::Grant g;
  g.Bucket = "bench";
  g.Prefix = "vol/";
  return g;
}

int saveOnly(const std::string& dir) {
  auto store = std::make_shared<bench::DroppingStore>(std::make_shared<testing::MemoryStore>(), [](const std::string& key) {
    return key.size() >= 8 && key.compare(key.size() - 8, 8, ".tar.zst") == 0;
  });
  tarzst::Snapshotter snap(std::make_shared<snapshot::ObjectStore>(store), realClock(), std::chrono::hours(2));
  auto t = std::chrono::steady_clock::now();
  auto m = snap.Save(Context::background(), benchGrant(), dir, {"."}, {"", 0, "bench"});
  return bench::reportSaveAlone(m, t);
}

int pair(const std::string& dir, const std::string& out, const std::string& endpoint) {
  bench::PairStore store = bench::pairStore(endpoint);
  tarzst::Snapshotter snap(store.opener, realClock(), std::chrono::hours(2));
  auto ctx = Context::background();
  std::printf("store %s\n", store.name);
  auto t = std::chrono::steady_clock::now();
  auto m = snap.Save(ctx, store.grant, dir, {"."}, {"", 0, "bench"});
  if (!m) {
    std::fprintf(stderr, "save: %s\n", m.error().what().c_str());
    return 1;
  }
  std::printf("save %.3f\n", since(t));
  t = std::chrono::steady_clock::now();
  if (auto st = snap.Restore(ctx, store.grant, "bench", out, {}); !st) {
    std::fprintf(stderr, "restore: %s\n", st.error().what().c_str());
    return 1;
  }
  std::printf("restore %.3f\n", since(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--save") return saveOnly(argv[2]);
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--pair") return pair(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo-tarzst-bench DIR OUT | --save DIR | --pair DIR OUT [ENDPOINT]\n");
    return 2;
  }
  auto mem = std::make_shared<testing::MemoryStore>();
  tarzst::Snapshotter snap(std::make_shared<snapshot::ObjectStore>(mem), realClock(), std::chrono::hours(2));
  snapshot::Grant g = benchGrant();
  auto ctx = Context::background();
  auto t = std::chrono::steady_clock::now();
  auto m = snap.Save(ctx, g, argv[1], {"."}, {"", 0, "bench"});
  double saved = since(t);
  if (!m) {
    std::fprintf(stderr, "save: %s\n", m.error().what().c_str());
    return 1;
  }
  t = std::chrono::steady_clock::now();
  auto st = snap.Restore(ctx, g, "bench", argv[2], {});
  double restored = since(t);
  if (!st) {
    std::fprintf(stderr, "restore: %s\n", st.error().what().c_str());
    return 1;
  }
  std::printf("save %.3f\nrestore %.3f\nobject %zu\n", saved, restored,
              static_cast<std::size_t>(mem->size("bench", "vol/tarzst/bench.tar.zst")));
  return 0;
}
