/*
 * Computes AWS Signature Version 4 for a request, either as an Authorization header value or as
 * query parameters of a presigned URL. Both ways end in sign, which builds the canonical request,
 * hashes it into the string to sign and signs that with a key derived for one day, region and
 * service. The presigning path first adds its own parameters to the query, so the signature covers
 * them. The functions share no state; the time comes in with the input.
 */
#include "internal/platform/objstore/sigv4.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"

namespace kelvo::objstore {

namespace {

// Trims the value and collapses runs of spaces, as the canonical form asks.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A gap is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: " a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string scopeDate(TimePoint t) { return amzDate(t).substr(0, 8); }

// Each HMAC result keys the next one, so the order date, region, service is fixed. The date comes
// from the same time as the scope in sign, which keeps the two on the same day.
std::string signingKey(const SigningCredentials& creds, const SignInput& in) {
  std::string k = digest::hmacSha256("AWS4" + creds.secretAccessKey, scopeDate(in.time));
  k = digest::hmacSha256(k, in.region);
  k = digest::hmacSha256(k, in.service);
  return digest::hmacSha256(k, "aws4_request");
}

}  // namespace

std::string uriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      // A percent sign is escaped too, so input must be raw: "%20" would become "%2520".
      out.push_back('%');
      out.push_back(codec::kHexDigitsUpper[c >> 4]);
      out.push_back(codec::kHexDigitsUpper[c & 15]);
    }
  }
  return out;
}

std::string canonicalQuery(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorting follows encoding because escapes change the order: "{" sorts after "A", but its "%7B"
  // sorts before it. Equal names are ordered by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string amzDate(TimePoint t) {
  // Floor rounds towards the past even before 1970, where a plain cast would round up.
  auto c = gotext::civilTimeOf(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Signature sign(const SignInput& in, const SigningCredentials& creds) {
  std::vector<std::pair<std::string, std::string>> hs;
  hs.emplace_back("host", canonicalValue(in.host));
  for (const auto& [k, v] : in.headers) {
    std::string name = asciiLower(k);
    std::string value = canonicalValue(v);
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& h) { return h.first == name; });
    if (it != hs.end()) {
      // A repeated name, compared in lower case, becomes one entry with its values joined by
      // commas in input order.
      it->second += "," + value;
    } else {
      hs.emplace_back(std::move(name), std::move(value));
    }
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Signature s;
  std::string canonHeaders;
  for (const auto& [k, v] : hs) {
    canonHeaders += k + ":" + v + "\n";
    if (!s.signedHeaders.empty()) s.signedHeaders.push_back(';');
    s.signedHeaders += k;
  }
  // The path and payload hash go in as given, so the caller must encode the path first. Each
  // header line already ends in a newline; the extra one yields the required blank line.
  s.canonicalRequest = in.method + "\n" + in.encodedPath + "\n" + canonicalQuery(in.query) + "\n" + canonHeaders +
                       "\n" + s.signedHeaders + "\n" + in.payloadHash;
  std::string scope = scopeDate(in.time) + "/" + in.region + "/" + in.service + "/aws4_request";
  s.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate(in.time) + "\n" + scope + "\n" +
                   codec::hex(digest::sha256(s.canonicalRequest));
  s.signature = codec::hex(digest::hmacSha256(signingKey(creds, in), s.stringToSign));
  // The session token is not read here; a caller signing by header has to pass it among the
  // headers.
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyID + "/" + scope +
                    ", SignedHeaders=" + s.signedHeaders + ", Signature=" + s.signature;
  return s;
}

QueryList presignQuery(SignInput in, const SigningCredentials& creds, Duration expires) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
  // Fractions were cut off above, so half a second gives 0 and is raised to 1; the upper bound is
  // seven days, 604800 seconds.
  secs = std::clamp<long long>(secs, 1, 7 * 24 * 3600);
  in.payloadHash = "UNSIGNED-PAYLOAD";
  std::string scope = scopeDate(in.time) + "/" + in.region + "/" + in.service + "/aws4_request";
  // The signed header names must be in the query before signing.
  std::vector<std::string> names{"host"};
  for (const auto& h : in.headers) names.push_back(asciiLower(h.first));
  std::sort(names.begin(), names.end());
  // Duplicates go because sign merges repeated headers; the list must equal the one it computes.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string signedHeaders;
  for (const auto& n : names) signedHeaders += (signedHeaders.empty() ? "" : ";") + n;
  in.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  in.query.emplace_back("X-Amz-Credential", creds.accessKeyID + "/" + scope);
  in.query.emplace_back("X-Amz-Date", amzDate(in.time));
  in.query.emplace_back("X-Amz-Expires", std::to_string(secs));
  in.query.emplace_back("X-Amz-SignedHeaders", signedHeaders);
  if (!creds.sessionToken.empty()) in.query.emplace_back("X-Amz-Security-Token", creds.sessionToken);
  Signature s = sign(in, creds);
  // Added last, since the signature cannot cover itself. The returned values are still unencoded.
  in.query.emplace_back("X-Amz-Signature", s.signature);
  return in.query;
}

}  // namespace kelvo::objstore
