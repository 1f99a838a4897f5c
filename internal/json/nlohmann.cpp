// Every member of nlohmann::json, compiled once for the whole tree (see
// nlohmann.h). CMakeLists.txt gives this file line tables only.
#include "internal/json/nlohmann.h"

template class nlohmann::basic_json<>;
