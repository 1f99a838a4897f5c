// The two waiting primitives over any kind: until one object satisfies a
// check (watchObject), and until one object is gone (waitGone). Each cycle
// GETs the object, then watches it from the version it read.
#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kube/builder.h"
#include "internal/kube/dynamic.h"

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// Answers true when the wait is over. Called in the waiting task, in
// arrival order, once for each fetched object and each added or modified
// object seen; every call gets an object of its own, which it may keep.
using doneCheck = std::function<bool(nlohmann::json obj)>;

// How long a cycle whose watch the server closed without any event waits
// (on the App clock) before it starts again.
inline constexpr Duration kWatchRetryPause = std::chrono::seconds(1);

// Opens a watch of the mapped resource in ns ("" for all namespaces or none)
// with lo's selectors and version, and accept as the Accept header when not
// empty. The stream ends when ctx ends or the watch is stopped. Fails with
// the request's error.
Result<std::unique_ptr<kube::Watch>> openWatch(const Context& ctx, const kube::DynamicClient& d,
                                               const kube::RESTMapping& m, const std::string& ns,
                                               const kube::ListOptions& lo, std::string_view accept = {});

// Waits on resource/name in ns ("" for kinds outside projects) until done
// answers true. Fails with the mapping, GET or watch error unchanged, with
// "RESOURCE/NAME was deleted" when a deletion is seen, and with ctx's error
// once ctx has ended.
Status watchObject(core::App& a, const Context& ctx, core::getter& g, const std::string& resource,
                   const std::string& ns, const std::string& name, const doneCheck& done);

// Waits until the object of info is gone (NotFound, or a deletion seen),
// for at most timeout from now. Fails with exit code 124 and "timed out
// waiting for RESOURCE/NAME to be deleted", or with the client, GET or
// watch error unchanged.
Status waitGone(core::App& a, const Context& ctx, core::getter& g, const kube::Info& info, Duration timeout);

}  // namespace kelvo::cli
