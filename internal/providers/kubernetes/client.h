// The plugin's HTTPS client to a customer's Kubernetes API server: the
// customer's CA alone (or the system's roots), TLS 1.2 at least, no proxy,
// no redirects followed, and an address guard on every connection that
// admits public addresses on the allowed ports only. Used by the plugin's
// own files; its callers map the errors with mapAPIError.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/providers/kubernetes/plugin.h"
#include "internal/transport/transport.h"

namespace kelvo::providers::kubernetes {

// The guard of one client: TCP only, the ports given (443 and 6443 when
// none), and only addresses that are no special-purpose ones unless an
// allowed prefix holds them. Refusals wrap errNotPublic.
Status guardDial(const transport::DialTarget& t, const Options& o);

// The transport failure class of an error from the HTTP client: one of the
// four transport sentinels.
const Error& transportError(const Error& e);

class Client {
 public:
  // caPEM replaces the system's roots when not empty ("the certificate
  // authority holds no PEM certificate" when it holds none); timeout bounds
  // each whole exchange.
  static Result<std::shared_ptr<const Client>> make(std::string server, std::string token, std::string caPEM,
                                                    const Options& o, Duration timeout);

  // One API call: body (when given) as JSON of contentType, the answer
  // (when wanted) decoded into result. Failures: "%s %s: build the
  // request", "%s %s: <transport sentinel>", an APIError for a status
  // outside 2xx, "%s %s: the answer does not decode" (method and op of the
  // path). At most 8 MiB of an answer are read.
  Status send(const Context& ctx, std::string_view method, std::string_view path,
              const std::map<std::string, std::string>& query, std::string_view contentType,
              const nlohmann::json* body, nlohmann::json* result) const;

  const std::string& server() const { return server_; }

 private:
  Client() = default;
  transport::RoundTripperPtr http_;
  std::string server_;
  std::string token_;
};

}  // namespace kelvo::providers::kubernetes
