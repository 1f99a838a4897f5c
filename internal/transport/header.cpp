/*
 * Stores HTTP header fields as an ordered list of name and value pairs, and decides which names
 * and values may be sent. Lookup, replacement and removal share one case-insensitive comparison,
 * so a field keeps the spelling it was given and is still found under another. checkHeader walks
 * the list with the two validity checks and turns the first bad field into an error wrapping
 * errNotSent(), so it belongs before the request goes out. Headers for a presigned upload are made
 * by canonicalising the names first and filtering them afterwards.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/transport/transport.h"

namespace kelvo::transport {

namespace {

// Folds ASCII letters only, whatever the locale: "ETag" equals "etag", while a byte that is no
// ASCII letter has to match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The zero test guards the strchr call, which also finds the terminating NUL of its string and
// would let a zero byte pass as a token character.
bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Go's httpguts rules: a field name is a non-empty token; a value holds no
// control character but horizontal tab. A CR or LF would end the field and
// start another the caller never meant to send.
bool validFieldName(std::string_view name) {
  // all_of is true for an empty range, so the empty name has to be refused separately.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte of 0x80 or above is negative and would count as below 0x20; the
    // cast keeps UTF-8 values acceptable.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!isTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  // The flag says that the next character starts a word: "x-amz-ACL" becomes "X-Amz-Acl". Any
  // character but a hyphen clears it, so "x-3d" becomes "X-3d".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header presignedHeaders(const std::map<std::string, std::string>& fields) {
  Header out;
  for (const auto& [k, v] : fields) {
    std::string key = canonicalHeaderKey(k);
    // Exact comparison is enough because key is canonical by now: "content-length" has already
    // become "Content-Length".
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    // Map keys that differ just in case meet here, and the later one in map order wins:
    // "content-type" sorts after "Content-Type", so its value stays.
    out.set(std::move(key), v);
  }
  return out;
}

// An empty result does not tell a missing field from one with an empty value; has makes that
// distinction.
std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); });
}

void Header::set(std::string name, std::string value) {
  // Must come before the move below, after which name can no longer be relied on. The new field
  // goes to the end of the list, not to the place of the old one.
  del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

// Leaves earlier fields of the same name in place, so get still returns the first of them.
void Header::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::shared_ptr<Reader> stringBody(std::string data) { return std::make_shared<StringReader>(std::move(data)); }

// Refuses a request whose fields cannot be sent as given. The value is never
// part of the message: it may be a key.
Status checkHeader(const Header& header) {
  for (const auto& [name, value] : header.fields()) {
    if (!validFieldName(name)) {
      return fail(wrapWith(fmt::format("net/http: invalid header field name {}", gotext::quote(name)), errNotSent()));
    }
    // The name has passed its own check by now, so the message for a bad value names a valid
    // token.
    if (!validFieldValue(value)) {
      return fail(
          wrapWith(fmt::format("net/http: invalid header field value for {}", gotext::quote(name)), errNotSent()));
    }
  }
  return {};
}


}  // namespace kelvo::transport
