// SSH keys as OpenSSH writes and reads them: new Ed25519 pairs in the
// OpenSSH private-key format, the private-key file read back, authorized-key
// lines, the wire encoding of a public key and its SHA-256 fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::sshcli {

inline constexpr std::string_view kEd25519 = "ssh-ed25519";

// A new Ed25519 pair from the system's secure random source.
struct GeneratedKey {
  std::string privateFile;  // "-----BEGIN OPENSSH PRIVATE KEY-----…", unencrypted, with the comment
  std::string authorized;   // "ssh-ed25519 AAAA…" without comment or line end
  GeneratedKey() = default;
  GeneratedKey(GeneratedKey&&) = default;
  GeneratedKey& operator=(GeneratedKey&&) = default;
  // The private text is overwritten before its memory goes.
  ~GeneratedKey();
};
Result<GeneratedKey> GenerateEd25519(std::string_view comment);

// The public key's wire encoding (string type, then the key's own fields)
// of an unencrypted OpenSSH private-key file. Errors: "ssh: no key found",
// "ssh: this private key is passphrase protected", "ssh: malformed
// OpenSSH key" and the like.
Result<std::string> PrivateKeyPublicWire(std::string_view pem);

// The first key of authorized-keys text: blank and "#" lines skipped,
// options before the key type allowed. rest is the text after that key's
// line. Error: "ssh: no key found", or a key whose data does not decode.
struct AuthorizedKey {
  std::string type;  // "ssh-ed25519", …
  std::string wire;  // the decoded key data
  std::string comment;
  std::string rest;
};
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

// "TYPE BASE64" of a wire encoding (its type read from the wire), without
// a line end.
std::string AuthorizedLine(std::string_view wire);

// OpenSSH's SHA-256 fingerprint: "SHA256:" and the unpadded standard
// Base64 of SHA-256 of the wire encoding.
std::string Fingerprint(std::string_view wire);

}  // namespace kelvo::sshcli
