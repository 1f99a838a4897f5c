// Server errors: the platform's Status answer, the error value of a failed
// API call, the capture of the last failed answer in the transport chain,
// and the one rendering of command errors on the error stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/kube/restconfig.h"
#include "internal/transport/transport.h"

namespace kelvo::cli {

class App;

// The details of a Status and their causes: the library's own records.
using StatusCause = kube::StatusCause;
using StatusDetails = kube::StatusDetails;

// The JSON error body: the server's Status followed by the platform's
// fix, docs and requestId keys.
struct apiStatus {
  std::string kind;
  std::string apiVersion;
  std::string status;
  std::string message;
  std::string reason;
  std::optional<StatusDetails> details;
  std::int64_t code = 0;
  std::string fix;
  std::string docs;
  std::string requestId;
};

// Decodes a JSON text into an apiStatus. Fails when the text is not a JSON
// object or a known key has the wrong type.
Result<apiStatus> decodeStatus(std::string_view body);

// The error value of a failed API call: its text is the status's message.
class apiError final : public ErrorNode {
 public:
  apiError(apiStatus st, std::string body) : st_(std::move(st)), body_(std::move(body)) {}
  std::string text() const override { return st_.message; }
  // The embedded Status (what the REST client's tests look at).
  const apiStatus& status() const { return st_; }
  // The answer's bytes as received.
  const std::string& body() const { return body_; }

 private:
  apiStatus st_;
  std::string body_;
};

// The apiError of a failed answer with HTTP status httpStatus and this body;
// never fails (a body that is not JSON still gives a message).
Error statusFromBody(int httpStatus, std::string_view body);

// True when err is, or wraps, an apiError.
bool isAPIError(const Error& err);

// True when err is, or wraps, an apiError whose code is 404.
bool isNotFound(const Error& err);

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
};

// Splits a resource argument (jobs, jobs.kelvo.dev, jobs.v1.kelvo.dev),
// lower-cased, into group, version and resource.
GroupVersionResource schemaResource(std::string_view arg);

// The rendering of a command error as printError writes it, given the last
// captured failure (may be null). Always ends with a line end.
std::string renderError(const Error& err, const apiStatus* lastFail);

// Writes the rendering of err on the App's error stream, reading the App's
// last captured failure once.
void printError(App& a, const Error& err);

// Where statusCapture stores the failures it sees.
using StatusSink = std::function<void(std::shared_ptr<const apiStatus>)>;

// The statusCapture decision on one answer: for a status of 400 or more with
// a JSON Content-Type, reads at most 1 MiB of the body, gives the response a
// new body of exactly the bytes read, and hands a decoded status with a
// message to sink (with X-Request-Id as request id when the body has none).
// Read errors are swallowed: the caller reads what was read.
void captureStatus(transport::Response& resp, const StatusSink& sink);

// The transport layer that fills the App's last-failure slot from every
// failed JSON answer passing through it.
class statusCapture final : public transport::RoundTripper {
 public:
  statusCapture(transport::RoundTripperPtr next, StatusSink sink)
      : next_(std::move(next)), sink_(std::move(sink)) {}
  // Builds the layer over next, storing into a's lastFail slot.
  statusCapture(transport::RoundTripperPtr next, App& a);
  Result<transport::Response> roundTrip(transport::Request& req) override;

 private:
  transport::RoundTripperPtr next_;
  StatusSink sink_;
};

}  // namespace kelvo::cli
