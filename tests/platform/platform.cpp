#include "tests/platform/platform.h"

#include "tests/platform/access.h"
#include "tests/platform/agents.h"
#include "tests/platform/auth.h"
#include "tests/platform/billing.h"
#include "tests/platform/blobs.h"
#include "tests/platform/capacity.h"
#include "tests/platform/emulator.h"
#include "tests/platform/events.h"
#include "tests/platform/files.h"
#include "tests/platform/inference.h"
#include "tests/platform/jobs.h"
#include "tests/platform/lifecycle.h"
#include "tests/platform/logs.h"
#include "tests/platform/metrics.h"
#include "tests/platform/offerings.h"
#include "tests/platform/openapi.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/volumes.h"

namespace kelvo::emulator {

void installPlatform(Server& s, const PlatformOptions& options) {
  const auto& tokens = s.options().tokens;
  installLogs(s);
  // Browser and device sign-in hand out the first accepted key, so `kelvo
  // login` signs in to this server as the user of that key.
  AuthOptions auth;
  auth.keys = {{"org-1", "Acme", "", tokens.empty() ? std::string("emulator-key") : tokens[0].token, "cli-key"}};
  // Each key's user owns the organisation, with every scope, so what the
  // product checks before it acts (auth can-i, the MCP tools) finds them
  // allowed.
  for (const auto& p : tokens) {
    Identity id;
    id.user = p.user;
    id.email = p.user + "@example.com";
    id.org = "org-1";
    id.orgName = "Acme";
    id.role = "Owner";
    id.scopes = std::vector<std::string>{"*"};
    auth.identities.emplace(p.user, id);
  }
  installAuth(s, auth);
  installBlobs(s);
  installCapacity(s);
  // The help's promotional code and a partner offer, for billing redeem
  // and billing deal.
  auto& money = billing(s);
  money.addPromoCode("LAUNCH-25", {{"code", "LAUNCH-25"}, {"amountUSD", "25.00"}});
  money.addPartnerOffer("INCEPTION", "Kelvo Inception: credits for early-stage teams");
  installAgentRuns(s);
  installInference(s);
  installOpenAPI(s);
  installMetrics(s);
  installFiles(s);
  // Volumes keep their revisions in the emulator's own object store;
  // Sandboxes and Workspaces live their lives on its clock, with Attempts;
  // what the work objects go through is recorded as Events; API keys,
  // ServiceAccount tokens, invitations and the GPU catalogue are served.
  (void)volumes(s);
  installLifecycles(s);
  installEvents(s);
  (void)access(s);
  installOfferings(s);
  // SSH keys get their fingerprints; the Workspace SSH gateway passes
  // upgrades on to a WebSocket bridge, or bridges them to sshd itself.
  installSSHGateway(s, options.ssh);
  // Without runJobs, Jobs stay as they were created (their scripted life
  // is for in-process tests that choose the script).
  if (options.runJobs) {
    JobOptions jobOptions;
    jobOptions.runJobs = true;
    jobOptions.scratchRoot = options.jobScratchRoot;
    for (const auto& p : tokens) jobOptions.trustedUsers.push_back(p.user);
    installJobs(s, jobOptions);
  }
  if (options.runProcesses) {
    ProcessOptions processOptions = options.processes;
    for (const auto& p : tokens) processOptions.trustedUsers.push_back(p.user);
    (void)processes(s, processOptions);
  }
}

}  // namespace kelvo::emulator
