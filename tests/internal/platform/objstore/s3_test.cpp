/*
 * Runs the S3 client against four kinds of peer and checks both its results and the requests it
 * sends. MotoTest talks to a moto server through a Recorder; Scripted takes the transport's place
 * where copies, retries and odd answers are needed; StallingStore is a bare socket that goes
 * silent, with a fake clock for the time that passes; the emulator checks signatures. FromGrant
 * builds each client, and the tests differ in the endpoint, transport and clock they give it.
 */
#include "internal/platform/objstore/s3.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "tests/internal/platform/objstore/moto.h"
#include "tests/platform/bucket.h"
#include "tests/platform/emulator.h"
#include "tests/support/support.h"

namespace kelvo::objstore {
namespace {

using transport::Request;
using transport::Response;

// Records every request, then passes it on.
class Recorder final : public transport::RoundTripper {
 public:
  explicit Recorder(transport::RoundTripperPtr next) : next_(std::move(next)) {}
  Result<Response> roundTrip(Request& req) override {
    {
      std::lock_guard lk(mu);
      // The copy is made before the request goes on, so it shows what the client handed over,
      // signed headers included. The lock is dropped before the transfer, which may be long.
      seen.push_back(req);
    }
    return next_->roundTrip(req);
  }
  // Returns the requests since the last call and empties the record, so a test can drop earlier
  // ones and then look at index 0 for the next.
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

// No Content-Length is worked out from the body: a test whose client reads a size passes the
// header itself.
Response answer(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response r;
  r.status = status;
  for (auto& [k, v] : headers) r.header.set(k, v);
  r.body = transport::stringBody(std::move(body));
  return r;
}

std::string readBody(const Body& b) { return *readAll(*b); }

const Context kCtx = Context::background();

// The server is started at first use, shared by the tests of this process and stopped when its
// statics are destroyed.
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
    // The server outlives the single test, so the counter keeps bucket names apart; the first test
    // to run gets a name starting with b0-. S3 allows no capitals in bucket names, hence the
    // lowering below.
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
  // The key holds the awkward cases of URL escaping: a space becomes %20, + becomes %2B, ~ stays
  // as it is and é goes out as its two UTF-8 bytes, %C3%A9.
  auto p = put("dir/a b+c~é.txt", "hello world, sixteen+", {"text/plain", digest::sha256("hello world, sixteen+"), false});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->Size, 21);
  EXPECT_FALSE(p->ETag.empty());
  auto reqs = recorder->take();
  ASSERT_EQ(reqs.size(), 1u);
  // Path-style addressing on a custom endpoint, the key escaped once.
  EXPECT_EQ(reqs[0].url, moto().endpoint() + "/" + bucket + "/dir/a%20b%2Bc~%C3%A9.txt");
  EXPECT_EQ(reqs[0].header.get("x-amz-checksum-sha256"), codec::base64(digest::sha256("hello world, sixteen+")));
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
  // Get's result is cut down to its info so that both calls have one type and the same checks run
  // on each.
  for (auto r : {s3->Head(kCtx, bucket, "dir/a b+c~é.txt"), s3->Get(kCtx, bucket, "dir/a b+c~é.txt").map([](auto g) { return g.info; })}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrObjectNotFound())) << r.error().what();
    EXPECT_FALSE(r.error().is(ErrPrecondition()));
  }
}

// A body larger than one piece of the in-memory payload arrives whole.
TEST_F(MotoTest, LargeBody) {
  // The byte past 20 MiB leaves a last piece of one byte for any piece size that divides 20 MiB.
  std::string data((20 << 20) + 1, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 7);
  auto p = put("large", data);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->Size, static_cast<std::int64_t>(data.size()));
  auto reqs = recorder->take();
  EXPECT_EQ(reqs[0].header.get("x-amz-content-sha256"), codec::hex(digest::sha256(data)));
  auto g = s3->Get(kCtx, bucket, "large");
  ASSERT_TRUE(g);
  // Compared with EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(readBody(g->body) == data);
}

TEST_F(MotoTest, ErrorMapping) {
  ASSERT_TRUE(put("k", "one"));
  // The third option asks for the put to succeed only if the key is free. The refusal has to
  // answer both as the sentinel and as an APIError with status 412, and the first body has to
  // stay.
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
  // Both ends of a Range are inclusive and an end of -1 leaves it open. The third case ends past
  // the object: the header goes out unchanged, and the server cuts the answer to bytes 15 to 19,
  // so Size is 5.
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
  // Each key's last digit is its size in bytes, which lets the loop check Size from the key alone.
  // Pages of two over five keys give 2, 2 and 1, so three pages, and q/other must stay out because
  // of the prefix.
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
  // A maximum of 0 is raised to 1 and 5000 is lowered to 1000, as the query strings below show;
  // the & in the first search keeps max-keys=1000 from matching it.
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
  // Completion names each part by its number and the ETag the upload was answered with, so the
  // ETag has to be taken from the part's response header.
  auto done = s3->CompleteMultipart(kCtx, bucket, "big", *upload, {{1, presp->header.get("ETag")}});
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(done->Size, 8);
  EXPECT_EQ(readBody(s3->Get(kCtx, bucket, "big")->body), "part one");

  auto aborted = s3->CreateMultipart(kCtx, bucket, "gone", "");
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(s3->AbortMultipart(kCtx, bucket, "gone", *aborted));
}

// Without backoff the retries follow at once. The endpoint has a port and a path, so the URLs in
// the logs show that both are kept in front of the bucket.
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
      // Start and completion are both POSTs: the first has uploads in its query, the second
      // uploadId, so the order of these two tests matters.
      if (r.method == "POST" && r.url.find("uploads") != std::string::npos) {
        return answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
      }
      if (r.method == "POST") return answer(200, "<CompleteMultipartUploadResult/>");
      // Reached by the single copy and by part copies alike: both must name the source with its
      // slash escaped and tie the copy to the ETag seen by HEAD, so that a source replaced
      // meanwhile isn't mixed in.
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
      // Index 0 is the HEAD of the source, 2 to 4 are the parts, and 5 asks for the source again
      // before 6 completes the upload.
      EXPECT_EQ(t->log[1], "POST https://store.example:8443/base/bkt/dst?uploads=");
      EXPECT_EQ(t->log[4], "PUT https://store.example:8443/base/bkt/dst?partNumber=3&uploadId=U1");
      EXPECT_EQ(t->log[5], "HEAD https://store.example:8443/base/bkt/src%20key");
      EXPECT_EQ(t->log[6], "POST https://store.example:8443/base/bkt/dst?uploadId=U1");
    }
  }
}

TEST(S3Copy, FailuresAbortTheUpload) {
  // The script reports 11 bytes, which in parts of 4 makes three parts: one more than the second
  // case allows.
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
        // The first HEAD sees e1 and later ones e2, so the parts are copied without complaint and
        // the change shows at the HEAD before completion.
        std::string etag = (c.changeSource && heads > 1) ? "\"e2\"" : "\"e1\"";
        return answer(200, "", {{"Content-Length", "11"}, {"ETag", etag}});
      }
      if (r.method == "POST") {
        return answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
      }
      if (r.method == "DELETE") return answer(204);
      // S3 can answer a copy with status 200 and put the failure in the body, so the status alone
      // must not count as success.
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
    // Whatever the cause, the last request has to drop the upload, or its parts would stay in the
    // store.
    EXPECT_EQ(t->log.back(), "DELETE https://store.example:8443/base/bkt/dst?uploadId=U1") << c.name;
  }
}

// An answer nested deeper than any of the store's is refused (freeing its
// tree would have run out of stack); an error answer so nested is named by
// its status, as one without a body.
TEST(S3Client, AnswersNestedTooDeepAreRefused) {
  // The root counts as one level, so depth 1000 means 999 nested elements inside it.
  auto nested = [](int depth, std::string_view root) {
    std::string s = "<" + std::string(root) + ">";
    for (int i = 1; i < depth; ++i) s += "<a>";
    for (int i = 1; i < depth; ++i) s += "</a>";
    return s + "</" + std::string(root) + ">";
  };
  // The limit is 1000 levels: 1000 is read and 1001 refused. insert(7) puts the code right behind
  // the seven characters of the opening Error tag. The deepest error body has 139999 pairs of 7
  // bytes, about 980 kB, so it is the depth and not the read limit that hides its code.
  struct Case {
    int status;
    std::string body;
    const char* want;  // "" for a listing of no object
  } cases[] = {
      {200, nested(1000, "ListBucketResult"), ""},
      {200, nested(1001, "ListBucketResult"), "s3 ListObjectsV2: xml: exceeded max depth"},
      {200, nested(1000000, "ListBucketResult"), "s3 ListObjectsV2: xml: exceeded max depth"},
      {403, nested(1000, "Error").insert(7, "<Code>AccessDenied</Code>"), "s3 ListObjectsV2: status 403: AccessDenied"},
      // Within the megabyte of an error body that is read.
      {403, nested(140000, "Error").insert(7, "<Code>AccessDenied</Code>"), "s3 ListObjectsV2: status 403: Forbidden"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<Scripted>([&](const Request&) { return answer(c.status, c.body); });
    auto page = scriptedClient(t)->List(kCtx, "bkt", "", "", 10);
    // A failure prints the body's size instead of the body, which runs to 7 MB.
    EXPECT_EQ(page ? "" : page.error().what(), c.want) << c.body.size();
    if (page) {
      EXPECT_TRUE(page->items.empty());
    }
  }
}

TEST(S3Client, RetriesServerErrorsOnly) {
  // Two 503 answers and then a 200 make three calls, which is also where the client gives up by
  // default, as the next block shows.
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
  // A HEAD answer has no error body to take a code from, so the name comes from the status.
  EXPECT_EQ(e.error().what(), "s3 HeadObject: status 500: InternalServerError");

  calls = 0;
  auto denied = std::make_shared<Scripted>([&](const Request&) {
    ++calls;
    return answer(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  });
  EXPECT_FALSE(scriptedClient(denied)->Delete(kCtx, "bkt", "k"));
  EXPECT_EQ(calls, 1);
}

// A store on a socket of its own that reads every request whole and then
// answers only the bytes the test gives it: it stops answering.
class StallingStore {
 public:
  // The port is left 0, so the system picks a free one and getsockname tells which. The thread
  // starts last because serve() uses the listener and the pipe.
  explicit StallingStore(std::string answer = "") : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingStore() {
    // The pipe wakes poll; the thread is joined before the descriptors are closed, since it may
    // still be using them.
    char c = 'q';
    (void)::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool waitForRequests(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return requests_ >= n; });
  }
  // Sends bytes on the connection of the last request.
  void send(std::string bytes) {
    {
      std::lock_guard lk(mu_);
      pending_ += bytes;
    }
    char c = 's';
    (void)::write(wake_[1], &c, 1);
  }

 private:
  // One thread serves one connection at a time; conn, in and answered belong to it alone and need
  // no lock, while requests_ and pending_ are shared with the test's threads.
  void serve() {
    int conn = -1;
    std::string in;
    bool answered = false;
    for (;;) {
      // Without a connection the third entry is left out of the poll and its revents stays 0.
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(fds, conn >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents != 0) {
        char c = 0;
        (void)::read(wake_[0], &c, 1);
        if (c == 'q') break;
        std::lock_guard lk(mu_);
        // Bytes sent while no connection is open are dropped, not kept for the next.
        if (conn >= 0) (void)::write(conn, pending_.data(), pending_.size());
        pending_.clear();
      }
      if (fds[1].revents != 0) {
        if (conn >= 0) ::close(conn);
        conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        in.clear();
        answered = false;
      }
      if (conn >= 0 && fds[2].revents != 0) {
        char buf[4096];
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) {
          ::close(conn);
          conn = -1;
          continue;
        }
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (answered || end == std::string::npos) continue;
        std::string head = in.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        // The head was lowered because header names ignore case; 15 is the length of
        // content-length with its colon, and stoul skips the space after it.
        if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
        // The body starts 4 bytes past end, behind the blank line, and the request is whole once
        // length more bytes are in.
        if (in.size() < end + 4 + length) continue;
        answered = true;
        (void)::write(conn, answer_.data(), answer_.size());
        // Counted after the answer is written, so once waitForRequests() returns the store has
        // said all it will say by itself.
        std::lock_guard lk(mu_);
        ++requests_;
        cv_.notify_all();
      }
    }
    if (conn >= 0) ::close(conn);
  }

  std::string answer_;
  int listener_ = -1, wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  std::string pending_;
};

// Moves the clock on by the limit whenever the client waits on it, until
// op ends; the store has the request by then.
template <class T>
T onStalledClock(FakeClock& clock, StallingStore& store, std::function<T()> op) {
  // op blocks until the clock moves, so it runs on a thread of its own while this one moves it.
  auto done = std::async(std::launch::async, std::move(op));
  EXPECT_TRUE(store.waitForRequests(1));
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Advances only when something waits on the clock; otherwise the 100 ms of real time pass and
    // the loop looks again whether op has ended.
    if (clock.waitForPending(1, std::chrono::milliseconds(100))) clock.advance(std::chrono::seconds(60));
  }
  return done.get();
}

template <class T>
Status statusOf(const Result<T>& r) {
  // Drops the value, so operations with different results fit one table.
  return r ? Status() : fail(r.error());
}

std::shared_ptr<S3> clientOf(const StallingStore& store, std::shared_ptr<FakeClock> clock) {
  ClientOptions o;
  o.waitClock = std::move(clock);
  // One attempt, so a stall ends the operation instead of starting a retry that would stall too.
  o.maxAttempts = 1;
  return *FromGrant(kCtx, {"AK", "SK", "", {}, store.endpoint(), "r1", "", {}}, o);
}

TEST(S3Stall, ATransferThatMovesNoByteFailsNamingTheStore) {
  // Four cases get no answer at all. The last gets headers and 3 of 10 bytes, so Get succeeds and
  // the stall shows up while the body is read. The what field is the operation with bucket and
  // key, or the prefix for List, as the error must name it.
  struct Case {
    const char* answer;  // what the store sends before it stops
    std::function<Status(S3&)> op;
    const char* what;
  } cases[] = {
      {"",
       [](S3& s) {
         ViewReader body("data");
         return statusOf(s.Put(kCtx, "bkt", "a/k", body, {}));
       },
       "PutObject bkt/a/k"},
      {"", [](S3& s) { return statusOf(s.Get(kCtx, "bkt", "a/k")); }, "GetObject bkt/a/k"},
      {"", [](S3& s) { return statusOf(s.Head(kCtx, "bkt", "a/k")); }, "HeadObject bkt/a/k"},
      {"", [](S3& s) { return statusOf(s.List(kCtx, "bkt", "a/", "", 10)); }, "ListObjectsV2 bkt/a/"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       [](S3& s) -> Status {
         auto g = s.Get(kCtx, "bkt", "a/k");
         if (!g) return fail(g.error());
         auto text = readAll(*g->body);
         return text ? Status() : fail(text.error());
       },
       "GetObject bkt/a/k"},
  };
  for (const auto& c : cases) {
    StallingStore store(c.answer);
    auto clock = std::make_shared<FakeClock>();
    auto s3 = clientOf(store, clock);
    Status st = onStalledClock<Status>(*clock, store, [&] { return c.op(*s3); });
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().is(ErrStalled())) << st.error().what();
    std::string want = std::string("s3 ") + c.what + ": the object store at " + store.host() + " moved no byte for 1m0s";
    EXPECT_NE(st.error().what().find(want), std::string::npos) << st.error().what();
  }
}

TEST(S3Stall, AStoreThatAnswersSlowlyButSteadilyIsNoStall) {
  StallingStore store("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  auto clock = std::make_shared<FakeClock>();
  auto g = clientOf(store, clock)->Get(kCtx, "bkt", "k");
  ASSERT_TRUE(g) << g.error().what();
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::optional<Error> failed;
  std::thread reader([&] {
    char c;
    for (;;) {
      // Blocks until a byte comes, hence the separate thread; the lock is taken after the read so
      // the test can wait on got meanwhile.
      auto n = g->body->read(&c, 1);
      std::lock_guard lk(mu);
      if (!n) failed = n.error();
      if (!n || *n == 0) break;
      got.push_back(c);
      cv.notify_all();
    }
    cv.notify_all();
  });
  // Three minutes in all, never a whole one without a byte.
  for (std::size_t i = 1; i <= 3; ++i) {
    clock->advance(std::chrono::seconds(59));
    store.send("x");
    std::unique_lock lk(mu);
    // The byte must have arrived before the clock moves again, or two steps would add up to 118
    // seconds without one and count as a stall.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() == i || failed; }));
  }
  reader.join();
  EXPECT_FALSE(failed) << failed->what();
  EXPECT_EQ(got, "xxx");
}

TEST(S3Client, AddressingAndConfig) {
  auto t = std::make_shared<Scripted>([&](const Request&) { return answer(200, "", {{"Content-Length", "0"}}); });
  ClientOptions o;
  o.transport = t;
  auto aws = FromGrant(kCtx, {"AK", "SK", "", {}, "", "eu-west-1", "", {}}, o);
  ASSERT_TRUE(aws);
  // A bucket name fit for a host name goes into the host; one with capitals and a dot goes into
  // the path.
  ASSERT_TRUE((*aws)->Head(kCtx, "my-bucket", "a/b"));
  ASSERT_TRUE((*aws)->Head(kCtx, "Dotted.Bucket", "a"));
  EXPECT_EQ(t->log, (std::vector<std::string>{"HEAD https://my-bucket.s3.eu-west-1.amazonaws.com/a/b",
                                              "HEAD https://s3.eu-west-1.amazonaws.com/Dotted.Bucket/a"}));
  auto bad = FromGrant(kCtx, {"AK", "SK", "", {}, "ftp://x", "r", "", {}}, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind("objstore: aws config: ", 0), 0u);
}

// A store that checks every signature (the emulator's) takes the client's
// requests, bodies and queries included, and refuses them under another
// secret.
TEST(S3Client, SignaturesHoldForAStoreThatChecksThem) {
  auto server = emulator::Server::start({});
  ASSERT_TRUE(server) << server.error().what();
  emulator::Bucket& store = emulator::bucket(**server);
  store.allow("AKIDCHECK", "right-secret");
  auto client = [&](const std::string& secret) {
    auto c = FromGrant(kCtx, {"AKIDCHECK", secret, "", {}, store.endpoint(), "us-east-1", "", {}}, {});
    EXPECT_TRUE(c) << c.error().what();
    return *c;
  };
  auto s3 = client("right-secret");
  ViewReader body("hello, signed world");
  ASSERT_TRUE(s3->Put(kCtx, "b", "dir/a b+c~é.txt", body, {"text/plain", digest::sha256("hello, signed world"), true}));
  ViewReader again("other");
  auto twice = s3->Put(kCtx, "b", "dir/a b+c~é.txt", again, {"", "", true});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrPrecondition())) << twice.error().what();
  // Offsets 7 to 12, both included, are the six letters of "signed".
  Range r{7, 12};
  auto g = s3->Get(kCtx, "b", "dir/a b+c~é.txt", &r);
  ASSERT_TRUE(g) << g.error().what();
  EXPECT_EQ(readBody(g->body), "signed");
  auto h = s3->Head(kCtx, "b", "dir/a b+c~é.txt");
  ASSERT_TRUE(h) << h.error().what();
  EXPECT_EQ(h->Size, 19);
  for (const char* k : {"dir/b", "dir/c", "other"}) {
    ViewReader v(k);
    ASSERT_TRUE(s3->Put(kCtx, "b", k, v, {}));
  }
  // Three keys start with dir/: the one from the first put and dir/b fill the first page, which
  // leaves dir/c for the second.
  auto first = s3->List(kCtx, "b", "dir/", "", 2);
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_EQ(first->items.size(), 2u);
  auto rest = s3->List(kCtx, "b", "dir/", first->nextAfter, 2);
  ASSERT_TRUE(rest) << rest.error().what();
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].Key, "dir/c");
  EXPECT_TRUE(rest->nextAfter.empty());
  ASSERT_TRUE(s3->Delete(kCtx, "b", "dir/b"));
  EXPECT_TRUE(s3->Head(kCtx, "b", "dir/b").error().is(ErrObjectNotFound()));

  auto forged = client("wrong-secret")->Get(kCtx, "b", "other");
  ASSERT_FALSE(forged);
  const auto* api = forged.error().as<APIError>();
  ASSERT_NE(api, nullptr) << forged.error().what();
  EXPECT_EQ(api->status(), 403);
  EXPECT_EQ(api->code(), "SignatureDoesNotMatch");
}

}  // namespace
}  // namespace kelvo::objstore
