/*
 * Turns a source directory into a stored archive known by its digest. uploadSource packs the
 * directory, lets checkSourceSize judge the result before the offer goes out, then POSTs digest
 * and size through the session's getter. Unless the reply says that the bytes exist, putPresigned
 * sends the archive over a separate transport with its own deadline. On success the caller gets
 * the archive's digest, whether or not bytes were sent.
 */
#include "internal/cli/upload.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "internal/archive/pack.h"
#include "internal/base/clock.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/objectpath.h"
#include "internal/kube/rawjson.h"
#include "internal/transport/transport.h"

namespace kelvo::cli {

using core::App, core::usagef, core::getter;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr auto kUploadTimeout = std::chrono::seconds(3600);

}  // namespace

// The warning looks at the uncompressed size and the limit at the compressed one, so one source
// can trigger both, and allowLarge lifts the limit without silencing the warning. MiB figures
// round down: 150000000 content bytes are reported as 143 MiB. A failed write of the warning is
// ignored.
Status checkSourceSize(App& a, std::uint64_t contentBytes, std::uint64_t compressed, bool allowLarge) {
  if (contentBytes > kSourceWarnBytes) {
    (void)a.errOut().write(fmt::format(
        "warning: uploading {} MiB of source; add patterns to .kelvoignore or use --no-source\n", contentBytes / kMiB));
  }
  if (compressed > archive::kSourceLimitBytes && !allowLarge) {
    return fail(usagef("source is {} MiB compressed (limit 500 MiB): use .kelvoignore, --no-source or "
                       "--allow-large-source",
                       compressed / kMiB));
  }
  return {};
}

Status putPresigned(const Context& ctx, const std::string& url, const std::map<std::string, std::string>& headers,
                    std::shared_ptr<Reader> body, std::int64_t length) {
  // The deadline covers the whole PUT, body included. Both ways on from here, a refused header and
  // a finished send, call cancel.
  auto [tctx, cancel] = withTimeout(ctx, *realClock(), kUploadTimeout);
  transport::Request req;
  req.method = "PUT";
  req.url = url;
  req.ctx = tctx;
  req.bodyReader = std::move(body);
  req.contentLength = length;
  const transport::Header wanted = transport::presignedHeaders(headers);
  // Fields are tried one at a time in a Header of their own, so that a refusal can name the key at
  // fault.
  for (const auto& [key, v] : wanted.fields()) {
    transport::Header one;
    one.set(key, v);
    if (!transport::checkHeader(one)) {
      // Never echo the value: presigned headers may carry signatures.
      cancel();
      return fail(errorf("upload source: invalid header field {}", gotext::quote(key)));
    }
    req.header.set(key, v);
  }
  // A client of its own: the presigned URL carries all the authorisation,
  // so nothing of the API client (key, user agent, log) may ride along.
  auto rt = transport::newCurlTransport();
  auto resp = transport::send(*rt, req);
  cancel();
  if (!resp) return fail(resp.error().wrap("upload source"));
  if (!kube::isSuccessStatus(resp->status)) {
    return fail(errorf("upload source: {} {}{}", resp->status, transport::statusText(resp->status),
                       kube::redirectNote(*resp)));
  }
  return {};
}

Result<std::string> uploadSource(App& a, const Context& ctx, getter& g, const std::string& dir, bool allowLarge) {
  auto packed = archive::packToTempFile(ctx, dir);
  if (!packed) return fail(packed.error());
  // src refers into packed, which has to stay alive until the PUT has read the file.
  archive::SourceArchive& src = *packed;

  if (auto st = checkSourceSize(a, src.contentBytes, src.compressedSize, allowLarge); !st) return fail(st.error());

  nlohmann::json offer = {
      {"sha256", src.sha256}, {"size", src.compressedSize}, {"contentType", "application/gzip"}};
  nlohmann::json reply;
  std::string path = "/blobs/v1/namespaces/" + kube::pathSegment(g.s.Project) + "/uploads";
  // The key rawJSON would make, given by us so that a lost answer prints no
  // unknown-outcome notice: the user has no way to reuse this key, and
  // offering the same digest again creates nothing twice.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Idempotency-Key", kube::idempotencyKey(kube::postSite(path))}};
  if (auto st = g.rawJSON(ctx, "POST", path, {}, headers, &offer, &reply); !st) return fail(st.error());

  // A reply that is no object, or whose "exists" is absent or no boolean, counts as false: a
  // doubtful answer leads to an upload, not to a digest the store may lack.
  bool exists = reply.is_object() && reply.contains("exists") && reply["exists"].is_boolean() &&
                reply["exists"].get<bool>();
  if (!exists) {
    std::string url;
    if (reply.is_object() && reply.contains("url") && reply["url"].is_string()) url = reply["url"].get<std::string>();
    // This map belongs to the PUT and hides the POST's list of the same name. Entries whose value
    // is no string are left out.
    std::map<std::string, std::string> headers;
    if (reply.is_object() && reply.contains("headers") && reply["headers"].is_object()) {
      for (const auto& [k, v] : reply["headers"].items()) {
        if (v.is_string()) headers[k] = v.get<std::string>();
      }
    }
    // The body is read from the descriptor's current offset. From anywhere but 0, fewer bytes
    // would follow than the compressedSize announced as the content length.
    if (::lseek(src.fd(), 0, SEEK_SET) < 0) return fail(errorf("upload source: rewind {}", src.path()));
    auto body = std::make_shared<FdReader>(src.fd());
    if (auto st = putPresigned(ctx, url, headers, body, static_cast<std::int64_t>(src.compressedSize)); !st) {
      return fail(st.error());
    }
  }
  return src.digest();
}

}  // namespace kelvo::cli
