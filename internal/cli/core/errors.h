// Server errors as the commands see them: the capture of the last failed
// answer in the transport chain, the one rendering of command errors on the
// error stream, and the parser of resource arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/kube/status.h"
#include "internal/printers/terminal.h"
#include "internal/transport/transport.h"

namespace kelvo::cli::core {

class App;

// The one model of a server error, shared with the API client library:
// the Status answer with fix, docs and requestId, the error value that
// carries it, and how an answer becomes one (kube/status.h).
using kube::apiError;
using kube::apiStatus;
using kube::StatusCause;
using kube::StatusDetails;
using kube::decodeStatus;
using kube::isAPIError;
using kube::isNotFound;
using kube::statusFromBody;

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
};

// Splits a resource argument (jobs, jobs.kelvo.dev, jobs.v1.kelvo.dev),
// lower-cased, into group, version and resource.
GroupVersionResource schemaResource(std::string_view arg);

// The rendering of a command error as printError writes it to `to`: the
// server's answer when err is, or wraps, an apiError, else "Error: TEXT",
// shown as server text is (every part may come from the server or quote a
// file). Always ends with a line end.
std::string renderError(const Error& err, printers::Sink to);

// Writes the rendering of err on the App's error stream, for its sink.
void printError(App& a, const Error& err);

// Where statusCapture stores the failures it sees.
using StatusSink = std::function<void(std::shared_ptr<const apiStatus>)>;

// The transport layer that keeps the last failed answer: for a status of
// 400 or more with a JSON Content-Type it reads at most 1 MiB of the body
// (the caller then reads exactly those bytes) and hands its decoded status
// to sink when it has a message, with X-Request-Id as request id when the
// body names none. Read errors are swallowed: the caller reads what was read.
transport::RoundTripperPtr statusCapture(transport::RoundTripperPtr next, StatusSink sink);
// The same, storing into the App's last-failure slot.
transport::RoundTripperPtr statusCapture(transport::RoundTripperPtr next, App& a);

}  // namespace kelvo::cli::core
