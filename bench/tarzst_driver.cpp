// Saves DIR with the tar-and-Zstandard format into an in-memory bucket, then
// restores it into OUT, printing "save SECONDS", "restore SECONDS" and the
// size of the stored object. Driven by bench/tarzst.sh.
#include <chrono>
#include <cstdio>

#include "internal/snapshot/tarzst/tarzst.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo-tarzst-bench DIR OUT\n");
    return 2;
  }
  auto mem = std::make_shared<testing::MemoryStore>();
  tarzst::Snapshotter snap(std::make_shared<snapshot::ObjectStore>(mem), realClock(), std::chrono::hours(2));
  snapshot::Grant g;
  g.Bucket = "bench";
  g.Prefix = "vol/";
  auto ctx = Context::background();
  auto t0 = std::chrono::steady_clock::now();
  auto m = snap.Save(ctx, g, argv[1], {"."}, {"", 0, "bench"});
  auto t1 = std::chrono::steady_clock::now();
  if (!m) {
    std::fprintf(stderr, "save: %s\n", m.error().what().c_str());
    return 1;
  }
  auto st = snap.Restore(ctx, g, "bench", argv[2], {});
  auto t2 = std::chrono::steady_clock::now();
  if (!st) {
    std::fprintf(stderr, "restore: %s\n", st.error().what().c_str());
    return 1;
  }
  std::printf("save %.3f\nrestore %.3f\nobject %zu\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count(), static_cast<std::size_t>(mem->size("bench", "vol/tarzst/bench.tar.zst")));
  return 0;
}
