// `kelvo top`: GPU, CPU and memory in use and the hourly rate and spend of
// the running work of one kind, joined by object name from the platform's
// metrics endpoint and the objects' status.cost.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kube/builder.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// Object name to column ("GPU", "GPU MEM", "CPU", "MEMORY") to sample.
using topSampleMap = std::map<std::string, std::map<std::string, double>>;

// "top jobs|sandboxes|workspaces|functions [NAME]".
std::unique_ptr<command::Command> newTopCmd(core::App& a);

// The objects of infos (list items, single objects), sorted by metadata.name.
std::vector<nlohmann::json> flattenObjects(const std::vector<kube::Info>& infos);

// kind="KIND" and, with a name, ,name="NAME" (Go-quoted).
std::string topSelector(std::string_view kind, const std::vector<std::string>& names);

// The four instant queries over kind (and the one name given) on the
// session's metrics endpoint; "metrics: %w" on any failure.
Result<topSampleMap> topSamples(core::getter& g, const Context& ctx, std::string_view kind,
                                const std::vector<std::string>& names);

// The table of the objects; finished objects without samples are left out
// unless a name was given. The error of the final flush.
Status printTop(core::App& a, const std::vector<nlohmann::json>& objects, const topSampleMap& samples, bool named,
                bool headers);

// bytes / 2^30 with one decimal and "Gi" (17179869184: "16.0Gi").
std::string gibString(double bytes);

}  // namespace kelvo::cli
