/*
 * Encodes and decodes the two blobs that describe a repository, derives the keys that seal them,
 * and uses both to create or open one. The path to the parameters is the same in both directions:
 * password and unique ID give the format key, HKDF over that gives a parameter key and its
 * additional data, and AES-GCM under those seals the parameter JSON inside the plain-text format
 * blob. The blobcfg is sealed under the same pair, so it is readable only beside the format blob
 * it was made for. Creation therefore writes the blobcfg first and the format blob last, and
 * repairs the blobcfg when creators race.
 */
#include "internal/snapshot/quarnel/format.h"

#include "internal/codec/base64.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::snapshot::quarnel {

// One shared instance, built on first use, which the callers here recognise through is() to tell a
// blob that is absent from a store that failed.
const Error& ErrBlobNotFound() {
  static const Error e = newError("BLOB not found");
  return e;
}
const Error& ErrBlobExists() {
  static const Error e = newError("blob already exists");
  return e;
}
const Error& ErrAlreadyInitialized() {
  static const Error e = newError("repository already initialized");
  return e;
}

namespace {

// The unique ID serves as the salt of both password derivations, and this is the shortest one they
// accept.
constexpr std::size_t kMinSalt = 16;
// The bounds are 10 MiB and 120 MiB, both inclusive, and are applied on creation. The default of
// 20 MiB stands in on opening when the stored size is 0.
constexpr std::int64_t kMinPackSize = 10485760;
constexpr std::int64_t kMaxPackSize = 125829120;
constexpr std::int64_t kDefaultPackSize = 20971520;
constexpr std::int64_t kMinFormatVersion = 1;
constexpr std::int64_t kMaxFormatVersion = 3;

// A field of a decoded object, or nothing when absent or null.
const json::Value* field(const json::Value& obj, const char* key) {
  // The pointer returned points into obj, so it must not outlive it.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent and null both read as an empty string without an error; only a value of another type
// fails. The integer and boolean readers below follow the same rule with 0 and false, so a caller
// cannot tell a missing field from one stored with that value.
Result<std::string> stringField(const json::Value& obj, const char* key) {
  const json::Value* v = field(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return fail(errorf("json: field {} is not a string", key));
  return v->get<std::string>();
}

Result<std::int64_t> intField(const json::Value& obj, const char* key) {
  const json::Value* v = field(obj, key);
  if (v == nullptr) return std::int64_t{0};
  if (!v->is_number_integer()) return fail(errorf("json: field {} is not an integer", key));
  return v->get<std::int64_t>();
}

Result<bool> boolField(const json::Value& obj, const char* key) {
  const json::Value* v = field(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return fail(errorf("json: field {} is not a boolean", key));
  return v->get<bool>();
}

Result<Bytes> base64Field(const json::Value& obj, const char* key) {
  auto s = stringField(obj, key);
  if (!s) return fail(s.error());
  auto bytes = codec::unbase64(*s);
  if (!bytes) return fail(newError(bytes.error().what()));
  return std::move(*bytes);
}

}  // namespace

// The order of the assignments is the order of the fields in the stored text.
std::string encodeFormatBlob(const FormatBlob& f) {
  json::Ordered o = json::Ordered::object();
  o["tool"] = f.tool;
  o["buildVersion"] = f.buildVersion;
  o["buildInfo"] = f.buildInfo;
  o["uniqueID"] = codec::base64(f.uniqueID);
  o["keyAlgo"] = f.keyAlgo;
  o["encryption"] = f.encryption;
  if (!f.encryptedBlockFormat.empty()) o["encryptedBlockFormat"] = codec::base64(f.encryptedBlockFormat);
  return json::write(o, json::WriteOptions{"  ", "", true}) + "\n";
}

Result<FormatBlob> decodeFormatBlob(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(newError("json: the format blob is not an object"));
  FormatBlob f;
  // Holds the first failure only. The remaining fields are still read, and the check after them
  // returns this error instead of a half-filled blob.
  std::optional<Error> bad;
  auto str = [&](const char* key, std::string& out) {
    if (auto r = stringField(*v, key)) out = *r; else if (!bad) bad = r.error();
  };
  auto b64 = [&](const char* key, Bytes& out) {
    if (auto r = base64Field(*v, key)) out = *r; else if (!bad) bad = r.error();
  };
  // Missing fields stay empty and are not an error here. The text "{}" decodes to an empty
  // keyAlgo, which formatEncryptionKey later refuses as unsupported.
  str("tool", f.tool);
  str("buildVersion", f.buildVersion);
  str("buildInfo", f.buildInfo);
  b64("uniqueID", f.uniqueID);
  str("keyAlgo", f.keyAlgo);
  str("encryption", f.encryption);
  b64("encryptedBlockFormat", f.encryptedBlockFormat);
  if (bad) return fail(*bad);
  return f;
}

// Bad JSON, a value that is not an object and a field of the wrong type give the same message.
// "{}", which sealBlobCfg stores, decodes to an empty mode and a period of 0.
Result<BlobCfg> decodeBlobCfg(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(newError("invalid repository blobcfg blob"));
  auto mode = stringField(*v, "retentionMode");
  auto period = intField(*v, "retentionPeriod");
  if (!mode || !period) return fail(newError("invalid repository blobcfg blob"));
  return BlobCfg{*mode, *period};
}

std::string encodeParameters(const Parameters& p) {
  json::Ordered f = json::Ordered::object();
  f["hash"] = p.hash;
  f["encryption"] = p.encryption;
  if (!p.ecc.empty()) f["ecc"] = p.ecc;
  if (p.eccOverheadPercent != 0) f["eccOverheadPercent"] = p.eccOverheadPercent;
  f["secret"] = codec::base64(p.secret);
  f["masterKey"] = codec::base64(p.masterKey);
  f["version"] = p.version;
  f["maxPackSize"] = p.maxPackSize;
  f["indexVersion"] = p.indexVersion;
  const EpochParameters& e = p.epochParameters;
  json::Ordered ep = json::Ordered::object();
  ep["Enabled"] = e.Enabled;
  ep["EpochRefreshFrequency"] = e.EpochRefreshFrequency;
  ep["FullCheckpointFrequency"] = e.FullCheckpointFrequency;
  ep["CleanupSafetyMargin"] = e.CleanupSafetyMargin;
  ep["MinEpochDuration"] = e.MinEpochDuration;
  ep["EpochAdvanceOnCountThreshold"] = e.EpochAdvanceOnCountThreshold;
  ep["EpochAdvanceOnTotalSizeBytesThreshold"] = e.EpochAdvanceOnTotalSizeBytesThreshold;
  ep["DeleteParallelism"] = e.DeleteParallelism;
  f["epochParameters"] = ep;
  f["enablePasswordChange"] = p.enablePasswordChange;
  f["splitter"] = p.splitter;
  // Both texts are embedded as JSON values, not as strings, so they must hold valid JSON, as
  // decodeParameters leaves them. This parse returns no Result that could report a bad one.
  if (!p.upgradeLockJSON.empty()) f["upgradeLock"] = json::Ordered::parse(p.upgradeLockJSON);
  if (!p.requiredFeaturesJSON.empty()) f["requiredFeatures"] = json::Ordered::parse(p.requiredFeaturesJSON);
  json::Ordered o = json::Ordered::object();
  o["format"] = f;
  return json::write(o);
}

Result<Parameters> decodeParameters(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  const json::Value* f = v->is_object() ? field(*v, "format") : nullptr;
  if (f == nullptr || !f->is_object()) return fail(newError("json: the parameters hold no format object"));
  Parameters p;
  // Failures gather in the order the fields are read, and the loop at the end returns the first of
  // them.
  std::vector<Status> errs;
  auto str = [&](const char* key, std::string& out) {
    if (auto r = stringField(*f, key)) out = *r; else errs.push_back(fail(r.error()));
  };
  auto num = [&](const json::Value& obj, const char* key, std::int64_t& out) {
    if (auto r = intField(obj, key)) out = *r; else errs.push_back(fail(r.error()));
  };
  auto flag = [&](const json::Value& obj, const char* key, bool& out) {
    if (auto r = boolField(obj, key)) out = *r; else errs.push_back(fail(r.error()));
  };
  auto b64 = [&](const char* key, Bytes& out) {
    if (auto r = base64Field(*f, key)) out = *r; else errs.push_back(fail(r.error()));
  };
  // An absent field overwrites the struct's default with an empty value instead of keeping it. A
  // missing maxPackSize thus becomes 0, not 20971520, and openRepository decides what 0 means.
  str("hash", p.hash);
  str("encryption", p.encryption);
  str("ecc", p.ecc);
  num(*f, "eccOverheadPercent", p.eccOverheadPercent);
  b64("secret", p.secret);
  b64("masterKey", p.masterKey);
  num(*f, "version", p.version);
  num(*f, "maxPackSize", p.maxPackSize);
  num(*f, "indexVersion", p.indexVersion);
  // Clears the defaults meant for new repositories. Without this, stored parameters that have no
  // epochParameters object would come out as Enabled with a count threshold of 20, which nobody
  // stored.
  p.epochParameters = EpochParameters{false, 0, 0, 0, 0, 0, 0, 0};
  if (const json::Value* e = field(*f, "epochParameters"); e != nullptr && e->is_object()) {
    EpochParameters& ep = p.epochParameters;
    flag(*e, "Enabled", ep.Enabled);
    num(*e, "EpochRefreshFrequency", ep.EpochRefreshFrequency);
    num(*e, "FullCheckpointFrequency", ep.FullCheckpointFrequency);
    num(*e, "CleanupSafetyMargin", ep.CleanupSafetyMargin);
    num(*e, "MinEpochDuration", ep.MinEpochDuration);
    num(*e, "EpochAdvanceOnCountThreshold", ep.EpochAdvanceOnCountThreshold);
    num(*e, "EpochAdvanceOnTotalSizeBytesThreshold", ep.EpochAdvanceOnTotalSizeBytesThreshold);
    num(*e, "DeleteParallelism", ep.DeleteParallelism);
  }
  flag(*f, "enablePasswordChange", p.enablePasswordChange);
  str("splitter", p.splitter);
  // Kept as text, since the content is only carried along or tested for presence. A null counts as
  // absent, but an empty object becomes "{}", which is not empty and so counts as present.
  if (const json::Value* u = field(*f, "upgradeLock")) p.upgradeLockJSON = json::write(*u);
  if (const json::Value* r = field(*f, "requiredFeatures")) p.requiredFeaturesJSON = json::write(*r);
  for (const Status& st : errs) return fail(st.error());
  return p;
}

// createRepository runs this before it writes anything. A pack size of 10485760 passes and
// 10485759 fails; 0 fails too, although openRepository replaces a stored 0 with the default. Epoch
// values are checked only when epochs are enabled, so zeros are fine otherwise.
Status checkParameters(const Parameters& p) {
  if (p.maxPackSize < kMinPackSize) return fail(errorf("max pack size too small, must be >= {}", kMinPackSize));
  if (p.maxPackSize > kMaxPackSize) return fail(errorf("max pack size too big, must be <= {}", kMaxPackSize));
  if (p.indexVersion >= 3) return fail(newError("invalid index version, supported versions are 1 & 2"));
  const EpochParameters& e = p.epochParameters;
  if (e.Enabled && (e.EpochRefreshFrequency <= 0 || e.FullCheckpointFrequency <= 0 || e.CleanupSafetyMargin <= 0 ||
                    e.MinEpochDuration <= 0 || e.EpochAdvanceOnCountThreshold <= 0 ||
                    e.EpochAdvanceOnTotalSizeBytesThreshold <= 0 || e.DeleteParallelism <= 0)) {
    return fail(newError("invalid epoch parameters"));
  }
  return {};
}

// The unique ID is the HKDF salt and purpose the info. keysOf leaves derivationRoot empty and
// openRepository fills it in, so keys straight from newKeys fail here with "empty key".
Result<Bytes> Keys::derive(std::string_view purpose, std::size_t length) const {
  return hkdfSHA256(derivationRoot, uniqueID, purpose, length);
}

Result<Bytes> formatEncryptionKey(const std::string& keyAlgo, std::string_view password, std::string_view uniqueID) {
  if (keyAlgo == kKeyAlgoScrypt || keyAlgo == kKeyAlgoPBKDF2) {
    // Checked before either slow derivation starts: a 15-byte ID fails and a 16-byte one passes.
    // newKeys draws 32.
    if (uniqueID.size() < kMinSalt) return fail(errorf("required salt size is at least {} bytes", kMinSalt));
    // The cost numbers are the ones spelled out in the algorithm's name. Changing them under the
    // same name would give another key for the same password, and stored repositories would no
    // longer open. These take 128 * 65536 * 8 bytes, or 64 MiB, of working memory.
    if (keyAlgo == kKeyAlgoScrypt) return scrypt(password, uniqueID, 65536, 8, 1, 32);
    return pbkdf2SHA256(password, uniqueID, 600000, 32);
  }
  return fail(errorf("unsupported key derivation algorithm: {}, supported algorithms [{} {}]", keyAlgo,
                     kKeyAlgoScrypt, kKeyAlgoPBKDF2));
}

namespace {

// The format key and the two parameter keys derived from it.
Result<Keys> keysOf(const FormatBlob& f, std::string_view password) {
  Keys k;
  k.keyAlgo = f.keyAlgo;
  k.uniqueID = f.uniqueID;
  auto fk = formatEncryptionKey(f.keyAlgo, password, f.uniqueID);
  if (!fk) return fail(fk.error());
  k.formatKey = *fk;
  // The two labels make unrelated outputs from one key and salt. The first is used as the AES key,
  // the second as the additional data that must match on decryption.
  auto pk = hkdfSHA256(k.formatKey, k.uniqueID, "AES", 32);
  if (!pk) return fail(pk.error());
  auto aad = hkdfSHA256(k.formatKey, k.uniqueID, "CHECKSUM", 32);
  if (!aad) return fail(aad.error());
  k.parameterKey = *pk;
  k.parameterAAD = *aad;
  return k;
}

Result<Bytes> sealBlobCfg(const Keys& k, const RandomSource& rnd) {
  return sealGCM(k.parameterKey, "{}", k.parameterAAD, rnd);
}

// A blobcfg that the repository's own keys cannot decrypt was left by a
// creator that lost the race for the format blob (or by a failed creation
// before it); every creator rewrites it under the format blob that won, so
// the last write to it is always a readable one.
Status repairBlobCfg(const Context& ctx, Blobs& blobs, const Keys& k, const RandomSource& rnd) {
  auto cfg = blobs.get(ctx, kBlobCfgID);
  // A missing blobcfg is left missing, since openRepository treats it as optional.
  if (!cfg) return cfg.error().is(ErrBlobNotFound()) ? Status{} : fail(cfg.error());
  // Only the authentication result matters here; a blobcfg that opens under these keys stays
  // untouched.
  if (openGCM(k.parameterKey, *cfg, k.parameterAAD)) return {};
  auto sealed = sealBlobCfg(k, rnd);
  if (!sealed) return fail(sealed.error());
  return blobs.put(ctx, kBlobCfgID, *sealed);
}

// The keys of the format blob that is stored, when the password opens it.
std::optional<Keys> storedKeys(const Context& ctx, Blobs& blobs, std::string_view password) {
  // Each failure gives no keys rather than an error, because the caller only wants to know whether
  // it can act for the stored repository. A wrong password still derives keys; it is the GCM check
  // below that rejects them.
  auto text = blobs.get(ctx, kFormatBlobID);
  if (!text) return std::nullopt;
  auto f = decodeFormatBlob(*text);
  if (!f || f->encryption != "AES256_GCM") return std::nullopt;
  auto k = keysOf(*f, password);
  if (!k || !openGCM(k->parameterKey, f->encryptedBlockFormat, k->parameterAAD)) return std::nullopt;
  return *k;
}

}  // namespace

Result<Keys> newKeys(std::string_view password, const RandomSource& random) {
  auto uid = randomBytes(random, 32);
  if (!uid) return fail(uid.error());
  // A blob that is never stored: it only carries the two fields keysOf reads.
  FormatBlob f;
  f.keyAlgo = kKeyAlgoScrypt;
  f.uniqueID = *uid;
  return keysOf(f, password);
}

Status createRepository(const Context& ctx, Blobs& blobs, std::string_view password, const CreateOptions& opts,
                        Keys* derived) {
  // Looked up first so that an existing repository is reported before the slow derivation. This is
  // no guarantee, as another creator may still write the format blob before the putIfAbsent below.
  if (auto existing = blobs.get(ctx, kFormatBlobID); existing) {
    return fail(ErrAlreadyInitialized());
  } else if (!existing.error().is(ErrBlobNotFound())) {
    return fail(existing.error().wrap("unable to read format blob"));
  }
  FormatBlob f;
  f.tool = opts.tool;
  f.buildVersion = opts.buildVersion.empty() ? "v0-unofficial" : opts.buildVersion;
  f.buildInfo = opts.buildInfo;
  f.keyAlgo = kKeyAlgoScrypt;
  f.encryption = "AES256_GCM";
  // Keys derived ahead are taken without comparing them to password, so they must come from the
  // same one. Keys of another algorithm are ignored and new ones derived.
  auto k = opts.keys && opts.keys->keyAlgo == f.keyAlgo ? Result<Keys>(*opts.keys) : newKeys(password, opts.random);
  if (!k) return fail(k.error());
  // The ID must be the one the keys were derived over, or opening would derive different keys from
  // the stored blob.
  f.uniqueID = k->uniqueID;
  Parameters p = opts.parameters;
  for (Bytes* b : {&p.secret, &p.masterKey}) {
    if (!b->empty()) continue;
    auto r = randomBytes(opts.random, 32);
    if (!r) return fail(r.error());
    *b = *r;
  }
  // Comes before the first write, so refused parameters leave nothing in the store.
  if (auto st = checkParameters(p); !st) return st;
  auto sealed = sealGCM(k->parameterKey, encodeParameters(p), k->parameterAAD, opts.random);
  if (!sealed) return fail(sealed.error());
  f.encryptedBlockFormat = *sealed;
  auto cfg = sealBlobCfg(*k, opts.random);
  if (!cfg) return fail(cfg.error());
  if (auto st = blobs.putIfAbsent(ctx, kBlobCfgID, *cfg); !st) {
    if (!st.error().is(ErrBlobExists())) return st;
    // No format blob names a key for the blobcfg that is there, so nothing
    // can read it: replace it rather than block every creation.
    if (auto put = blobs.put(ctx, kBlobCfgID, *cfg); !put) return put;
  }
  // This write decides a race. Say A and B both find no format blob, A stores its blobcfg, B
  // replaces it with its own, and A's format blob lands first. B fails here, derives A's keys if
  // its password opens A's blob, and reseals the blobcfg under them. It still reports the
  // repository as initialized, but derived then holds keys fit for opening it.
  if (auto st = blobs.putIfAbsent(ctx, kFormatBlobID, encodeFormatBlob(f)); !st) {
    if (!st.error().is(ErrBlobExists())) return st;
    if (auto winner = storedKeys(ctx, blobs, password)) {
      if (auto rep = repairBlobCfg(ctx, blobs, *winner, opts.random); !rep) return rep;
      if (derived != nullptr) *derived = *winner;
    }
    return fail(ErrAlreadyInitialized());
  }
  // The winner checks as well, since a losing creator may have replaced the blobcfg between the
  // two writes above and may not know the password that would let it repair it.
  if (auto st = repairBlobCfg(ctx, blobs, *k, opts.random); !st) return st;
  if (derived != nullptr) *derived = *k;
  return {};
}

Result<Repository> openRepository(const Context& ctx, Blobs& blobs, std::string_view password, const Keys* derived) {
  auto text = blobs.get(ctx, kFormatBlobID);
  if (!text) return fail(text.error().wrap("unable to read format blob"));
  auto f = decodeFormatBlob(*text);
  if (!f) return fail(f.error().wrap("invalid format blob"));
  Repository repo;
  repo.format = *f;
  // The password's key takes a deliberately slow derivation; one made for
  // this format blob a moment ago is the same key.
  bool known = derived != nullptr && !derived->formatKey.empty() && derived->keyAlgo == f->keyAlgo &&
               derived->uniqueID == f->uniqueID;
  auto k = known ? Result<Keys>(*derived) : keysOf(*f, password);
  if (!k) return fail(k.error());
  if (f->encryption != "AES256_GCM") return fail(errorf("unknown encryption algorithm: '{}'", f->encryption));
  auto plain = openGCM(k->parameterKey, f->encryptedBlockFormat, k->parameterAAD);
  // A wrong password derives a key without complaint and shows up only as a failed authentication,
  // hence the message.
  if (!plain) return fail(newError("invalid repository password"));
  auto p = decodeParameters(*plain);
  if (!p) return fail(newError("invalid repository password"));
  repo.parameters = *p;
  repo.keys = *k;
  // With password change enabled, the root is the master key stored inside the sealed parameters,
  // so keys from derive() do not depend on the password. Otherwise they hang on the format key,
  // and another password would give other keys.
  repo.keys.derivationRoot = p->enablePasswordChange ? p->masterKey : k->formatKey;

  auto cfg = blobs.get(ctx, kBlobCfgID);
  // Only absence is tolerated, and it leaves the retention mode empty and the period 0.
  if (!cfg && !cfg.error().is(ErrBlobNotFound())) return fail(cfg.error().wrap("unable to read blobcfg blob"));
  if (cfg) {
    Bytes cfgText = *cfg;
    if (f->encryption == "AES256_GCM") {
      auto dec = openGCM(k->parameterKey, *cfg, k->parameterAAD);
      if (!dec) return fail(dec.error().wrap("unable to decrypt repository blobcfg blob"));
      cfgText = *dec;
    }
    auto blobCfg = decodeBlobCfg(cfgText);
    if (!blobCfg) return fail(blobCfg.error());
    repo.retentionMode = blobCfg->retentionMode;
    repo.retentionPeriod = blobCfg->retentionPeriod;
  }

  Parameters& prm = repo.parameters;
  // A version missing from the stored parameters was decoded as 0 and is refused here.
  if (prm.version < kMinFormatVersion || prm.version > kMaxFormatVersion) {
    return fail(errorf("can't handle repositories created using version {} (min supported {}, max supported {})",
                       prm.version, kMinFormatVersion, kMaxFormatVersion));
  }
  // Zero means the field was absent or stored as 0. The replacements here and for the pack size
  // change the returned parameters only, not the stored blob.
  if (prm.indexVersion == 0) prm.indexVersion = 1;
  if (prm.indexVersion != 1 && prm.indexVersion != 2) {
    return fail(errorf("index version {} is not supported", prm.indexVersion));
  }
  if (prm.maxPackSize == 0) prm.maxPackSize = kDefaultPackSize;

  if (!prm.requiredFeaturesJSON.empty()) {
    auto list = json::parse(prm.requiredFeaturesJSON);
    if (list && list->is_array()) {
      // No feature is known here, so each entry either becomes a warning or stops the opening.
      // {"feature":"x","ifNotUnderstood":{"warn":true}} adds "x" to the warnings; without a true
      // warn, or with one of another type, it fails.
      for (const json::Value& entry : *list) {
        std::string name = entry.is_object() ? stringField(entry, "feature").value_or("") : "";
        const json::Value* how = entry.is_object() ? field(entry, "ifNotUnderstood") : nullptr;
        bool warnOnly = how != nullptr && how->is_object() && boolField(*how, "warn").value_or(false);
        if (!warnOnly) return fail(errorf("this repository requires feature \"{}\" that this client does not support", name));
        repo.warnings.push_back(name);
      }
    }
  }
  // The lock's content is not examined: its presence alone refuses the repository.
  if (!prm.upgradeLockJSON.empty()) return fail(newError("repository upgrade in progress"));
  return repo;
}

}  // namespace kelvo::snapshot::quarnel
