/*
 * Converts identifiers between their text and a prefix with a 128-bit value. init builds one set
 * of tables, kept until the program ends, and lookups reach it through tables(), which aborts when
 * it is absent. Parse splits the text, checks the prefix against the tables and hands the rest to
 * decodeSuffix; String goes the other way through encodeSuffix. Formatting reads no tables, so it
 * works before init, while checking a prefix does not.
 */
#include "internal/platform/ids/ids.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "internal/gotext/gotext.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::ids {
namespace {

// The digits stand in ascending ASCII order and the suffix has a fixed width, so suffixes sort as
// text in the same order as their UUID bytes. The letters i, l, o and u are absent, and so are
// capitals, which decoding rejects.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kSuffixLength = 26;

// The rows in written order, with the lookups derived from them. kinds repeats the names because
// byKind sorts its keys and loses that order.
struct Tables {
  std::vector<std::pair<std::string, Prefix>> rows;
  std::map<std::string, Prefix> byKind;
  std::set<Prefix> known;
  std::vector<std::string> kinds;
  refdata::Pattern dnsLabel;
  ID systemOrg;
};

Result<std::unique_ptr<Tables>> build() {
  auto owned = std::make_unique<Tables>();
  Tables& t = *owned;
  // Organization and OrgRecord share "org", so known ends up one smaller than the rows. A prefix
  // therefore does not always identify a single kind.
  t.rows = {
      {"MarketplaceEntry", "mke"}, {"MarketplaceContract", "mkc"}, {"Organization", "org"},
      {"Project", "prj"},          {"Member", "mem"},              {"Invite", "inv"},
      {"APIKey", "key"},           {"ServiceAccount", "sa"},       {"OAuthGrant", "oag"},
      {"SSHKey", "ssk"},           {"Quota", "quo"},               {"WebhookEndpoint", "whk"},
      {"Event", "evt"},            {"AuditEvent", "aud"},          {"Job", "job"},
      {"Pipeline", "pl"},          {"Sweep", "swp"},               {"Attempt", "att"},
      {"Sandbox", "sbx"},          {"Process", "prc"},             {"Workspace", "wsp"},
      {"App", "app"},              {"Function", "fn"},             {"FunctionCall", "fnc"},
      {"Agent", "agt"},            {"AgentRun", "arun"},           {"AgentGroup", "agrp"},
      {"Model", "mdl"},            {"InferenceEndpoint", "iep"},   {"Environment", "env"},
      {"TrainingJob", "tj"},       {"TrainingRuntime", "trt"},     {"Volume", "vol"},
      {"Secret", "sec"},           {"Image", "img"},               {"Connection", "con"},
      {"BillingAccount", "bac"},   {"TopUp", "top"},               {"Budget", "bud"},
      {"CreditGrant", "grt"},      {"Transaction", "txn"},         {"UsageRecord", "use"},
      {"Offering", "ofr"},         {"Pool", "pool"},               {"PoolAction", "pact"},
      {"Node", "bnod"},            {"ReservedHost", "rsvh"},       {"EnrollmentToken", "etok"},
      {"CloudAccount", "cld"},     {"User", "usr"},                {"Allocation", "alc"},
      {"NodeRecord", "nod"},       {"Placement", "plc"},           {"Hold", "hld"},
      {"InferenceRequest", "ireq"}, {"OrgRecord", "org"},
  };
  for (const auto& [kind, prefix] : t.rows) {
    t.byKind.emplace(kind, prefix);
    t.known.insert(prefix);
    t.kinds.push_back(kind);
  }
  // One character at each end and up to 61 between them allow 1 to 63 characters, with no hyphen
  // first or last.
  auto label = refdata::Pattern::compile("DNS label", "^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$");
  if (!label) return fail(label.error().wrap("ids"));
  t.dnsLabel = std::move(*label);
  // A fixed value in the UUID layout: the high half of byte 6 is version 7 and the top bits of
  // byte 8 are the variant. Its text is "org_0000000000e008000000000001"; changing a byte changes
  // the organisation's ID.
  UUID sys{};
  sys[6] = 0x70;
  sys[8] = 0x80;
  sys[15] = 0x01;
  t.systemOrg = ID("org", sys);
  return owned;
}

// Built by init(), once, from main; never on first use.
const Tables* built = nullptr;

const Tables& tables() {
  if (built == nullptr) {
    std::fprintf(stderr, "fatal: ids used before start-up\n");
    std::abort();
  }
  return *built;
}

Error invalid(std::string rest) {
  return wrapWith(ErrInvalidID().what() + ": " + rest, ErrInvalidID());
}

}  // namespace

bool Prefix::Known() const { return tables().known.count(*this) != 0; }

const Error& ErrInvalidID() {
  static const Error e = newError("invalid id");
  return e;
}

// Reads the UUID as one big-endian number and writes its digits from the right, five bits at a
// time. 26 digits have room for 130 bits, so the first carries just the top three and lies between
// '0' and '7'.
std::string encodeSuffix(const UUID& u) {
  unsigned __int128 v = 0;
  for (std::uint8_t b : u) v = (v << 8) | b;
  std::string out(kSuffixLength, '0');
  for (std::size_t i = 0; i < kSuffixLength; ++i) {
    out[kSuffixLength - 1 - i] = kAlphabet[static_cast<std::size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

Result<UUID> decodeSuffix(std::string_view s) {
  if (s.size() != kSuffixLength) return fail(newError("invalid length"));
  unsigned __int128 v = 0;
  for (char c : s) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return fail(newError("invalid base32 character"));
    v = (v << 5) | pos;  // the two bits shifted out at the top are zero: the first digit is 0-7
  }
  // A first digit of 8 or more would need bits above the 128th, which the shifts have already
  // dropped. Without this check two different texts could decode to the same UUID. Letters sort
  // after '8' in ASCII, so the one comparison covers them too.
  if (static_cast<unsigned char>(s[0]) >= '8') return fail(newError("invalid base32 character"));
  UUID u{};
  for (int i = 15; i >= 0; --i) {
    u[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return u;
}

std::string ID::String() const {
  if (IsZero()) return "";
  return prefix_.str() + "_" + encodeSuffix(u_);
}

// Both parts must be empty: a prefix with an all-zero UUID is a real ID and prints with 26 zeros.
bool ID::IsZero() const {
  if (!prefix_.empty()) return false;
  for (auto b : u_) {
    if (b != 0) return false;
  }
  return true;
}

Status ID::UnmarshalText(std::string_view text) {
  auto id = Parse(text);
  if (!id) return fail(id.error());
  *this = std::move(*id);
  return {};
}

Result<ID> Parse(std::string_view text) {
  // Cuts at the last underscore, which is not a suffix digit, so what follows it is the whole
  // suffix.
  auto cut = text.rfind('_');
  if (cut == std::string_view::npos || cut == 0) {
    return fail(invalid(gotext::quote(text) + " has no prefix"));
  }
  Prefix prefix{std::string(text.substr(0, cut))};
  if (!prefix.Known()) return fail(invalid("unknown prefix " + gotext::quote(prefix.str())));
  std::string_view suffix = text.substr(cut + 1);
  // Tested ahead of decodeSuffix to give the range its own message. An empty suffix, as in "org_",
  // gets this message too, while other wrong lengths are left to decodeSuffix.
  if (suffix.empty() || static_cast<unsigned char>(suffix[0]) >= '8') {
    return fail(invalid(gotext::quote(text) + " is out of the 128-bit range"));
  }
  auto u = decodeSuffix(suffix);
  if (!u) return fail(invalid(gotext::quote(text) + ": " + u.error().what()));
  return ID(std::move(prefix), *u);
}

Result<ID> ParseAs(const Prefix& want, std::string_view text) {
  auto id = Parse(text);
  if (!id) return id;
  // Compares prefixes, not kinds, so an "org" ID passes for either kind that uses that prefix.
  if (id->prefix() != want) {
    return fail(invalid(gotext::quote(text) + " is not a " + want.str() + " id"));
  }
  return id;
}

const std::map<std::string, Prefix>& prefixTable() { return tables().byKind; }
const std::set<Prefix>& knownPrefixes() { return tables().known; }
const std::vector<std::string>& prefixTableKinds() { return tables().kinds; }
const ID& SystemOrgID() { return tables().systemOrg; }
Status init() {
  if (built != nullptr) return {};
  auto t = build();
  if (!t) return fail(t.error());
  // Ownership is given up on purpose: the references returned by prefixTable, SystemOrgID and the
  // others stay valid until exit. A failed build leaves built null, so init can be called again.
  built = t->release();
  return {};
}

bool initialized() { return built != nullptr; }
bool matchesDNSLabel(std::string_view s) {
  return tables().dnsLabel.matches(s);
}

}  // namespace kelvo::ids
