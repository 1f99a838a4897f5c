// Plain JSON calls beside the resource verbs, and the idempotency keys of
// requests that create things. The App's rawJSON, getText, keyedHelper and
// reportUncertain are thin layers over these.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/kube/dynamic.h"
#include "internal/kube/restconfig.h"
#include "internal/transport/transport.h"

namespace kelvo::kube {

// The word of an Idempotency-Key that names what a POST made: the request
// path's last segment (codec::pathBase).
std::string postSite(std::string_view path);

// A random version-4 UUID, canonical lower-case form (36 characters).
std::string newUUID();

// "kelvo-" + site + "-" + a random UUID.
std::string idempotencyKey(std::string_view site);

// "The outcome of WHAT is unknown; its Idempotency-Key is KEY.\n"
std::string uncertainNotice(std::string_view what, std::string_view key);

// The largest answer a JSON call accepts (64 MiB) and the cut of a text read
// (4 MiB).
inline constexpr std::size_t kMaxJSONAnswer = 64u << 20;
inline constexpr std::size_t kMaxTextAnswer = 4u << 20;

struct JSONRequest {
  std::string verb = "GET";
  std::string path;  // below the server URL, beginning with "/"
  QueryValues query;
  std::vector<std::pair<std::string, std::string>> headers;
  const nlohmann::json* body = nullptr;  // none: no body
};

struct PreparedJSON {
  transport::Request request;
  // The Idempotency-Key generated for a POST that had none, else "".
  std::string generatedKey;
};

// Builds the request of a JSON call: body encoded first (an encoding error
// before anything is sent), server + path + "?" + sorted query, Accept
// and (with a body) Content-Type "application/json", the caller's headers
// over those, and a generated Idempotency-Key on a POST without one (an
// empty value counts as none).
Result<PreparedJSON> prepareJSON(const std::string& server, const kelvo::Context& ctx, const JSONRequest& r);

struct JSONOutcome {
  // True when the server answered (a status arrived), whatever it was.
  bool answered = false;
};

// Sends a prepared call through rt (the plain client: no limiter), reads
// the whole answer (more than kMaxJSONAnswer fails), makes an answer
// outside 200–206 an apiError (statusFromAnswer) and decodes a non-empty
// body into result when it is given. `out` tells whether an answer arrived,
// for the uncertain-outcome notice. With raw, a non-empty body must be JSON
// and is kept there as received instead.
Status sendJSON(transport::RoundTripper& rt, PreparedJSON& call, nlohmann::json* result,
                JSONOutcome* out = nullptr, std::string* raw = nullptr);

// GET server + path and return the first kMaxTextAnswer bytes of the answer
// as text; an answer outside 200–206 is an apiError (statusFromAnswer) made
// from those bytes.
Result<std::string> getText(transport::RoundTripper& rt, const std::string& server, const kelvo::Context& ctx,
                            const std::string& path);

// A client of one resource whose POST requests carry a new key
// "kelvo-" + site + "-" + UUID (its other verbs carry none), and that key.
std::pair<ResourceClient, std::string> keyedResource(const DynamicClient& d, const RESTMapping& m,
                                                     const std::string& ns, std::string_view site);

}  // namespace kelvo::kube
