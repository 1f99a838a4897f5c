/*
 * Keeps objects as shared byte blocks in a map of buckets and answers store requests from it.
 * Delete, Get, Head, List and Put go through begin(), which counts the request, waits out the
 * injected latency and asks the fault function; then they take mu_ to touch the maps. Put turns
 * the body into a Block through readBody(), and own() wraps it in a shared pointer that knows how
 * to free it. Get hands out a reader holding the same pointer, so bytes being read outlive the
 * replacement or deletion of their object.
 */
#include "tests/internal/platform/objstore/memstore/memstore.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "internal/base/memory.h"
#include "tests/internal/platform/objstore/memstore/space.h"

namespace kelvo::testing {

namespace {

Error apiError(const std::string& op, int status, const std::string& code) {
  return Error(std::make_shared<objstore::APIError>(op, status, code, ""));
}

// Reads an object's bytes without copying them; the object may be
// replaced meanwhile.
class SharedReader final : public Reader {
 public:
  // The range [begin, end) is fixed here and must lie within data; the shared pointer keeps the
  // block alive as long as the reader.
  SharedReader(std::shared_ptr<const char> data, std::size_t begin, std::size_t end)
      : data_(std::move(data)), pos_(begin), end_(end) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, end_ - pos_);
    if (k > 0) std::memcpy(buf, data_.get() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const char> data_;
  std::size_t pos_, end_;
};

// An object's bytes and how they go back.
struct Block {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t mapped = 0;  // bytes mapped for data, 0 when malloc'd
};

// Takes over the block: the last shared pointer frees it, so b must not be released by hand as
// well. The mapped length travels in the deleter because the pointer doesn't tell it, and it is
// the page-rounded length, not b.size.
std::shared_ptr<const char> own(Block b) {
  if (b.mapped == 0) return std::shared_ptr<const char>(b.data, [](const char* p) { std::free(const_cast<char*>(p)); });
  return std::shared_ptr<const char>(b.data,
                                     [n = b.mapped](const char* p) { space::release(const_cast<char*>(p), n); });
}

// Address space a body of unknown length grows into without moving: pages
// are only backed once written. A block grown by realloc is moved by
// remapping its pages, which on some virtual machines makes every page of
// it fault again when next touched, so a large object would be faulted in
// once per growth and once more when it is first read.
constexpr std::size_t kReserve = std::size_t{64} << 30;
constexpr std::size_t kSmallBody = 1 << 20;

// Rounds up to whole pages: with pages of 4096 bytes, 4097 gives 8192, 4096 stays and 0 stays 0.
std::size_t pageRound(std::size_t n) {
  const std::size_t page = space::pageSize();
  return (n + page - 1) / page * page;
}

// n bytes of mapped memory, faulted in 2 MiB at a time where the system
// allows it: fresh memory is the dearest part of holding a large object.
Block mapped(std::size_t n) {
  char* at = space::reserve(n);
  space::commit(at, n);
  adviseHugePages(at, n);
  return Block{at, 0, n};
}

Block copyOf(std::string_view s) {
  Block b;
  if (s.size() >= kSmallBody) {
    b = mapped(pageRound(s.size()));
  } else {
    // At least one byte is asked for, because malloc(0) may return null and an empty object would
    // then look like a failed allocation.
    b.data = static_cast<char*>(std::malloc(std::max<std::size_t>(1, s.size())));
    if (b.data == nullptr) throw std::bad_alloc();
  }
  b.size = s.size();
  if (!s.empty()) std::memcpy(b.data, s.data(), s.size());
  return b;
}

// The whole body: a body held in memory is copied once; any other is read
// into a small buffer and, once past it, into reserved address space.
Result<Block> readBody(Reader& body) {
  if (auto* v = dynamic_cast<ViewReader*>(&body)) return copyOf(v->rest());
  auto small = std::make_unique_for_overwrite<char[]>(kSmallBody);
  std::size_t len = 0;
  // Short reads are gathered until the buffer is full or the body ends. A body of exactly 1 MiB
  // fills it and goes on to the reservation below, where the first read returns 0.
  while (len < kSmallBody) {
    auto n = body.read(small.get() + len, kSmallBody - len);
    if (!n) return fail(n.error());
    if (*n == 0) return copyOf(std::string_view(small.get(), len));
    len += *n;
  }
  Block b{space::reserve(kReserve), 0, kReserve};
  adviseHugePages(b.data, kReserve);
  space::commit(b.data, len);
  b.size = len;
  std::memcpy(b.data, small.get(), len);
  for (;;) {
    // Checked before the read: with no room left the chunk would be 0, and a read of 0 bytes can't
    // be told from the end of the body.
    if (b.size == kReserve) {
      space::release(b.data, kReserve);
      throw std::bad_alloc();
    }
    std::size_t chunk = std::min<std::size_t>(kReserve - b.size, 8 << 20);
    space::commit(b.data + b.size, chunk);
    auto n = body.read(b.data + b.size, chunk);
    if (!n) {
      // No shared pointer owns the reservation yet, so a failed read has to give it back here.
      space::release(b.data, kReserve);
      return fail(n.error());
    }
    if (*n == 0) break;
    b.size += *n;
  }
  // The room past the body goes back; the body stays where it is.
  std::size_t keep = pageRound(b.size);
  space::trim(b.data, keep, kReserve);
  b.mapped = keep;
  return b;
}

// The sentinel mapping the real client applies.
Error mapped(const Error& e, const Error& sentinel) { return wrapWith(sentinel.what() + ": " + e.what(), sentinel, e); }

}  // namespace

std::map<std::string, int> MemoryStore::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

int MemoryStore::total() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [_, c] : counts_) n += c;
  return n;
}

void MemoryStore::resetCounts() {
  std::lock_guard lk(mu_);
  counts_.clear();
}

void MemoryStore::setFault(std::function<std::optional<Error>(const std::string&, const std::string&)> f) {
  std::lock_guard lk(mu_);
  fault_ = std::move(f);
}

void MemoryStore::setNow(std::function<TimePoint()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

std::optional<std::string> MemoryStore::object(const std::string& bucket, const std::string& key) const {
  std::lock_guard lk(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  return std::string(o->second.view());
}

std::int64_t MemoryStore::size(const std::string& bucket, const std::string& key) const {
  std::lock_guard lk(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return -1;
  auto o = b->second.find(key);
  return o == b->second.end() ? -1 : static_cast<std::int64_t>(o->second.size);
}

// Bypasses begin(), so it is neither counted, delayed nor failed. The etag draws on the same
// counter as Put's but with another prefix, so the two never coincide.
void MemoryStore::setObject(const std::string& bucket, const std::string& key, std::string data, TimePoint modified) {
  std::lock_guard lk(mu_);
  Block b = copyOf(data);
  buckets_[bucket][key] = Object{own(b), b.size, modified, "\"set" + std::to_string(++etagSeq_) + "\""};
}

std::vector<std::string> MemoryStore::keys(const std::string& bucket) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto b = buckets_.find(bucket); b != buckets_.end()) {
    for (const auto& [k, _] : b->second) out.push_back(k);
  }
  return out;
}

// The fault function and the latency are copied under the lock and used after it is dropped, so a
// waiting request doesn't hold up others and the fault function may call the store itself. The
// count goes up first, so a request that is then failed is counted too.
Status MemoryStore::begin(const std::string& op, const std::string& key) {
  std::function<std::optional<Error>(const std::string&, const std::string&)> f;
  Duration wait;
  {
    std::lock_guard lk(mu_);
    ++counts_[op];
    f = fault_;
    wait = latency_;
  }
  if (wait > Duration::zero()) std::this_thread::sleep_for(wait);
  if (f) {
    if (auto e = f(op, key)) return fail(*e);
  }
  return {};
}

Status MemoryStore::Delete(const Context&, const std::string& bucket, const std::string& key) {
  if (auto st = begin("Delete", key); !st) return st;
  std::lock_guard lk(mu_);
  buckets_[bucket].erase(key);
  return {};
}

Result<objstore::GetResult> MemoryStore::Get(const Context&, const std::string& bucket, const std::string& key,
                                             const objstore::Range* range) {
  if (auto st = begin("Get", key); !st) return fail(st.error());
  std::lock_guard lk(mu_);
  auto& b = buckets_[bucket];
  auto o = b.find(key);
  if (o == b.end()) return fail(mapped(apiError("GetObject", 404, "NoSuchKey"), objstore::ErrObjectNotFound()));
  const auto& data = o->second.bytes;
  auto size = static_cast<std::int64_t>(o->second.size);
  std::int64_t begin = 0, end = size;
  if (range != nullptr) {
    if (range->Start >= size) return fail(apiError("GetObject", 416, "InvalidRange"));
    begin = range->Start;
    // End is inclusive and negative for an open range; end is exclusive. For 20 bytes, {0, 9}
    // becomes [0, 10), and {15, 100} and {15, -1} both become [15, 20).
    end = range->End < 0 || range->End >= size ? size : range->End + 1;
  }
  objstore::GetResult g;
  g.info = {bucket, key, end - begin, o->second.etag, "application/octet-stream", o->second.modified};
  g.body = std::make_shared<SharedReader>(data, static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
  return g;
}

Result<objstore::ObjectInfo> MemoryStore::Head(const Context&, const std::string& bucket, const std::string& key) {
  if (auto st = begin("Head", key); !st) return fail(st.error());
  std::lock_guard lk(mu_);
  auto& b = buckets_[bucket];
  auto o = b.find(key);
  if (o == b.end()) return fail(mapped(apiError("HeadObject", 404, "NotFound"), objstore::ErrObjectNotFound()));
  return objstore::ObjectInfo{bucket, key, static_cast<std::int64_t>(o->second.size), o->second.etag,
                              "application/octet-stream", o->second.modified};
}

Result<objstore::ListPage> MemoryStore::List(const Context&, const std::string& bucket, const std::string& prefix,
                                             const std::string& after, int max) {
  if (auto st = begin("List", prefix); !st) return fail(st.error());
  max = std::clamp(max, 1, 1000);
  std::lock_guard lk(mu_);
  objstore::ListPage page;
  auto& b = buckets_[bucket];
  auto it = after.empty() ? b.lower_bound(prefix) : b.upper_bound(after);
  for (; it != b.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) {
      // A key without the prefix that sorts above it ends the scan, since map order puts the
      // matching keys together. One below it is met only when after sorts before the prefix, and
      // is skipped.
      if (it->first > prefix) break;
      continue;
    }
    // Tested when one more match has been found, so nextAfter is set only if something follows:
    // four keys in pages of two give two pages, the second with nextAfter empty.
    if (static_cast<int>(page.items.size()) == max) {
      page.nextAfter = page.items.back().Key;
      break;
    }
    page.items.push_back({bucket, it->first, static_cast<std::int64_t>(it->second.size), it->second.etag, "",
                          it->second.modified});
  }
  return page;
}

// Neither looks at the map nor passes through begin(): the name is built even for a missing
// object, and the call isn't counted.
Result<std::string> MemoryStore::PresignGet(const Context&, const std::string& bucket, const std::string& key,
                                            Duration) {
  return "memory://" + bucket + "/" + key;
}

Result<std::string> MemoryStore::PresignPut(const Context&, const std::string& bucket, const std::string& key,
                                            Duration, const std::string&) {
  return "memory://" + bucket + "/" + key;
}

// The body is read before begin() and outside the lock, so a slow reader blocks no other request
// and a body that fails isn't counted. own() comes straight after, so that the early returns below
// free the block.
Result<objstore::ObjectInfo> MemoryStore::Put(const Context&, const std::string& bucket, const std::string& key,
                                              Reader& body, const objstore::PutOptions& opts) {
  auto read = readBody(body);
  if (!read) return fail(read.error());
  std::shared_ptr<const char> data = own(*read);
  if (auto st = begin("Put", key); !st) return fail(st.error());
  std::lock_guard lk(mu_);
  auto& b = buckets_[bucket];
  // Check and insert happen under one lock, so of two conditional puts to one free key just one
  // succeeds.
  if (opts.IfNoneMatch && b.count(key) != 0) {
    return fail(mapped(apiError("PutObject", 412, "PreconditionFailed"), objstore::ErrPrecondition()));
  }
  auto size = static_cast<std::int64_t>(read->size);
  std::string etag = "\"m" + std::to_string(++etagSeq_) + "\"";
  // now_ is called with mu_ held and must not call back into the store.
  b[key] = Object{std::move(data), read->size, now_ ? now_() : std::chrono::system_clock::now(), etag};
  return objstore::ObjectInfo{bucket, key, size, etag, opts.ContentType, {}};
}

}  // namespace kelvo::testing
