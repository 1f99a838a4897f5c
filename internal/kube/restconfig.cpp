/*
 * Builds the chain of transports that carries a request, and sends calls through it. Each call
 * goes through stream, which turns a Call into a request and a failed status into an error; raw,
 * json, document and object differ in how they read and decode the body that stream leaves unread.
 * The chain is put together once, in the constructor, and later calls share it.
 */
#include "internal/kube/restconfig.h"

#include <algorithm>
#include <charconv>

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube {

transport::RoundTripperPtr sharedCurlTransport() {
  // A function-local static: the first call makes the transport, and C++ runs the initialiser once
  // even when threads race for it.
  static const transport::RoundTripperPtr rt = transport::newCurlTransport();
  return rt;
}

transport::RoundTripperPtr transportFor(const RESTConfig& cfg) {
  transport::RoundTripperPtr base = cfg.baseTransport;
  if (!base) {
    // The shared transport is made without CA paths, so a configuration that names either one
    // needs a transport of its own. When baseTransport is set, the tls fields are not read here.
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

Result<std::string> readBody(transport::Response& resp, std::size_t limit) {
  std::string out;
  if (!resp.body) return out;
  char buf[65536];
  for (;;) {
    auto n = resp.body->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Checked before the append, so out never grows past limit. With a limit of 10, 6 bytes held
    // and 4 read pass, and one more byte fails.
    if (out.size() + *n > limit) return fail(errorf("response body too large (more than {} bytes)", limit));
    out.append(buf, *n);
  }
}

std::string encodeQuery(QueryValues q) {
  // Only the keys are compared, so a=2, b=1, a=1 becomes a=2&a=1&b=1: repeated keys keep the
  // caller's order.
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
    // The limiter goes on last and is thus the outermost layer: a request meets it before the
    // token and the App's wrapper. A qps of zero or less leaves it out.
    chain = transport::withRateLimit(chain, std::make_shared<transport::TokenBucket>(cfg_.qps, cfg_.burst, clock));
  }
  rt_ = chain;
}

Result<transport::Response> RESTClient::stream(const kelvo::Context& ctx, Call call) {
  transport::Request req;
  req.method = call.method;
  req.url = cfg_.host + call.path;
  // The "?" is added here, so call.path must not hold a query of its own when call.query is set.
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
  if (isSuccessStatus(resp->status) || (resp->status == 304 && call.notModifiedOK)) return resp;
  std::string text;
  // Below 400 the body stays unread and text empty. If reading fails or passes 1 MiB, text is
  // empty too, and the caller still gets the status error rather than the read error.
  if (resp->status >= 400) {
    auto body = readBody(*resp, 1u << 20);
    if (body) text = std::move(*body);
  }
  return fail(statusErrorFrom(*resp, std::move(text)));
}

Result<std::string> RESTClient::raw(const kelvo::Context& ctx, Call call) {
  auto resp = stream(ctx, std::move(call));
  if (!resp) return fail(resp.error());
  return readBody(*resp);
}

Result<std::shared_ptr<kelvo::json::Document>> RESTClient::document(const kelvo::Context& ctx, Call call,
                                                                    const kelvo::json::ParseOptions& parse) {
  auto resp = stream(ctx, std::move(call));
  if (!resp) return fail(resp.error());
  // A stated length sizes the buffer at once, so a large answer is neither
  // copied as it grows nor held twice.
  std::size_t hint = 0;
  if (std::string cl = resp->header.get("Content-Length"); !cl.empty()) {
    std::size_t n = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The length counts only when the whole header is a number that fits: "12x" leaves hint at 0
    // and the buffer at 16384. The cap keeps a huge stated length from sizing the buffer by
    // itself.
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) hint = std::min(n, kMaxBody) + 1;
  }
  kelvo::json::TextBuffer text(std::max<std::size_t>(hint, 16384));
  if (resp->body) {
    for (;;) {
      // Reads fill what the buffer holds, so the transport can write an
      // answer of known length straight into it.
      constexpr std::size_t kPiece = 65536;
      std::size_t piece = std::max(kPiece, text.spare());
      auto n = resp->body->read(text.room(piece), piece);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (text.size() + *n > kMaxBody) return fail(errorf("response body too large (more than {} bytes)", kMaxBody));
      text.commit(*n);
    }
  }
  if (text.size() == 0) {
    return fail(errorf("0-length response with status code: {} and content type: {}", resp->status,
                       resp->header.get("Content-Type")));
  }
  auto doc = kelvo::json::parseDocument(std::move(text), parse);
  if (!doc) return fail(doc.error());
  // Arrays and scalars parse well but are refused here, and object relies on this check for its
  // own result.
  if (!(*doc)->root().isObject()) return fail(newError("decode the answer: expected a JSON object"));
  return doc;
}

Result<nlohmann::json> RESTClient::json(const kelvo::Context& ctx, Call call) {
  auto body = raw(ctx, std::move(call));
  if (!body) return fail(body.error());
  if (body->empty()) return nlohmann::json();
  return json::parse(*body);
}

Result<nlohmann::json> RESTClient::object(const kelvo::Context& ctx, Call call) {
  auto doc = document(ctx, std::move(call));
  if (!doc) return fail(doc.error());
  return kelvo::json::toValue((*doc)->root());
}

}  // namespace kelvo::kube
