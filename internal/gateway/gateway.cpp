/*
 * Builds the gateway's lookup tables at startup and hands out references into them. init runs
 * build, which gathers the attempts package's errors, the stream framings and the two maps between
 * resource names and parent kinds; the accessors then read what was stored.
 */
#include "internal/gateway/gateway.h"

#include "internal/attempts/attempts.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::gateway {

namespace {

struct Tables {
  std::vector<const Error*> errors;  // the attempts package's values themselves
  std::map<std::string, StreamProtocol> protocols;
  std::map<std::string, processes::ParentKind> parents;
  std::map<processes::ParentKind, std::string> resources;
};

refdata::Startup<Tables> tables("gateway");

Result<Tables> build() {
  Tables t;
  // The position here is the index the accessors below pass to err, so the order of the attempts
  // package's errors matters: 0 is ErrFenced, 11 is ErrSessionClosed.
  for (int i = 0; i < attempts::kProtocolErrors; ++i) t.errors.push_back(&attempts::protocolError(i));
  // A channel's place in the list is its number: stdin 0, stdout 1, stderr 2, error 3, resize 4.
  StreamProtocol channel{true,
                         {{"stdin", true}, {"stdout", false}, {"stderr", false}, {"error", false}, {"resize", true}}};
  t.protocols = {{"v5.channel.k8s.io", channel}, {"v4.channel.k8s.io", channel}};
  t.parents = {{"sandboxes", "Sandbox"}, {"workspaces", "Workspace"}, {"jobs", "Job"}};
  for (const auto& [plural, kind] : t.parents) {
    if (processes::idPrefixes().count(kind) == 0) return fail(errorf("{} is not a process parent", kind));
    // Derived from parents, so the two maps can't disagree.
    t.resources.emplace(kind, plural);
  }
  return t;
}

const Error& err(int i) { return *tables.get().errors.at(static_cast<std::size_t>(i)); }

}  // namespace

const Error& ErrFenced() { return err(0); }
const Error& ErrAttemptTerminal() { return err(1); }
const Error& ErrNotWinningAllocation() { return err(2); }
const Error& ErrStaleCheckpoint() { return err(3); }
const Error& ErrCredentialInvalid() { return err(4); }
const Error& ErrUnsupportedAgent() { return err(5); }
const Error& ErrProtocolViolation() { return err(6); }
const Error& ErrNotFound() { return err(7); }
const Error& ErrEgressQuota() { return err(8); }
const Error& ErrRateLimited() { return err(9); }
const Error& ErrStreamNotHere() { return err(10); }
const Error& ErrSessionClosed() { return err(11); }

const std::map<std::string, StreamProtocol>& streamProtocols() { return tables.get().protocols; }
const std::map<std::string, processes::ParentKind>& parentsByResource() { return tables.get().parents; }
const std::map<processes::ParentKind, std::string>& resourcesByParent() { return tables.get().resources; }

Status init() { return tables.init(build); }

}  // namespace kelvo::gateway
