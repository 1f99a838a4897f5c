/*
 * Fetches the server's OpenAPI v3 index and single documents from it. paths maps each document's
 * path to the URL the server gave; schema takes such a URL, checks it, splits it into path and
 * query, and returns the answer's text unparsed. Both go through the one RESTClient made in the
 * constructor.
 */
#include "internal/kube/openapi.h"

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube {

OpenAPIV3::OpenAPIV3(RESTConfig cfg) {
  cfg.qps = 0;  // documents are fetched as discovery is: without the limiter
  rest_ = std::make_shared<RESTClient>(std::move(cfg));
}

Result<std::map<std::string, std::string>> OpenAPIV3::paths(const kelvo::Context& ctx) {
  RESTClient::Call call;
  call.path = "/openapi/v3";
  auto v = rest_->json(ctx, std::move(call));
  if (!v) return fail(v.error());
  std::map<std::string, std::string> out;
  // An index of an unexpected shape gives an empty map, not an error; below, single entries
  // without a usable URL are skipped in the same way.
  if (!v->is_object()) return out;
  auto paths = v->find("paths");
  if (paths == v->end() || !paths->is_object()) return out;
  for (const auto& [path, entry] : paths->items()) {
    if (!entry.is_object()) continue;
    auto url = entry.find("serverRelativeURL");
    if (url != entry.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
      out[path] = url->get<std::string>();
    }
  }
  return out;
}

Result<std::string> OpenAPIV3::schema(const kelvo::Context& ctx, const std::string& serverRelativeURL) {
  // The index is the server's word: a URL of another host ("//host", or
  // text that would run on from the server's address) would take the key
  // there.
  if (!serverRelativeURL.starts_with("/") || serverRelativeURL.starts_with("//") ||
      serverRelativeURL.find_first_of(" \t\r\n\\#@") != std::string::npos) {
    return fail(errorf("the document URL {} is not a path on the server", gotext::quote(serverRelativeURL)));
  }
  RESTClient::Call call;
  auto q = serverRelativeURL.find('?');
  // With no "?" q is npos and substr takes the whole text.
  call.path = serverRelativeURL.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(serverRelativeURL).substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      auto k = gotext::queryUnescape(pair.substr(0, eq));
      auto val = gotext::queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Pairs are handed over decoded: "hash=A%3D&x" gives (hash, "A=") and (x, ""). A pair that
      // does not decode is dropped without an error.
      if (k && val) call.query.emplace_back(*k, *val);
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return rest_->raw(ctx, std::move(call));
}

}  // namespace kelvo::kube
