#include "internal/codec/hex.h"
#include "internal/json/nlohmann.h"
#include "internal/platform/objstore/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "internal/codec/base64.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"
#include "tests/support/support.h"

namespace kelvo::objstore {
namespace {

TimePoint at(const std::string& rfc3339) { return *gotext::parseRFC3339(rfc3339); }

const SigningCredentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The published examples of Signature Version 4: the generic test suite's
// get-vanilla and S3's own GET-with-Range and presigned-URL examples.
TEST(SigV4, PublishedVectors) {
  SignInput vanilla;
  vanilla.method = "GET";
  vanilla.host = "example.amazonaws.com";
  vanilla.encodedPath = "/";
  vanilla.headers = {{"X-Amz-Date", "20150830T123600Z"}};
  vanilla.payloadHash = kEmpty;
  vanilla.region = "us-east-1";
  vanilla.service = "service";
  vanilla.time = at("2015-08-30T12:36:00Z");
  auto v = sign(vanilla, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""});
  EXPECT_EQ(v.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  SignInput get;
  get.method = "GET";
  get.host = "examplebucket.s3.amazonaws.com";
  get.encodedPath = "/test.txt";
  get.headers = {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}};
  get.payloadHash = kEmpty;
  get.region = "us-east-1";
  get.time = at("2013-05-24T00:00:00Z");
  EXPECT_EQ(sign(get, kExample).signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  SignInput pre = get;
  pre.headers.clear();
  auto q = presignQuery(pre, kExample, std::chrono::hours(24));
  ASSERT_EQ(q.back().first, "X-Amz-Signature");
  EXPECT_EQ(q.back().second, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(canonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "+"}, {"c~", "%/"}}), "a=%2B&a=x%20y&b=2&c~=%25%2F");
}

std::string pythonPath() {
  for (const char* p : {"python3"}) {
    if (std::system((std::string("command -v ") + p + " >/dev/null 2>&1").c_str()) == 0) return p;
  }
  return "";
}

// Random requests signed by us and by botocore's signer must agree, for
// headers and for presigned URLs: keys with spaces, unicode, "+", "%" and
// "~", queries, session tokens and bodies.
TEST(SigV4, AgreesWithBotocore) {
  if (pythonPath().empty() || std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    KELVO_PEER_MISSING("botocore (in the machine's Python) is not installed");
  }
  const char* src = std::getenv("KELVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"a", "Z9", " ", "+", "%", "~", "-_.", "é", "日本", "=", "&", "/", "!*'()", "$@:"};
  auto randomText = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  struct Case {
    SignInput in;
    SigningCredentials creds;
    std::string body;
    bool presign;
    int expires;
    std::string ours;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 60; ++i) {
    Case c;
    c.creds = {"AKID" + std::to_string(i), "secret/" + randomText(3), (i % 3 == 0) ? "token+" + randomText(4) : ""};
    c.in.method = (i % 4 == 0) ? "PUT" : (i % 4 == 1 ? "HEAD" : "GET");
    c.in.host = (i % 2 == 0) ? "127.0.0.1:9000" : "bucket.s3.eu-west-1.amazonaws.com";
    std::string key = randomText(5);
    c.in.encodedPath = "/" + uriEncode("bucket", false) + "/" + uriEncode(key, true);
    if (i % 5 == 0) c.in.query = {{"list-type", "2"}, {"prefix", randomText(2)}, {"start-after", randomText(2)}};
    c.in.region = (i % 2 == 0) ? "us-east-1" : "eu-west-1";
    c.in.time = TimePoint(std::chrono::seconds(1700000000 + i * 86399));
    c.presign = i % 3 == 1;
    c.expires = 1 + (i * 7919) % 604800;
    if (c.presign) {
      if (c.in.method == "PUT") c.in.headers = {{"x-amz-checksum-sha256", codec::base64(digest::sha256(key))}};
      auto q = presignQuery(c.in, c.creds, std::chrono::seconds(c.expires));
      c.ours = "https://" + c.in.host + c.in.encodedPath + "?" + canonicalQuery(q);
    } else {
      c.body = c.in.method == "PUT" ? randomText(6) : "";
      c.in.payloadHash = codec::hex(digest::sha256(c.body));
      c.in.headers = {{"x-amz-content-sha256", c.in.payloadHash}, {"x-amz-date", amzDate(c.in.time)}};
      if (!c.creds.sessionToken.empty()) c.in.headers.emplace_back("x-amz-security-token", c.creds.sessionToken);
      if (i % 4 == 2) c.in.headers.emplace_back("Range", "bytes=10-");
      c.ours = sign(c.in, c.creds).authorization;
    }
    cases.push_back(std::move(c));
  }
  std::string input = ::testing::TempDir() + "sigv4-cases.jsonl";
  {
    std::ofstream out(input);
    for (const auto& c : cases) {
      nlohmann::json j = {{"access", c.creds.accessKeyID}, {"secret", c.creds.secretAccessKey},
                          {"token", c.creds.sessionToken}, {"time", amzDate(c.in.time)},
                          {"method", c.in.method}, {"region", c.in.region}, {"body", c.body},
                          {"presign", c.presign}, {"expires", c.expires}};
      j["url"] = "https://" + c.in.host + c.in.encodedPath + (c.in.query.empty() ? "" : "?" + canonicalQuery(c.in.query));
      j["headers"] = nlohmann::json::array();
      for (const auto& [k, v] : c.in.headers) j["headers"].push_back({k, v});
      out << j.dump() << "\n";
    }
  }
  std::string cmd = "python3 " + std::string(src) + "/tests/internal/platform/objstore/botocore_sign.py < " + input;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << all;
  std::size_t pos = 0;
  for (const auto& c : cases) {
    auto nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto j = nlohmann::json::parse(all.substr(pos, nl - pos));
    pos = nl + 1;
    if (c.presign) {
      // botocore orders the presigning parameters its own way; compare the
      // decoded parameter sets.
      auto params = [](const std::string& url) {
        std::multiset<std::string> out;
        std::string q = url.substr(url.find('?') + 1);
        std::size_t i = 0;
        while (i <= q.size()) {
          auto amp = q.find('&', i);
          if (amp == std::string::npos) amp = q.size();
          std::string kv = q.substr(i, amp - i);
          auto eq = kv.find('=');
          out.insert(*gotext::pathUnescape(kv.substr(0, eq)) + "=" + *gotext::pathUnescape(kv.substr(eq + 1)));
          i = amp + 1;
        }
        return out;
      };
      std::string theirs = j["url"];
      EXPECT_EQ(params(c.ours), params(theirs)) << c.ours << "\n" << theirs;
    } else {
      EXPECT_EQ(c.ours, j["authorization"].get<std::string>()) << c.in.encodedPath;
    }
  }
}

}  // namespace
}  // namespace kelvo::objstore
