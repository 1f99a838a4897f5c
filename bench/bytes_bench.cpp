// The repository's per-byte path on one core: an object written through the
// content-defined splitter, each chunk hashed, compressed and sealed into a
// pack (BM_Path), against each primitive alone on the same bytes: the
// splitter over the data, keyed BLAKE2b-256 over each chunk, zstd level 1
// over each chunk, AES-256-GCM over what the path seals of each chunk. Every
// benchmark counts the data's bytes, so its rate is the data's rate and the
// ceiling of the path is 1 / sum(1 / rate). Two data sets: CSV-like text
// and random bytes. Driven by bench/bytes.sh, which prints the ratio.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/snapshot/quarnel/contents.h"
#include "internal/snapshot/quarnel/objects.h"

namespace {

using namespace kelvo;
using namespace kelvo::snapshot::quarnel;

constexpr std::size_t kDataSize = 128 << 20;

// Blobs in memory; packs are counted and dropped, since the path ends where
// a pack is handed to the store.
class SinkBlobs final : public Blobs {
 public:
  Result<Bytes> get(const Context&, const std::string& id) override {
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return fail(ErrBlobNotFound());
    return it->second;
  }
  Result<Bytes> getRange(const Context& ctx, const std::string& id, std::int64_t offset, std::int64_t length) override {
    auto b = get(ctx, id);
    if (!b) return b;
    return b->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  Status put(const Context&, const std::string& id, std::string_view data) override {
    packBytes += data.size();
    if (id[0] != 'p' && id[0] != 'q') blobs_[id] = data;
    return {};
  }
  Status putIfAbsent(const Context& ctx, const std::string& id, const Bytes& data) override {
    if (blobs_.contains(id)) return fail(ErrBlobExists());
    return put(ctx, id, data);
  }
  Result<std::vector<BlobInfo>> list(const Context&, const std::string& prefix) override {
    std::vector<BlobInfo> out;
    for (const auto& [id, data] : blobs_) {
      if (id.starts_with(prefix)) out.push_back({id, static_cast<std::int64_t>(data.size()), {}});
    }
    return out;
  }
  Status remove(const Context&, const std::string& id) override {
    blobs_.erase(id);
    return {};
  }
  void clear() {
    blobs_.clear();
    packBytes = 0;
  }
  std::size_t packBytes = 0;

 private:
  std::map<std::string, Bytes> blobs_;
};

// CSV-like lines of a log, as bench/volume_data.py writes them.
std::string textData() {
  std::mt19937_64 rnd(1);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back(std::string(1, 'w').append(std::to_string(i)));
  std::string out;
  out.reserve(kDataSize + 128);
  char line[128];
  for (long n = 0; out.size() < kDataSize; ++n) {
    int len = std::snprintf(line, sizeof line, "%ld,2026-01-01T00:%02ld:%02ld,%s,%s,%d\n", n, n / 60 % 60, n % 60,
                            words[rnd() % words.size()].c_str(), words[rnd() % words.size()].c_str(),
                            static_cast<int>(rnd() % (1 << 20)));
    out.append(line, static_cast<std::size_t>(len));
  }
  out.resize(kDataSize);
  return out;
}

std::string randomData() {
  std::mt19937_64 rnd(2);
  std::string out(kDataSize, '\0');
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t v = rnd();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A data set with its chunks and what the path seals of each chunk.
struct DataSet {
  std::string data;
  std::vector<std::string_view> chunks;
  std::vector<std::string> sealed;  // the compression header and frame, or the chunk itself
};

const DataSet& dataSet(int which) {
  static std::map<int, DataSet> sets;
  auto it = sets.find(which);
  if (it != sets.end()) return it->second;
  DataSet d;
  d.data = which == 0 ? textData() : randomData();
  Splitter s;
  std::string_view rest = d.data;
  while (!rest.empty()) {
    std::size_t cut = s.next(rest);
    if (cut == 0) cut = rest.size();
    d.chunks.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  for (std::string_view c : d.chunks) {
    std::string out(ZSTD_compressBound(c.size()) + 4, '\0');
    std::size_t n = ZSTD_compress(out.data() + 4, out.size() - 4, c.data(), c.size(), 1);
    out.resize(4 + n);
    d.sealed.push_back(out.size() < c.size() ? out : std::string(c));
  }
  return sets.emplace(which, std::move(d)).first->second;
}

void finish(benchmark::State& state, const DataSet& d) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.data.size()));
  state.counters["chunks"] = static_cast<double>(d.chunks.size());
}

void BM_Split(benchmark::State& state) {
  const DataSet& d = dataSet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Splitter s;
    std::string_view rest = d.data;
    std::size_t chunks = 0;
    while (!rest.empty()) {
      std::size_t cut = s.next(rest);
      if (cut == 0) cut = rest.size();
      rest.remove_prefix(cut);
      ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
  }
  finish(state, d);
}

// The boundaries of the data found block by block, as a save's workers
// find those of a large file.
void BM_Boundaries(benchmark::State& state) {
  const DataSet& d = dataSet(static_cast<int>(state.range(0)));
  constexpr std::size_t kBlock = 1u << 20;
  std::vector<std::uint32_t> found;
  for (auto _ : state) {
    for (std::size_t at = 0; at < d.data.size(); at += kBlock) {
      std::size_t lead = std::min(at, Splitter::kWindow);
      found.clear();
      Splitter::boundaries(std::string_view(d.data).substr(at - lead, lead + kBlock), lead, found);
      benchmark::DoNotOptimize(found.data());
    }
  }
  finish(state, d);
}

void BM_Hash(benchmark::State& state) {
  const DataSet& d = dataSet(static_cast<int>(state.range(0)));
  std::string key(32, 'k');
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 32;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[32];
  for (auto _ : state) {
    for (std::string_view c : d.chunks) {
      std::size_t len = 0;
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(c.data()), c.size());
      EVP_MAC_final(ctx, out, &len, sizeof out);
      benchmark::DoNotOptimize(out);
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  finish(state, d);
}

void BM_Compress(benchmark::State& state) {
  const DataSet& d = dataSet(static_cast<int>(state.range(0)));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(Splitter::kMax), '\0');
  for (auto _ : state) {
    for (std::string_view c : d.chunks) {
      std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), c.data(), c.size(), 1);
      benchmark::DoNotOptimize(n);
    }
  }
  ZSTD_freeCCtx(cctx);
  finish(state, d);
}

void BM_Encrypt(benchmark::State& state) {
  const DataSet& d = dataSet(static_cast<int>(state.range(0)));
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
  std::string out(Splitter::kMax + 64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    for (const std::string& p : d.sealed) {
      int len = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
      EVP_EncryptUpdate(ctx, nullptr, &len, iv, 12);
      EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()));
      EVP_EncryptFinal_ex(ctx, o + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      benchmark::DoNotOptimize(tag);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  finish(state, d);
}

// The whole path: one object through ObjectWriter into a fresh session's
// packs, as a save stores a large file, on this thread alone.
void BM_Path(benchmark::State& state) {
  const DataSet& d = dataSet(static_cast<int>(state.range(0)));
  auto ctx = Context::background();
  FakeClock clock;
  SinkBlobs blobs;
  Repository repo;
  repo.parameters.secret = std::string(32, 's');
  repo.parameters.masterKey = std::string(32, 'm');
  std::size_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh repository each time, or the second save finds every chunk
    // stored.
    blobs.clear();
    auto contents = Contents::open(ctx, blobs, repo, clock);
    if (!contents) {
      state.SkipWithError(contents.error().what().c_str());
      return;
    }
    state.ResumeTiming();
    auto id = writeObject(ctx, **contents, d.data, 0, kHeaderZstdFastest, kHeaderZstdFastest);
    auto st = id ? (*contents)->flush(ctx) : Status(fail(id.error()));
    if (!st) {
      state.SkipWithError(st.error().what().c_str());
      return;
    }
    stored = blobs.packBytes;
  }
  finish(state, d);
  state.counters["stored_ratio"] = static_cast<double>(stored) / static_cast<double>(d.data.size());
}

void dataSets(benchmark::internal::Benchmark* b) {
  b->ArgName("data")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
}

BENCHMARK(BM_Split)->Apply(dataSets);
BENCHMARK(BM_Boundaries)->Apply(dataSets);
BENCHMARK(BM_Hash)->Apply(dataSets);
BENCHMARK(BM_Compress)->Apply(dataSets);
BENCHMARK(BM_Encrypt)->Apply(dataSets);
BENCHMARK(BM_Path)->Apply(dataSets);

}  // namespace

BENCHMARK_MAIN();
