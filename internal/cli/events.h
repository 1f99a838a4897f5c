// `kelvo events`: the events recorded about objects of the session's project
// (or about one object), listed once or followed with -w.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kube/dynamic.h"

namespace kelvo::command {
class Command;
}
namespace kelvo::printers {
class ResourcePrinter;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "events [--for KIND/NAME] [-w]".
std::unique_ptr<command::Command> newEventsCmd(core::App& a);

// Watches the events resource with fieldSelector from no version (the
// server first replays the matching events) and prints each event: with
// printer in its format, else as a row after the heading row. Ends with
// success when ctx ends or the server closes the stream, with watchFailure
// of an ERROR event, or with the open or printing error.
Status watchEvents(core::App& a, const Context& ctx, const kube::DynamicClient& d, const kube::RESTMapping& events,
                   const std::string& fieldSelector, printers::ResourcePrinter* printer, const std::string& format);

// The error that ends a watch at an ERROR event: "watch: " and the
// message of a Status or of an object with a top-level message, else of
// the object's text.
Error watchFailure(const nlohmann::json& object);

// One watch row on standard output: AGE, TYPE, REASON, OBJECT and MESSAGE,
// the first four padded to 6, 8, 24 and 32 code points; the write error.
Status printEventRow(core::App& a, const nlohmann::json& event);

}  // namespace kelvo::cli
