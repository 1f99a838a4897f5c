/*
 * Builds the scope tables in one pass at start-up and serves them read-only. The four resource
 * lists come first; the role lists and the vocabulary are both derived from them, and the build
 * fails when the writable lists disagree or a role holds a word outside the vocabulary. The
 * lookups at the end only read the finished tables, so init() has to succeed before they are used.
 */
#include "internal/authz/authz.h"

#include <algorithm>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::authz {

namespace {

struct Tables {
  std::vector<std::string> project, organization, readWrite, readOnly;
  std::vector<Scope> vocabulary;
  // The same words as vocabulary, kept as a set for ValidScope.
  std::set<Scope> valid;
  std::map<Role, std::vector<Scope>> roles;
  std::vector<Scope> grading;
};

refdata::Startup<Tables> tables("authz");

Result<Tables> build() {
  Tables t;
  t.project = {"marketplaceentries", "agentgroups", "agentruns", "agents", "apikeys", "apps",
               "connections", "environments", "functioncalls", "functions", "images",
               "inferenceendpoints", "jobs", "models", "oauthgrants", "pipelines", "poolactions",
               "pools", "processes", "sandboxes", "secrets", "sshkeys", "sweeps", "trainingjobs",
               "trainingruntimes", "volumes", "workspaces"};
  t.organization = {"marketplacecontracts", "billing", "cloudaccounts", "enrollmenttokens",
                    "members", "nodes", "organizations", "projects", "quotas",
                    "serviceaccounts", "webhookendpoints"};
  t.readWrite = {"marketplaceentries", "marketplacecontracts", "agentgroups", "agentruns",
                 "agents", "apikeys", "apps", "billing", "cloudaccounts", "connections",
                 "enrollmenttokens", "environments", "functioncalls", "functions", "images",
                 "inferenceendpoints", "jobs", "members", "models", "nodes", "oauthgrants",
                 "organizations", "pipelines", "poolactions", "pools", "processes", "projects",
                 "quotas", "sandboxes", "secrets", "serviceaccounts", "sshkeys", "sweeps",
                 "trainingjobs", "trainingruntimes", "volumes", "webhookendpoints", "workspaces"};
  t.readOnly = {"attempts", "auditevents", "events", "offerings"};

  // The read-write list is the union of the two writable lists.
  std::set<std::string> writable(t.project.begin(), t.project.end());
  writable.insert(t.organization.begin(), t.organization.end());
  // A set hides repeats, so the sizes are compared as well: 27 project and 11 organisation names
  // must make exactly 38 entries, and a name listed twice in readWrite gives 39 and fails.
  if (writable != std::set<std::string>(t.readWrite.begin(), t.readWrite.end()) ||
      writable.size() != t.readWrite.size()) {
    return fail(newError("the read-write resources are not the union of the writable ones"));
  }

  std::vector<Scope> viewer = {"*:read"};
  // Each list starts as a copy of the one before: viewer has 1 scope, member 1 + 2 + 27 = 30,
  // admin 30 + 1 + 11 = 42.
  std::vector<Scope> member = viewer;
  member.insert(member.end(), {"inference:invoke", "nodes:connect"});
  for (const auto& r : t.project) member.push_back(r + ":write");
  std::vector<Scope> admin = member;
  admin.push_back("auditevents:read");
  for (const auto& r : t.organization) admin.push_back(r + ":write");
  t.roles["viewer"] = viewer;
  t.roles["member"] = member;
  t.roles["admin"] = admin;
  t.roles["owner"] = admin;
  // A separate copy, so gradings:write, added next, does not reach the admin or owner list.
  t.grading = admin;
  t.grading.push_back("gradings:write");

  t.vocabulary = {"*", "*:read", "inference:invoke", "gradings:write", "functions:claim",
                  "nodes:connect"};
  for (const auto& r : t.readWrite) {
    t.vocabulary.push_back(r + ":read");
    t.vocabulary.push_back(r + ":write");
  }
  for (const auto& r : t.readOnly) t.vocabulary.push_back(r + ":read");
  std::sort(t.vocabulary.begin(), t.vocabulary.end());
  // unique drops only adjacent repeats, hence the sort first; 6 fixed words, 2 for each of 38
  // resources and 4 read-only ones leave 86.
  t.vocabulary.erase(std::unique(t.vocabulary.begin(), t.vocabulary.end()), t.vocabulary.end());
  t.valid.insert(t.vocabulary.begin(), t.vocabulary.end());

  // Every scope a role grants is a word of the vocabulary.
  for (const auto& [role, scopes] : t.roles) {
    for (const auto& s : scopes) {
      // Resource write scopes are covered by the union check above; this one catches a mistyped
      // fixed word such as nodes:connect.
      if (t.valid.count(s) == 0) return fail(errorf("role {} grants unknown scope {}", role, s));
    }
  }
  return t;
}

}  // namespace

const std::vector<std::string>& projectResources() { return tables.get().project; }
const std::vector<std::string>& organizationResources() { return tables.get().organization; }
const std::vector<std::string>& readWriteResources() { return tables.get().readWrite; }
const std::vector<std::string>& readOnlyResources() { return tables.get().readOnly; }
const std::vector<Scope>& Vocabulary() { return tables.get().vocabulary; }
// An exact lookup with no wildcard expansion: "auditevents:write" is false although "*" is a valid
// word.
bool ValidScope(const Scope& s) { return tables.get().valid.count(s) != 0; }
const std::map<Role, std::vector<Scope>>& roleScopes() { return tables.get().roles; }
const std::vector<Scope>& gradingScopes() { return tables.get().grading; }

Status init() { return tables.init(build); }

}  // namespace kelvo::authz
