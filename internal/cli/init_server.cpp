#include "internal/cli/init_server.h"

namespace kelvo::cli {

// Each server package adds its initialisation call here as it lands.
void initServerPackages() {}

}  // namespace kelvo::cli
