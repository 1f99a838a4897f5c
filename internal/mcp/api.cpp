/*
 * Carries the tools' REST calls over HTTP. Do and Stream both build their request with newRequest,
 * then send it through the configured Client or a shared default. Do reads the reply into memory
 * up to a cap, while Stream hands back the raw answer. Neither judges the status: a caller passes
 * Do's reply to statusError, which makes an Error of anything outside 2xx.
 */
#include "internal/mcp/api.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"

namespace kelvo::mcp {

namespace {

Status noRedirects(const transport::Request&, const std::vector<transport::Request>&) {
  return fail(netx::errUseLastResponse());
}

// Stays above callClient, which takes its address: objects in one source file are initialised from
// top to bottom.
const netx::Client kNoFollow{nullptr, noRedirects};

// A key with several values is repeated: a = [1, 2] and b = [3] give "a=1&a=2&b=3". A key with no
// values adds nothing.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
  std::string out;
  for (const auto& [k, values] : q) {  // std::map: keys sorted, as url.Values.Encode sorts them
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += gotext::queryEscape(k);
      out += '=';
      out += gotext::queryEscape(v);
    }
  }
  return out;
}

}  // namespace

// The program's outbound clients, made at start as package variables are.
const netx::Client streamClient = netx::Outbound(nullptr, std::chrono::minutes(30), 0, 0, Duration{0}, 0);
const netx::Client callClient = netx::Outbound(&kNoFollow, std::chrono::seconds(330), 2, 0, Duration{0}, 0);
const netx::Client uploadClient = netx::Outbound(nullptr, std::chrono::minutes(30), 0, 0, Duration{0}, 0);
const netx::Client signedGetClient = netx::Outbound(nullptr, std::chrono::seconds(600), 2, 0, Duration{0}, 0);

// Takes the context by value and returns the changed copy, so the caller's own context keeps its
// credential; WithOrg does likewise.
CallContext WithCredential(CallContext c, std::string authorization) {
  c.credential = std::move(authorization);
  return c;
}

CallContext WithOrg(CallContext c, std::string org) {
  c.org = std::move(org);
  return c;
}

std::string Error::text() const {
  // An empty reason still leaves its blank: 502 with the message "bad gateway" reads "502 : bad
  // gateway".
  std::string s = fmt::format("{} {}: {}", Status, Reason, Message);
  if (!Fix.empty()) s += " (fix: " + Fix + ")";
  return s;
}

Status statusError(const Response& r) {
  if (r.Status >= 200 && r.Status <= 299) return {};
  std::string reason, message, fix;
  auto doc = json::parseDocument(r.Body);
  if (doc && (*doc)->root().isObject()) {
    const json::Node& root = (*doc)->root();
    auto text = [&root](std::string_view key) {
      const json::Node* n = root.stringAt(key);
      return n ? std::string(n->str()) : std::string();
    };
    reason = text("reason");
    message = text("message");
    fix = text("fix");
  }
  // Covers plain text and JSON without a message alike. In the second case the message is the
  // whole JSON text, and the reason and fix already found are kept.
  if (message.empty()) message = std::string(trimSpace(r.Body));
  return fail(kelvo::Error(std::make_shared<const Error>(r.Status, std::move(reason), std::move(message), std::move(fix))));
}

transport::Request HTTPAPI::newRequest(const CallContext& c, const Request& req) const {
  transport::Request out;
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  out.url = std::string(base) + req.Path;
  if (!req.Query.empty()) out.url += "?" + encodeQuery(req.Query);
  out.method = req.Method;
  out.ctx = c.ctx;
  // The request's own headers go in first, so the has() tests below can see them and add a default
  // only where none was given. Authorization and User-Agent are set without such a test and
  // replace what was copied here.
  for (const auto& [k, v] : req.Header.fields()) out.header.add(k, v);
  // Tests whether a body is present, not whether it has bytes: an empty string still gets a
  // Content-Type.
  if (req.Body) {
    out.body = *req.Body;
    if (!out.header.has("Content-Type")) out.header.set("Content-Type", "application/json");
  }
  if (!out.header.has("Accept")) out.header.set("Accept", "application/json");
  if (!c.credential.empty()) {
    out.header.set("Authorization", c.credential);
  } else if (!Token.empty()) {
    out.header.set("Authorization", "Bearer " + Token);
  }
  if (!c.org.empty() && !out.header.has("Kelvo-Org")) out.header.set("Kelvo-Org", c.org);
  if (!UserAgent.empty()) out.header.set("User-Agent", UserAgent);
  return out;
}

Result<Response> HTTPAPI::Do(const CallContext& c, const Request& req) {
  transport::Request hreq = newRequest(c, req);
  auto r = (Client ? *Client : callClient).send(hreq);
  if (!r) return fail(r.error());
  Response out;
  out.Status = r->status;
  out.Header = r->header;
  if (r->body) {
    char buf[64 << 10];
    while (out.Body.size() < kMaxBody) {
      // The size asked for shrinks near the cap, so Body never grows past kMaxBody. A failed read
      // drops the part already received and returns only the error.
      auto n = r->body->read(buf, std::min(sizeof buf, kMaxBody - out.Body.size()));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      out.Body.append(buf, *n);
    }
  }
  return out;
}

Result<transport::Response> HTTPAPI::Stream(const CallContext& c, const Request& req, std::shared_ptr<Reader> body,
                                            std::int64_t size) {
  transport::Request hreq = newRequest(c, req);
  if (body) {
    hreq.bodyReader = std::move(body);
    hreq.contentLength = size;
    // newRequest sets this default only for a body held in req.Body, so a streamed one needs it
    // here.
    if (!hreq.header.has("Content-Type")) hreq.header.set("Content-Type", "application/json");
  }
  return (Client ? *Client : streamClient).send(hreq);
}

}  // namespace kelvo::mcp
