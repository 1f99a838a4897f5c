// AWS Signature Version 4 for S3: the Authorization header of a request and
// presigned URLs. Paths arrive already encoded as S3 wants them (each segment
// escaped once, "/" kept, no normalisation); queries arrive decoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace kelvo::objstore {

using QueryList = std::vector<std::pair<std::string, std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigningCredentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none
};

// What one signature covers.
struct SignInput {
  std::string method;
  std::string host;         // as sent in Host (with a port when not the default)
  std::string encodedPath;  // "/bucket/key%20name"
  QueryList query;          // decoded names and values
  HeaderList headers;       // the headers to sign besides host (any case)
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string region;
  std::string service = "s3";
  TimePoint time;
};

// S3's URI encoding: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex); "/" kept when keepSlash.
std::string uriEncode(std::string_view s, bool keepSlash);
// The canonical query string: names and values encoded, sorted by name then
// value, joined with "&".
std::string canonicalQuery(const QueryList& query);
// "YYYYMMDDTHHMMSSZ" of t in UTC.
std::string amzDate(TimePoint t);

// The canonical request, the string to sign and the Authorization value.
struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;x-amz-date"
  std::string signature;      // hex
  std::string authorization;  // "AWS4-HMAC-SHA256 Credential=…, SignedHeaders=…, Signature=…"
};
Signature sign(const SignInput& in, const SigningCredentials& creds);

// The query of a presigned URL (decoded; X-Amz-Signature last) that lets the
// bearer send in.method to in.host/in.encodedPath with in.headers for
// `expires` (clamped to 1 s … 7 days), the payload unsigned.
QueryList presignQuery(SignInput in, const SigningCredentials& creds, Duration expires);

}  // namespace kelvo::objstore
