// What the tarzst tests share: a store that hands each Put to a hook first,
// and a fixture with a snapshotter over an in-memory bucket.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "internal/digest/digest.h"
#include "internal/snapshot/tarzst/tarzst.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/support/support.h"

namespace kelvo::tarzst::fixture {

using kelvo::testing::TempDir;

inline const Context kCtx = Context::background();

// Hands the store to a hook before each Put goes on.
class HookedOpener final : public snapshot::Opener {
 public:
  HookedOpener(std::shared_ptr<snapshot::Opener> inner, std::function<void(const std::string&)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  // Opens through inner_ and wraps the resulting store; a failed open is passed on as it is. Each
  // opened store gets its own copy of the hook, so a test that changes its behaviour between saves
  // has to capture that state by reference.
  Result<std::shared_ptr<snapshot::Store>> Open(const Context& ctx, const snapshot::Grant& g) override {
    auto s = inner_->Open(ctx, g);
    if (!s) return s;
    return std::shared_ptr<snapshot::Store>(std::make_shared<Hooked>(*s, hook_));
  }

 private:
  // Passes calls on to s, with the hook run in Put alone. PutIfAbsent goes straight through, so
  // writes made that way do not trigger it.
  struct Hooked final : snapshot::Store {
    Hooked(std::shared_ptr<snapshot::Store> s, std::function<void(const std::string&)> h)
        : s(std::move(s)), hook(std::move(h)) {}
    Status Delete(const Context& c, const std::string& k) override { return s->Delete(c, k); }
    Result<snapshot::Body> Get(const Context& c, const std::string& k) override { return s->Get(c, k); }
    Result<snapshot::Body> GetRange(const Context& c, const std::string& k, std::int64_t o, std::int64_t l) override {
      return s->GetRange(c, k, o, l);
    }
    Result<std::vector<snapshot::Object>> List(const Context& c, const std::string& p) override { return s->List(c, p); }
    Status Put(const Context& c, const std::string& k, Reader& r) override {
      // The hook runs before the inner store takes anything from r, so it can change files on disk
      // between their selection and the upload. It sees the key without the grant's prefix, such
      // as tarzst/many.tar.zst.
      hook(k);
      return s->Put(c, k, r);
    }
    Status PutIfAbsent(const Context& c, const std::string& k, Reader& r) override { return s->PutIfAbsent(c, k, r); }
    std::shared_ptr<snapshot::Store> s;
    std::function<void(const std::string&)> hook;
  };
  std::shared_ptr<snapshot::Opener> inner_;
  std::function<void(const std::string&)> hook_;
};

// Each test gets its own bucket, fake clock and snapshotter. snap and mem work on the same bucket,
// so a test can save through one and then inspect or damage the stored objects through the other.
class TarzstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<testing::MemoryStore>();
    // This is 2025-03-14T08:05:02.042Z, which the expected ids and creation times are built from.
    clock = std::make_shared<FakeClock>(TimePoint(std::chrono::seconds(1741939502) + std::chrono::milliseconds(42)));
    // The bucket shares the snapshotter's clock, so object ages do not depend on real time.
    mem->setNow([this] { return clock->now(); });
    opener = std::make_shared<snapshot::ObjectStore>(mem);
    // Maintain leaves objects alone up to this age of two hours.
    snap = std::make_unique<Snapshotter>(opener, clock, std::chrono::hours(2));
    grant.Bucket = "bkt";
    grant.Prefix = "vol/";
  }

  // In the braces that tests pass for o, the second value is the byte limit, with 0 for none, and
  // the third is the snapshot's name. Without a name the id is made from the clock.
  Result<snapshot::Manifest> save(const std::string& dir, std::vector<std::string> paths, snapshot::SaveOptions o = {}) {
    return snap->Save(kCtx, grant, dir, paths, o);
  }

  // Stores object as snapshot id's content beside a manifest that vouches
  // for it, as a save would have left them.
  void plant(const std::string& id, const std::string& object, const std::string& format = "") {
    // Files, Bytes and Paths keep their defaults; Verify and Restore accept such a manifest as
    // long as the digest fits the object.
    snapshot::Manifest m;
    m.Format = format;
    m.ID = id;
    m.SHA256 = digest::sha256(object);
    mem->setObject("bkt", "vol/tarzst/" + id + ".tar.zst", object);
    mem->setObject("bkt", "vol/tarzst/" + id + ".json", encodeManifest(m));
  }

  std::shared_ptr<testing::MemoryStore> mem;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<snapshot::Opener> opener;
  std::unique_ptr<Snapshotter> snap;
  snapshot::Grant grant;
};

}  // namespace kelvo::tarzst::fixture
