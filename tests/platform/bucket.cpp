/*
 * Serves an S3-style object API under /s3/ from an in-memory store, for requests signed with a key
 * pair that allow has registered. handle works in a fixed order: it decodes the query, has
 * unsigned_ recompute the signature, splits the path into bucket and key, and then turns to list,
 * get, put or the store's Delete. The query pairs decoded at the start serve both the signature
 * and the listing parameters. Tests reach the same store through Bucket::objects, without signing.
 */
#include "tests/platform/bucket.h"

#include <openssl/crypto.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"
#include "internal/platform/objstore/sigv4.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {
namespace {

constexpr std::string_view kPrefix = "/s3/";

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Reply xml(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "application/xml";
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
  return r;
}

Reply s3Error(int status, std::string_view code, std::string_view message, std::string_view resource) {
  return xml(status, fmt::format("<Error><Code>{}</Code><Message>{}</Message><Resource>{}</Resource></Error>", code,
                                 xmlEscape(message), xmlEscape(resource)));
}

// Gives the form HTTP headers use, such as "Tue, 02 Jan 2024 03:04:05 GMT". The fixed name tables
// keep it English whatever the process locale is, which strftime would not.
std::string httpDate(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "YYYYMMDDTHHMMSSZ".
std::optional<TimePoint> parseAmzDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  // strptime stops after the last character it could use, so the end test is what refuses trailing
  // text. timegm then reads the fields as UTC, where mktime would shift them by the local zone.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The decoded pairs of a query, as the signature covers them.
std::optional<objstore::QueryList> queryPairs(std::string_view q) {
  objstore::QueryList out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Without an equals sign substr yields the whole pair, so uploads&prefix=a gives (uploads,
    // empty) and (prefix, a). One escape that does not decode voids the whole query.
    auto k = gotext::pathUnescape(pair.substr(0, eq));
    auto v = gotext::pathUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out.emplace_back(*k, *v);
  }
  return out;
}

std::string valueOf(const objstore::QueryList& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

// Needed beside valueOf, which returns an empty string both for an absent key and for one without
// a value, such as ?uploads.
bool has(const objstore::QueryList& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return true;
  }
  return false;
}

// The parts of "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/s3/aws4_request,
// SignedHeaders=a;b, Signature=HEX".
struct Authorization {
  std::string accessKeyID, date, region, service, signedHeaders, signature;
};

std::optional<Authorization> parseAuthorization(std::string_view auth) {
  constexpr std::string_view kScheme = "AWS4-HMAC-SHA256 ";
  if (!auth.starts_with(kScheme)) return std::nullopt;
  auth.remove_prefix(kScheme.size());
  std::map<std::string, std::string, std::less<>> parts;
  while (!auth.empty()) {
    auto comma = auth.find(',');
    std::string_view part = auth.substr(0, comma);
    auth = comma == std::string_view::npos ? std::string_view{} : auth.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    parts[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  Authorization a;
  std::string credential = parts["Credential"];
  std::vector<std::string> scope;
  // The inclusive bound makes a trailing empty piece count too.
  // AK/20240102/us-east-1/s3/aws4_request gives five pieces; a slash inside the access key id
  // would give six and be refused.
  for (std::size_t at = 0; at <= credential.size();) {
    auto slash = credential.find('/', at);
    if (slash == std::string::npos) slash = credential.size();
    scope.push_back(credential.substr(at, slash - at));
    at = slash + 1;
  }
  if (scope.size() != 5 || scope[4] != "aws4_request") return std::nullopt;
  a.accessKeyID = scope[0];
  a.date = scope[1];
  a.region = scope[2];
  a.service = scope[3];
  a.signedHeaders = parts["SignedHeaders"];
  a.signature = parts["Signature"];
  if (a.signedHeaders.empty() || a.signature.empty()) return std::nullopt;
  return a;
}

}  // namespace

// The server is held by reference and must outlive this object. mu covers the secrets alone.
struct Bucket::Impl {
  explicit Impl(Server& s) : server(s) {}
  Server& server;
  testing::MemoryStore store;
  std::mutex mu;
  std::map<std::string, std::string> secrets;  // access key id -> secret

  // The refusal of a request that is not signed with a known key pair.
  std::optional<Reply> unsigned_(const Request& req, const objstore::QueryList& query) {
    auto auth = parseAuthorization(req.authorization);
    if (!auth) return s3Error(403, "AccessDenied", "the request is not signed with Signature Version 4", req.path);
    // Copied out so that hashing and signing run without the lock.
    std::string secret;
    {
      std::lock_guard lk(mu);
      auto it = secrets.find(auth->accessKeyID);
      if (it == secrets.end()) {
        return s3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.",
                       req.path);
      }
      secret = it->second;
    }
    std::string payloadHash = req.header("x-amz-content-sha256");
    // The header holds either the literal marker or the lower-case hex digest of the body. The
    // same value enters the signature below, so with a digest the signature covers the bytes that
    // really arrived.
    if (payloadHash != "UNSIGNED-PAYLOAD" && payloadHash != codec::hex(digest::sha256(req.body))) {
      return s3Error(400, "XAmzContentSHA256Mismatch",
                     "The provided 'x-amz-content-sha256' header does not match what was computed.", req.path);
    }
    auto when = parseAmzDate(req.header("x-amz-date"));
    // The time is written back in the form 20240102T030405Z, and its first eight characters must
    // equal the date in the credential.
    if (!when || objstore::amzDate(*when).substr(0, 8) != auth->date) {
      return s3Error(403, "AccessDenied", "x-amz-date is missing or does not match the credential's date", req.path);
    }
    objstore::SignInput in;
    in.method = req.method;
    in.host = req.header("Host");
    in.encodedPath = objstore::uriEncode(req.path, true);
    in.query = query;
    // Takes over just the headers the client listed as signed. For host;x-amz-date, the host
    // already went in through in.host and x-amz-date is copied here.
    for (std::size_t at = 0; at <= auth->signedHeaders.size();) {
      auto semi = auth->signedHeaders.find(';', at);
      if (semi == std::string::npos) semi = auth->signedHeaders.size();
      std::string name = auth->signedHeaders.substr(at, semi - at);
      if (name != "host") in.headers.emplace_back(name, req.header(name));
      at = semi + 1;
    }
    in.payloadHash = payloadHash;
    in.region = auth->region;
    in.service = auth->service;
    in.time = *when;
    auto expected = objstore::sign(in, {auth->accessKeyID, secret, ""});
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the length test has to come
    // first. Its running time does not depend on where the signatures differ.
    bool same = expected.signedHeaders == auth->signedHeaders && expected.signature.size() == auth->signature.size() &&
                CRYPTO_memcmp(expected.signature.data(), auth->signature.data(), expected.signature.size()) == 0;
    if (!same) {
      return s3Error(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.", req.path);
    }
    return std::nullopt;
  }

  std::optional<Reply> handle(const Request& req) {
    auto query = queryPairs(req.query);
    if (!query) return s3Error(400, "InvalidArgument", "the query does not decode", req.path);
    if (auto refused = unsigned_(req, *query)) return refused;
    // For /s3/b/dir/x the bucket is b and the key is dir/x, as only the first slash splits. /s3/b
    // and /s3/b/ both leave the key empty, which means the bucket itself.
    std::string rest = req.path.substr(kPrefix.size());
    auto slash = rest.find('/');
    std::string bucket = rest.substr(0, slash);
    std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (bucket.empty()) return s3Error(400, "InvalidBucketName", "no bucket named", req.path);
    if (key.empty()) {
      if (req.method == "GET" && valueOf(*query, "list-type") == "2") return list(bucket, *query);
      // Creating a bucket records nothing; a bucket is just a name passed on to the store with
      // each call.
      if (req.method == "PUT") return xml(200, "");
      return s3Error(501, "NotImplemented", "A header or query you provided implies functionality that is not implemented.",
                     req.path);
    }
    // These must be turned away before put, which would store a single part, or the body of a copy
    // request, as the whole object.
    if (has(*query, "uploads") || has(*query, "uploadId") || !req.header("x-amz-copy-source").empty()) {
      return s3Error(501, "NotImplemented", "multipart uploads and copies are not served here", req.path);
    }
    if (req.method == "GET" || req.method == "HEAD") return get(req, bucket, key);
    if (req.method == "PUT") return put(req, bucket, key);
    if (req.method == "DELETE") {
      (void)store.Delete(Context::background(), bucket, key);
      // The answer is 204 whether or not the key existed, as S3 does for a delete.
      Reply r;
      r.status = 204;
      r.contentType.clear();
      return r;
    }
    return s3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", req.path);
  }

  Reply list(const std::string& bucket, const objstore::QueryList& query) {
    std::string prefix = valueOf(query, "prefix");
    std::string after = valueOf(query, "start-after");
    // A token is the escaped nextAfter of the page before, so decoding it gives the key to go on
    // after. It takes precedence over start-after.
    if (std::string token = valueOf(query, "continuation-token"); !token.empty()) {
      auto key = gotext::pathUnescape(token);
      if (key) after = *key;
    }
    int max = 1000;
    if (std::string m = valueOf(query, "max-keys"); !m.empty()) {
      auto n = gotext::parseInt(m);
      if (!n || *n < 0) return s3Error(400, "InvalidArgument", "max-keys is not a number", "/" + bucket);
      // Capped before the narrowing to int, so a huge number cannot overflow: max-keys=5000
      // becomes 1000.
      max = static_cast<int>(std::min<std::int64_t>(*n, 1000));
    }
    auto page = store.List(Context::background(), bucket, prefix, after, std::max(max, 1));
    if (!page) return s3Error(500, "InternalError", page.error().what(), "/" + bucket);
    if (max == 0) page->items.clear();
    std::string body = fmt::format(
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}</Prefix>"
        "<KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>",
        xmlEscape(bucket), xmlEscape(prefix), page->items.size(), max, page->nextAfter.empty() ? "false" : "true");
    for (const auto& o : page->items) {
      body += fmt::format(
          "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>{}</ETag><Size>{}</Size>"
          "<StorageClass>STANDARD</StorageClass></Contents>",
          xmlEscape(o.Key), rfc3339(std::chrono::system_clock::to_time_t(o.LastModified)), xmlEscape(o.ETag), o.Size);
    }
    if (!page->nextAfter.empty()) {
      body += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xmlEscape(gotext::pathEscape(page->nextAfter)));
    }
    return xml(200, body + "</ListBucketResult>");
  }

  Reply get(const Request& req, const std::string& bucket, const std::string& key) {
    bool head = req.method == "HEAD";
    // A negative size stands for a missing object; zero is an empty object that exists.
    std::int64_t size = store.size(bucket, key);
    if (size < 0) {
      Reply r = s3Error(404, "NoSuchKey", "The specified key does not exist.", req.path);
      if (head) r.body.clear();
      return r;
    }
    std::optional<objstore::Range> range;
    if (std::string spec = req.header("Range"); !spec.empty()) {
      objstore::Range rg;
      auto dash = spec.find('-');
      // bytes=5-9 has its dash at 7, so the start is substr(6, 1), "5", and the end is "9".
      // bytes=5- leaves the end text empty and the end at -1, meaning up to the last byte. A start
      // at or beyond the size gets 416, which rules out every range on an empty object.
      auto start = spec.starts_with("bytes=") && dash != std::string::npos ? gotext::parseInt(spec.substr(6, dash - 6))
                                                                         : Result<std::int64_t>(fail(newError("range")));
      std::string endText = dash == std::string::npos ? "" : spec.substr(dash + 1);
      auto end = endText.empty() ? Result<std::int64_t>(-1) : gotext::parseInt(endText);
      if (!start || !end || *start < 0 || (*end >= 0 && *end < *start) || *start >= size) {
        return s3Error(416, "InvalidRange", "The requested range is not satisfiable", req.path);
      }
      rg.Start = *start;
      rg.End = *end;
      range = rg;
    }
    auto got = store.Get(Context::background(), bucket, key, range ? &*range : nullptr);
    // The object can be deleted between the size call and this one, so its absence is handled
    // again.
    if (!got) return s3Error(404, "NoSuchKey", "The specified key does not exist.", req.path);
    Reply r;
    r.status = range ? 206 : 200;
    r.contentType = "application/octet-stream";
    r.headers.push_back({"ETag", got->info.ETag});
    r.headers.push_back({"Last-Modified", httpDate(got->info.LastModified)});
    r.headers.push_back({"Accept-Ranges", "bytes"});
    if (range) {
      // Content-Range names the last byte, counted from zero, so an end beyond the object is
      // clamped: size 10 with bytes=5-99 gives "bytes 5-9/10".
      std::int64_t last = range->End < 0 || range->End >= size ? size - 1 : range->End;
      r.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", range->Start, last, size)});
    }
    if (head) {
      // HEAD returns before the body is read, so the length cannot come from the reply's empty
      // body and is set by hand.
      r.headers.push_back({"Content-Length", std::to_string(got->info.Size)});
      return r;
    }
    auto bytes = readAll(*got->body);
    if (!bytes) return s3Error(500, "InternalError", bytes.error().what(), req.path);
    r.body = std::move(*bytes);
    return r;
  }

  Reply put(const Request& req, const std::string& bucket, const std::string& key) {
    objstore::PutOptions opts;
    opts.ContentType = req.header("Content-Type");
    // The star lets the Put succeed only while the key is free. The store reports a taken key as
    // ErrPrecondition, which becomes the 412 below.
    opts.IfNoneMatch = req.header("If-None-Match") == "*";
    if (std::string sum = req.header("x-amz-checksum-sha256"); !sum.empty()) {
      auto raw = codec::unbase64(sum);
      // This checksum is the base64 of the 32 raw digest bytes, unlike the hex in
      // x-amz-content-sha256. It is compared before the Put, so a mismatch leaves the stored
      // object as it was.
      if (!raw || *raw != digest::sha256(req.body)) {
        return s3Error(400, "BadDigest", "The SHA256 you specified did not match the calculated checksum.", req.path);
      }
    }
    ViewReader body(req.body);
    auto info = store.Put(Context::background(), bucket, key, body, opts);
    if (!info) {
      if (info.error().is(objstore::ErrPrecondition())) {
        return s3Error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                       req.path);
      }
      return s3Error(500, "InternalError", info.error().what(), req.path);
    }
    Reply r;
    r.status = 200;
    r.contentType.clear();
    r.headers.push_back({"ETag", info->ETag});
    return r;
  }
};

std::string Bucket::endpoint() const { return impl_->server.baseURL() + "/s3"; }

// A second call with the same id replaces its secret, and requests checked from then on need the
// new one.
void Bucket::allow(const std::string& accessKeyID, const std::string& secretAccessKey) {
  std::lock_guard lk(impl_->mu);
  impl_->secrets[accessKeyID] = secretAccessKey;
}

testing::MemoryStore& Bucket::objects() { return impl_->store; }

namespace {

// controls is built from a reference to the Impl, so the shared_ptr beside it keeps that object
// alive for as long as the controls exist.
struct BucketModule {
  std::shared_ptr<Bucket::Impl> impl;
  Bucket controls;
};

}  // namespace

Bucket& bucket(Server& s) {
  return s.module<BucketModule>([&] {
    auto impl = std::make_shared<Bucket::Impl>(s);
    // The method is left empty because handle tells the methods apart itself.
    s.route("", std::string(kPrefix), [impl](const Request& req) { return impl->handle(req); });
    return std::make_shared<BucketModule>(BucketModule{impl, Bucket(*impl)});
  })->controls;
}

}  // namespace kelvo::emulator
