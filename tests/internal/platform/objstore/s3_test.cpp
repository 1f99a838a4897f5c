#include "internal/platform/objstore/s3.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/digest/digest.h"
#include "tests/internal/platform/objstore/moto.h"
#include "tests/support/support.h"

namespace kelvo::objstore {
namespace KELVO_UNIT {

using transport::Request;
using transport::Response;

// Records every request, then passes it on.
class Recorder final : public transport::RoundTripper {
 public:
  explicit Recorder(transport::RoundTripperPtr next) : next_(std::move(next)) {}
  Result<Response> roundTrip(Request& req) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    return next_->roundTrip(req);
  }
  std::vector<Request> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<Request> seen;

 private:
  transport::RoundTripperPtr next_;
};

// Answers each request with what the handler says.
class Scripted final : public transport::RoundTripper {
 public:
  using Handler = std::function<Response(const Request&)>;
  explicit Scripted(Handler h) : h_(std::move(h)) {}
  Result<Response> roundTrip(Request& req) override {
    log.push_back(req.method + " " + req.url);
    return h_(req);
  }
  std::vector<std::string> log;

 private:
  Handler h_;
};

Response answer(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response r;
  r.status = status;
  for (auto& [k, v] : headers) r.header.set(k, v);
  r.body = transport::stringBody(std::move(body));
  return r;
}

std::string readBody(const Body& b) { return *readAll(*b); }

const Context kCtx = Context::background();

testing::MotoServer& moto() {
  static testing::MotoServer server;
  return server;
}

class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (moto().endpoint().empty()) KELVO_PEER_MISSING(moto().why());
    recorder = std::make_shared<Recorder>(transport::newCurlTransport());
    BucketGrant g{"AKIDTEST", "secret", "session-token", {}, moto().endpoint(), "us-east-1", "", {}};
    ClientOptions o;
    o.transport = recorder;
    auto c = FromGrant(kCtx, g, o);
    ASSERT_TRUE(c) << c.error().what();
    s3 = *c;
    bucket = "b" + std::to_string(counter++) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : bucket) ch = static_cast<char>(std::tolower(ch));
    // moto does not check signatures, so a plain request makes the bucket.
    Request mk;
    mk.method = "PUT";
    mk.url = moto().endpoint() + "/" + bucket;
    mk.contentLength = 0;
    mk.bodyReader = transport::stringBody("");
    auto resp = transport::send(*transport::newCurlTransport(), mk);
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200);
    recorder->take();
  }

  Result<ObjectInfo> put(const std::string& key, const std::string& data, PutOptions o = {}) {
    StringReader r(data);
    return s3->Put(kCtx, bucket, key, r, o);
  }

  static inline int counter = 0;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<S3> s3;
  std::string bucket;
};

TEST_F(MotoTest, PutGetHeadDelete) {
  auto p = put("dir/a b+c~é.txt", "hello world, sixteen+", {"text/plain", digest::sha256("hello world, sixteen+"), false});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->Size, 21);
  EXPECT_FALSE(p->ETag.empty());
  auto reqs = recorder->take();
  ASSERT_EQ(reqs.size(), 1u);
  // Path-style addressing on a custom endpoint, the key escaped once.
  EXPECT_EQ(reqs[0].url, moto().endpoint() + "/" + bucket + "/dir/a%20b%2Bc~%C3%A9.txt");
  EXPECT_EQ(reqs[0].header.get("x-amz-checksum-sha256"), digest::base64(digest::sha256("hello world, sixteen+")));
  EXPECT_EQ(reqs[0].header.get("x-amz-security-token"), "session-token");
  EXPECT_FALSE(reqs[0].header.has("If-None-Match"));

  auto g = s3->Get(kCtx, bucket, "dir/a b+c~é.txt");
  ASSERT_TRUE(g) << g.error().what();
  EXPECT_EQ(readBody(g->body), "hello world, sixteen+");
  EXPECT_EQ(g->info.Size, 21);
  EXPECT_EQ(g->info.ContentType, "text/plain");
  EXPECT_EQ(g->info.ETag, p->ETag);
  EXPECT_GT(g->info.LastModified, TimePoint{});

  auto h = s3->Head(kCtx, bucket, "dir/a b+c~é.txt");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Size, 21);
  EXPECT_EQ(h->ETag, p->ETag);

  ASSERT_TRUE(s3->Delete(kCtx, bucket, "dir/a b+c~é.txt"));
  for (auto r : {s3->Head(kCtx, bucket, "dir/a b+c~é.txt"), s3->Get(kCtx, bucket, "dir/a b+c~é.txt").map([](auto g) { return g.info; })}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrObjectNotFound())) << r.error().what();
    EXPECT_FALSE(r.error().is(ErrPrecondition()));
  }
}

// A body larger than one piece of the in-memory payload arrives whole.
TEST_F(MotoTest, LargeBody) {
  std::string data((20 << 20) + 1, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 7);
  auto p = put("large", data);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->Size, static_cast<std::int64_t>(data.size()));
  auto reqs = recorder->take();
  EXPECT_EQ(reqs[0].header.get("x-amz-content-sha256"), digest::hex(digest::sha256(data)));
  auto g = s3->Get(kCtx, bucket, "large");
  ASSERT_TRUE(g);
  EXPECT_TRUE(readBody(g->body) == data);
}

TEST_F(MotoTest, ErrorMapping) {
  ASSERT_TRUE(put("k", "one"));
  auto again = put("k", "two", {"", "", true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrPrecondition())) << again.error().what();
  EXPECT_NE(again.error().as<APIError>(), nullptr);
  EXPECT_EQ(again.error().as<APIError>()->status(), 412);
  EXPECT_EQ(readBody(s3->Get(kCtx, bucket, "k")->body), "one");
  ASSERT_TRUE(put("fresh", "x", {"", "", true}));

  // A missing bucket is not a missing object.
  auto nb = s3->Get(kCtx, "no-such-bucket-here", "k");
  ASSERT_FALSE(nb);
  EXPECT_FALSE(nb.error().is(ErrObjectNotFound())) << nb.error().what();
  ASSERT_NE(nb.error().as<APIError>(), nullptr);
  EXPECT_EQ(nb.error().as<APIError>()->code(), "NoSuchBucket");
  EXPECT_NE(nb.error().what().find("404"), std::string::npos);
}

TEST_F(MotoTest, Ranges) {
  ASSERT_TRUE(put("r", "0123456789abcdefghij"));
  struct Case {
    Range range;
    const char* header;
    const char* body;
  } cases[] = {{{10, -1}, "bytes=10-", "abcdefghij"}, {{0, 9}, "bytes=0-9", "0123456789"},
               {{15, 100}, "bytes=15-100", "fghij"}};
  for (const auto& c : cases) {
    recorder->take();
    auto g = s3->Get(kCtx, bucket, "r", &c.range);
    ASSERT_TRUE(g) << g.error().what();
    EXPECT_EQ(readBody(g->body), c.body);
    EXPECT_EQ(g->info.Size, static_cast<std::int64_t>(std::string(c.body).size()));
    EXPECT_EQ(recorder->take()[0].header.get("Range"), c.header);
  }
  Range past{20, -1};
  auto g = s3->Get(kCtx, bucket, "r", &past);
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().is(ErrObjectNotFound()));
  EXPECT_EQ(g.error().as<APIError>()->status(), 416);
}

TEST_F(MotoTest, ListPages) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(put("p/k" + std::to_string(i), std::string(i, 'x')));
  ASSERT_TRUE(put("q/other", "y"));
  std::vector<std::string> keys;
  std::string after;
  int pages = 0;
  do {
    auto page = s3->List(kCtx, bucket, "p/", after, 2);
    ASSERT_TRUE(page) << page.error().what();
    for (const auto& o : page->items) {
      keys.push_back(o.Key);
      EXPECT_EQ(o.Size, o.Key.back() - '0');
      EXPECT_GT(o.LastModified, TimePoint{});
    }
    after = page->nextAfter;
    ++pages;
  } while (!after.empty());
  EXPECT_EQ(keys, (std::vector<std::string>{"p/k0", "p/k1", "p/k2", "p/k3", "p/k4"}));
  EXPECT_EQ(pages, 3);
  recorder->take();
  auto one = s3->List(kCtx, bucket, "", "", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->nextAfter, "p/k0");
  auto all = s3->List(kCtx, bucket, "", "", 5000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), 6u);
  EXPECT_EQ(all->nextAfter, "");
  auto reqs = recorder->take();
  EXPECT_NE(reqs[0].url.find("max-keys=1&"), std::string::npos) << reqs[0].url;
  EXPECT_NE(reqs[1].url.find("max-keys=1000&"), std::string::npos) << reqs[1].url;
}

TEST_F(MotoTest, PresignedURLsAndMultipart) {
  ASSERT_TRUE(put("pre", "presigned body"));
  auto url = s3->PresignGet(kCtx, bucket, "pre", std::chrono::minutes(5));
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("X-Amz-Expires=300"), std::string::npos);
  EXPECT_NE(url->find("X-Amz-Security-Token=session-token"), std::string::npos);
  Request get;
  get.url = *url;
  auto resp = transport::send(*transport::newCurlTransport(), get);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*readAll(*resp->body), "presigned body");

  auto upload = s3->CreateMultipart(kCtx, bucket, "big", "application/x-test");
  ASSERT_TRUE(upload) << upload.error().what();
  ASSERT_FALSE(upload->empty());
  auto partURL = s3->PresignPart(kCtx, bucket, "big", *upload, 1, std::chrono::minutes(5));
  ASSERT_TRUE(partURL);
  Request part;
  part.method = "PUT";
  part.url = *partURL;
  part.bodyReader = transport::stringBody("part one");
  part.contentLength = 8;
  auto presp = transport::send(*transport::newCurlTransport(), part);
  ASSERT_TRUE(presp);
  ASSERT_EQ(presp->status, 200);
  auto done = s3->CompleteMultipart(kCtx, bucket, "big", *upload, {{1, presp->header.get("ETag")}});
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(done->Size, 8);
  EXPECT_EQ(readBody(s3->Get(kCtx, bucket, "big")->body), "part one");

  auto aborted = s3->CreateMultipart(kCtx, bucket, "gone", "");
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(s3->AbortMultipart(kCtx, bucket, "gone", *aborted));
}

std::shared_ptr<S3> scriptedClient(std::shared_ptr<Scripted> t, ClientOptions o = {}) {
  o.transport = std::move(t);
  o.maxBackoff = Duration::zero();
  return *FromGrant(kCtx, {"AK", "SK", "", {}, "https://store.example:8443/base/", "r1", "", {}}, o);
}

// What moto cannot do: it answers 500 to a copy source whose "/" is
// escaped as %2F (real S3 accepts it), so copies run against a script.
TEST(S3Copy, SingleRequestUpToTheLimitThenParts) {
  for (std::int64_t size : {10, 11}) {
    std::string etag = "\"e1\"";
    auto t = std::make_shared<Scripted>([&](const Request& r) {
      if (r.method == "HEAD") return answer(200, "", {{"Content-Length", std::to_string(size)}, {"ETag", etag}});
      if (r.method == "POST" && r.url.find("uploads") != std::string::npos) {
        return answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
      }
      if (r.method == "POST") return answer(200, "<CompleteMultipartUploadResult/>");
      EXPECT_EQ(r.header.get("x-amz-copy-source"), "bkt%2Fsrc%20key");
      EXPECT_EQ(r.header.get("x-amz-copy-source-if-match"), etag);
      if (r.url.find("partNumber") != std::string::npos) {
        return answer(200, "<CopyPartResult><ETag>p</ETag></CopyPartResult>");
      }
      return answer(200, "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>");
    });
    ClientOptions o;
    o.singleCopyLimit = 10;
    o.copyPartSize = 4;
    auto c = scriptedClient(t, o);
    auto r = c->Copy(kCtx, "bkt", "src key", "dst");
    ASSERT_TRUE(r) << r.error().what();
    if (size == 10) {
      EXPECT_EQ(t->log, (std::vector<std::string>{"HEAD https://store.example:8443/base/bkt/src%20key",
                                                  "PUT https://store.example:8443/base/bkt/dst",
                                                  "HEAD https://store.example:8443/base/bkt/dst"}));
    } else {
      // 11 bytes in parts of 4: three parts, the last of 3 bytes.
      ASSERT_EQ(t->log.size(), 8u);
      EXPECT_EQ(t->log[1], "POST https://store.example:8443/base/bkt/dst?uploads=");
      EXPECT_EQ(t->log[4], "PUT https://store.example:8443/base/bkt/dst?partNumber=3&uploadId=U1");
      EXPECT_EQ(t->log[5], "HEAD https://store.example:8443/base/bkt/src%20key");
      EXPECT_EQ(t->log[6], "POST https://store.example:8443/base/bkt/dst?uploadId=U1");
    }
  }
}

TEST(S3Copy, FailuresAbortTheUpload) {
  struct Case {
    const char* name;
    int maxParts;
    bool changeSource;
    bool errorInPart;
    const char* want;
  } cases[] = {
      {"source replaced", 100, true, false, "object precondition failed"},
      {"too many parts", 2, false, false, "object exceeds multipart copy limit"},
      {"200 with an error body", 100, false, true, "s3 UploadPartCopy: status 200: InternalError: boom"},
  };
  for (const auto& c : cases) {
    int heads = 0;
    auto t = std::make_shared<Scripted>([&](const Request& r) {
      if (r.method == "HEAD") {
        ++heads;
        std::string etag = (c.changeSource && heads > 1) ? "\"e2\"" : "\"e1\"";
        return answer(200, "", {{"Content-Length", "11"}, {"ETag", etag}});
      }
      if (r.method == "POST") {
        return answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
      }
      if (r.method == "DELETE") return answer(204);
      if (c.errorInPart) return answer(200, "<Error><Code>InternalError</Code><Message>boom</Message></Error>");
      return answer(200, "<CopyPartResult><ETag>p</ETag></CopyPartResult>");
    });
    ClientOptions o;
    o.singleCopyLimit = 10;
    o.copyPartSize = 4;
    o.maxCopyParts = c.maxParts;
    auto r = scriptedClient(t, o)->Copy(kCtx, "bkt", "src", "dst");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().what(), c.want) << c.name;
    if (c.changeSource) {
      EXPECT_TRUE(r.error().is(ErrPrecondition()));
    }
    EXPECT_EQ(t->log.back(), "DELETE https://store.example:8443/base/bkt/dst?uploadId=U1") << c.name;
  }
}

TEST(S3Client, RetriesServerErrorsOnly) {
  int calls = 0;
  auto t = std::make_shared<Scripted>([&](const Request&) {
    ++calls;
    if (calls < 3) return answer(503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>");
    return answer(200, "ok", {{"Content-Length", "2"}});
  });
  auto g = scriptedClient(t)->Get(kCtx, "bkt", "k");
  ASSERT_TRUE(g) << g.error().what();
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto always = std::make_shared<Scripted>([&](const Request&) {
    ++calls;
    return answer(500, "");
  });
  auto e = scriptedClient(always)->Head(kCtx, "bkt", "k");
  ASSERT_FALSE(e);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(e.error().what(), "s3 HeadObject: status 500: InternalServerError");

  calls = 0;
  auto denied = std::make_shared<Scripted>([&](const Request&) {
    ++calls;
    return answer(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  });
  EXPECT_FALSE(scriptedClient(denied)->Delete(kCtx, "bkt", "k"));
  EXPECT_EQ(calls, 1);
}

TEST(S3Client, AddressingAndConfig) {
  auto t = std::make_shared<Scripted>([&](const Request&) { return answer(200, "", {{"Content-Length", "0"}}); });
  ClientOptions o;
  o.transport = t;
  auto aws = FromGrant(kCtx, {"AK", "SK", "", {}, "", "eu-west-1", "", {}}, o);
  ASSERT_TRUE(aws);
  ASSERT_TRUE((*aws)->Head(kCtx, "my-bucket", "a/b"));
  ASSERT_TRUE((*aws)->Head(kCtx, "Dotted.Bucket", "a"));
  EXPECT_EQ(t->log, (std::vector<std::string>{"HEAD https://my-bucket.s3.eu-west-1.amazonaws.com/a/b",
                                              "HEAD https://s3.eu-west-1.amazonaws.com/Dotted.Bucket/a"}));
  auto bad = FromGrant(kCtx, {"AK", "SK", "", {}, "ftp://x", "r", "", {}}, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind("objstore: aws config: ", 0), 0u);
}

}  // namespace
}  // namespace kelvo::objstore
