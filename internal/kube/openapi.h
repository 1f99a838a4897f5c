// The server's OpenAPI v3 documents: the index at /openapi/v3 and the
// documents it names, as `explain` reads them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kube/restconfig.h"

namespace kelvo::kube {

// The OpenAPI v3 client of a server. Requests go through the
// configuration's transport chain, without its limiter.
class OpenAPIV3 {
 public:
  explicit OpenAPIV3(RESTConfig cfg);

  // The index: each document's path ("apis/kelvo.dev/v1", "api/v1") to its
  // URL on the server ("/openapi/v3/apis/kelvo.dev/v1?hash=…"). Fails with
  // the request's error, or a decode error.
  Result<std::map<std::string, std::string>> paths(const kelvo::Context& ctx);
  // The document at a server-relative URL of the index, as JSON text. A URL
  // that is not a path on this server (no leading "/", or "//") is refused.
  Result<std::string> schema(const kelvo::Context& ctx, const std::string& serverRelativeURL);

 private:
  std::shared_ptr<RESTClient> rest_;
};

}  // namespace kelvo::kube
