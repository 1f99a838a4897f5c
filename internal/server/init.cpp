/*
 * Runs the start-up initialisers one after another on the calling thread, from a fixed table whose
 * order decides which state is ready for the next one.
 */
#include "internal/server/init.h"

#include "api/kelvo/v1/register.h"
#include "db/migrations/migrations.h"
#include "internal/attempts/attempts.h"
#include "internal/audit/audit.h"
#include "internal/authz/authz.h"
#include "internal/billing/billing.h"
#include "internal/platform/config/config.h"
#include "internal/connections/connections.h"
#include "internal/credentials/credentials.h"
#include "internal/events/events.h"
#include "internal/gateway/gateway.h"
#include "internal/identity/identity.h"
#include "internal/inference/modelpolicy/modelpolicy.h"
#include "internal/kinds/kinds.h"
#include "internal/ledger/ledger.h"
#include "internal/nodes/nodes.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/ids/ids.h"
#include "internal/pricing/pricing.h"
#include "internal/processes/processes.h"
#include "internal/providers/kubernetes/plugin.h"
#include "internal/providers/providers.h"
#include "internal/store/store.h"
#include "internal/supply/supply.h"

namespace kelvo::server {

// In dependency order: identifiers before the packages that name their
// prefixes, the scope table before identity's roles, attempts before the
// gateway that hands its errors on.
Status init() {
  using Init = Status (*)();
  // Read left to right, row by row. A new entry belongs after those whose state it reads. The
  // table is a compile-time constant, so it needs no initialisation of its own.
  static constexpr Init inits[] = {
      api::v1::init, ids::init,        authz::init,      ledger::init,    billing::init,
      pricing::init, credentials::init, identity::init,  audit::init,     store::init,
      kinds::init,   events::init,      attempts::init,  connections::init, supply::init,
      crypto::init,  processes::init,   gateway::init,   nodes::init,     modelpolicy::init,
      migrations::init, config::init,   providers::init, providers::kubernetes::init,
  };
  for (Init init : inits) {
    // Here init is the loop variable, which hides the enclosing function; without that the call
    // would recurse. On failure the later entries do not run and the earlier ones are not undone,
    // so the state is left partly built.
    if (auto st = init(); !st) return st;
  }
  return {};
}

}  // namespace kelvo::server
