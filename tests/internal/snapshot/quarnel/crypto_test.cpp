// The primitives against their published test vectors.
#include "internal/snapshot/quarnel/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <random>

#include "internal/codec/hex.h"

namespace kelvo::snapshot::quarnel {
namespace {

// Lets the published vectors stand in the tests as hex while the primitives get raw bytes.
Bytes h(std::string_view hex) { return codec::unhex(hex).value(); }

RandomSource zeros() {
  return [](std::uint8_t* out, std::size_t n) -> Status {
    std::fill(out, out + n, 0);
    return {};
  };
}

// The numbers after the salt are N, r, p and the output length. The first two calls are checked
// against published results, the third against a derivation done directly through OpenSSL.
TEST(Crypto, ScryptRFC7914) {
  EXPECT_EQ(codec::hex(scrypt("password", "NaCl", 1024, 8, 16, 64).value()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83"
            "ee6d8360cbdfa2cc0640");
  EXPECT_EQ(codec::hex(scrypt("pleaseletmein", "SodiumChloride", 16384, 8, 1, 64).value()),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d"
            "651e40dfcf017b45575887");
  // The repository's own cost needs 64 MiB, twice OpenSSL's default limit;
  // what it derives is what OpenSSL derives.
  Bytes derived = scrypt("pw", "0123456789abcdef", 65536, 8, 1, 32).value();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Scrypt needs about 128 * N * r bytes, here 128 * 65536 * 8 = 67108864. The limit of 268435456
  // leaves room for that; under the default limit the derivation would be refused.
  std::uint64_t n = 65536, maxmem = 256 << 20;
  std::uint32_t r = 8, p = 1;
  // Arrays rather than literals, since the parameter constructors take non-const pointers. The
  // lengths 2 and 16 given below leave out the terminating zero.
  char pw[] = "pw", salt[] = "0123456789abcdef";
  // The entries point at n, r, p, maxmem and the two arrays and do not copy them, so those
  // variables must live until the derivation is done. The end marker closes the list.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pw, 2),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, 16),
                         OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                         OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
                         OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
                         OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem), OSSL_PARAM_construct_end()};
  Bytes expected(32, '\0');
  ASSERT_EQ(EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(expected.data()), 32, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  EXPECT_EQ(codec::hex(derived), codec::hex(expected));
}

// The arguments are key, salt, info and length. Asking for 42 bytes takes two rounds of SHA-256
// output, 32 bytes and then 10 of the next 32, so the chaining between rounds is covered too.
TEST(Crypto, HKDFRFC5869) {
  // Test cases 1 and 3 (no salt, no info).
  EXPECT_EQ(codec::hex(hkdfSHA256(Bytes(22, '\x0b'), h("000102030405060708090a0b0c"), h("f0f1f2f3f4f5f6f7f8f9"), 42).value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(codec::hex(hkdfSHA256(Bytes(22, '\x0b'), "", "", 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty key is refused with an error, while an empty salt and info are accepted above.
  EXPECT_EQ(hkdfSHA256("", "salt", "info", 32).error().what(), "empty key");
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than a block), in an order
// where the key changes, repeats and changes back, and an empty key.
TEST(Crypto, HMACSHA256RFC4231) {
  // The block of SHA-256 is 64 bytes, so the 131-byte key has to be hashed before use, while the
  // 20-byte key is padded.
  const Bytes key1(20, '\x0b'), key6(131, '\xaa');
  const std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  // In the second round key1 follows the empty key. A result that depended on state left from an
  // earlier key would differ from the first round.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(codec::hex(hmacSHA256(key1, "Hi There")), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(codec::hex(hmacSHA256(key1, "Hi There")), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(codec::hex(hmacSHA256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(codec::hex(hmacSHA256(key6, data6)), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(codec::hex(hmacSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  }
}

// With one iteration and 64 bytes of output this covers two output blocks of 32 bytes.
TEST(Crypto, PBKDF2SHA256) {
  // RFC 7914 section 11.
  EXPECT_EQ(codec::hex(pbkdf2SHA256("passwd", "salt", 1, 64).value()),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1"
            "e30bd509112041d3a19783");
}

TEST(Crypto, KeyedBlake2bKnownAnswers) {
  // The key is the bytes 00 to 3f and the long input 00 to fe, as the known-answer file counts
  // them up.
  Bytes key64;
  for (int i = 0; i < 64; ++i) key64 += static_cast<char>(i);
  Bytes in255;
  for (int i = 0; i < 255; ++i) in255 += static_cast<char>(i);
  // blake2b-kat.txt, keyed: the first and the last entry.
  EXPECT_EQ(codec::hex(Blake2bKeyed(key64, 64).sum("")),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2ff4233499391"
            "653df7aefcbc13fc51568");
  EXPECT_EQ(codec::hex(Blake2bKeyed(key64, 64).sum(in255)),
            "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e92484be1c1e73ba10906d5d1853db6a4106e0a7bf9800d3"
            "73d6dee2d46d62ef2a461");
  // The 32-byte output with a 32-byte key, as content hashes use it (Python's
  // hashlib.blake2b(digest_size=32, key=…) gives the same); its first 16
  // bytes are not BLAKE2b of size 16.
  Blake2bKeyed b32(key64.substr(0, 32));
  // The same object hashes twice in a row, so sum must leave the keyed starting state as it was.
  EXPECT_EQ(codec::hex(b32.sum("")), "4e51e7a913fc80137da52880fecca175bf81e117d5c68126dc2774033517ea0d");
  EXPECT_EQ(codec::hex(b32.sum(in255)), "f60f5c4a575c43db6c93608515866ea998e04b35792f5a92b27aa5880cd6721e");
  // The output length is mixed into BLAKE2b's starting state, so cutting a 32-byte hash to 16
  // bytes gives another value than asking for 16.
  EXPECT_NE(Blake2bKeyed(key64.substr(0, 32), 16).sum(in255), b32.sum(in255).substr(0, 16));
}

// OpenSSL's keyed BLAKE2b of data, for the differential test below.
Bytes openSSLBlake2b(const Bytes& key, std::size_t size, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The size is handed over with the initialisation because the algorithm needs it before the
  // first byte of data.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Bytes out(size, '\0');
  std::size_t n = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Keyed BLAKE2b gives OpenSSL's answer for every key length, output size
// and a spread of input lengths around its 128-byte blocks.
TEST(Crypto, KeyedBlake2bAgreesWithOpenSSL) {
  // The fixed seed makes a failure repeatable. The lambda shares the generator by reference, so
  // successive keys and inputs still differ.
  std::mt19937_64 rng(7);
  auto bytes = [&](std::size_t n) {
    Bytes b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  };
  for (std::size_t keyLen : {1, 16, 31, 32, 33, 64}) {
    for (std::size_t size : {16, 32, 48, 64}) {
      Bytes key = bytes(keyLen);
      // One object serves the whole list of lengths, so anything a sum left behind would spoil the
      // next.
      Blake2bKeyed ours(key, size);
      // The last block is compressed with a final flag, so an input that ends exactly on a block,
      // such as 128 or 256, must hold that block back. Length 0 makes the key block itself the
      // last one.
      for (std::size_t len : {0, 1, 127, 128, 129, 255, 256, 257, 4096, 100003, 2 << 20}) {
        Bytes data = bytes(len);
        ASSERT_EQ(codec::hex(ours.sum(data)), codec::hex(openSSLBlake2b(key, size, data)))
            << "key " << keyLen << " size " << size << " length " << len;
      }
    }
  }
}

// Sealed data is a 12-byte nonce, the ciphertext and a 16-byte tag. The empty message therefore
// gives 28 bytes, and the 16 zero bytes below give 44.
TEST(Crypto, AESGCMFramingAndVectors) {
  Bytes key(32, '\0');
  // GCM test cases 13 and 14 (256-bit zero key, zero IV).
  EXPECT_EQ(codec::hex(sealGCM(key, "", "", zeros()).value()), "000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
  Bytes sealed = sealGCM(key, Bytes(16, '\0'), "", zeros()).value();
  EXPECT_EQ(codec::hex(sealed),
            "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(openGCM(key, sealed, "").value(), Bytes(16, '\0'));

  // With a random nonce the bytes change from call to call, so what can be checked is the length,
  // 12 + 7 + 16 = 35, and that it opens.
  Bytes withAAD = sealGCM(key, "payload", "iv-as-aad", secureRandom()).value();
  EXPECT_EQ(withAAD.size(), 12 + 7 + 16u);
  EXPECT_EQ(openGCM(key, withAAD, "iv-as-aad").value(), "payload");
  EXPECT_FALSE(openGCM(key, withAAD, "other-aad"));
  Bytes flipped = withAAD;
  // Byte 14 is the third byte of ciphertext, after nonce bytes 0 to 11. The tag covers it, so one
  // changed bit makes the opening fail.
  flipped[14] ^= 1;
  EXPECT_EQ(openGCM(key, flipped, "iv-as-aad").error().what(), "cipher: message authentication failed");
  // 27 bytes is one less than nonce and tag together, too short even for an empty message.
  EXPECT_FALSE(openGCM(key, withAAD.substr(0, 27), "iv-as-aad"));
}

// The nine digits are the customary check input for this CRC, and no input at all gives 0.
TEST(Crypto, CRC32) {
  EXPECT_EQ(crc32IEEE("123456789"), 0xcbf43926u);
  EXPECT_EQ(crc32IEEE(""), 0u);
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
