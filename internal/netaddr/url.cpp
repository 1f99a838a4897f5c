/*
 * Splits a URL into its parts and takes the port and brackets off a stored host. parseURL cuts
 * from the outside in: fragment, scheme, query, then authority and path, and the order matters
 * because a later delimiter may appear as plain text in an earlier part. Escapes are decoded only
 * after the cuts, in the host, path and fragment; the query and user information stay as written.
 * Hostname() and Port() split Host afresh on each call.
 */
#include <string>

#include "internal/gotext/gotext.h"
#include "internal/netaddr/netaddr.h"

namespace kelvo::netaddr {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a host may hold as they are (net/url's shouldEscape in host mode).
bool hostByte(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      // char may be signed, so the cast is needed for bytes of non-ASCII names to compare as 0x80
      // and up.
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// '%' passes because the user information is not decoded, and '@' because the authority is split
// at its last one.
bool userinfoByte(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Takes the port with its colon. Both "" and ":" are valid, so "h:" is a host with an empty port;
// the number's range is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Status invalidPort(std::string_view colonPort) {
  return fail(newError("invalid port " + gotext::quote(colonPort) + " after host"));
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so only what follows the last ']' is
    // checked as a port.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail(newError("missing ']' in host"));
    if (!validOptionalPort(host.substr(close + 1))) {
      if (auto st = invalidPort(host.substr(close + 1)); !st) return fail(st.error());
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      if (auto st = invalidPort(host.substr(colon)); !st) return fail(st.error());
    }
  }
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      auto dec = gotext::pathUnescape(host.substr(i, 3));
      if (!dec || host.size() - i < 3) return fail(newError("invalid URL escape " + gotext::quote(host.substr(i, 3))));
      out += *dec;
      // Two steps here and one from the loop pass the three bytes of an escape.
      i += 2;
      continue;
    }
    if (!hostByte(c)) return fail(newError("invalid character " + gotext::quote(std::string(1, c)) + " in host name"));
    out.push_back(c);
  }
  return out;
}

Result<std::string> unescapeComponent(std::string_view s) {
  auto r = gotext::pathUnescape(s);
  if (!r) return fail(newError("invalid URL escape"));
  return r;
}

}  // namespace

// net/url's splitHostPort.
static void splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  // "[::1]:80" splits at its last colon into "[::1]" and "80". In "[::1]" the last colon starts
  // ":1]", which is no valid port, so nothing is split and only the brackets go. The views point
  // into the caller's string.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

std::string URL::Hostname() const {
  std::string_view host, port;
  splitHostPort(Host, host, port);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host, port;
  splitHostPort(Host, host, port);
  return std::string(port);
}

Result<URL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(newError("net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  std::string_view fragment;
  // The fragment goes first, so that a '?', '/' or ':' inside it is not taken for a delimiter.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.Path = "*";
    return u;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these, so "1a:b" has none and is refused further down for the
      // colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(newError("missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      for (char& ch : u.Scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      rest = rest.substr(i + 1);
    }
    // Reached after the scheme's colon, or at a character no scheme may hold: "a/b:c" stops at the
    // slash and has no scheme.
    break;
  }
  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash the rest is kept undecoded: "mailto:x" gives Opaque "x"
    // and no Path. The fragment is decoded here because this branch returns early.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      if (!fragment.empty()) {
        auto f = unescapeComponent(fragment);
        if (!f) return fail(f.error());
        u.Fragment = *f;
      }
      return u;
    }
    // "./1a:b" passes, since its first segment is just ".".
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail(newError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' separates the host: "a@b@h" gives User "a@b" and Host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!userinfoByte(c)) return fail(newError("net/url: invalid userinfo"));
      }
      u.HasUser = true;
      u.User = std::string(user);
      host = authority.substr(at + 1);
    }
    auto h = parseHost(host);
    if (!h) return fail(h.error());
    u.Host = std::move(*h);
  }
  // Decoding loses the difference between "/a%2Fb" and "/a/b"; both give Path "/a/b".
  auto path = unescapeComponent(rest);
  if (!path) return fail(path.error());
  u.Path = std::move(*path);
  auto f = unescapeComponent(fragment);
  if (!f) return fail(f.error());
  u.Fragment = std::move(*f);
  return u;
}

}  // namespace kelvo::netaddr
