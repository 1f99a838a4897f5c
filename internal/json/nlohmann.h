// nlohmann::json for the files that work on its trees. The members of
// nlohmann::json are compiled once, in nlohmann.cpp; every file that
// includes this header only declares them, which takes a fifth off the
// compile of a file that builds or reads trees.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
