// SHA-256 and HMAC-SHA256 over OpenSSL's EVP, for request signing, digests
// of files and objects, and key fingerprints: the one place the program
// hashes with SHA-256 (hex and Base64 of a digest are in internal/codec).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::digest {

// The 32 raw bytes of SHA-256 of data.
std::string sha256(std::string_view data);
// The 32 raw bytes of HMAC-SHA256 of data under key.
std::string hmacSha256(std::string_view key, std::string_view data);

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
