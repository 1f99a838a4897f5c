/*
 * Hashes with SHA-256 through OpenSSL, in one call or in pieces through a context the hasher owns.
 * The constructor starts the context, update feeds it piece by piece and finish closes it, so
 * finish comes last and once. A context that can't be set up ends the process.
 */
#include "internal/digest/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace kelvo::digest {
namespace {

// Without a context or the algorithm nothing can be hashed at all, and no
// caller may go on without the digest.
[[noreturn]] void unavailable() {
  std::fputs("kelvo: SHA-256 is not available\n", stderr);
  std::abort();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) unavailable();
}
// Defaulted here, as unique_ptr can destroy State only where its definition is visible.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, md, &n);
  // The length is passed because digest bytes may be zero; the buffer fits OpenSSL's longest
  // digest.
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) unavailable();
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace kelvo::digest
