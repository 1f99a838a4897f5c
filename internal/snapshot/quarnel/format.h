// The blobs that describe a repository as a whole: the format blob
// "quarnel.repository" with its encrypted parameters, the blob-configuration
// blob "quarnel.blobcfg", and the keys every other blob derives from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/snapshot/quarnel/blobs.h"
#include "internal/snapshot/quarnel/crypto.h"

namespace kelvo::snapshot::quarnel {

inline constexpr const char* kFormatBlobID = "quarnel.repository";
inline constexpr const char* kBlobCfgID = "quarnel.blobcfg";
inline constexpr const char* kMaintenanceBlobID = "quarnel.maintenance";

inline constexpr const char* kKeyAlgoScrypt = "scrypt-65536-8-1";
inline constexpr const char* kKeyAlgoPBKDF2 = "pbkdf2-sha256-600000";

// "repository already initialized": creation found a format blob.
const Error& ErrAlreadyInitialized();

// Durations in nanoseconds, as stored.
struct EpochParameters {
  bool Enabled = true;
  std::int64_t EpochRefreshFrequency = 1200000000000;
  std::int64_t FullCheckpointFrequency = 7;
  std::int64_t CleanupSafetyMargin = 14400000000000;
  std::int64_t MinEpochDuration = 86400000000000;
  std::int64_t EpochAdvanceOnCountThreshold = 20;
  std::int64_t EpochAdvanceOnTotalSizeBytesThreshold = 10485760;
  std::int64_t DeleteParallelism = 4;
};

// The decrypted repository parameters ({"format": …}).
struct Parameters {
  std::string hash = "BLAKE2B-256-128";
  std::string encryption = "AES256-GCM-HMAC-SHA256";
  std::string ecc;              // left out when empty
  std::int64_t eccOverheadPercent = 0;  // left out when 0
  Bytes secret;                 // raw; Base64 when stored
  Bytes masterKey;              // raw; Base64 when stored
  std::int64_t version = 3;
  std::int64_t maxPackSize = 20971520;
  std::int64_t indexVersion = 2;
  EpochParameters epochParameters;
  bool enablePasswordChange = true;
  std::string splitter = "DYNAMIC-4M-BUZHASH";
  std::string upgradeLockJSON;       // the stored object as JSON text; empty when absent
  std::string requiredFeaturesJSON;  // the stored list as JSON text; empty when absent
};

// The format blob's fields.
struct FormatBlob {
  std::string tool;
  std::string buildVersion;
  std::string buildInfo;
  Bytes uniqueID;  // raw
  std::string keyAlgo;
  std::string encryption;
  Bytes encryptedBlockFormat;  // raw; left out when empty
};

// The format blob as stored: two-space indentation, <>& escaped, final LF.
std::string encodeFormatBlob(const FormatBlob& f);
Result<FormatBlob> decodeFormatBlob(std::string_view text);
// The blob configuration, once decrypted: the retention its blobs keep
// (none in the repositories this client creates, "{}").
struct BlobCfg {
  std::string retentionMode;
  std::int64_t retentionPeriod = 0;
};
// Fails with "invalid repository blobcfg blob".
Result<BlobCfg> decodeBlobCfg(std::string_view text);

// {"format":{…}} without indentation.
std::string encodeParameters(const Parameters& p);
Result<Parameters> decodeParameters(std::string_view text);

// Checks a creator applies: pack size bounds, index version, epoch parameters.
Status checkParameters(const Parameters& p);

// The keys of an open repository.
struct Keys {
  std::string keyAlgo;  // of formatKey
  Bytes uniqueID;
  Bytes formatKey;      // from the password
  Bytes parameterKey;   // HKDF(formatKey, uniqueID, "AES")
  Bytes parameterAAD;   // HKDF(formatKey, uniqueID, "CHECKSUM")
  Bytes derivationRoot; // masterKey, or formatKey when password change is off
  // HKDF(derivationRoot, uniqueID, purpose) of length bytes.
  Result<Bytes> derive(std::string_view purpose, std::size_t length) const;
};

// The format encryption key of keyAlgo over password with uniqueID as salt.
Result<Bytes> formatEncryptionKey(const std::string& keyAlgo, std::string_view password, std::string_view uniqueID);

struct CreateOptions {
  std::string tool = "kelvo";
  std::string buildVersion;  // empty: "v0-unofficial"
  std::string buildInfo;
  RandomSource random = secureRandom();
  // Parameters to create with; secret and masterKey are drawn when empty.
  Parameters parameters;
  // Keys of newKeys() over the same password, derived ahead: their unique
  // ID becomes the repository's. Drawn and derived here when empty.
  std::optional<Keys> keys;
};

// The keys of a repository yet to be created: a unique ID drawn from random
// and the password's key over it, for a creator to derive before it knows
// that it will create.
Result<Keys> newKeys(std::string_view password, const RandomSource& random);

struct Repository {
  FormatBlob format;
  Parameters parameters;
  Keys keys;
  std::string retentionMode;
  std::int64_t retentionPeriod = 0;
  // Features the repository names that this reader does not know but may
  // ignore (their entries ask for a warning only).
  std::vector<std::string> warnings;
};

// Creates the repository. A present format blob fails with
// ErrAlreadyInitialized; a blobcfg left without a format blob by an earlier
// failed creation is replaced. When derived is given, it receives the keys
// derived for the format blob written (or for one a concurrent creator
// wrote first), so that opening next need not derive them again.
Status createRepository(const Context& ctx, Blobs& blobs, std::string_view password, const CreateOptions& opts,
                        Keys* derived = nullptr);
// Opens the repository: reads and decrypts its parameters and blobcfg.
// derived, when given, are keys derived from the same password just
// before; they are used when they belong to the format blob found.
Result<Repository> openRepository(const Context& ctx, Blobs& blobs, std::string_view password,
                                  const Keys* derived = nullptr);

}  // namespace kelvo::snapshot::quarnel
