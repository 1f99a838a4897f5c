#include "internal/kube/restconfig.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"

namespace kelvo::kube {

namespace {

std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t num(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::optional<MetaStatus> decodeStatus(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->is_object() || str(*v, "kind") != "Status") return std::nullopt;
  MetaStatus st;
  st.kind = str(*v, "kind");
  st.apiVersion = str(*v, "apiVersion");
  st.status = str(*v, "status");
  st.message = str(*v, "message");
  st.reason = str(*v, "reason");
  st.code = num(*v, "code");
  if (auto d = v->find("details"); d != v->end() && d->is_object()) {
    StatusDetails det;
    det.name = str(*d, "name");
    det.group = str(*d, "group");
    det.kind = str(*d, "kind");
    det.uid = str(*d, "uid");
    det.retryAfterSeconds = num(*d, "retryAfterSeconds");
    if (auto c = d->find("causes"); c != d->end() && c->is_array()) {
      for (const auto& cause : *c) {
        if (!cause.is_object()) continue;
        det.causes.push_back({str(cause, "reason"), str(cause, "message"), str(cause, "field")});
      }
    }
    st.details = std::move(det);
  }
  return st;
}

std::string codeMessage(int code, std::string_view contentType, const std::string& body) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 406: return "the server was unable to respond with a content type that the client supports";
    case 409: return "the server reported a conflict";
    case 410: return "the server has asked for the client to try again later";
    case 415: return "the server does not support the content type of the request";
    case 422: return "the server rejected our request due to an error in our request";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 503: return "the server is currently unable to handle the request";
    case 504: return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default: break;
  }
  if (code >= 500) {
    // A short plain-text answer says more than the code; a page of HTML or a
    // long text would only bury the message.
    std::string_view t = body;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    bool html = contentType.find("html") != std::string_view::npos || (!t.empty() && t.front() == '<');
    std::string inner = !t.empty() && !html && t.size() <= 256 ? gotext::quote(t) : "unknown";
    return "an error on the server (" + inner + ") has prevented the request from succeeding";
  }
  return "the server responded with the status code " + std::to_string(code) +
         " but did not return more information";
}

}  // namespace

transport::RoundTripperPtr sharedCurlTransport() {
  static const transport::RoundTripperPtr rt = transport::newCurlTransport();
  return rt;
}

transport::RoundTripperPtr transportFor(const RESTConfig& cfg) {
  transport::RoundTripperPtr base = cfg.baseTransport;
  if (!base) {
    if (cfg.tls.caFile.empty() && cfg.tls.caDir.empty()) {
      base = sharedCurlTransport();
    } else {
      transport::CurlOptions o;
      o.caFile = cfg.tls.caFile;
      o.caDir = cfg.tls.caDir;
      base = transport::newCurlTransport(o);
    }
  }
  transport::RoundTripperPtr wrapped = cfg.wrapTransport ? cfg.wrapTransport(base) : base;
  return transport::withAuth(wrapped, cfg.bearerToken, cfg.userAgent);
}

std::string reasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return code >= 500 ? "InternalError" : "";
  }
}

Error statusErrorFrom(int code, std::string_view contentType, std::string body) {
  auto st = decodeStatus(body);
  if (!st) {
    st = MetaStatus{};
    st->message = codeMessage(code, contentType, body);
  }
  if (st->code == 0) st->code = code;
  if (st->reason.empty()) st->reason = reasonForCode(code);
  if (st->message.empty()) st->message = codeMessage(code, contentType, body);
  return Error(std::make_shared<StatusError>(std::move(*st), std::move(body)));
}

bool isNotFoundStatus(const Error& err) {
  auto* s = err.as<StatusError>();
  return s != nullptr && (s->status().reason == "NotFound" || s->status().code == 404);
}

Result<std::string> readBody(transport::Response& resp, std::size_t limit) {
  std::string out;
  if (!resp.body) return out;
  char buf[65536];
  for (;;) {
    auto n = resp.body->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail(errorf("response body too large (more than {} bytes)", limit));
    out.append(buf, *n);
  }
}

std::string encodeQuery(QueryValues q) {
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += gotext::queryEscape(k) + "=" + gotext::queryEscape(v);
  }
  return out;
}

RESTClient::RESTClient(RESTConfig cfg) : cfg_(std::move(cfg)) {
  auto clock = cfg_.clock ? cfg_.clock : realClock();
  auto chain = transportFor(cfg_);
  if (cfg_.qps > 0) {
    chain = transport::withRateLimit(chain, std::make_shared<transport::TokenBucket>(cfg_.qps, cfg_.burst, clock));
  }
  rt_ = chain;
}

Result<transport::Response> RESTClient::stream(const kelvo::Context& ctx, Call call) {
  transport::Request req;
  req.method = call.method;
  req.url = cfg_.host + call.path;
  if (!call.query.empty()) req.url += "?" + encodeQuery(std::move(call.query));
  req.ctx = ctx;
  req.header = std::move(call.header);
  if (!call.accept.empty() && !req.header.has("Accept")) req.header.set("Accept", call.accept);
  if (call.hasBody) {
    req.body = std::move(call.body);
    if (!req.header.has("Content-Type")) req.header.set("Content-Type", call.contentType);
  }
  auto resp = transport::send(*rt_, req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 400) {
    auto body = readBody(*resp, 1u << 20);
    std::string text = body ? *body : "";
    return fail(statusErrorFrom(resp->status, resp->header.get("Content-Type"), std::move(text)));
  }
  return resp;
}

Result<std::string> RESTClient::raw(const kelvo::Context& ctx, Call call) {
  auto resp = stream(ctx, std::move(call));
  if (!resp) return fail(resp.error());
  return readBody(*resp);
}

Result<nlohmann::json> RESTClient::json(const kelvo::Context& ctx, Call call) {
  auto body = raw(ctx, std::move(call));
  if (!body) return fail(body.error());
  if (body->empty()) return nlohmann::json();
  return json::parse(*body);
}

}  // namespace kelvo::kube
