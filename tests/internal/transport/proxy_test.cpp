#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/transport/transport.h"
#include "tests/internal/transport/testserver.h"

namespace kelvo::transport {
namespace {

TEST(ProxyFor, GoRules) {
  struct Case {
    std::string url;
    ProxyEnv env;
    std::string want;
  };
  const ProxyEnv both{"http://hp:3128", "http://sp:3129", ""};
  std::vector<Case> cases = {
      {"http://api.example.com/x", both, "http://hp:3128"},
      {"https://api.example.com/x", both, "http://sp:3129"},
      // An https request never falls back to HTTP_PROXY.
      {"https://api.example.com/x", {"http://hp:3128", "", ""}, ""},
      {"http://api.example.com/x", {"", "http://sp:3129", ""}, ""},
      // A value without a scheme is an http proxy.
      {"http://api.example.com/x", {"hp:3128", "", ""}, "http://hp:3128"},
      {"https://api.example.com/x", {"", "socks5://sp:1080", ""}, "socks5://sp:1080"},
      // Loopback and localhost are never proxied, NO_PROXY or not.
      {"http://localhost:8080/x", both, ""},
      {"http://127.0.0.1:8080/x", both, ""},
      {"http://127.8.9.10/x", both, ""},
      {"https://[::1]:8443/x", both, ""},
      {"http://LOCALHOST/x", both, ""},
      // NO_PROXY forms.
      {"http://api.example.com/x", {"http://hp", "", "*"}, ""},
      {"http://api.example.com/x", {"http://hp", "", "example.com"}, ""},
      {"http://example.com/x", {"http://hp", "", "example.com"}, ""},
      {"http://notexample.com/x", {"http://hp", "", "example.com"}, "http://hp"},
      {"http://example.com/x", {"http://hp", "", ".example.com"}, "http://hp"},
      {"http://a.example.com/x", {"http://hp", "", ".example.com"}, ""},
      {"http://a.example.com/x", {"http://hp", "", "*.example.com"}, ""},
      {"http://a.example.com/x", {"http://hp", "", " other.org , Example.COM "}, ""},
      {"http://a.example.com:8080/x", {"http://hp", "", "example.com:8080"}, ""},
      {"http://a.example.com:9090/x", {"http://hp", "", "example.com:8080"}, "http://hp"},
      {"http://a.example.com/x", {"http://hp", "", "example.com:80"}, ""},
      {"http://10.1.2.3/x", {"http://hp", "", "10.0.0.0/8"}, ""},
      {"http://11.1.2.3/x", {"http://hp", "", "10.0.0.0/8"}, "http://hp"},
      {"http://10.1.2.3:8080/x", {"http://hp", "", "10.1.2.3"}, ""},
      {"http://10.1.2.3:8080/x", {"http://hp", "", "10.1.2.3:9090"}, "http://hp"},
      {"http://[2001:db8::1]/x", {"http://hp", "", "2001:db8::/32"}, ""},
      {"http://[2001:db8::1]:81/x", {"http://hp", "", "[2001:db8::1]:81"}, ""},
  };
  for (const auto& c : cases) {
    auto got = proxyFor(c.url, c.env);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url << " NO_PROXY=" << c.env.noProxy;
  }
  auto bad = proxyFor("http://a.example.com/x", {"ftp://user:secret@hp", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().find("secret"), std::string::npos);
}

TEST(ProxyFor, UpperCaseWinsOverLowerCase) {
  setEnv("HTTP_PROXY", "http://upper:1");
  setEnv("http_proxy", "http://lower:2");
  unsetEnv("HTTPS_PROXY");
  setEnv("https_proxy", "http://lower:3");
  setEnv("no_proxy", "internal.example");
  unsetEnv("NO_PROXY");
  auto env = ProxyEnv::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower:3");
  EXPECT_EQ(env.noProxy, "internal.example");
  for (const char* n : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetEnv(n);
}

TEST(CurlTransport, SendsThroughTheProxyButNeverForLoopback) {
  using testing::Conn;
  using testing::ServerRequest;
  testing::TestServer proxy([](const ServerRequest& r, Conn& c) { c.respond(200, "via proxy " + r.target); });
  testing::TestServer direct([](const ServerRequest&, Conn& c) { c.respond(200, "direct"); });
  CurlOptions o;
  o.proxy = ProxyEnv{proxy.url(), proxy.url(), ""};
  auto rt = newCurlTransport(o);

  // The name never resolves: only the local proxy is ever contacted.
  Request req;
  req.url = "http://kelvo-proxy-test.invalid/apis?x=1";
  auto r = rt->roundTrip(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*readAll(*r->body), "via proxy http://kelvo-proxy-test.invalid/apis?x=1");

  req.url = direct.url() + "/apis";
  r = rt->roundTrip(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*readAll(*r->body), "direct");
  EXPECT_EQ(proxy.requestCount(), 1u);

  // libcurl's own reading of the environment stays off.
  setEnv("http_proxy", proxy.url());
  CurlOptions none;
  none.proxy = ProxyEnv{};
  auto plain = newCurlTransport(none);
  req.url = direct.url() + "/again";
  r = plain->roundTrip(req);
  unsetEnv("http_proxy");
  ASSERT_TRUE(r);
  EXPECT_EQ(*readAll(*r->body), "direct");
  EXPECT_EQ(proxy.requestCount(), 1u);
}

}  // namespace
}  // namespace kelvo::transport
