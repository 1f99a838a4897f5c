// The REST configuration of a session and the REST client built on it: the
// transport chain (bearer token and user agent outside the App's wrapper),
// the client-side limiter, and the Status error of a failed call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/transport.h"

namespace kelvo::kube {

struct TLSConfig {
  // A CA bundle file and directory trusted in place of SSL_CERT_FILE and
  // SSL_CERT_DIR (empty: those, else the system's).
  std::string caFile;
  std::string caDir;
};

struct RESTConfig {
  std::string host;  // the server URL without a trailing "/"
  std::string bearerToken;
  std::string userAgent;
  float qps = 50;
  int burst = 100;
  // Wraps the TLS transport (the App builds its layers here).
  transport::WrapTransport wrapTransport;
  TLSConfig tls;
  // The limiter's clock; the real clock when unset.
  std::shared_ptr<Clock> clock;
  // The innermost transport; a process-wide libcurl transport when unset.
  transport::RoundTripperPtr baseTransport;
};

// The process-wide libcurl transport (connections shared by every client).
transport::RoundTripperPtr sharedCurlTransport();

// The chain of cfg without a limiter: bearer token and user agent, then
// wrapTransport over the base transport. The plain HTTP client is this.
transport::RoundTripperPtr transportFor(const RESTConfig& cfg);

// One cause of a Status's details.
struct StatusCause {
  std::string reason;  // "type" on the wire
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

// The Kubernetes Status of a failed call.
struct MetaStatus {
  std::string kind = "Status";
  std::string apiVersion = "v1";
  std::string status = "Failure";
  std::string message;
  std::string reason;
  std::optional<StatusDetails> details;
  std::int64_t code = 0;
};

// The error the REST clients return for an answer of 400 or above: its text
// is the status's message.
class StatusError final : public ErrorNode {
 public:
  StatusError(MetaStatus st, std::string body) : st_(std::move(st)), body_(std::move(body)) {}
  std::string text() const override { return st_.message; }
  const MetaStatus& status() const { return st_; }
  // The answer's bytes (at most 1 MiB of them).
  const std::string& body() const { return body_; }

 private:
  MetaStatus st_;
  std::string body_;
};

// The Kubernetes reason for an HTTP status without one: "NotFound" for 404,
// "InternalError" for other 5xx, "" for other codes.
std::string reasonForCode(int code);

// The StatusError of a failed answer: the body's Status when it is one,
// otherwise a message for the code (never the body of an HTML page).
Error statusErrorFrom(int code, std::string_view contentType, std::string body);

// True when err is, or wraps, a StatusError with the reason "NotFound" (or
// the code 404).
bool isNotFoundStatus(const Error& err);

// The largest answer a REST client reads (64 MiB); more fails.
inline constexpr std::size_t kMaxBody = 64u << 20;

// Reads the whole body, at most limit bytes; more fails with
// "response body too large (more than N bytes)".
Result<std::string> readBody(transport::Response& resp, std::size_t limit = kMaxBody);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Query values in the URL form encoding, keys sorted (stable for repeats).
std::string encodeQuery(QueryValues q);

// A REST client: one limiter, the transport chain of its configuration.
class RESTClient {
 public:
  explicit RESTClient(RESTConfig cfg);

  struct Call {
    std::string method = "GET";
    std::string path;  // below the host, escaped already
    QueryValues query;
    transport::Header header;
    std::string body;
    bool hasBody = false;
    std::string contentType = "application/json";
    std::string accept = "application/json";
  };

  // Sends a call and returns the response with its body unread; an answer
  // of 400 or above becomes a StatusError (its body read, at most 1 MiB).
  Result<transport::Response> stream(const kelvo::Context& ctx, Call call);
  // Sends a call and reads the whole answer (at most kMaxBody).
  Result<std::string> raw(const kelvo::Context& ctx, Call call);
  // Sends a call and decodes the answer as JSON (an empty answer is null).
  Result<nlohmann::json> json(const kelvo::Context& ctx, Call call);

  const RESTConfig& config() const { return cfg_; }
  // The chain with the limiter, for callers that build requests themselves.
  const transport::RoundTripperPtr& transport() const { return rt_; }

 private:
  RESTConfig cfg_;
  transport::RoundTripperPtr rt_;
};

}  // namespace kelvo::kube
