// The one model of a server error: the platform's Status answer
// (`apiStatus`), the error value of a failed call that carries it
// (`apiError`), its single decoder, and the rules that turn an answer the
// client does not accept into such an error. The REST clients, the plain
// JSON calls, the log stream and the error rendering all share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::transport {
struct Response;
}

namespace kelvo::kube {

// One cause of a Status's details.
struct StatusCause {
  std::string reason;
  std::string message;
  std::string field;
};

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  std::int64_t retryAfterSeconds = 0;
};

// The JSON error body: the server's Status followed by the platform's fix,
// docs and requestId keys.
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

// Fills st from a JSON text the way Go's encoding/json fills the record:
// keys match case-insensitively, unknown keys and nulls are skipped, and a
// value of the wrong type fails the decode while every other field is kept.
// False when the text is not JSON, not an object, or a value did not fit.
bool decodeStatus(std::string_view body, apiStatus& st);

// The error value of a failed API call: its text is the status's message.
class apiError final : public ErrorNode {
 public:
  apiError(apiStatus st, std::string body) : st_(std::move(st)), body_(std::move(body)) {}
  std::string text() const override { return st_.message; }
  const apiStatus& status() const { return st_; }
  // The answer's bytes as received (cut where the reader cut them).
  const std::string& body() const { return body_; }

 private:
  apiStatus st_;
  std::string body_;
};

// True for the statuses a call accepts as success: 200 to 206.
inline bool isSuccessStatus(int status) { return status >= 200 && status <= 206; }

// The Kubernetes reason for an HTTP status without one: the table of the
// client library ("NotFound" for 404, "InternalError" for other 5xx, "" for
// other codes).
std::string reasonForCode(int code);

// The apiError of a failed answer by the JSON-call rules: the body decoded
// as an apiStatus; its message falls back to the trimmed body, then to the
// status's phrase ("" for a status without one); code 0 becomes the HTTP
// status; an empty reason comes from reasonForCode.
Error statusFromBody(int httpStatus, std::string_view body);

// The error of a whole answer the client does not accept, by the JSON-call
// rules: below 400 (a redirect the transport did not follow, 1xx, 207 and
// up), unexpectedAnswer; else statusFromBody, with the response's
// X-Request-Id as request id when the body names none.
Error statusFromAnswer(const transport::Response& resp, std::string_view body);

// The same by the REST client's rules: the body when it is a Status, else
// the library's message for the code ("the server could not find the
// requested resource"); X-Request-Id as above.
Error statusErrorFrom(const transport::Response& resp, std::string body);

// An answer outside 200–206 that carries no error status: "the server
// responded with the status code N but did not return more information",
// for a redirect followed by " (redirect to ORIGIN)" with the origin of its
// Location; code N, no reason.
Error unexpectedAnswer(const transport::Response& resp);

// " (redirect to ORIGIN)" for a 3xx answer with a Location (" (redirect)"
// when that does not parse), else "".
std::string redirectNote(const transport::Response& resp);

// True when err is, or wraps, an apiError.
bool isAPIError(const Error& err);

// True when err is, or wraps, an apiError whose code is 404.
bool isNotFound(const Error& err);

}  // namespace kelvo::kube
