/*
 * Sends the command line's raw JSON and text requests over the session's transport and warns when
 * a creating request may or may not have taken effect. Both JSON entry points go through jsonCall,
 * which prepares the request, sends it and, if no answer came, hands the generated key to
 * reportUncertain. The plain text read takes neither step.
 */
#include "internal/cli/core/rawjson.h"

#include "internal/cli/core/app.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/getter.h"
#include "internal/json/nlohmann.h"
#include "internal/transport/transport.h"

namespace kelvo::cli::core {
std::pair<keyedClient, std::string> keyedHelper(const kube::DynamicClient& d, const kube::Info& info,
                                                std::string_view site) {
  return kube::keyedResource(d, info.mapping, info.namespace_, site);
}

// With an API error the server has answered, and with errNotSent the request was not sent, so in
// both cases the outcome is known. The status of the write is dropped because the caller still
// holds the original error.
void reportUncertain(App& a, const Error& err, std::string_view what, std::string_view key) {
  if (isAPIError(err) || err.is(transport::errNotSent())) return;
  (void)a.errOut().write(kube::uncertainNotice(what, key));
}

void reportUncertain(App& a, const Status& err, std::string_view what, std::string_view key) {
  if (err) return;
  reportUncertain(a, err.error(), what, key);
}

namespace {

Status jsonCall(getter& g, const Context& ctx, const std::string& verb, const std::string& path,
                const kube::QueryValues& query, const std::vector<std::pair<std::string, std::string>>& headers,
                const nlohmann::json* body, nlohmann::json* result, std::string* raw) {
  kube::JSONRequest r;
  r.verb = verb;
  r.path = path;
  r.query = query;
  r.headers = headers;
  r.body = body;
  // Preparing comes first: a request that fails here was never sent, so it returns without a
  // notice.
  auto call = kube::prepareJSON(g.s.Server, ctx, r);
  if (!call) return fail(call.error());
  // The plain client: the whole chain of the session, without a limiter.
  transport::RoundTripperPtr rt = kube::transportFor(g.ToRESTConfig());
  kube::JSONOutcome out;
  Status st = kube::sendJSON(*rt, *call, result, &out, raw);
  // The notice needs a failure, no recorded answer and a generated key to name. Its label is fixed
  // to POST, so it fits only while keys are generated for that verb alone.
  if (!st && !out.answered && !call->generatedKey.empty())
    reportUncertain(g.a, st.error(), "POST " + path, call->generatedKey);
  return st;
}

}  // namespace

Status getter::rawJSONText(const Context& ctx, const std::string& verb, const std::string& path,
                           const kube::QueryValues& query,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const nlohmann::json* body, std::string& raw) {
  return jsonCall(*this, ctx, verb, path, query, headers, body, nullptr, &raw);
}

Status getter::rawJSON(const Context& ctx, const std::string& verb, const std::string& path,
                       const kube::QueryValues& query,
                       const std::vector<std::pair<std::string, std::string>>& headers, const nlohmann::json* body,
                       nlohmann::json* result) {
  return jsonCall(*this, ctx, verb, path, query, headers, body, result, nullptr);
}

Result<std::string> getter::getText(const Context& ctx, const std::string& path) {
  transport::RoundTripperPtr rt = kube::transportFor(ToRESTConfig());
  return kube::getText(*rt, s.Server, ctx, path);
}

}  // namespace kelvo::cli::core
