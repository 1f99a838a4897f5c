// The published primitives the repository format is made of, over OpenSSL 3,
// libsodium (scrypt and BLAKE2b, which it computes faster) and zlib. Byte strings are std::string throughout: the format moves opaque
// bytes, and one type keeps the layers free of conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::snapshot::quarnel {

using Bytes = std::string;

// Fills n bytes of out; the secure random source by default, a seeded one
// in tests that need fixed output.
using RandomSource = std::function<Status(std::uint8_t* out, std::size_t n)>;
RandomSource secureRandom();
Result<Bytes> randomBytes(const RandomSource& rnd, std::size_t n);

// Has OpenSSL ask for huge pages for the blocks it takes that are large
// enough to hold some: its scrypt's working memory (64 MiB at the parameters
// the format names, where libsodium does not derive) is taken fresh for
// every derivation, and where page faults are dear, faulting it in 4 KiB at
// a time takes longer than the derivation. OpenSSL lets its allocator be set only before its first
// allocation, so a program calls this first thing; false when too late.
bool adviseHugePagesToOpenSSL();

// scrypt (RFC 7914): libsodium's, else OpenSSL's with the memory limit set
// for the parameters, since its default limit of 32 MiB refuses N=65536, r=8.
Result<Bytes> scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                     std::uint32_t p, std::size_t length);
// PBKDF2 with HMAC-SHA256.
Result<Bytes> pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations, std::size_t length);
// HKDF with SHA-256, extract then expand (RFC 5869). An empty secret fails
// with "empty key".
Result<Bytes> hkdfSHA256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);
Bytes hmacSHA256(std::string_view key, std::string_view data);

// Keyed BLAKE2b (RFC 7693) of a fixed output size. Content hashes use 32
// bytes and keep the first 16, which differs from BLAKE2b of size 16.
class Blake2bKeyed {
 public:
  explicit Blake2bKeyed(std::string_view key, std::size_t size = 32);
  ~Blake2bKeyed();
  Blake2bKeyed(const Blake2bKeyed&) = delete;
  Blake2bKeyed& operator=(const Blake2bKeyed&) = delete;
  // The MAC of data; safe to call from several threads.
  Bytes sum(std::string_view data) const;
  // The MAC of parts joined, without joining them.
  Bytes sum(std::span<const std::string_view> parts) const;

 private:
  void* mac_;  // EVP_MAC*
  Bytes key_;
  std::size_t size_;
};

// AES-256-GCM as the format frames it: a 12-byte nonce from rnd, the
// ciphertext, then the 16-byte tag.
Result<Bytes> sealGCM(std::string_view key, std::string_view plaintext, std::string_view aad,
                      const RandomSource& rnd);
// What sealGCM adds to the plaintext: the nonce and the tag.
inline constexpr std::size_t kSealOverhead = 12 + 16;
// sealGCM into out, which has room for the plaintext and kSealOverhead.
Status sealGCMInto(std::string_view key, std::string_view plaintext, std::string_view aad, const RandomSource& rnd,
                   char* out);
// sealGCMInto of parts joined, without joining them.
Status sealGCMInto(std::string_view key, std::span<const std::string_view> plaintext, std::string_view aad,
                   const RandomSource& rnd, char* out);
// The plaintext of sealGCM's output; a short input or a failed
// authentication fails with "cipher: message authentication failed".
Result<Bytes> openGCM(std::string_view key, std::string_view sealed, std::string_view aad);

// CRC-32 with the IEEE polynomial.
std::uint32_t crc32IEEE(std::string_view data);

}  // namespace kelvo::snapshot::quarnel
