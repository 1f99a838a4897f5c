// The emulator's own table of the platform's resources. It is kept apart from
// the client's scheme on purpose: the client must learn these facts from
// discovery, so the two are written independently.
#include <cctype>

#include "internal/base/strings.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {
namespace {

// make turns Project into a namespaced resource and Org into one that is not.
enum class Scope { Project, Org };
// Chooses the verbs a kind is served with, through verbsOf. A row that names no access gets Full.
enum class Access { Full, ReadOnly, ReadDelete, Issued, Started };

// Derives the resource name from the ending of a lower-case singular; the first rule that matches
// wins. The rules are a small part of English: a word in "sh" would just get an "s". Row has no
// field to override the result, so check it when you add a kind.
std::string plural(const std::string& singular) {
  // A y after a consonant becomes ies, so marketplaceentry gives marketplaceentries. After a vowel
  // it stays: apikey falls through to the last rule and gives apikeys. The size check keeps size()
  // - 2 from wrapping round on a one-letter word.
  if (singular.ends_with("y") && singular.size() > 1 &&
      std::string("aeiou").find(singular[singular.size() - 2]) == std::string::npos) {
    return singular.substr(0, singular.size() - 1) + "ies";
  }
  // Thus process gives processes and sandbox gives sandboxes.
  if (singular.ends_with("s") || singular.ends_with("x") || singular.ends_with("ch")) {
    return singular + "es";
  }
  return singular + "s";
}

// Each list is in alphabetical order. Besides Full, only Started can patch, and update is left to
// Full alone.
std::vector<std::string> verbsOf(Access a) {
  switch (a) {
    case Access::ReadOnly: return {"get", "list", "watch"};
    case Access::ReadDelete: return {"delete", "get", "list"};
    // Made once and never changed, only revoked.
    case Access::Issued: return {"create", "delete", "get", "list", "watch"};
    // Made by a subresource of their owner, then steered and removed.
    case Access::Started: return {"delete", "get", "list", "patch", "watch"};
    // Full leaves the switch for the return below, which also gives the function a value on every
    // path.
    case Access::Full: break;
  }
  return {"create", "delete", "get", "list", "patch", "update", "watch"};
}

// Rows are filled by position. The three lists share one type, so swapping two of them in a row
// still compiles and puts, say, a category among the short names.
struct Row {
  const char* kind;
  Scope scope;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
  std::vector<std::string> subresources;
  // Last and with a default, so a row with the full set of verbs can leave it out.
  Access access = Access::Full;
};

// Expands a row into a table entry. The singular must be set before the resource, which is derived
// from it: SSHKey gives singular sshkey and resource sshkeys, not namespaced, with all seven
// verbs.
ResourceInfo make(const std::string& version, const Row& r) {
  ResourceInfo info;
  info.group = "kelvo.dev";
  info.version = version;
  info.kind = r.kind;
  info.singular = asciiLower(r.kind);
  info.resource = plural(info.singular);
  info.shortNames = r.shortNames;
  info.namespaced = r.scope == Scope::Project;
  info.verbs = verbsOf(r.access);
  info.categories = r.categories;
  info.subresources = r.subresources;
  return info;
}

std::vector<ResourceInfo> build() {
  const std::vector<std::string> others{"others"};
  const std::vector<std::string> billing{"billing"};
  const std::vector<std::string> access{"access"};
  // The registration order of the group's kinds, then the plain resources
  // the client reaches by path (members, API and SSH keys, invitations,
  // events, the Processes of running work).
  const std::vector<Row> v1{
      {"Agent", Scope::Project, {"ag"}, others, {}},
      {"AgentRun", Scope::Project, {"ar"}, others, {"answer", "log", "messages", "steps", "team", "team-controls"}},
      {"AgentGroup", Scope::Project, {"agg"}, others, {}},
      {"App", Scope::Project, {}, others, {}},
      {"Attempt", Scope::Project, {"att"}, others, {"log"}, Access::ReadOnly},
      {"Budget", Scope::Org, {}, billing, {}},
      {"CloudAccount", Scope::Org, {"ca"}, others, {"credentials", "inventory", "onboarding"}},
      {"Connection", Scope::Project, {"conn"}, others, {}},
      {"CreditGrant", Scope::Org, {}, billing, {}},
      {"EnrollmentToken", Scope::Org, {"et"}, access, {}},
      {"Environment", Scope::Org, {"env"}, others, {}},
      {"Function", Scope::Project, {"fn"}, others, {"log"}},
      {"FunctionCall", Scope::Project, {"fc"}, others, {}},
      {"Image", Scope::Project, {"img"}, others, {"log"}},
      {"InferenceEndpoint", Scope::Project, {"ie"}, others, {}},
      {"Job", Scope::Project, {"kj"}, others, {"log", "previews"}},
      {"MarketplaceContract", Scope::Org, {"mc"}, billing, {}},
      {"MarketplaceEntry", Scope::Org, {"me"}, billing, {}},
      {"Model", Scope::Org, {}, others, {}, Access::ReadOnly},
      {"Node", Scope::Org, {"no"}, others, {}, Access::ReadOnly},
      {"Offering", Scope::Org, {"ofr", "gpus"}, others, {}, Access::ReadOnly},
      {"Pipeline", Scope::Project, {"pl"}, others, {}},
      {"Pool", Scope::Org, {}, others, {"forecast", "recommendations", "utilization"}},
      {"PoolAction", Scope::Org, {"pa"}, others, {}},
      {"ReservedHost", Scope::Project, {"rh"}, others, {}, Access::ReadOnly},
      {"Sandbox", Scope::Project, {"sb"}, others, {"log", "previews"}},
      {"Secret", Scope::Project, {}, access, {}},
      {"ServiceAccount", Scope::Project, {"sa"}, access, {"tokens"}},
      {"Sweep", Scope::Project, {"sw"}, others, {}},
      {"TopUp", Scope::Org, {}, billing, {}},
      {"Volume", Scope::Project, {"vol"}, others, {}},
      {"WebhookEndpoint", Scope::Org, {"wh"}, others, {}},
      {"Workspace", Scope::Project, {"ws"}, others, {"log", "previews"}},
      {"Member", Scope::Org, {}, access, {}, Access::ReadOnly},
      {"APIKey", Scope::Org, {}, access, {}, Access::Issued},
      {"SSHKey", Scope::Org, {}, access, {}},
      {"Invite", Scope::Org, {}, access, {}, Access::Issued},
      {"Event", Scope::Project, {"ev"}, {}, {}, Access::ReadOnly},
      {"Process", Scope::Project, {}, {}, {"attach"}, Access::Started},
  };
  // The list a row stands in decides its version, so these two kinds exist under v1beta1 only.
  const std::vector<Row> v1beta1{
      {"TrainingRuntime", Scope::Project, {}, others, {}},
      {"TrainingJob", Scope::Project, {"tj"}, others, {}},
  };
  // The v1 entries come first, then those of v1beta1, each in the order written above.
  std::vector<ResourceInfo> out;
  for (const auto& r : v1) out.push_back(make("v1", r));
  for (const auto& r : v1beta1) out.push_back(make("v1beta1", r));
  return out;
}

}  // namespace

// The table is built on the first call and shared by later ones. C++ guards the initialization of
// a local static against concurrent first calls, and the reference stays valid until the program's
// static objects are destroyed.
const std::vector<ResourceInfo>& builtinResources() {
  static const std::vector<ResourceInfo> table = build();
  return table;
}

}  // namespace kelvo::emulator
