// Creating and opening repositories: the format blob as stored, the
// parameters, the keys, and the failures of a wrong password, a damaged
// blob and an orphaned blobcfg.
#include "internal/json/nlohmann.h"
#include "internal/snapshot/quarnel/format.h"

#include <gtest/gtest.h>

#include "internal/codec/base64.h"
#include "internal/json/json.h"
#include "tests/internal/snapshot/quarnel/memblobs.h"

namespace kelvo::snapshot::quarnel {
namespace {

using testing::MemBlobs;

const Context formatCtx = Context::background();
constexpr std::string_view kPassword = "R8jKDM3vj2q7WkSE3jFj9jON4FfX0h2MpSmU2d8gK9X";

// Creates a repository, pins the stored text, then opens it and derives the keys again from the
// bare primitives, so that a change to the format or to a derivation label shows here. Such a
// change would leave existing repositories unreadable.
TEST(Format, CreateWritesTheTablesValues) {
  MemBlobs blobs;
  CreateOptions opts;
  opts.buildVersion = "0.1.38";
  ASSERT_TRUE(createRepository(formatCtx, blobs, kPassword, opts));
  // The two blobs are the format blob and blobcfg.
  EXPECT_EQ(blobs.raw().size(), 2u);

  const std::string& text = blobs.raw().at(kFormatBlobID);
  ASSERT_EQ(text.back(), '\n');
  // The first 41 characters reach just into the version and fix the line breaks and the two-space
  // indentation.
  EXPECT_EQ(text.substr(0, 41), "{\n  \"tool\": \"kelvo\",\n  \"buildVersion\": \"0");
  // The ordered parse keeps the members as written, so the list of keys below tests their order as
  // well as their names.
  json::Ordered doc = json::parseOrdered(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "buildVersion", "buildInfo", "uniqueID", "keyAlgo", "encryption",
                                            "encryptedBlockFormat"}));
  EXPECT_EQ(doc["keyAlgo"], "scrypt-65536-8-1");
  EXPECT_EQ(doc["encryption"], "AES256_GCM");
  EXPECT_EQ(codec::unbase64(doc["uniqueID"].get<std::string>()).value().size(), 32u);

  Repository repo = openRepository(formatCtx, blobs, kPassword).value();
  const Parameters& p = repo.parameters;
  EXPECT_EQ(p.secret.size(), 32u);
  EXPECT_EQ(p.masterKey.size(), 32u);
  // Two equal values would suggest that one random draw had been used for both keys.
  EXPECT_NE(p.secret, p.masterKey);
  // The stored parameters, byte for byte but for the two random keys.
  EXPECT_EQ(encodeParameters(p),
            "{\"format\":{\"hash\":\"BLAKE2B-256-128\",\"encryption\":\"AES256-GCM-HMAC-SHA256\",\"secret\":\"" +
                codec::base64(p.secret) + "\",\"masterKey\":\"" + codec::base64(p.masterKey) +
                "\",\"version\":3,\"maxPackSize\":20971520,\"indexVersion\":2,\"epochParameters\":{\"Enabled\":true,"
                "\"EpochRefreshFrequency\":1200000000000,\"FullCheckpointFrequency\":7,\"CleanupSafetyMargin\":"
                "14400000000000,\"MinEpochDuration\":86400000000000,\"EpochAdvanceOnCountThreshold\":20,"
                "\"EpochAdvanceOnTotalSizeBytesThreshold\":10485760,\"DeleteParallelism\":4},"
                "\"enablePasswordChange\":true,\"splitter\":\"DYNAMIC-4M-BUZHASH\"}}");
  // The parameters were sealed under HKDF(scrypt(password, uniqueID), "AES")
  // with HKDF(…, "CHECKSUM") as additional data.
  Bytes uid = repo.format.uniqueID;
  // The unique ID is the salt of scrypt and again of the HKDF calls, so the same password gives
  // other keys in another repository.
  Bytes fk = scrypt(kPassword, uid, 65536, 8, 1, 32).value();
  EXPECT_EQ(repo.keys.formatKey, fk);
  Bytes plain = openGCM(hkdfSHA256(fk, uid, "AES", 32).value(), repo.format.encryptedBlockFormat,
                        hkdfSHA256(fk, uid, "CHECKSUM", 32).value())
                    .value();
  EXPECT_EQ(plain, encodeParameters(p));
  // The blobcfg is sealed under the same key and additional data as the parameters; with default
  // options its content is an empty object.
  EXPECT_EQ(openGCM(repo.keys.parameterKey, blobs.raw().at(kBlobCfgID), repo.keys.parameterAAD).value(), "{}");
  // With enablePasswordChange on, further keys derive from the stored master key and not from the
  // password, so they can outlast a change of password. The PBKDF2 test below shows the other
  // setting.
  EXPECT_EQ(repo.keys.derive("maintenance schedule", 32).value(),
            hkdfSHA256(p.masterKey, uid, "maintenance schedule", 32).value());
  EXPECT_EQ(repo.format.buildVersion, "0.1.38");
}

// Damages one thing at a time in a copy of a good repository and pins the message that opening it
// gives.
TEST(Format, OpenFailures) {
  MemBlobs blobs;
  ASSERT_TRUE(createRepository(formatCtx, blobs, kPassword, {}));

  EXPECT_EQ(openRepository(formatCtx, blobs, "another-repository-key-password").error().what(),
            "invalid repository password");

  MemBlobs damaged;
  damaged.raw() = blobs.raw();
  FormatBlob f = decodeFormatBlob(blobs.raw().at(kFormatBlobID)).value();
  // Index 20 lies beyond the 12-byte nonce, in the ciphertext. Authentication fails in the same
  // way for a wrong key and for damaged data, which is why the message is that of a wrong
  // password.
  f.encryptedBlockFormat[20] ^= 0x40;
  damaged.raw()[kFormatBlobID] = encodeFormatBlob(f);
  EXPECT_EQ(openRepository(formatCtx, damaged, kPassword).error().what(), "invalid repository password");

  struct Case {
    std::string field, value, want;
  };
  // The short uniqueID has 20 base64 characters, which make 15 bytes, one below the minimum of 16.
  for (const Case& c : std::vector<Case>{
           {"keyAlgo", "argon2",
            "unsupported key derivation algorithm: argon2, supported algorithms [scrypt-65536-8-1 pbkdf2-sha256-600000]"},
           {"uniqueID", "AAAAAAAAAAAAAAAAAAAA", "required salt size is at least 16 bytes"},
           {"encryption", "NONE", "unknown encryption algorithm: 'NONE'"},
       }) {
    // Parsing the untouched original again for each case keeps one change from carrying over into
    // the next.
    json::Value doc = json::parse(blobs.raw().at(kFormatBlobID)).value();
    doc[c.field] = c.value;
    damaged.raw()[kFormatBlobID] = json::write(doc);
    EXPECT_EQ(openRepository(formatCtx, damaged, kPassword).error().what(), c.want) << c.field;
  }
  damaged.raw()[kFormatBlobID] = "{not json";
  // Just the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_EQ(openRepository(formatCtx, damaged, kPassword).error().what().rfind("invalid format blob: ", 0), 0u);

  MemBlobs empty;
  Error missing = openRepository(formatCtx, empty, kPassword).error();
  // The added text must not hide the cause: callers can still recognise a missing blob by its
  // kind.
  EXPECT_TRUE(missing.is(ErrBlobNotFound()));
  EXPECT_EQ(missing.what().rfind("unable to read format blob: ", 0), 0u);

  // A blobcfg that fails to decrypt is refused; a missing one is no retention.
  damaged.raw() = blobs.raw();
  // The sealed blobcfg is 12 bytes of nonce, 2 of ciphertext for "{}" and 16 of tag, so index 13
  // hits the second ciphertext byte.
  damaged.raw()[kBlobCfgID][13] ^= 1;
  EXPECT_EQ(openRepository(formatCtx, damaged, kPassword).error().what(),
            "unable to decrypt repository blobcfg blob: cipher: message authentication failed");
  damaged.raw().erase(kBlobCfgID);
  EXPECT_TRUE(openRepository(formatCtx, damaged, kPassword));
}

TEST(Format, CreateOverExistingAndOrphans) {
  MemBlobs blobs;
  ASSERT_TRUE(createRepository(formatCtx, blobs, kPassword, {}));
  // A copy of the stored blobs, so that the comparison below shows that the refused creation wrote
  // nothing that lasts.
  auto before = blobs.raw();
  Status again = createRepository(formatCtx, blobs, kPassword, {});
  EXPECT_TRUE(again.error().is(ErrAlreadyInitialized()));
  EXPECT_EQ(again.error().what(), "repository already initialized");
  EXPECT_EQ(blobs.raw(), before);
  EXPECT_TRUE(openRepository(formatCtx, blobs, kPassword));

  // A blobcfg left alone by a failed creation is replaced, not a lock-out.
  MemBlobs orphan;
  // These 44 bytes are long enough to look sealed but do not decrypt under the new keys. Had
  // creation left them in place, the opening below would fail on the blobcfg.
  orphan.raw()[kBlobCfgID] = Bytes(44, 'x');
  ASSERT_TRUE(createRepository(formatCtx, orphan, kPassword, {}));
  EXPECT_TRUE(openRepository(formatCtx, orphan, kPassword));
}

// Two creators race: the loser's blobcfg lands after the winner's format
// blob. Whoever finishes last rewrites the blobcfg under the winning keys,
// so the repository stays readable.
class RacingBlobs final : public Blobs {
 public:
  // Holds a reference, so the inner store must outlive this wrapper. Calls are passed straight
  // through, apart from the hook in putIfAbsent.
  explicit RacingBlobs(MemBlobs& inner) : inner_(inner) {}
  // Runs once, just before the format blob is written through this wrapper, which is the moment
  // when another creator can still win.
  std::function<void()> beforeFormatPut;
  Result<Bytes> get(const Context& c, const std::string& id) override { return inner_.get(c, id); }
  Result<Bytes> getRange(const Context& c, const std::string& id, std::int64_t o, std::int64_t l) override {
    return inner_.getRange(c, id, o, l);
  }
  Status put(const Context& c, const std::string& id, std::string_view d) override { return inner_.put(c, id, d); }
  Status putIfAbsent(const Context& c, const std::string& id, const Bytes& d) override {
    // exchange empties the member before the old function is called, so the hook cannot fire a
    // second time. When it returns, the format blob is already there and the write below finds it
    // present.
    if (id == kFormatBlobID && beforeFormatPut) std::exchange(beforeFormatPut, nullptr)();
    return inner_.putIfAbsent(c, id, d);
  }
  Result<std::vector<BlobInfo>> list(const Context& c, const std::string& p) override { return inner_.list(c, p); }
  Status remove(const Context& c, const std::string& id) override { return inner_.remove(c, id); }

 private:
  MemBlobs& inner_;
};

// The hook runs a complete creation on the shared store while the first is halfway through, giving
// the race in a fixed order without threads.
TEST(Format, RacingCreatorsLeaveAReadableRepository) {
  MemBlobs shared;
  RacingBlobs loser(shared);
  // The inner creation goes to the shared store directly and not through the wrapper, so it does
  // not meet the hook.
  loser.beforeFormatPut = [&] { ASSERT_TRUE(createRepository(formatCtx, shared, kPassword, {})); };
  Status st = createRepository(formatCtx, loser, kPassword, {});
  EXPECT_TRUE(st.error().is(ErrAlreadyInitialized()));
  // This also checks the blobcfg, since one that does not decrypt under the winner's keys makes
  // the opening fail.
  EXPECT_TRUE(openRepository(formatCtx, shared, kPassword));
}

// A creation hands back the keys it derived, so the opening after it does
// not derive them again; keys of another format blob are not used.
TEST(Format, KeysDerivedByTheCreationOpenWhatItCreated) {
  MemBlobs blobs;
  Keys derived;
  // The last argument receives the derived keys, which are then compared with those an opening
  // derives from the password alone.
  ASSERT_TRUE(createRepository(formatCtx, blobs, kPassword, {}, &derived));
  Repository plain = openRepository(formatCtx, blobs, kPassword).value();
  EXPECT_EQ(derived.keyAlgo, "scrypt-65536-8-1");
  EXPECT_EQ(derived.uniqueID, plain.format.uniqueID);
  EXPECT_EQ(derived.formatKey, plain.keys.formatKey);
  // Algorithm and unique ID match the stored blob here, so the supplied keys are taken and must
  // lead to the same master key.
  Repository reused = openRepository(formatCtx, blobs, kPassword, &derived).value();
  EXPECT_EQ(reused.parameters.masterKey, plain.parameters.masterKey);
  EXPECT_EQ(reused.keys.derivationRoot, plain.keys.derivationRoot);

  // They are used as they are: keys for this blob that are not the
  // password's do not open it.
  Keys wrong = derived;
  // The algorithm and unique ID still match, so these keys are chosen although one bit is wrong.
  // The failure shows that there is no second attempt with the password, even though the right one
  // was given.
  wrong.parameterKey[0] ^= 1;
  EXPECT_EQ(openRepository(formatCtx, blobs, kPassword, &wrong).error().what(), "invalid repository password");

  // Another repository's keys are passed over.
  MemBlobs other;
  Keys otherKeys;
  ASSERT_TRUE(createRepository(formatCtx, other, kPassword, {}, &otherKeys));
  // Both repositories have the same password, so it is the random unique ID that tells their keys
  // apart.
  ASSERT_NE(otherKeys.uniqueID, derived.uniqueID);
  EXPECT_EQ(openRepository(formatCtx, blobs, kPassword, &otherKeys).value().parameters.masterKey,
            plain.parameters.masterKey);

  // The creator that lost a race gets the winner's keys.
  MemBlobs shared;
  RacingBlobs loser(shared);
  loser.beforeFormatPut = [&] { ASSERT_TRUE(createRepository(formatCtx, shared, kPassword, {})); };
  Keys lost;
  // Creation reports failure and still fills in the keys, so a caller that finds the repository
  // already made can open it with them.
  EXPECT_TRUE(createRepository(formatCtx, loser, kPassword, {}, &lost).error().is(ErrAlreadyInitialized()));
  EXPECT_EQ(lost.uniqueID, openRepository(formatCtx, shared, kPassword).value().format.uniqueID);
  EXPECT_TRUE(openRepository(formatCtx, shared, kPassword, &lost));
}

// The first table holds what creation refuses, the second what opening refuses or repairs. Opening
// is the more lenient: a pack size of 0 is replaced there, while creation rejects sizes below the
// minimum.
TEST(Format, ParameterChecksAndVersions) {
  struct Case {
    std::function<void(Parameters&)> change;
    std::string want;
  };
  // The pack size limits are 10 and 120 MiB, 10485760 and 125829120 bytes, and the cases lie one
  // byte outside each.
  for (const Case& c : std::vector<Case>{
           {[](Parameters& p) { p.maxPackSize = 10485759; }, "max pack size too small, must be >= 10485760"},
           {[](Parameters& p) { p.maxPackSize = 125829121; }, "max pack size too big, must be <= 125829120"},
           {[](Parameters& p) { p.indexVersion = 3; }, "invalid index version, supported versions are 1 & 2"},
           {[](Parameters& p) { p.epochParameters.MinEpochDuration = 0; }, "invalid epoch parameters"},
           {[](Parameters& p) { p.epochParameters.EpochAdvanceOnCountThreshold = 0; }, "invalid epoch parameters"},
       }) {
    // Starts from the defaults in each case, so the one changed field is the reason for the error.
    Parameters p;
    c.change(p);
    EXPECT_EQ(checkParameters(p).error().what(), c.want);
    MemBlobs blobs;
    CreateOptions opts;
    opts.parameters = p;
    EXPECT_EQ(createRepository(formatCtx, blobs, kPassword, opts).error().what(), c.want);
    // The check comes before the first write, so a refused creation leaves no orphaned blob
    // behind.
    EXPECT_TRUE(blobs.raw().empty());
  }

  // What a reader accepts of the stored parameters.
  struct Open {
    std::function<void(Parameters&)> change;
    std::string want;  // empty: opens
  };
  MemBlobs created;
  ASSERT_TRUE(createRepository(formatCtx, created, kPassword, {}));
  const Repository repo = openRepository(formatCtx, created, kPassword).value();
  for (const Open& c : std::vector<Open>{
           {[](Parameters& p) { p.version = 4; },
            "can't handle repositories created using version 4 (min supported 1, max supported 3)"},
           {[](Parameters& p) { p.version = 0; },
            "can't handle repositories created using version 0 (min supported 1, max supported 3)"},
           {[](Parameters& p) { p.indexVersion = 5; }, "index version 5 is not supported"},
           {[](Parameters& p) { p.indexVersion = 0; }, ""},
           {[](Parameters& p) { p.maxPackSize = 0; }, ""},
           {[](Parameters& p) { p.upgradeLockJSON = R"({"ownerID":"other"})"; }, "repository upgrade in progress"},
           {[](Parameters& p) { p.requiredFeaturesJSON = R"([{"feature":"f1","ifNotUnderstood":{}}])"; },
            "this repository requires feature \"f1\" that this client does not support"},
           {[](Parameters& p) { p.requiredFeaturesJSON = R"([{"feature":"f2","ifNotUnderstood":{"warn":true}}])"; },
            ""},
       }) {
    MemBlobs blobs;
    // Copies the whole store, blobcfg included, so that the format blob replaced below is the one
    // difference from a repository that opens.
    blobs.raw() = created.raw();
    Parameters p = repo.parameters;
    c.change(p);
    FormatBlob f = repo.format;
    // Sealing again under the repository's own key and additional data lets decryption succeed, so
    // a refusal must come from the changed parameters.
    f.encryptedBlockFormat = sealGCM(repo.keys.parameterKey, encodeParameters(p), repo.keys.parameterAAD,
                                     secureRandom())
                                 .value();
    blobs.raw()[kFormatBlobID] = encodeFormatBlob(f);
    auto r = openRepository(formatCtx, blobs, kPassword);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      // A stored index version of 0 is replaced on reading, so later code does not meet the zero.
      EXPECT_NE(r->parameters.indexVersion, 0);
      // 20971520 is the default of 20 MiB, which also takes the place of a stored 0.
      EXPECT_EQ(r->parameters.maxPackSize, 20971520);
    } else {
      EXPECT_EQ(r.error().what(), c.want);
    }
  }
}

TEST(Format, PBKDF2IsReadAndKeysFollowPasswordChange) {
  // A repository whose format key came from PBKDF2 and whose keys derive
  // from that key (password change off), written by hand.
  FormatBlob f{"other", "v1", "", Bytes(32, '\x07'), kKeyAlgoPBKDF2, "AES256_GCM", {}};
  // Distinct secret and master key, so that a derivation from the wrong one would give a different
  // result at the end.
  Parameters p;
  p.secret = Bytes(32, 's');
  p.masterKey = Bytes(32, 'm');
  // Makes the format key the root for derived keys in place of the master key.
  p.enablePasswordChange = false;
  // The count must be the one named by the stored algorithm, pbkdf2-sha256-600000, or the opening
  // would derive another key and report a wrong password.
  Bytes fk = pbkdf2SHA256(kPassword, f.uniqueID, 600000, 32).value();
  Bytes key = hkdfSHA256(fk, f.uniqueID, "AES", 32).value();
  Bytes aad = hkdfSHA256(fk, f.uniqueID, "CHECKSUM", 32).value();
  f.encryptedBlockFormat = sealGCM(key, encodeParameters(p), aad, secureRandom()).value();
  MemBlobs blobs;
  // No blobcfg is written; opening accepts that.
  blobs.raw()[kFormatBlobID] = encodeFormatBlob(f);
  Repository repo = openRepository(formatCtx, blobs, kPassword).value();
  EXPECT_EQ(repo.keys.formatKey, fk);
  // The expected value is built from the format key, the counterpart of the master key used in the
  // first test.
  EXPECT_EQ(repo.keys.derive("x", 16).value(), hkdfSHA256(fk, f.uniqueID, "x", 16).value());
}

TEST(Format, FormatBlobEscapesHTML) {
  FormatBlob f{"<a&b>", "", "", "", kKeyAlgoScrypt, "AES256_GCM", {}};
  std::string text = encodeFormatBlob(f);
  EXPECT_NE(text.find("\"tool\": \"\\u003ca\\u0026b\\u003e\""), std::string::npos);
  // An empty encrypted block is left out together with its key, not written as an empty string.
  EXPECT_EQ(text.find("encryptedBlockFormat"), std::string::npos);
  // Reading undoes the escapes, so the name survives the round trip unchanged.
  EXPECT_EQ(decodeFormatBlob(text).value().tool, "<a&b>");
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
