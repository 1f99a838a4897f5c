/*
 * Turns a grant into a key-value store over one prefix of a bucket. Both openers end in a
 * Prefixed, which passes the key of each read, write or delete through objectKey before it calls
 * the bucket-level store, so a refused key costs no request. List works the other way round as
 * well: it sends the joined prefix, then cuts the grant's prefix off the keys that come back.
 * Reads turn a missing object or a wrong length into the snapshot sentinels, while other store
 * errors pass through unchanged.
 */
#include "internal/snapshot/store.h"

#include <fmt/format.h>

#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"
#include "internal/rootdir/rootdir.h"

namespace kelvo::snapshot {

namespace {

// Bounds one request, not the result: List goes on until a page names no next position.
constexpr int kListPage = 1000;

// A missing object in the shared vocabulary; the store's own text goes.
Error missing(const std::string& key, const Error& e) {
  // The key in the message is the relative one, so the grant's prefix stays out of it.
  if (e.is(objstore::ErrObjectNotFound())) {
    return wrapWith(key + ": " + ErrSnapshotMissing().what(), ErrSnapshotMissing());
  }
  return e;
}

Error outOfRangeAt(const std::string& key, std::int64_t offset) {
  return wrapWith(fmt::format("get {} at {}: {}", key, offset, ErrOutOfRange().what()), ErrOutOfRange());
}

// A count of 0 means the end to a reader's caller, as in the copy loop of RestoreFile.
class EmptyBody final : public Reader {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
};

// The Store of one grant: s, bucket and the prefix ("…/"). Immutable, so
// several tasks may share it.
class Prefixed final : public Store {
 public:
  Prefixed(std::shared_ptr<objstore::Store> s, std::string bucket, std::string prefix)
      : s_(std::move(s)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

  Status Delete(const Context& ctx, const std::string& key) override {
    auto k = objectKey(prefix_, key);
    if (!k) return fail(k.error());
    auto st = s_->Delete(ctx, bucket_, *k);
    if (!st && !st.error().is(objstore::ErrObjectNotFound())) return st;
    return {};
  }

  Result<Body> Get(const Context& ctx, const std::string& key) override {
    auto k = objectKey(prefix_, key);
    if (!k) return fail(k.error());
    auto g = s_->Get(ctx, bucket_, *k);
    if (!g) return fail(missing(key, g.error()));
    return g->body;
  }

  Result<Body> GetRange(const Context& ctx, const std::string& key, std::int64_t offset,
                        std::int64_t length) override {
    auto k = objectKey(prefix_, key);
    if (!k) return fail(k.error());
    if (offset < 0) return fail(outOfRangeAt(key, offset));
    // An empty range has no last byte to name: at offset 0 the sum below would give -1, the mark
    // for an open end, and fetch the whole object. Head settles existence and size instead; for 10
    // bytes, offset 10 passes and 11 fails.
    if (length == 0) {
      auto h = s_->Head(ctx, bucket_, *k);
      if (!h) return fail(missing(key, h.error()));
      if (h->Size < offset) return fail(outOfRangeAt(key, offset));
      return Body(std::make_shared<EmptyBody>());
    }
    // The end is inclusive: offset 100 with length 50 asks for 100 to 149.
    objstore::Range r{offset, length < 0 ? -1 : offset + length - 1};
    auto g = s_->Get(ctx, bucket_, *k, &r);
    if (!g) return fail(missing(key, g.error()));
    // A store that ignores the range, or one near the end, answers with
    // another length; only the exact one is a read of what was asked.
    if (length > 0 && g->info.Size != length) {
      g->body.reset();
      return fail(wrapWith(fmt::format("get {} [{}, {}): {} bytes: {}", key, offset, offset + length, g->info.Size,
                                       ErrOutOfRange().what()),
                           ErrOutOfRange()));
    }
    return g->body;
  }

  Result<std::vector<Object>> List(const Context& ctx, const std::string& prefix) override {
    // Looser than objectKey, since a prefix may be empty or stop in the middle of a name.
    if ((!prefix.empty() && prefix[0] == '/') || prefix.find("..") != std::string::npos) {
      return fail(errorf("prefix {} outside the repository", gotext::quote(prefix)));
    }
    std::vector<Object> out;
    std::string after;
    // An empty position means both the start and the end, so the test has to follow the first
    // request.
    do {
      auto page = s_->List(ctx, bucket_, prefix_ + prefix, after, kListPage);
      if (!page) return fail(page.error());
      for (auto& item : page->items) {
        std::string key = item.Key;
        // With prefix "v/7/", the key "v/7/packs/a" becomes "packs/a".
        if (key.rfind(prefix_, 0) == 0) key.erase(0, prefix_.size());
        out.push_back(Object{std::move(key), item.Size, item.LastModified});
      }
      // Handed back as the store gave it, not cut to a relative key.
      after = page->nextAfter;
    } while (!after.empty());
    return out;
  }

  Status Put(const Context& ctx, const std::string& key, Reader& body) override { return put(ctx, key, body, false); }
  Status PutIfAbsent(const Context& ctx, const std::string& key, Reader& body) override {
    return put(ctx, key, body, true);
  }

 private:
  Status put(const Context& ctx, const std::string& key, Reader& body, bool ifAbsent) {
    auto k = objectKey(prefix_, key);
    if (!k) return fail(k.error());
    objstore::PutOptions o;
    o.ContentType = "application/octet-stream";
    o.IfNoneMatch = ifAbsent;
    auto p = s_->Put(ctx, bucket_, *k, body, o);
    // Left unwrapped, so a caller of PutIfAbsent can test for the failed precondition.
    if (!p) return fail(p.error());
    return {};
  }

  std::shared_ptr<objstore::Store> s_;
  std::string bucket_;
  std::string prefix_;
};

}  // namespace

Result<std::string> objectKey(const std::string& prefix, const std::string& k) {
  std::string_view trimmed = k;
  // Cleaning drops a trailing slash, so one is set aside before comparing: "packs/" passes,
  // "packs//" does not. The returned key keeps its slash.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (k.empty() || k[0] == '/' || k.find("..") != std::string::npos || codec::pathClean(k) != trimmed) {
    return fail(errorf("key {} outside the repository", gotext::quote(k)));
  }
  return prefix + k;
}

Result<std::shared_ptr<Store>> ObjectStore::Open(const Context&, const Grant& grant) {
  // Keys are joined by plain concatenation, so the final slash marks the boundary: without it,
  // listing "v/7" would also match "v/70/".
  if (grant.Bucket.empty() || grant.Prefix.empty() || grant.Prefix.back() != '/') {
    return fail(errorf("grant {}/{} must name one bucket and repository prefix", gotext::quote(grant.Bucket),
                       gotext::quote(grant.Prefix)));
  }
  return std::shared_ptr<Store>(std::make_shared<Prefixed>(s_, grant.Bucket, grant.Prefix));
}

Result<std::shared_ptr<Store>> GrantOpener::Open(const Context& ctx, const Grant& grant) {
  objstore::BucketGrant bg{grant.Credentials.AccessKeyID,
                           grant.Credentials.SecretAccessKey,
                           grant.Credentials.SessionToken,
                           grant.ExpiresAt,
                           grant.Endpoint,
                           grant.Region,
                           grant.Bucket,
                           {grant.Prefix}};
  auto s3 = objstore::FromGrant(ctx, bg, options_);
  if (!s3) return fail(s3.error().wrap("open grant storage"));
  // The temporary opener may go at once, as the returned store shares ownership of the client;
  // going through it also applies its check of bucket and prefix.
  return ObjectStore(*s3).Open(ctx, grant);
}

}  // namespace kelvo::snapshot
