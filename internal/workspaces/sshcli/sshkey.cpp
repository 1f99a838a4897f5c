#include "internal/workspaces/sshcli/sshkey.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/strings.h"
#include "internal/codec/base64.h"
#include "internal/digest/digest.h"

namespace kelvo::sshcli {
namespace {

constexpr std::string_view kMagic("openssh-key-v1\0", 15);
constexpr std::string_view kPemBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END OPENSSH PRIVATE KEY-----";

// The SSH wire forms: a big-endian uint32 and a length-prefixed string.
void putUint32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void putString(std::string& out, std::string_view s) {
  putUint32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Reads the wire forms off the front of a buffer; every read fails once the
// buffer is short.
struct wireReader {
  std::string_view rest;
  bool ok = true;
  std::uint32_t uint32() {
    if (rest.size() < 4) return fail();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    std::uint32_t n = uint32();
    if (!ok || rest.size() < n) return fail(), std::string_view{};
    auto s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
  }
  std::uint32_t fail() {
    ok = false;
    rest = {};
    return 0;
  }
};

std::string wireOf(std::string_view type, std::string_view pub) {
  std::string blob;
  putString(blob, type);
  putString(blob, pub);
  return blob;
}

void cleanse(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// The "openssh-key-v1" file of one unencrypted Ed25519 key, as PEM with
// 70 Base64 characters a line (OpenSSH's own layout).
std::string opensshPrivateKey(std::string_view seed, std::string_view pub, std::string_view comment,
                              std::uint32_t check) {
  std::string priv;
  putUint32(priv, check);
  putUint32(priv, check);
  putString(priv, kEd25519);
  putString(priv, pub);
  std::string secret(seed);
  secret.append(pub);
  putString(priv, secret);
  cleanse(secret);
  putString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  std::string blob(kMagic);
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putUint32(blob, 1);
  putString(blob, wireOf(kEd25519, pub));
  putString(blob, priv);
  cleanse(priv);

  std::string text = codec::base64(blob);
  cleanse(blob);
  std::string pem = std::string(kPemBegin) + "\n";
  for (std::size_t i = 0; i < text.size(); i += 70) {
    pem.append(text, i, 70);
    pem.push_back('\n');
  }
  cleanse(text);
  pem += std::string(kPemEnd) + "\n";
  return pem;
}

Error opensslError(std::string_view what) { return newError("ed25519: " + std::string(what) + " failed"); }

Error malformed() { return newError("ssh: malformed OpenSSH key"); }

// Whether the word names a public key algorithm (so it is no options field).
bool isKeyType(std::string_view w) {
  static constexpr std::string_view kTypes[] = {
      "ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  for (auto t : kTypes) {
    if (w == t) return true;
  }
  return w.size() > 21 && w.substr(w.size() - 21) == "-cert-v01@openssh.com";
}

// One key line: TYPE BASE64 [COMMENT]; false when it is not one.
bool parseKeyLine(std::string_view line, AuthorizedKey& out) {
  auto blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos) return false;
  std::string_view type = line.substr(0, blank);
  if (!isKeyType(type)) return false;
  std::string_view rest = trimSpace(line.substr(blank));
  auto end = rest.find_first_of(" \t");
  std::string_view data = rest.substr(0, end);
  auto wire = codec::unbase64(data);
  if (!wire) return false;
  wireReader r{*wire};
  if (r.string() != type || !r.ok) return false;
  out.type = std::string(type);
  out.wire = std::move(*wire);
  out.comment = end == std::string_view::npos ? "" : std::string(trimSpace(rest.substr(end)));
  return true;
}

}  // namespace

GeneratedKey::~GeneratedKey() { cleanse(privateFile); }

Result<GeneratedKey> GenerateEd25519(std::string_view comment) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return fail(opensslError("key generation"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::array<unsigned char, 32> seed{}, pub{};
  std::size_t seedLen = seed.size(), pubLen = pub.size();
  struct wipe {
    std::array<unsigned char, 32>& s;
    ~wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipeSeed{seed};
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seedLen) != 1 || seedLen != seed.size() ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 || pubLen != pub.size()) {
    return fail(opensslError("key encoding"));
  }
  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return fail(opensslError("random check number"));
  }
  std::string_view seedText(reinterpret_cast<const char*>(seed.data()), seed.size());
  std::string_view pubText(reinterpret_cast<const char*>(pub.data()), pub.size());
  GeneratedKey g;
  g.privateFile = opensshPrivateKey(seedText, pubText, comment, check);
  g.authorized = AuthorizedLine(wireOf(kEd25519, pubText));
  return g;
}

Result<std::string> PrivateKeyPublicWire(std::string_view pem) {
  auto begin = pem.find(kPemBegin);
  if (begin == std::string_view::npos) return fail(newError("ssh: no key found"));
  auto body = pem.substr(begin + kPemBegin.size());
  auto end = body.find(kPemEnd);
  if (end == std::string_view::npos) return fail(newError("ssh: no key found"));
  std::string text;
  for (char c : body.substr(0, end)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text.push_back(c);
  }
  auto blob = codec::unbase64(text);
  if (!blob) return fail(malformed());
  struct wipeBlob {
    std::string& b;
    ~wipeBlob() { cleanse(b); }
  } wipe{*blob};
  std::string_view all = *blob;
  if (all.substr(0, kMagic.size()) != kMagic) return fail(newError("ssh: invalid openssh private key format"));
  wireReader r{all.substr(kMagic.size())};
  std::string_view cipher = r.string(), kdf = r.string();
  r.string();  // kdf options
  std::uint32_t count = r.uint32();
  std::string_view pubWire = r.string(), priv = r.string();
  if (!r.ok || count != 1) return fail(malformed());
  if (cipher != "none" || kdf != "none") return fail(newError("ssh: this private key is passphrase protected"));

  wireReader p{priv};
  std::uint32_t check1 = p.uint32(), check2 = p.uint32();
  std::string_view type = p.string();
  if (!p.ok || check1 != check2) return fail(malformed());
  wireReader pw{pubWire};
  if (pw.string() != type || !pw.ok) return fail(malformed());
  if (type != kEd25519) return fail(newError("ssh: unhandled key type " + std::string(type)));
  std::string_view pub = p.string(), secret = p.string();
  if (!p.ok || pub.size() != 32 || secret.size() != 64 || secret.substr(32) != pub) return fail(malformed());
  if (pubWire != wireOf(kEd25519, pub)) return fail(malformed());
  return std::string(pubWire);
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    AuthorizedKey k;
    bool found = parseKeyLine(line, k);
    if (!found) {
      // Options come first: the key starts after the first blank outside
      // double quotes.
      bool quoted = false;
      std::size_t i = 0;
      for (; i < line.size(); ++i) {
        if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
        if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      }
      if (i < line.size()) found = parseKeyLine(trimSpace(line.substr(i)), k);
    }
    if (!found) continue;
    k.rest = std::string(text);
    return k;
  }
  return fail(newError("ssh: no key found"));
}

std::string AuthorizedLine(std::string_view wire) {
  wireReader r{wire};
  return std::string(r.string()) + " " + codec::base64(wire);
}

std::string Fingerprint(std::string_view wire) {
  return "SHA256:" + codec::base64Raw(digest::sha256(wire));
}

}  // namespace kelvo::sshcli
