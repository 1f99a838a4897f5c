// URLs, IP prefixes and mail addresses as Go's readers take them.
#include <gtest/gtest.h>

#include "internal/netaddr/netaddr.h"

namespace kelvo::netaddr {
namespace {

// Results are compared field by field and faults by their full message text, so a reworded message
// in the parser breaks this test just as a wrong split does.
TEST(URL, PartsAndFaults) {
  // One input covers the normalising rules: the scheme is folded to lower case, the host keeps its
  // capitals, and the path is unescaped, so /a%20b is read as "/a b".
  auto u = parseURL("HTTPS://user:pw@Example.com:8443/a%20b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->User, "user:pw");
  EXPECT_EQ(u->Host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "frag");

  // The brackets keep the colons of an IPv6 address apart from the port separator. Host keeps
  // them, while Hostname() takes them off and gives "::1".
  auto v6 = parseURL("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
  // With no slash after the scheme, the rest goes to Opaque and Host stays empty.
  auto opaque = parseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "someone@example.com");
  EXPECT_TRUE(opaque->Host.empty());
  // Without a scheme the text still parses, but no host is guessed from it. Callers that need an
  // absolute URL must check Scheme and Host themselves, since success alone doesn't prove either.
  auto noScheme = parseURL("example.com/x");
  ASSERT_TRUE(noScheme);
  EXPECT_EQ(noScheme->Scheme, "");
  EXPECT_TRUE(noScheme->Host.empty());
  EXPECT_TRUE(parseURL("https://h?")->ForceQuery);

  const std::pair<const char*, const char*> bad[] = {
      {"://x", "missing protocol scheme"},
      {"http://h:x/", "invalid port \":x\" after host"},
      {"http://h\n/", "net/url: invalid control character in URL"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"a:b/c:d", ""},  // a scheme "a" with an opaque part: fine
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://h/%zz", "invalid URL escape"},
  };
  for (auto [in, want] : bad) {
    auto r = parseURL(in);
    // An empty expected message marks a row that has to parse, such as "a:b/c:d".
    if (*want == '\0') {
      EXPECT_TRUE(r) << in;
      continue;
    }
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().what(), want) << in;
  }
}

TEST(Prefix, ReadsAsNetipDoes) {
  auto p = parsePrefix("10.0.0.0/8");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->addr.is4);
  EXPECT_EQ(p->bits, 8);
  EXPECT_EQ(p->masked(), *p);
  auto host = parsePrefix("203.0.113.7/24");
  ASSERT_TRUE(host);
  EXPECT_NE(host->masked(), *host);
  EXPECT_EQ(host->masked(), *parsePrefix("203.0.113.0/24"));
  auto v6 = parsePrefix("2001:db8::/32");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->addr.is4);
  EXPECT_TRUE(parsePrefix("::ffff:1.2.3.4/128"));
  EXPECT_EQ(parseAddr("::1")->bytes[15], 1);

  // Address faults are wrapped twice, first by ParseAddr with the address part and then by
  // ParsePrefix with the whole input. A length of 33 is a range fault, while 08 is refused for its
  // leading zero.
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.1", "netip.ParsePrefix(\"10.0.0.1\"): no '/'"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"x/8", "netip.ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
      {"1.2.3/8", "netip.ParsePrefix(\"1.2.3/8\"): ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.256/8", "netip.ParsePrefix(\"1.2.3.256/8\"): ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"1:2:3/64", "netip.ParsePrefix(\"1:2:3/64\"): ParseAddr(\"1:2:3\"): address string too short"},
  };
  for (auto [in, want] : bad) {
    auto r = parsePrefix(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().what(), want);
  }
}

TEST(Prefix, SpecialPurposeAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", false},         {"1.1.1.1", false},        {"100.63.255.255", false}, {"100.64.0.1", true},
      {"10.1.2.3", true},         {"127.0.0.1", true},       {"169.254.169.254", true}, {"172.31.255.255", true},
      {"172.32.0.1", false},      {"192.168.1.1", true},     {"198.19.0.1", true},      {"203.0.113.9", true},
      {"224.0.0.1", true},        {"255.255.255.255", true}, {"0.0.0.0", true},         {"::", true},
      {"::1", true},              {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"fe80::1", true},
      {"fd00::1", true},          {"ff02::1", true},         {"2001:db8::1", true},     {"2002:a00:1::", true},
      {"2606:4700::1111", false}, {"2a00:1450::1", false},
  };
  for (auto [ip, want] : cases) {
    auto a = parseAddr(ip);
    ASSERT_TRUE(a) << ip;
    EXPECT_EQ(specialPurpose(*a), want) << ip;
  }
  auto p = parsePrefix("10.0.0.0/8");
  EXPECT_TRUE(contains(*p, *parseAddr("10.9.8.7")));
  // A mapped address matches an IPv4 prefix, but a plain IPv4 address never falls into the
  // fd00::/8 prefix below.
  EXPECT_TRUE(contains(*p, *parseAddr("::ffff:10.9.8.7")));
  EXPECT_FALSE(contains(*p, *parseAddr("11.0.0.1")));
  EXPECT_FALSE(contains(*parsePrefix("fd00::/8"), *parseAddr("10.0.0.1")));
  EXPECT_TRUE(contains(*parsePrefix("fd00::/8"), *parseAddr("fd12::1")));
}

TEST(Mail, SingleAddress) {
  // Only the bare address comes back: display names are dropped and the quotes around a local part
  // are removed. The comma in "Kelvo, Inc." is quoted, so it doesn't start a second address.
  const std::pair<const char*, const char*> good[] = {
      {"noreply@kelvo.dev", "noreply@kelvo.dev"},
      {"Kelvo <noreply@kelvo.dev>", "noreply@kelvo.dev"},
      {"\"Kelvo, Inc.\" <noreply@kelvo.dev>", "noreply@kelvo.dev"},
      {"<a.b@c.d>", "a.b@c.d"},
      {"\"quoted local\"@kelvo.dev", "quoted local@kelvo.dev"},
  };
  for (auto [in, want] : good) {
    auto r = parseMailAddress(in);
    ASSERT_TRUE(r) << in << ": " << r.error().what();
    EXPECT_EQ(*r, want);
  }
  // One bare word is taken as an address without its @, while two words are taken as a display
  // name whose angle-addr is absent.
  const std::pair<const char*, const char*> bad[] = {
      {"", "mail: no address"},
      {"operators", "mail: missing @ in addr-spec"},
      {"Kelvo Team", "mail: no angle-addr"},
      {"a@b.c, d@e.f", "mail: expected single address"},
      {"Kelvo <a@b.c", "mail: unclosed angle-addr"},
      {"a..b@c.d", "mail: missing @ in addr-spec"},
      {"x@", "mail: missing @ in addr-spec"},
  };
  for (auto [in, want] : bad) {
    auto r = parseMailAddress(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().what(), want) << in;
  }
}

}  // namespace
}  // namespace kelvo::netaddr
