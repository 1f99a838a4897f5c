// Saves DIR with the repository format into an in-memory bucket, saves it
// again unchanged and after changing one file in a hundred, restores it into
// OUT, then restores again with 20 ms added to every store request at 1, 2,
// 4 and 8 workers, into LATENCY_OUT when given (else OUT). Prints "save
// SECONDS", "resave SECONDS BYTES_ADDED", "change SECONDS BYTES_ADDED",
// "restore SECONDS" and "latency WORKERS SECONDS". Driven by bench/quarnel.sh; the files it changes in DIR are put
// back after that save.
//
// kelvo-quarnel-bench --save DIR saves DIR once into a bucket that keeps
// every object but the bodies of the data packs, so the process's peak RSS
// is the save's own; prints "save SECONDS" and "rss KIB".
//
// kelvo-quarnel-bench --pair DIR OUT [ENDPOINT] saves DIR into an empty
// repository and restores it into OUT, in memory or through the S3 client
// at ENDPOINT (bucket "bench"); prints "store memory|s3", "save SECONDS"
// and "restore SECONDS". Driven by bench/snapshot-peers.sh.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "bench/dropping_store.h"
#include "internal/codec/path.h"
#include "internal/snapshot/quarnel/crypto.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"

namespace {

using namespace kelvo;
using bench::since;

std::int64_t stored(testing::MemoryStore& mem) {
  std::int64_t n = 0;
  for (const auto& k : mem.keys("bench")) n += mem.size("bench", k);
  return n;
}

snapshot::Grant benchGrant() {
  snapshot::Grant g;
  g.Bucket = "bench";
  g.Prefix = "vol/";
  g.RepositoryKey = std::string(32, 'b');
  return g;
}

int saveOnly(const std::string& dir) {
  // The data packs' bodies are read and dropped.
  auto store = std::make_shared<bench::DroppingStore>(std::make_shared<testing::MemoryStore>(), [](const std::string& key) {
    return codec::pathSplit(key).second.starts_with('p');
  });
  snapshot::quarnel::Snapshotter snap(std::make_shared<snapshot::ObjectStore>(store), realClock(),
                                      std::chrono::hours(2), 8);
  auto t = std::chrono::steady_clock::now();
  auto m = snap.Save(Context::background(), benchGrant(), dir, {"."}, {});
  return bench::reportSaveAlone(m, t);
}

int pair(const std::string& dir, const std::string& out, const std::string& endpoint) {
  bench::PairStore store = bench::pairStore(endpoint);
  snapshot::quarnel::Snapshotter snap(store.opener, realClock(), std::chrono::hours(2), 8);
  auto ctx = Context::background();
  std::printf("store %s\n", store.name);
  auto t = std::chrono::steady_clock::now();
  auto m = snap.Save(ctx, store.grant, dir, {"."}, {});
  if (!m) {
    std::fprintf(stderr, "save: %s\n", m.error().what().c_str());
    return 1;
  }
  std::printf("save %.3f\n", since(t));
  t = std::chrono::steady_clock::now();
  if (auto st = snap.Restore(ctx, store.grant, m->ID, out, {}); !st) {
    std::fprintf(stderr, "restore: %s\n", st.error().what().c_str());
    return 1;
  }
  std::printf("restore %.3f\n", since(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the key derivation of every open takes less.
  kelvo::snapshot::quarnel::adviseHugePagesToOpenSSL();
  if (argc == 3 && std::string(argv[1]) == "--save") return saveOnly(argv[2]);
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--pair") return pair(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: kelvo-quarnel-bench DIR OUT [LATENCY_OUT] | --save DIR | --pair DIR OUT [ENDPOINT]\n");
    return 2;
  }
  std::string dir = argv[1], out = argv[2];
  std::string latencyOut = argc == 4 ? argv[3] : out;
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

  // The first byte of one file in a hundred becomes '#'; put back after
  // the save, so a kept data set is the same for the next run.
  std::vector<std::pair<std::filesystem::path, char>> changed;
  int i = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || i++ % 100 != 0) continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    char first = '\0';
    if (!f.get(first)) continue;
    changed.emplace_back(e.path(), first);
    f.seekp(0);
    f.put(first == '#' ? '!' : '#');
  }
  before = stored(*mem);
  t = std::chrono::steady_clock::now();
  auto third = snap.Save(ctx, g, dir, {"."}, {second->ID});
  if (!third) return fail("change", third.error());
  std::printf("change %.3f %lld\n", since(t), static_cast<long long>(stored(*mem) - before));
  for (const auto& [path, first] : changed) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.put(first);
  }

  t = std::chrono::steady_clock::now();
  if (auto st = snap.Restore(ctx, g, third->ID, out, {}); !st) return fail("restore", st.error());
  std::printf("restore %.3f\n", since(t));

  mem->setLatency(std::chrono::milliseconds(20));
  for (int workers : {1, 2, 4, 8}) {
    std::filesystem::remove_all(latencyOut);
    snap.Parallel = workers;
    t = std::chrono::steady_clock::now();
    if (auto st = snap.Restore(ctx, g, third->ID, latencyOut, {}); !st) return fail("restore", st.error());
    std::printf("latency %d %.3f\n", workers, since(t));
  }
  if (latencyOut != out) std::filesystem::remove_all(latencyOut);
  return 0;
}
