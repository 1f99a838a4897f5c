// The reference tables of the server packages, as start-up builds them.
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "db/migrations/migrations.h"
#include "internal/attempts/attempts.h"
#include "internal/audit/audit.h"
#include "internal/authz/authz.h"
#include "internal/billing/billing.h"
#include "internal/connections/connections.h"
#include "internal/credentials/credentials.h"
#include "internal/events/events.h"
#include "internal/gateway/gateway.h"
#include "internal/identity/identity.h"
#include "internal/inference/modelpolicy/modelpolicy.h"
#include "internal/kinds/kinds.h"
#include "internal/ledger/ledger.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/refdata/refdata.h"
#include "internal/platform/sqldb/sqldb.h"
#include "internal/pricing/pricing.h"
#include "internal/processes/processes.h"
#include "internal/server/init.h"
#include "internal/store/store.h"
#include "internal/supply/supply.h"

namespace kelvo::server {
namespace {

// Compares the tables that start-up builds with expected values written out here: their sizes,
// chosen entries, the edges of the name patterns, fixed identifiers, error identity, base32,
// checkpoint evidence and the registered migration. The fixture runs server::init() for the suite,
// and the tests then read the tables through each package's accessors. They change none of them,
// so the order of the tests does not matter. The sizes are exact, so adding or removing an entry
// in a counted table needs the matching number changed here.
class ServerTables : public ::testing::Test {
 protected:
  // Has to come before the first test: a table such as authz::Vocabulary() stops the program when
  // it is read before start-up.
  static void SetUpTestSuite() { ASSERT_TRUE(server::init()); }
};

// Matches whole strings only. A list holding "*:read" does not count as holding
// "auditevents:read".
bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(ServerTables, ScopeVocabularyAndRoles) {
  const auto& vocab = authz::Vocabulary();
  // Fatal on a mismatch, because the lines below index the list and call back(), which is
  // undefined on an empty vector.
  ASSERT_EQ(vocab.size(), 86u);
  // '*' sorts before the letters, and "*" is a prefix of "*:read", so the two wildcards lead the
  // sorted list in this order.
  EXPECT_EQ(vocab[0], "*");
  EXPECT_EQ(vocab[1], "*:read");
  EXPECT_EQ(vocab.back(), "workspaces:write");
  EXPECT_TRUE(std::is_sorted(vocab.begin(), vocab.end()));
  // is_sorted accepts equal neighbours, so duplicates are caught here: a set drops them and would
  // come out smaller.
  EXPECT_EQ(std::set<std::string>(vocab.begin(), vocab.end()).size(), vocab.size());

  const auto& roles = authz::roleScopes();
  EXPECT_EQ(roles.at("viewer").size(), 1u);
  EXPECT_EQ(roles.at("member").size(), 30u);
  EXPECT_EQ(roles.at("admin").size(), 42u);
  EXPECT_EQ(roles.at("owner"), roles.at("admin"));
  EXPECT_NE(&roles.at("owner"), &roles.at("admin"));  // its own copy
  // One more than the admin's 42, with gradings:write at the end. The loop at the end of this test
  // checks that no role holds that scope.
  EXPECT_EQ(authz::gradingScopes().size(), 43u);
  EXPECT_EQ(authz::gradingScopes().back(), "gradings:write");

  EXPECT_TRUE(has(roles.at("admin"), "billing:write"));
  EXPECT_TRUE(has(roles.at("owner"), "billing:write"));
  EXPECT_FALSE(has(roles.at("member"), "billing:write"));
  EXPECT_TRUE(has(roles.at("admin"), "auditevents:read"));
  EXPECT_FALSE(has(roles.at("member"), "auditevents:read"));
  for (const char* s : {"events:read", "attempts:read", "offerings:read", "functions:claim", "gradings:write"}) {
    EXPECT_TRUE(authz::ValidScope(s)) << s;
  }
  // Validity belongs to the whole scope, not to its two halves: events:read is valid above, yet
  // events:write is not.
  for (const char* s : {"events:write", "attempts:write", "jobs:delete", ""}) EXPECT_FALSE(authz::ValidScope(s)) << s;
  for (const auto& [role, scopes] : roles) {
    EXPECT_FALSE(has(scopes, "functions:claim")) << role;
    EXPECT_FALSE(has(scopes, "gradings:write")) << role;
  }
}

TEST_F(ServerTables, Patterns) {
  struct Case {
    bool (*match)(std::string_view);
    // Owns its text. The cases build strings such as std::string(64, 'A') as temporaries, and a
    // view of one would dangle once the array is initialised.
    std::string text;
    bool want;
  };
  // Most cases sit in pairs on either side of a limit. A billing code passes at 2 and 64
  // characters and fails at 1 and 65; a DNS label passes at 63 and fails at 64. The failing
  // isToken43 text is 42 + 1 = 43 characters long, so it is the '=' that fails it, not the length.
  // isSensitiveName also matches inside a longer word, which is why "tokenizer" counts.
  const Case cases[] = {
      {billing::validCode, "AB", true},
      {billing::validCode, std::string(64, 'A'), true},
      {billing::validCode, std::string(65, 'A'), false},
      {billing::validCode, "A", false},
      {billing::validCode, "Ab", false},
      {pricing::isCPUOffering, "cpu-4x16", true},
      {pricing::isCPUOffering, "cpu-04x16", false},
      {pricing::isCPUOffering, "cpu-0x16", false},
      {audit::isDottedName, "job.create", true},
      {audit::isDottedName, "key.rotated_at", true},
      {audit::isDottedName, "job", false},
      {audit::isSensitiveName, "apiToken", true},
      {audit::isSensitiveName, "X-Authorization", true},
      {audit::isSensitiveName, "PRIVATE_KEY", true},
      {audit::isSensitiveName, "tokenizer", true},
      {audit::isSensitiveName, "name", false},
      {identity::isDNSLabel, std::string(63, 'a'), true},
      {identity::isDNSLabel, std::string(64, 'a'), false},
      {identity::isDNSLabel, "-a", false},
      {identity::isDNSLabel, "a-", false},
      {identity::isToken43, std::string(43, '_'), true},
      {identity::isToken43, std::string(42, 'a') + "=", false},
      {kinds::isKindName, "DevBox", true},
      {kinds::isKindName, "devBox", false},
      {kinds::isPlural, "devboxes", true},
      {events::isEventWord, "Scheduled", true},
      {events::isEventWord, "S", false},
      {processes::isIdentifier, "_x1", true},
      {processes::isIdentifier, "1x", false},
      {connections::isOwnerName, "kelvo/cli", true},
      {connections::isOwnerName, "kelvo", false},
      {connections::isCommitHash, std::string(40, 'A'), true},
      {connections::isCommitHash, std::string(39, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match(c.text), c.want) << c.text;
}

TEST_F(ServerTables, FixedIdentifiers) {
  EXPECT_EQ(refdata::formatUUID(ledger::accountIDs().at("revenue:compute")), "00000000-0000-7000-8001-000000000002");
  // The tail is hexadecimal: 0b is 11, the same as the number of accounts checked below.
  EXPECT_EQ(refdata::formatUUID(ledger::accountIDs().at("migration_clearing")), "00000000-0000-7000-8001-00000000000b");
  EXPECT_EQ(ledger::accountIDs().size(), 11u);
  EXPECT_EQ(refdata::formatUUID(billing::fixedID2()), "6f1d7c2e-3b8a-5e47-9c0d-2a6b4e8f1c35");
  // A finite value, 2^40 seconds, so it can still be compared and stored like other times.
  EXPECT_EQ(billing::never().seconds, 1099511627776);
  // The published vector of a name-based UUID, then the offerings id from its URL.
  EXPECT_EQ(refdata::formatUUID(refdata::uuidV5(refdata::namespaceDNS(), "python.org")),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // A name-based UUID depends only on its namespace and name, so the id stays the same from run to
  // run and changes if the URL does.
  EXPECT_EQ(supply::offeringsID(), refdata::uuidV5(refdata::namespaceURL(), "https://kelvo.dev/offerings"));
  // One digit short, 35 characters. The next text has the full 36 but an 'x' in place of the first
  // dash.
  EXPECT_FALSE(refdata::parseUUID("886313e1-3b8a-5372-9b90-0c9aee199e5"));
  EXPECT_FALSE(refdata::parseUUID("886313e1x3b8a-5372-9b90-0c9aee199e5d"));
  // Upper-case input is accepted, and formatting gives lower case.
  EXPECT_EQ(refdata::formatUUID(*refdata::parseUUID("886313E1-3B8A-5372-9B90-0C9AEE199E5D")),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST_F(ServerTables, CredentialTagsAreABijection) {
  const auto& tags = credentials::tags();
  ASSERT_EQ(tags.size(), 12u);
  // Following each tag back to its kind shows that no two kinds share one: the reverse table holds
  // a single kind per tag, so the other kind would fail here. The equal sizes checked after the
  // loop rule out extra reverse entries.
  for (const auto& [kind, tag] : tags) {
    EXPECT_EQ(tag.size(), kind == "invite" ? 3u : 2u) << kind;
    EXPECT_EQ(credentials::kindsByTag().at(tag), kind);
  }
  EXPECT_EQ(credentials::kindsByTag().size(), 12u);
  // Both start zeroed, so a call that reported success without filling its array twice over would
  // leave them equal.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(credentials::randomBytes(a));
  ASSERT_TRUE(credentials::randomBytes(b));
  EXPECT_NE(a, b);
}

TEST_F(ServerTables, ErrorsKeepTheirIdentity) {
  // Identity's not-found is the database's no-rows value itself.
  EXPECT_TRUE(identity::ErrNotFound().is(sqldb::ErrNoRows()));
  // Stronger than is(), which also holds for an error that wraps another: both names must refer to
  // one object.
  EXPECT_EQ(&identity::ErrNotFound(), &sqldb::ErrNoRows());
  // A malformed continue token is also a field-selector error.
  EXPECT_EQ(store::ErrMalformedContinue().what(), "field selector on an undeclared field: malformed continue token");
  // The relation runs one way, from the specific error to the general one. Code that handles both
  // has to test for the malformed token first.
  EXPECT_TRUE(store::ErrMalformedContinue().is(store::ErrFieldSelector()));
  EXPECT_FALSE(store::ErrFieldSelector().is(store::ErrMalformedContinue()));
  // The gateway's errors are the attempts package's values, both ways.
  EXPECT_EQ(gateway::ErrFenced().what(), "fenced");
  EXPECT_EQ(gateway::ErrSessionClosed().what(), "node session closed");
  EXPECT_TRUE(gateway::ErrRateLimited().is(attempts::protocolError(9)));
  // Wrapping adds context to the message but keeps the identity, so callers should compare with
  // is() and not by text.
  EXPECT_TRUE(attempts::protocolError(9).wrap("deliver").is(gateway::ErrRateLimited()));
  EXPECT_FALSE(gateway::ErrRateLimited().is(gateway::ErrEgressQuota()));
}

TEST_F(ServerTables, ProcessParentsAndStreams) {
  EXPECT_EQ(processes::idPrefixes().at("Sandbox"), "sbx");
  EXPECT_EQ(processes::idPrefixes().at("Workspace"), "wsp");
  // A different table from idPrefixes: Workspace is "wsp" there and "ws" here, so the two cannot
  // stand in for each other.
  EXPECT_EQ(processes::tags().at("Workspace"), "ws");
  EXPECT_EQ(gateway::parentsByResource().at("jobs"), "Job");
  EXPECT_EQ(gateway::resourcesByParent().at("Sandbox"), "sandboxes");
  const auto& v5 = gateway::streamProtocols().at("v5.channel.k8s.io");
  // The index is the channel number on the wire. In this Kubernetes protocol 0 is stdin, 3 the
  // error status and 4 the terminal resize, so 0 and 4 come from the client and 3 goes to it.
  ASSERT_EQ(v5.channels.size(), 5u);
  EXPECT_TRUE(v5.channels[0].fromClient);
  EXPECT_FALSE(v5.channels[3].fromClient);
  EXPECT_TRUE(v5.channels[4].fromClient);
  EXPECT_EQ(attempts::paths().at("SSH"), 4);
  // authz::roleScopes() does have a viewer, so the two role tables do not share the same keys.
  EXPECT_EQ(identity::roles().count("viewer"), 0u);
  EXPECT_EQ(pricing::units().at("mChars").second, "1M characters");
  EXPECT_EQ(connections::hostSuffixes().at("Supabase").size(), 2u);
}

TEST_F(ServerTables, LowerCaseBase32WithoutPadding) {
  // RFC 4648's vectors, lower case and unpadded.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(crypto::encodeBase32(plain), encoded);
    auto back = crypto::decodeBase32(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  // Decoding does not fold case, so the first capital is already an error. The offset counts from
  // 0: in the next text six good characters put the '=' at byte 6.
  EXPECT_EQ(crypto::decodeBase32("MZXW6").error().what(), "illegal base32 data at input byte 0");
  EXPECT_EQ(crypto::decodeBase32("mzxw6y=").error().what(), "illegal base32 data at input byte 6");
  // One character carries 5 bits, too few for a byte.
  EXPECT_FALSE(crypto::decodeBase32("m"));
}

TEST_F(ServerTables, CheckpointEvidence) {
  const std::string hub(modelpolicy::kHubPrefix);
  const std::string rev(40, 'a');
  auto row = [&](std::string p, std::string m, std::string repo, std::string r, std::string lic) {
    return p + "\t" + m + "\t" + repo + "\t" + r + "\t" + lic + "\n";
  };
  // Comment and blank lines are skipped. The key is provider:model and the value
  // repository@revision; the licence must be present but is not part of the value.
  auto good = modelpolicy::loadCheckpoints("# comment\n\n" + row("groq", "openai/gpt-oss-120b", hub + "openai/gpt-oss-120b", rev, "apache-2.0"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at("groq:openai/gpt-oss-120b"), hub + "openai/gpt-oss-120b@" + rev);

  // Each text breaks one rule and keeps the others, so a check that went missing would let its row
  // load.
  const std::string bad[] = {
      "groq\tm\t" + hub + "r\t" + rev + "\n",                                  // four fields
      row("groq", "m", hub + "r", rev, ""),                                  // no licence
      row("groq", "m", hub + "r", std::string(39, 'a'), "mit"),             // short revision
      row("groq", "m", "https://example.com/r", rev, "mit"),                // another host
      row("", "m", hub + "r", rev, "mit"),                                   // no provider
  };
  for (const auto& text : bad) {
    auto r = modelpolicy::loadCheckpoints(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().what(), "invalid open-weight checkpoint evidence");
  }
  // The repositories differ but the key, groq:m, is the same. A repeat is refused rather than
  // letting one row win.
  auto dup = modelpolicy::loadCheckpoints(row("groq", "m", hub + "a", rev, "mit") + row("groq", "m", hub + "b", rev, "mit"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().what(), "duplicate open-weight checkpoint evidence");
  // The shipped table fails closed: what it does not list is unavailable.
  EXPECT_FALSE(modelpolicy::reviewedCheckpoint("groq", "openai/gpt-oss-120b"));
}

TEST_F(ServerTables, JobQueueMigrationIsRegistered) {
  const auto& m = migrations::registered();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].version, 20261001000100);
  // Its exec succeeds on any statement, so the failures below come from the migration itself and
  // not from the database.
  struct NoDatabase : sqldb::Handle {
    Status exec(std::string_view) override { return {}; }
  } db;
  auto up = m[0].up(db);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().what().find("not part of this build"), std::string::npos);
  EXPECT_FALSE(m[0].down(db));
}

}  // namespace
}  // namespace kelvo::server
