// The REST configuration of a session and the REST client built on it: the
// transport chain (bearer token and user agent outside the App's wrapper)
// and the client-side limiter. Failed calls are apiErrors (status.h).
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
#include "internal/json/document.h"
#include "internal/kube/status.h"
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
    // 304 Not Modified is an answer for a caller that sent If-None-Match.
    bool notModifiedOK = false;
  };

  // Sends a call and returns the response with its body unread. An answer
  // outside 200–206 (a 304 aside when notModifiedOK) is an apiError: of 400
  // or above by statusErrorFrom (its body read, at most 1 MiB), otherwise
  // by unexpectedAnswer.
  Result<transport::Response> stream(const kelvo::Context& ctx, Call call);
  // Sends a call and reads the whole answer (at most kMaxBody).
  Result<std::string> raw(const kelvo::Context& ctx, Call call);
  // Sends a call and decodes the answer as JSON (an empty answer is null).
  Result<nlohmann::json> json(const kelvo::Context& ctx, Call call);
  // Sends a call whose answer must be one object (get, list, create,
  // update, patch): an empty answer fails with "0-length response with
  // status code: N and content type: T", other JSON with a decode error.
  Result<nlohmann::json> object(const kelvo::Context& ctx, Call call);
  // The same as a compact document, the answer read and parsed once.
  Result<std::shared_ptr<kelvo::json::Document>> document(const kelvo::Context& ctx, Call call,
                                                          const kelvo::json::ParseOptions& parse = {});

  const RESTConfig& config() const { return cfg_; }
  // The chain with the limiter, for callers that build requests themselves.
  const transport::RoundTripperPtr& transport() const { return rt_; }

 private:
  RESTConfig cfg_;
  transport::RoundTripperPtr rt_;
};

}  // namespace kelvo::kube
