/*
 * Sends a request and follows redirects itself, one hop per turn of a loop. For each redirect
 * answer, send resolves the Location with resolve, builds the next request from the current one,
 * drops what must not travel further and asks checkRedirect, or defaultCheck when none is set,
 * before going on. The URL helpers work on text cut up by split. The caller's request is copied
 * first, so its URL, method and headers stay as given.
 */
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/platform/netx/netx.h"

namespace kelvo::netx {

using transport::Request;
using transport::Response;

namespace {

constexpr int kMaxRedirects = 10;

struct Parts {
  std::string scheme, authority, path, query;
};

// scheme://authority/path?query (the fragment dropped); false without a
// scheme and an authority.
bool split(std::string_view url, Parts& p) {
  url = url.substr(0, url.find('#'));
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  p.scheme = asciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  p.query = q == std::string_view::npos ? "" : std::string(rest.substr(q));
  return !p.authority.empty();
}

// RFC 3986's removal of dot segments, for a Location relative to a path.
std::string removeDots(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  bool trailing = false;
  // The bound includes the end of the path so that a final slash yields one last empty segment and
  // survives the join.
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // The path starts with a slash, so the first segment is empty and stands for the root; it is
      // not popped. "/a/b/../c" becomes "/a/c", and "/a/.." becomes "/".
      if (out.size() > 1) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string s;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (trailing) s += '/';
  return s;
}

// The Location of a redirect resolved against the URL it answered, or "".
std::string resolve(std::string_view base, std::string_view loc) {
  Parts b;
  if (!split(base, b)) return "";
  loc = loc.substr(0, loc.find('#'));
  auto colon = loc.find(':');
  // A colon before the first "/" or "?" ends a scheme, so the Location is absolute. In "a/b:c" the
  // colon comes later and the text is a relative path. An absolute Location without an authority,
  // such as "mailto:x", gives "".
  if (colon != std::string_view::npos && colon < loc.find_first_of("/?")) {
    Parts t;
    return split(loc, t) ? std::string(loc) : "";
  }
  if (loc.starts_with("//")) return b.scheme + ":" + std::string(loc);
  if (loc.empty()) return b.scheme + "://" + b.authority + b.path + b.query;
  if (loc.front() == '?') return b.scheme + "://" + b.authority + b.path + std::string(loc);
  auto q = loc.find('?');
  std::string_view path = loc.substr(0, q);
  std::string query = q == std::string_view::npos ? "" : std::string(loc.substr(q));
  std::string merged;
  if (path.starts_with("/")) {
    merged = std::string(path);
  } else {
    // Relative paths replace what follows the last slash of the base: "/a/b" with "c" gives
    // "/a/c". An empty base path counts as "/".
    std::string dir = b.path.empty() ? "/" : b.path.substr(0, b.path.rfind('/') + 1);
    merged = dir + std::string(path);
  }
  return b.scheme + "://" + b.authority + removeDots(merged) + query;
}

std::string hostOf(std::string_view url) {
  Parts p;
  if (!split(url, p)) return "";
  std::string_view a = p.authority;
  if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  // A bracketed IPv6 address contains colons, so it is cut after the bracket and not at the first
  // colon.
  if (a.starts_with("[")) return asciiLower(a.substr(0, a.find(']') + 1));
  return asciiLower(a.substr(0, a.find(':')));
}

// Go keeps credentials on a hop to the same host or a subdomain of it.
bool keepsCredentials(std::string_view from, std::string_view to) {
  std::string a = hostOf(from), b = hostOf(to);
  if (a == b) return true;
  // The dot check keeps a mere common ending from passing: "a.host" is below "host", but "myhost"
  // is not.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

Status defaultCheck(const Request&, const std::vector<Request>& via) {
  // via already includes the request just answered, so ten requests are sent at most and the tenth
  // redirect in a row is refused.
  if (via.size() >= kMaxRedirects) return fail(newError("stopped after 10 redirects"));
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A checkRedirect returns this to stop following and hand the redirect answer itself to the
// caller.
const Error& errUseLastResponse() {
  static const Error e = newError("net/http: use last response");
  return e;
}

transport::RoundTripperPtr defaultTransport() {
  transport::CurlOptions o;
  // With this on, curl would follow redirects itself and the loop in send could not check them or
  // drop credentials.
  o.followRedirects = false;
  return transport::newCurlTransport(o);
}

Result<Response> Client::send(Request& req) const {
  transport::RoundTripperPtr rt = transport ? transport : defaultTransport();
  std::vector<Request> via;
  Request cur = req;
  for (;;) {
    auto r = transport::send(*rt, cur);
    if (!r || !isRedirect(r->status)) return r;
    std::string loc = r->header.get("Location");
    if (loc.empty()) return r;  // Go hands back a redirect that names no place
    std::string next = resolve(cur.url, loc);
    if (next.empty()) return fail(errorf("failed to parse Location header {:?}", loc));
    bool keepsBody = r->status == 307 || r->status == 308;
    // A streamed body cannot be sent twice: the redirect is the answer.
    if (keepsBody && cur.bodyReader) return r;
    Request hop = cur;
    hop.url = next;
    // 301, 302 and 303 turn the next request into a GET without a body, except that HEAD stays
    // HEAD. The length and the content headers go with the body, since they would describe one
    // that is not sent.
    if (!keepsBody) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      hop.bodyReader.reset();
      hop.contentLength = -1;
      hop.header.del("Content-Type");
      hop.header.del("Content-Length");
    }
    if (!keepsCredentials(cur.url, next)) {
      // The next hop is copied from this one, so headers removed here stay off even if a later
      // redirect leads back to the first host.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.header.del(h);
    }
    via.push_back(cur);
    Status verdict = checkRedirect ? checkRedirect(hop, via) : defaultCheck(hop, via);
    if (!verdict) {
      // The answer's body has not been reset yet, so the caller can still read it.
      if (verdict.error().is(errUseLastResponse())) return r;
      // The error names the original method with one capital, "POST" as "Post" and an empty method
      // as "Get". The URL is the refused one without its query, which keeps query values out of
      // that part of the message.
      std::string op = req.method.empty() ? "Get" : req.method;
      for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
      std::string url = hop.url.substr(0, hop.url.find_first_of("?#"));
      return fail(wrapWith(fmt::format("{} \"{}\": {}", op, url, verdict.error().what()), verdict.error()));
    }
    // Lets go of the redirect's body before the next request is sent, as nothing will read it.
    r->body.reset();
    cur = std::move(hop);
  }
}

}  // namespace kelvo::netx
