/*
 * Makes plain JSON and text calls over a RoundTripper and gives creating requests their
 * idempotency keys. A JSON call has two steps: prepareJSON builds the request and reports any key
 * it generated, then sendJSON sends it and records whether an answer came, so a caller can word an
 * uncertainNotice with that key. getText is a single GET, and keyedResource puts a key on a
 * resource client instead.
 */
#include "internal/kube/rawjson.h"

#include <openssl/rand.h>

#include <random>

#include "internal/codec/hex.h"
#include "internal/codec/path.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube {

std::string postSite(std::string_view path) { return codec::pathBase(path); }

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // OpenSSL's generator failing is no reason to send a predictable key;
    // the system's entropy source is the fallback.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits: 0xA7 becomes 0x47 in byte 6, and 0xFF becomes 0xBF in byte
  // 8. The other bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = codec::hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string idempotencyKey(std::string_view site) { return "kelvo-" + std::string(site) + "-" + newUUID(); }

std::string uncertainNotice(std::string_view what, std::string_view key) {
  return fmt::format("The outcome of {} is unknown; its Idempotency-Key is {}.\n", what, key);
}

Result<PreparedJSON> prepareJSON(const std::string& server, const kelvo::Context& ctx, const JSONRequest& r) {
  PreparedJSON p;
  if (r.body != nullptr) {
    try {
      p.request.body = json::write(*r.body);
    } catch (const std::exception& e) {
      return fail(errorf("json: {}", e.what()));
    }
  }
  p.request.method = r.verb;
  p.request.url = server + r.path;
  if (!r.query.empty()) p.request.url += "?" + encodeQuery(r.query);
  p.request.ctx = ctx;
  p.request.header.set("Accept", "application/json");
  if (r.body != nullptr) p.request.header.set("Content-Type", "application/json");
  for (const auto& [k, v] : r.headers) p.request.header.set(k, v);
  // Checked after the caller's headers are set, so a key given there wins and generatedKey stays
  // empty.
  if (r.verb == "POST" && p.request.header.get("Idempotency-Key").empty()) {
    p.generatedKey = idempotencyKey(postSite(r.path));
    p.request.header.set("Idempotency-Key", p.generatedKey);
  }
  return p;
}

Status sendJSON(transport::RoundTripper& rt, PreparedJSON& call, nlohmann::json* result, JSONOutcome* out,
                std::string* raw) {
  auto resp = transport::send(rt, call.request);
  if (!resp) return fail(resp.error());
  // Set before the body is read, so a failed read, an error status or bad JSON still counts as
  // answered.
  if (out != nullptr) out->answered = true;
  auto body = readBody(*resp, kMaxJSONAnswer);
  resp->body.reset();
  if (!body) return fail(body.error());
  if (!isSuccessStatus(resp->status)) return fail(statusFromAnswer(*resp, *body));
  if (raw != nullptr) {
    if (!body->empty()) {
      // Parsed only to check it; the text itself is kept, and result is left untouched when raw is
      // given.
      if (auto v = json::parse(*body); !v) return fail(v.error());
    }
    *raw = std::move(*body);
    return {};
  }
  if (result != nullptr && !body->empty()) {
    auto v = json::parse(*body);
    if (!v) return fail(v.error());
    *result = std::move(*v);
  }
  return {};
}

Result<std::string> getText(transport::RoundTripper& rt, const std::string& server, const kelvo::Context& ctx,
                            const std::string& path) {
  transport::Request req;
  req.method = "GET";
  req.url = server + path;
  req.ctx = ctx;
  auto resp = transport::send(rt, req);
  if (!resp) return fail(resp.error());
  std::string text;
  if (resp->body) {
    char buf[65536];
    while (text.size() < kMaxTextAnswer) {
      // The read size shrinks near the limit, so text stops exactly at kMaxTextAnswer and a longer
      // answer is cut without an error.
      auto n = resp->body->read(buf, std::min(sizeof buf, kMaxTextAnswer - text.size()));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      text.append(buf, *n);
    }
  }
  resp->body.reset();
  if (!isSuccessStatus(resp->status)) return fail(statusFromAnswer(*resp, text));
  return text;
}

std::pair<ResourceClient, std::string> keyedResource(const DynamicClient& d, const RESTMapping& m,
                                                     const std::string& ns, std::string_view site) {
  // Made once per client, so repeated POSTs through the returned client share this key.
  std::string key = idempotencyKey(site);
  ResourceClient rc = d.resource(m, ns);
  rc.postHeaders().set("Idempotency-Key", key);
  return {std::move(rc), key};
}

}  // namespace kelvo::kube
