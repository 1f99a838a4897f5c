// HTTP requests and responses behind a RoundTripper interface, so the
// transport chain (bearer token, request log, App hook, status capture,
// run-context binding) is a stack of small wrappers around one real client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::transport {

// Header fields in arrival order; names compare case-insensitively.
class Header {
 public:
  // The first value of name, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute, with the query
  Header header;
  std::string body;
  // When set, the body is streamed from here instead of `body`;
  // contentLength -1 means unknown (chunked).
  std::shared_ptr<Reader> bodyReader;
  std::int64_t contentLength = -1;
  Context ctx = Context::background();
};

struct Response {
  int status = 0;
  Header header;
  // The body as it arrives; reading it after the request's context ended fails.
  std::shared_ptr<Reader> body;
  // The final URL (after same-origin redirects).
  std::string url;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange. An answer with any status is a success here; failure means
  // no answer (connection refused, reset, time-out, cancellation).
  virtual Result<Response> roundTrip(Request& req) = 0;
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;
// Wraps a round tripper in another (the App's Transport hook has this type).
using WrapTransport = std::function<RoundTripperPtr(RoundTripperPtr)>;

}  // namespace kelvo::transport
