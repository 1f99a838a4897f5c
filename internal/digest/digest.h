// SHA-256, HMAC-SHA256, hexadecimal and standard Base64 over OpenSSL, for
// request signing and snapshot digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::digest {

// The 32 raw bytes of SHA-256 of data.
std::string sha256(std::string_view data);
// The 32 raw bytes of HMAC-SHA256 of data under key.
std::string hmacSha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);
// Standard Base64 with padding.
std::string base64(std::string_view bytes);
// Decodes standard Base64 with padding; fails on anything else.
Result<std::string> unbase64(std::string_view text);

// SHA-256 of a stream fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The 32 raw bytes; the hasher is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kelvo::digest
