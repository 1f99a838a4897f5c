/*
 * Converts UUIDs between bytes and text and derives name-based ones with OpenSSL's SHA-1;
 * parseUUID does the reading for parseUUIDs and both namespace functions.
 */
#include "internal/platform/refdata/refdata.h"

#include <openssl/evp.h>

#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"

namespace kelvo::refdata {

namespace {

UUID mustParse(std::string_view s) {
  auto u = parseUUID(s);
  return u ? *u : UUID{};
}

}  // namespace

std::string formatUUID(const UUID& u) {
  std::string h = codec::hex(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<UUID> parseUUID(std::string_view s) {
  auto bad = [&] { return fail(newError("invalid UUID " + gotext::quote(s))); };
  if (s.size() != 36) return bad();
  UUID u{};
  std::size_t j = 0;
  // The dashes at 8, 13, 18 and 23 leave groups of even length, so s[i + 1] stays within the 36
  // characters and exactly 16 bytes get filled.
  for (std::size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return bad();
      ++i;
      continue;
    }
    int hi = codec::hexDigitValue(s[i]);
    int lo = codec::hexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    u[j++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Status parseUUIDs(std::initializer_list<std::pair<std::string_view, UUID*>> fixed) {
  for (auto [text, slot] : fixed) {
    auto u = parseUUID(text);
    // Slots before the malformed text keep their new values; its own slot and the later ones stay
    // untouched.
    if (!u) return fail(u.error());
    *slot = *u;
  }
  return {};
}

UUID uuidV5(const UUID& ns, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.data(), ns.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  UUID u{};
  // Of SHA-1's 20 bytes the first 16 are kept. Byte 6 then takes version 5 in its high nibble and
  // byte 8 the variant bits 10 on top, so 0xff would become 0x5f and 0xbf.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = md[i];
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

UUID namespaceDNS() { return mustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }
UUID namespaceURL() { return mustParse("6ba7b811-9dad-11d1-80b4-00c04fd430c8"); }

}  // namespace kelvo::refdata
