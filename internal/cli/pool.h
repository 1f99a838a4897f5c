// `kelvo pool`: a Pool's reports (GPU utilization with its device-hour
// ledger, the demand forecast, recommendations) and the steering of its
// automation (approve, reject or revert a PoolAction; pause or resume every
// automated action of a Pool). Reports are GETs of the Pool's subresources;
// steering is one JSON merge patch of one object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kube/restconfig.h"
#include "internal/printers/terminal.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "pool" with utilization, forecast, recommendations, approve, reject,
// revert, pause and resume, in that order; without a subcommand it shows
// its help.
std::unique_ptr<command::Command> newPoolCmd(core::App& a);

// "poolactions/" + arg for a bare name; an arg with "/" is KIND/NAME as is.
std::string poolAction(std::string_view arg);
// The same with "pools/".
std::string poolRef(std::string_view arg);

// Encodes body as compact JSON and sends it as a merge patch of ref through
// patchObject, which prints "KIND/NAME VERB".
Status patchJSON(core::App& a, const Context& ctx, const std::string& ref, const nlohmann::json& body,
                 std::string_view verb);

// The JSON text of a subresource, as received: resolves resource + "/" +
// name to one object, drops the empty values of query, and GETs the
// object's path followed by "/" + sub through the JSON call.
Result<std::string> subresource(core::App& a, const Context& ctx, std::string_view resource, std::string_view name,
                                std::string_view sub, const kube::QueryValues& query);

// The reports as text to w, which goes to `to`; a body that does not decode
// as the report is the decoding error, and nothing is written then.
Status printUtilization(Writer& w, printers::Sink to, std::string_view body);
Status printForecast(Writer& w, printers::Sink to, std::string_view body);
Status printRecommendations(Writer& w, printers::Sink to, std::string_view body);

}  // namespace kelvo::cli
