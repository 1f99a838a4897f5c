// A client of the Prometheus HTTP API's instant queries: a form POST to
// api/v1/query below a base URL (a GET with the same parameters when the
// server does not take the POST), and the decoded answer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/transport.h"

namespace kelvo::prometheus {

struct PromSample {
  std::map<std::string, std::string> metric;  // labels
  double value = 0;                           // NaN and infinities as sent
};

// The data of an answer: its resultType, and its samples when that is an
// instant vector ("vector"); other types carry none.
struct PromResult {
  std::string resultType;
  std::vector<PromSample> vector;
};

class PromClient {
 public:
  // baseURL: an http or https URL without a trailing slash; other text is
  // refused.
  static Result<PromClient> make(transport::RoundTripperPtr rt, std::string baseURL);

  // An instant query at the server's present, with the evaluation limit
  // timeout ("10s"; empty: none). A 403, 405 or 501 answer to the POST is
  // retried once as a GET. Errors read as Prometheus's Go client has them:
  // the transport's error, "client_error: client error: 404", "server_error:
  // server error: 500", "bad_response: …" for an undecodable answer, or the
  // answer's own "TYPE: message"; warnings are dropped.
  Result<PromResult> query(const kelvo::Context& ctx, std::string_view query, std::string_view timeout) const;

 private:
  PromClient(transport::RoundTripperPtr rt, std::string baseURL) : rt_(std::move(rt)), base_(std::move(baseURL)) {}
  transport::RoundTripperPtr rt_;
  std::string base_;
};

}  // namespace kelvo::prometheus
