#include "internal/snapshot/quarnel/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>

#include "internal/base/memory.h"

namespace kelvo::snapshot::quarnel {

namespace {

struct KdfDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Runs the named EVP_KDF with params into length bytes.
Result<Bytes> deriveWith(const char* name, OSSL_PARAM* params, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) return fail(errorf("key derivation {} is not available", name));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return fail(errorf("key derivation {} is not available", name));
  Bytes out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return fail(errorf("key derivation {} failed", name));
  }
  return out;
}

char* mut(std::string_view s) { return const_cast<char*>(s.data()); }

// OpenSSL's own allocator is malloc, realloc and free; these are the same
// but for the advice.
void* allocate(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p != nullptr && n >= 8 * kHugePageBytes) adviseHugePages(p, n);
  return p;
}
void* reallocate(void* p, std::size_t n, const char*, int) { return std::realloc(p, n); }
void release(void* p, const char*, int) { std::free(p); }

}  // namespace

bool adviseHugePagesToOpenSSL() { return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1; }

RandomSource secureRandom() {
  return [](std::uint8_t* out, std::size_t n) -> Status {
    if (n > 0 && RAND_bytes(out, static_cast<int>(n)) != 1) return fail(newError("unable to read crypto bytes"));
    return {};
  };
}

Result<Bytes> randomBytes(const RandomSource& rnd, std::size_t n) {
  Bytes out(n, '\0');
  if (auto st = rnd(reinterpret_cast<std::uint8_t*>(out.data()), n); !st) return fail(st.error());
  return out;
}

namespace {

// libsodium picks its implementations for the processor once, before any
// use; true when it is ready.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<Bytes> scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                     std::uint32_t p, std::size_t length) {
  // libsodium's scrypt runs its core in vector registers and takes about
  // two thirds of OpenSSL's time, which is every repository operation's
  // fixed cost; OpenSSL derives what libsodium refuses to.
  if (sodiumReady()) {
    Bytes out(length, '\0');
    if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(),
                                              reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size(), n, r, p,
                                              reinterpret_cast<std::uint8_t*>(out.data()), out.size()) == 0) {
      return out;
    }
  }
  // scrypt's working set is 128·r·N bytes plus 128·r·p; allow twice that.
  std::uint64_t maxmem = 2 * (128ULL * r * n + 128ULL * r * p) + (1ULL << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mut(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  return deriveWith("SCRYPT", params, length);
}

Result<Bytes> pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  Bytes out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return fail(newError("key derivation PBKDF2 failed"));
  }
  return out;
}

Result<Bytes> hkdfSHA256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  if (secret.empty()) return fail(newError("empty key"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return deriveWith("HKDF", params, length);
}

namespace {

// Algorithms fetched once: a fetch by name takes the library's store lock,
// which the workers of a save, sealing a content each, would all wait on.
const EVP_CIPHER* aes256GCM() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c != nullptr ? c : EVP_aes_256_gcm();
}

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// This thread's HMAC-SHA256 context, its digest set once; null when the
// library has none.
EVP_MAC_CTX* hmacContext() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> c(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

}  // namespace

Bytes hmacSHA256(std::string_view key, std::string_view data) {
  Bytes out(32, '\0');
  // Setting a key hashes it into two states, which a null key keeps from
  // the call before: the repository's one content key serves every
  // content, so a thread sets it once while it stays the same.
  thread_local Bytes keyOfContext;
  thread_local bool keySet = false;
  if (EVP_MAC_CTX* ctx = hmacContext()) {
    const bool same = keySet && key == keyOfContext;
    // A key of no bytes still needs an address: a null one means "keep
    // the last key".
    static const unsigned char kNoKey = 0;
    const unsigned char* k = same ? nullptr : key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    keySet = EVP_MAC_init(ctx, k, same ? 0 : key.size(), nullptr) == 1;
    if (keySet && !same) keyOfContext.assign(key);
    std::size_t n = 0;
    if (keySet && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
        EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) == 1 && n == out.size()) {
      return out;
    }
  }
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

Blake2bKeyed::Blake2bKeyed(std::string_view key, std::size_t size)
    : mac_(EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr)), key_(key), size_(size) {}

Blake2bKeyed::~Blake2bKeyed() { EVP_MAC_free(static_cast<EVP_MAC*>(mac_)); }

Bytes Blake2bKeyed::sum(std::string_view data) const { return sum(std::span<const std::string_view>(&data, 1)); }

Bytes Blake2bKeyed::sum(std::span<const std::string_view> parts) const {
  // libsodium's BLAKE2b runs in vector registers at about twice the rate of
  // OpenSSL's, and every byte a save stores is hashed once; OpenSSL takes
  // the sizes libsodium does not.
  if (size_ >= 1 && size_ <= crypto_generichash_blake2b_BYTES_MAX && key_.size() <= crypto_generichash_blake2b_KEYBYTES_MAX &&
      sodiumReady()) {
    Bytes out(size_, '\0');
    crypto_generichash_blake2b_state st;
    const auto* key = key_.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key_.data());
    bool ok = crypto_generichash_blake2b_init(&st, key, key_.size(), out.size()) == 0;
    for (std::string_view p : parts) {
      const auto* in = reinterpret_cast<const unsigned char*>(p.data());
      ok = ok && crypto_generichash_blake2b_update(&st, in, p.size()) == 0;
    }
    if (ok && crypto_generichash_blake2b_final(&st, reinterpret_cast<unsigned char*>(out.data()), out.size()) == 0) {
      return out;
    }
  }
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(static_cast<EVP_MAC*>(mac_));
  std::size_t size = size_;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Bytes out(size_, '\0');
  std::size_t outLen = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params);
  for (std::string_view p : parts) EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

namespace {

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// This thread's cipher context, set up anew by each seal and open: making
// and freeing one per content cost about what sealing a small one does.
EVP_CIPHER_CTX* cipherContext() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

Error authFailed() { return newError("cipher: message authentication failed"); }

}  // namespace

Result<Bytes> sealGCM(std::string_view key, std::string_view plaintext, std::string_view aad,
                      const RandomSource& rnd) {
  Bytes out(kNonce + plaintext.size() + kTag, '\0');
  if (auto st = sealGCMInto(key, plaintext, aad, rnd, out.data()); !st) return fail(st.error());
  return out;
}

Status sealGCMInto(std::string_view key, std::string_view plaintext, std::string_view aad, const RandomSource& rnd,
                   char* out) {
  return sealGCMInto(key, std::span<const std::string_view>(&plaintext, 1), aad, rnd, out);
}

Status sealGCMInto(std::string_view key, std::span<const std::string_view> plaintext, std::string_view aad,
                   const RandomSource& rnd, char* out) {
  static_assert(kNonce + kTag == kSealOverhead);
  if (key.size() != 32) return fail(errorf("invalid key size {}", key.size()));
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (auto st = rnd(o, kNonce); !st) return fail(st.error());
  EVP_CIPHER_CTX* ctx = cipherContext();
  if (ctx == nullptr) return fail(newError("encryption failed"));
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, aes256GCM(), nullptr, nullptr, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), o) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len,
                                              reinterpret_cast<const unsigned char*>(aad.data()),
                                              static_cast<int>(aad.size())) == 1);
  // GCM is a stream: each update gives back as many bytes as it is given.
  unsigned char* to = o + kNonce;
  for (std::string_view p : plaintext) {
    ok = ok && EVP_EncryptUpdate(ctx, to, &len, reinterpret_cast<const unsigned char*>(p.data()),
                                 static_cast<int>(p.size())) == 1;
    to += ok ? len : 0;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, to, &len) == 1;
  to += ok ? len : 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, to) == 1;
  if (!ok) return fail(newError("encryption failed"));
  return {};
}

Result<Bytes> openGCM(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (key.size() != 32) return fail(errorf("invalid key size {}", key.size()));
  if (sealed.size() < kNonce + kTag) return fail(authFailed());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t n = sealed.size() - kNonce - kTag;
  Bytes out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = cipherContext();
  if (ctx == nullptr) return fail(authFailed());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, aes256GCM(), nullptr, nullptr, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len,
                                              reinterpret_cast<const unsigned char*>(aad.data()),
                                              static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, o, &len, in + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<unsigned char*>(in + kNonce + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, o + len, &len) == 1;
  if (!ok) return fail(authFailed());
  return out;
}

std::uint32_t crc32IEEE(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  return static_cast<std::uint32_t>(
      crc32_z(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

}  // namespace kelvo::snapshot::quarnel
