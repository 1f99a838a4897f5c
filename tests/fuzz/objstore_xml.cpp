// The object store's XML answers: listings, started uploads, completions
// and copies (whose 200 answer may still hold an <Error>), and the error
// bodies of answers outside 200-206. The store answers every request but
// HEAD with the input's body; the first byte picks the operation and the
// status. An answer outside 200-206 never reads as success.
#include <memory>
#include <string>

#include "internal/platform/objstore/s3.h"
#include "internal/transport/transport.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

// HEAD finds a three-byte object; every other request gets the answer.
class Store final : public transport::RoundTripper {
 public:
  int status = 200;
  std::string body;

  Result<transport::Response> roundTrip(transport::Request& req) override {
    transport::Response r;
    r.url = req.url;
    if (req.method == "HEAD") {
      r.status = 200;
      r.header.set("Content-Length", "3");
      r.header.set("ETag", "\"e\"");
      return r;
    }
    r.status = status;
    r.header.set("Content-Type", "application/xml");
    r.body = transport::stringBody(body);
    return r;
  }
};

constexpr int kStatuses[] = {200, 404, 412, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto store = std::make_shared<Store>();
  static const std::shared_ptr<objstore::S3> s3 = [] {
    objstore::BucketGrant grant;
    grant.AccessKeyID = "AKIDFUZZ";
    grant.SecretAccessKey = "secret";
    grant.Endpoint = "http://store.test";
    grant.Region = "us-east-1";
    objstore::ClientOptions o;
    o.transport = store;
    o.maxAttempts = 1;
    o.stallLimit = Duration::zero();
    // Two parts for the three bytes: the copy goes the multipart way.
    o.singleCopyLimit = 1;
    o.copyPartSize = 2;
    auto made = objstore::FromGrant(Context::background(), grant, o);
    fuzz::check(static_cast<bool>(made), "no client");
    return *made;
  }();
  const int pick = data[0];
  store->status = kStatuses[(pick >> 2) % 4];
  store->body = std::string(fuzz::text(data + 1, size - 1));
  const Context& ctx = Context::background();
  bool ok = false;
  switch (pick % 4) {
    case 0: {
      auto page = s3->List(ctx, "bucket", "p/", "", 1000);
      ok = static_cast<bool>(page);
      if (page) fuzz::check(page->nextAfter.empty() || page->nextAfter == page->items.back().Key,
                            "a listing goes on after another key than its last", store->body);
      break;
    }
    case 1: ok = static_cast<bool>(s3->CreateMultipart(ctx, "bucket", "k", "text/plain")); break;
    case 2: ok = static_cast<bool>(s3->CompleteMultipart(ctx, "bucket", "k", "u", {{1, "\"a\""}, {2, "\"b\""}})); break;
    case 3: ok = static_cast<bool>(s3->Copy(ctx, "bucket", "from", "to")); break;
  }
  fuzz::check(!ok || store->status == 200, "an error answer reads as success", store->body);
  return 0;
}
