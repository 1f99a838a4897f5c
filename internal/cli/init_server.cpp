#include "internal/cli/init_server.h"

#include "api/kelvo/v1/register.h"
#include "internal/platform/ids/ids.h"

namespace kelvo::cli {

// Each server package adds its initialisation call here as it lands.
Status initServerPackages() {
  if (auto st = api::v1::init(); !st) return st;
  return ids::init();
}

}  // namespace kelvo::cli
