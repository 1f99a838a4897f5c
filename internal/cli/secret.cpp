/*
 * Implements the growable secret buffer, the wiping of plain strings and a capped read into such a
 * buffer. Each block is zeroed before it is freed or emptied, and then shown to the observer, a
 * process-wide hook guarded by a mutex.
 */
#include "internal/cli/secret.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

namespace kelvo::cli {
namespace {

std::mutex observerMu;
// Callers must hold observerMu while they use the returned reference.
wipeObserver& observer() {
  static wipeObserver fn;
  return fn;
}

void observe(std::string_view label, const char* block, std::size_t n) {
  // Copied under the lock but called outside it, so a hook that calls setWipeObserver does not
  // deadlock.
  wipeObserver fn;
  {
    std::lock_guard lock(observerMu);
    fn = observer();
  }
  if (fn) fn(label, std::string_view(block, n));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

secretBuffer::secretBuffer(std::string label, std::size_t reserve) : label_(std::move(label)) {
  if (reserve > 0) grow(reserve);
}

secretBuffer::secretBuffer(secretBuffer&& o) noexcept
    : label_(std::move(o.label_)), data_(std::move(o.data_)), size_(o.size_), cap_(o.cap_) {
  // With no block and zero sizes, the moved-from buffer's destructor wipes and reports nothing.
  o.size_ = 0;
  o.cap_ = 0;
}

void secretBuffer::grow(std::size_t need) {
  if (need <= cap_) return;
  // At least doubles, from a minimum of 64: with 64 held, a need of 65 gives 128 and a need of 300
  // gives 300.
  std::size_t cap = std::max<std::size_t>({need, cap_ * 2, 64});
  std::unique_ptr<char[]> next(new char[cap]);
  if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
  if (data_) {
    OPENSSL_cleanse(data_.get(), cap_);
    observe(label_, data_.get(), cap_);
  }
  data_ = std::move(next);
  cap_ = cap;
}

void secretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // This may free the old block, so `bytes` must not point into this buffer.
  grow(size_ + bytes.size());
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void secretBuffer::truncate(std::size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_.get() + n, size_ - n);
  size_ = n;
}

std::string_view secretBuffer::trimmed() const {
  std::string_view v = view();
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

void secretBuffer::wipe() {
  if (!data_) return;
  OPENSSL_cleanse(data_.get(), cap_);
  size_ = 0;
  observe(label_, data_.get(), cap_);
}

void wipeString(std::string& s, std::string_view label) {
  // The whole capacity: a string that shrank keeps old bytes past its end.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  observe(label, s.data(), s.size());
  s.clear();
}

void setWipeObserver(wipeObserver fn) {
  std::lock_guard lock(observerMu);
  observer() = std::move(fn);
}

Result<secretBuffer> readCapped(Reader& r, std::size_t max, std::string label) {
  secretBuffer out(std::move(label), std::min<std::size_t>(max, 4096));
  char buf[4096];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) {
      OPENSSL_cleanse(buf, sizeof buf);
      return fail(n.error());
    }
    if (*n == 0) break;
    // Past max the loop still reads but stores nothing: with max 5000 and full chunks, 4096 bytes
    // are kept, then 904.
    if (out.size() < max) out.append(std::string_view(buf, std::min(*n, max - out.size())));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

}  // namespace kelvo::cli
