/*
 * Sends an instant query over the given transport and turns the HTTP answer into a PromResult or
 * an error. query posts a form, repeats it as a GET when the POST is turned down, reads the body
 * with readBody, sorts the status code, parses the JSON and hands its data member to decodeData,
 * which takes each sample's number through sampleValue. make checks the base address once, so
 * query only appends the path to it.
 */
#include "internal/prometheus/prometheus.h"

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::prometheus {

namespace {

using nlohmann::json;

// The largest answer read; a longer one is not a reply of this API.
constexpr std::size_t kMaxAnswer = 64u << 20;

// The status codes at which the API answers with its JSON error body.
bool apiErrorStatus(int code) { return code == 400 || code == 422 || code == 503; }

Error promError(std::string_view type, std::string_view message) { return errorf("{}: {}", type, message); }

// Takes the whole body into memory and then drops it. An absent body reads as empty text, and a
// failed read discards what came before.
Result<std::string> readBody(transport::Response& resp) {
  std::string text;
  if (!resp.body) return text;
  char buf[65536];
  while (true) {
    auto n = resp.body->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Checked before appending, so text never passes the limit; exactly 64 MiB is still taken.
    if (text.size() + *n > kMaxAnswer) return fail(promError("bad_response", "the answer is larger than 64 MiB"));
    text.append(buf, *n);
  }
  resp.body.reset();
  return text;
}

// The number arrives as text: [12, "0.5"] gives 0.5 and the time is ignored, while [12, 0.5] is
// refused.
Result<double> sampleValue(const json& pair) {
  if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) {
    return fail(newError("a sample value is not a [time, \"value\"] pair"));
  }
  auto v = gotext::parseFloat(pair[1].get_ref<const std::string&>());
  if (!v) return fail(v.error());
  return *v;
}

Result<PromResult> decodeData(const json& data) {
  PromResult out;
  if (!data.is_object()) return out;
  auto type = data.find("resultType");
  if (type != data.end() && type->is_string()) out.resultType = type->get<std::string>();
  // Other result types come back with their name and no samples; the caller learns this from
  // resultType, not from an error.
  if (out.resultType != "vector") return out;
  auto result = data.find("result");
  if (result == data.end() || result->is_null()) return out;
  if (!result->is_array()) return fail(newError("the result of a vector is not a list"));
  for (const auto& s : *result) {
    PromSample sample;
    if (auto m = s.find("metric"); m != s.end() && m->is_object()) {
      for (const auto& [k, v] : m->items()) {
        if (v.is_string()) sample.metric[k] = v.get<std::string>();
      }
    }
    // The const operator[] needs the key to exist, so a sample without a value passes a null and
    // gets the same error as a malformed pair. One bad sample fails the whole result.
    auto value = s.is_object() && s.contains("value") ? sampleValue(s["value"]) : sampleValue(json());
    if (!value) return fail(value.error());
    sample.value = *value;
    out.vector.push_back(std::move(sample));
  }
  return out;
}

}  // namespace

Result<PromClient> PromClient::make(transport::RoundTripperPtr rt, std::string baseURL) {
  if (!baseURL.starts_with("https://") && !baseURL.starts_with("http://")) {
    return fail(errorf("the metrics address {} is not an http or https URL", gotext::quote(baseURL)));
  }
  while (baseURL.ends_with('/')) baseURL.pop_back();
  return PromClient(std::move(rt), std::move(baseURL));
}

Result<PromResult> PromClient::query(const kelvo::Context& ctx, std::string_view query, std::string_view timeout) const {
  std::string form = "query=" + gotext::queryEscape(query);
  if (!timeout.empty()) form += "&timeout=" + gotext::queryEscape(timeout);
  std::string url = base_ + "/api/v1/query";

  transport::Request req;
  req.method = "POST";
  req.url = url;
  req.header.set("Content-Type", "application/x-www-form-urlencoded");
  // Copied, not moved: the GET below puts the same form into its URL.
  req.body = form;
  req.ctx = ctx;
  auto resp = transport::send(*rt_, req);
  if (!resp) return fail(resp.error());
  if (resp->status == 403 || resp->status == 405 || resp->status == 501) {
    resp->body.reset();
    transport::Request get;
    get.method = "GET";
    get.url = url + "?" + form;
    get.ctx = ctx;
    resp = transport::send(*rt_, get);
    if (!resp) return fail(resp.error());
  }
  auto body = readBody(*resp);
  if (!body) return fail(body.error());
  int code = resp->status;
  // Codes that promise no JSON error body are settled without parsing: 404 gives client_error, 500
  // server_error, 302 bad_response. 422 goes on to the parser.
  if (code / 100 != 2 && !apiErrorStatus(code)) {
    if (code / 100 == 4) return fail(promError("client_error", fmt::format("client error: {}", code)));
    if (code / 100 == 5) return fail(promError("server_error", fmt::format("server error: {}", code)));
    return fail(promError("bad_response", fmt::format("bad response code {}", code)));
  }
  json answer;
  // For a 204 answer stays null, which decodeData turns into an empty result.
  if (code != 204) {
    auto parsed = kelvo::json::parse(*body);
    if (!parsed) return fail(promError("bad_response", parsed.error().what()));
    answer = std::move(*parsed);
  }
  std::string status = answer.is_object() && answer.contains("status") && answer["status"].is_string()
                           ? answer["status"].get<std::string>()
                           : "";
  if (status == "error") {
    auto text = [&](const char* key) {
      auto it = answer.find(key);
      return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return fail(promError(text("errorType"), text("error")));
  }
  // Reached when the code reports an error but the body does not: 422 with status "success" is
  // called inconsistent, and with any other status the code itself is reported.
  if (apiErrorStatus(code)) {
    return fail(promError("bad_response", status == "success" ? "inconsistent body for response code"
                                                              : fmt::format("bad response code {}", code)));
  }
  auto data = decodeData(answer.is_object() && answer.contains("data") ? answer["data"] : json());
  if (!data) return fail(data.error());
  return data;
}

}  // namespace kelvo::prometheus
