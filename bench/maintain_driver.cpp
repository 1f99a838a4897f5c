// Saves a small tree N times into an in-memory bucket (one file changed a
// save, a minute apart), then measures what opening the repository costs
// before and after maintenance: the time to load the index and the
// manifests, the store requests it makes, the index blobs it reads and
// their bytes, and the time again with 5 ms added to every store request
// (a bucket's round trip). Maintenance runs twice, five hours apart, so the
// blobs the first run's compaction covers are gone. Prints one line per
// phase: "before|after SAVES SECONDS REQUESTS BLOBS BYTES SECONDS_AT_5MS".
// Driven by bench/maintain.sh.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/snapshot/quarnel/engine.h"
#include "internal/snapshot/quarnel/crypto.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "internal/snapshot/quarnel/storage.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"

namespace {

using namespace kelvo;
using namespace kelvo::snapshot;
using namespace kelvo::snapshot::quarnel;

int die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.what().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the key derivation of every open takes less.
  kelvo::snapshot::quarnel::adviseHugePagesToOpenSSL();
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo-maintain-bench SAVES DIR\n");
    return 2;
  }
  int saves = std::atoi(argv[1]);
  std::string dir = argv[2];
  auto ctx = Context::background();
  auto mem = std::make_shared<testing::MemoryStore>();
  auto clock = std::make_shared<FakeClock>();
  mem->setNow([clock] { return clock->now(); });
  Grant g;
  g.Bucket = "bench";
  g.Prefix = "vol/";
  g.RepositoryKey = std::string(32, 'b');
  auto opener = std::make_shared<ObjectStore>(mem);
  auto store = opener->Open(ctx, g);
  if (!store) return die("open", store.error());
  storage blobs("bench", *store);
  std::string pw = password(g).value();
  if (auto st = createRepository(ctx, blobs, pw, {}); !st) return die("create", st.error());
  auto repo = openRepository(ctx, blobs, pw);
  if (!repo) return die("open", repo.error());

  std::filesystem::create_directories(dir + "/src");
  std::ofstream(dir + "/src/fixed.txt") << std::string(10000, 'f');
  for (int i = 0; i < saves; ++i) {
    std::ofstream(dir + "/src/changing.txt") << "save " << i << "\n";
    auto contents = Contents::open(ctx, blobs, *repo, *clock);
    if (!contents) return die("save", contents.error());
    auto manifests = Manifests::load(ctx, **contents, *clock, true);
    if (!manifests) return die("save", manifests.error());
    auto root = rootdir::Root::open(dir + "/src");
    auto sel = Select(*root, {"."});
    auto tree = buildTree(*root, sel->entries);
    UploadStats stats;
    auto entry = uploadTree(ctx, **contents, *root, **tree, std::nullopt, 2, stats);
    if (!entry) return die("save", entry.error());
    SnapshotManifest m;
    m.startTime = nanosOf(clock->now());
    m.rootEntry = *entry;
    if (auto id = saveSnapshot(**manifests, m); !id) return die("save", id.error());
    if (auto st = (*manifests)->flush(ctx); !st) return die("save", st.error());
    if (auto st = (*contents)->flush(ctx); !st) return die("save", st.error());
    clock->advance(std::chrono::minutes(1));
  }

  auto measure = [&](const char* phase) -> int {
    auto listing = blobs.list(ctx, "x");
    if (!listing) return die(phase, listing.error());
    auto set = indexSetOf(*listing, false);
    std::int64_t bytes = 0;
    for (const BlobInfo& b : *listing) {
      if (std::find(set.blobIDs.begin(), set.blobIDs.end(), b.id) != set.blobIDs.end()) bytes += b.size;
    }
    auto open = [&](int rounds) -> Result<double> {
      auto t = std::chrono::steady_clock::now();
      for (int r = 0; r < rounds; ++r) {
        auto contents = Contents::open(ctx, blobs, *repo, *clock);
        if (!contents) return fail(contents.error());
        auto manifests = Manifests::load(ctx, **contents, *clock, false);
        if (!manifests) return fail(manifests.error());
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / rounds;
    };
    mem->resetCounts();
    auto cpu = open(5);
    if (!cpu) return die(phase, cpu.error());
    int requests = mem->total() / 5;
    mem->setLatency(std::chrono::milliseconds(5));
    auto slow = open(1);
    mem->setLatency(Duration::zero());
    if (!slow) return die(phase, slow.error());
    std::printf("%s %d %.6f %d %zu %lld %.6f\n", phase, saves, *cpu, requests, set.blobIDs.size(),
                static_cast<long long>(bytes), *slow);
    return 0;
  };
  if (int rc = measure("before")) return rc;
  quarnel::Snapshotter snap(opener, clock, std::chrono::hours(2), 8);
  std::vector<std::string> keep;
  for (const auto& e : Manifests::load(ctx, **Contents::open(ctx, blobs, *repo, *clock), *clock, false).value()->find(
           {{"type", "snapshot"}})) {
    keep.push_back(e.id);
  }
  for (int run = 0; run < 2; ++run) {
    if (auto r = snap.Maintain(ctx, g, keep); !r) return die("maintain", r.error());
    clock->advance(std::chrono::hours(5));
  }
  return measure("after");
}
