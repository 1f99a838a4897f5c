// An in-memory blob storage for the repository format's tests, with the
// conditional put of the real stores and counters of what was written.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/snapshot/quarnel/blobs.h"
#include "internal/snapshot/quarnel/format.h"

namespace kelvo::snapshot::quarnel::testing {

class MemBlobs final : public Blobs {
 public:
  Result<Bytes> get(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return fail(wrapWith(id + ": " + ErrBlobNotFound().what(), ErrBlobNotFound()));
    return it->second;
  }
  Result<Bytes> getRange(const Context& ctx, const std::string& id, std::int64_t offset, std::int64_t length) override {
    auto all = get(ctx, id);
    if (!all) return all;
    if (offset < 0 || length < 0 || static_cast<std::size_t>(offset + length) > all->size()) {
      return fail(errorf("get {} [{}, {}): out of range", id, offset, offset + length));
    }
    return all->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  Status put(const Context&, const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu_);
    blobs_[id] = data;
    ++puts;
    return {};
  }
  Status putIfAbsent(const Context&, const std::string& id, const Bytes& data) override {
    std::lock_guard lock(mu_);
    if (blobs_.count(id) != 0) return fail(ErrBlobExists());
    blobs_[id] = data;
    ++puts;
    return {};
  }
  Result<std::vector<BlobInfo>> list(const Context&, const std::string& prefix) override {
    std::lock_guard lock(mu_);
    std::vector<BlobInfo> out;
    for (auto it = blobs_.lower_bound(prefix); it != blobs_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      out.push_back({it->first, static_cast<std::int64_t>(it->second.size()), {}});
    }
    return out;
  }
  Status remove(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    blobs_.erase(id);
    return {};
  }

  std::map<std::string, Bytes>& raw() { return blobs_; }
  int puts = 0;

 private:
  std::mutex mu_;
  std::map<std::string, Bytes> blobs_;
};

// A random source that counts up from a seed, so outputs are fixed.
inline RandomSource countingRandom(std::uint8_t seed = 1) {
  auto next = std::make_shared<std::uint8_t>(seed);
  return [next](std::uint8_t* out, std::size_t n) -> Status {
    for (std::size_t i = 0; i < n; ++i) out[i] = (*next)++;
    return {};
  };
}

// One repository opened for a whole test file: deriving its key with
// scrypt is the slow part of every open.
inline const Repository& sharedRepository() {
  static const Repository repo = [] {
    const Context ctx = Context::background();
    const char* password = "pw-for-repository-tests-0123456789abcdefgh";
    MemBlobs blobs;
    if (!createRepository(ctx, blobs, password, {})) std::abort();
    return openRepository(ctx, blobs, password).value();
  }();
  return repo;
}

}  // namespace kelvo::snapshot::quarnel::testing
