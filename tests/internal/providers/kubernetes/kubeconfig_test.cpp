/*
 * Pins down how kubeconfig text is turned into a server, CA and token, and how those are written
 * back. Small builders compose YAML documents, a table feeds them to ParseKubeconfig and compares
 * the exact error text, and further tests cover duplicate names, ServiceAccount subjects and the
 * output of Minimal. The error strings are part of the contract here, so rewording a message or
 * reordering the checks in the parser shows up as a failure.
 */
#include "internal/json/nlohmann.h"
#include "internal/providers/kubernetes/kubeconfig.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/codec/base64.h"
#include "tests/internal/providers/kubernetes/tokens.h"
#include "tests/support/support.h"

namespace kelvo::providers::kubernetes {
namespace {

using namespace tokens;

// Base64 of the two characters CA. Its padding matters: the "unpadded ca" row gives the same text
// without the equals sign and is refused.
const std::string kCA = "Q0E=";

// A kubeconfig with one context "c" of cluster "k" and user "u"; the
// cluster and user bodies are given as YAML flow mappings.
std::string config(const std::string& cluster, const std::string& user, const std::string& head = "current-context: c\n") {
  // The head comes first so that a row can replace the current-context line or drop it by passing
  // an empty string; the rest of the document stays valid.
  return head +
         "contexts:\n- name: c\n  context: {cluster: k, user: u}\n"
         "clusters:\n- name: k\n  cluster: " + cluster + "\n"
         "users:\n- name: u\n  user: " + user + "\n";
}

std::string good(const std::string& server = "https://10.0.0.1:6443") {
  return "{server: '" + server + "', certificate-authority-data: " + kCA + "}";
}
const std::string kUser = "{token: " + kToken + "}";

struct Case {
  const char* name;
  std::string doc;
  std::string err;  // empty: accepted
};

TEST(ParseKubeconfig, ChecksInOrder) {
  // Written out because config() produces a single context. Both contexts here are valid, so the
  // missing current-context is the one fault; with a single context the same omission is accepted.
  const std::string ctxs2 =
      "contexts:\n- name: a\n  context: {cluster: k, user: u}\n- name: b\n  context: {cluster: k, user: u}\n"
      "clusters:\n- name: k\n  cluster: " + good() + "\nusers:\n- name: u\n  user: " + kUser + "\n";
  const std::string noTLS = "the kubeconfig skips TLS verification; give the cluster's certificate-authority-data";
  const std::string https = "the cluster's server must be an https URL of the API server";
  const std::string plugin = "the kubeconfig's user runs a login plugin; give it the Kelvo ServiceAccount's token";
  const std::string noToken = "the kubeconfig's user has no token; give it the Kelvo ServiceAccount's token";
  const std::string notSA = "the kubeconfig's token is not a ServiceAccount token";
  // Rows change one part of a good document, except where two settings compete: skipping TLS
  // verification is refused even beside valid CA data, embedded data wins over a CA file, and a
  // token wins over an exec plugin. The replace calls swap the 9 characters of "- name: k" or "-
  // name: u". The first match is the cluster or user entry, as the context is named c, so the
  // context then points at a name that no longer exists.
  const Case cases[] = {
      {"good", config(good(), kUser), ""},
      {"only context without current-context", config(good(), kUser, ""), ""},
      {"two contexts, no current", ctxs2, "the kubeconfig has no current-context"},
      {"current names none", config(good(), kUser, "current-context: x\n"), "the kubeconfig has no current-context"},
      {"not yaml", "a: [b", "the kubeconfig is not YAML"},
      {"wrong type", "clusters: 5\n", "the kubeconfig is not YAML"},
      {"bool as text", config("{server: 'https://h', insecure-skip-tls-verify: 'yes'}", kUser),
       "the kubeconfig is not YAML"},
      {"skip tls before valid data",
       config("{server: 'https://h', certificate-authority-data: " + kCA + ", insecure-skip-tls-verify: true}", kUser),
       noTLS},
      {"ca file", config("{server: 'https://h', certificate-authority: /etc/ca.crt}", kUser),
       "the kubeconfig names a certificate-authority file; embed it as certificate-authority-data"},
      {"ca file and data", config("{server: 'https://h', certificate-authority: /x, certificate-authority-data: " + kCA + "}", kUser), ""},
      {"no ca at all", config("{server: 'https://h'}", kUser), ""},
      {"http", config(good("http://10.0.0.1:6443"), kUser), https},
      {"extra path", config(good("https://10.0.0.1:6443/api"), kUser), https},
      {"userinfo", config(good("https://me@10.0.0.1:6443"), kUser), https},
      {"empty userinfo", config(good("https://@10.0.0.1:6443"), kUser), https},
      {"query", config(good("https://10.0.0.1:6443?a=b"), kUser), https},
      {"bare query", config(good("https://10.0.0.1:6443?"), kUser), https},
      {"fragment", config(good("https://10.0.0.1:6443/#"), kUser), https},
      {"no host", config(good("https:///"), kUser), https},
      {"bad port", config(good("https://h:x/"), kUser), https},
      {"upper-case scheme", config(good("HTTPS://h.example"), kUser), ""},
      {"ipv6", config(good("https://[::1]:6443/"), kUser), ""},
      {"empty server", config("{certificate-authority-data: " + kCA + "}", kUser), https},
      {"unpadded ca", config("{server: 'https://h', certificate-authority-data: Q0E}", kUser),
       "the cluster's certificate-authority-data is not base64"},
      {"no cluster", config(good(), kUser).replace(config(good(), kUser).find("- name: k"), 9, "- name: z"),
       "the current context names no cluster in the kubeconfig"},
      {"exec without token", config(good(), "{exec: {command: aws}}"), plugin},
      {"auth-provider without token", config(good(), "{auth-provider: {name: gcp}}"), plugin},
      {"exec and token", config(good(), "{exec: {command: aws}, token: " + kToken + "}"), ""},
      {"token file only", config(good(), "{tokenFile: /var/run/token}"), noToken},
      {"client certificate only", config(good(), "{client-certificate-data: " + kCA + "}"), noToken},
      {"no user", config(good(), kUser).replace(config(good(), kUser).find("- name: u"), 9, "- name: z"),
       "the current context names no user in the kubeconfig"},
      {"user token", config(good(), "{token: " + jwt("alice@example.com") + "}"), notSA},
      {"opaque token", config(good(), "{token: abcdef}"), notSA},
  };
  for (const auto& c : cases) {
    auto r = ParseKubeconfig(c.doc);
    if (c.err.empty()) {
      // The conditional matters because error() may be asked for only when the result has failed.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().what());
    } else {
      // Stops the test at a document accepted by mistake, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().what(), c.err) << c.name;
    }
  }
}

TEST(ParseKubeconfig, ValuesAndLaterEntriesWin) {
  auto r = ParseKubeconfig(config(good("https://10.0.0.1:6443/"), kUser));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Server, "https://10.0.0.1:6443");
  EXPECT_EQ(r->CertificateAuthorityData, kCA);
  EXPECT_EQ(r->Token, kToken);

  const std::string later = jwt("system:serviceaccount:kelvo:second");
  // Cluster k and user u are each listed twice. The second cluster has another server and no CA
  // data, the second user another token.
  std::string doc = "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
                    "clusters:\n- name: k\n  cluster: " + good("https://a.example") +
                    "\n- name: k\n  cluster: {server: 'https://b.example/'}\n"
                    "users:\n- name: u\n  user: " + kUser + "\n- name: u\n  user: {token: " + later + "}\n";
  r = ParseKubeconfig(doc);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Server, "https://b.example");
  // The later entry replaces the earlier one whole. Merging the two would pair the CA of a.example
  // with the server b.example.
  EXPECT_EQ(r->CertificateAuthorityData, "");
  EXPECT_EQ(r->Token, later);

  // A later same-named cluster is checked as well: a bad one fails the file.
  doc = "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
        "clusters:\n- name: k\n  cluster: " + good() + "\n- name: k\n  cluster: {server: 'http://b'}\n"
        "users:\n- name: u\n  user: " + kUser + "\n";
  r = ParseKubeconfig(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the cluster's server must be an https URL of the API server");
}

TEST(ServiceAccount, Subjects) {
  // Accepted subjects have exactly a namespace and a name after system:serviceaccount, both
  // non-empty. The last rows break the token's form instead: two or four parts where three are
  // needed, a payload that is a JSON array, and one that is not base64url.
  const std::pair<std::string, bool> cases[] = {
      {jwt("system:serviceaccount:kelvo:agent"), true},
      {jwt("system:serviceaccount:kelvo:agent", true), true},  // padded payload
      {jwt("system:serviceaccount::agent"), false},
      {jwt("system:serviceaccount:kelvo:"), false},
      {jwt("system:serviceaccount:kelvo:a:b"), false},
      {jwt("system:serviceaccount:kelvo"), false},
      {jwt("system:node:worker-1"), false},
      {jwt("alice"), false},
      {"a.b", false},
      {"a.b.c.d", false},
      {base64URL("{}", false) + "." + base64URL("[1]", false) + ".x", false},
      {base64URL("{}", false) + ".%%%.x", false},
  };
  for (const auto& [token, ok] : cases) {
    // The result is a pair of subject and verdict; a refused token must not leak a half-read
    // subject to the caller.
    auto [sub, yes] = ServiceAccount(token);
    EXPECT_EQ(yes, ok) << token;
    if (ok) {
      // Both accepted rows carry this subject, one of them with a padded payload, so padding makes
      // no difference to the result.
      EXPECT_TRUE(sub.starts_with("system:serviceaccount:kelvo:agent")) << sub;
    } else {
      EXPECT_EQ(sub, "") << token;
    }
  }
}

TEST(Minimal, SortedAndCAOnlyWhenSet) {
  Kubeconfig k;
  k.Server = "https://10.0.0.1:6443";
  k.CertificateAuthorityData = kCA;
  // Not a JWT, yet it is written out as it stands: Minimal formats the fields and leaves checking
  // to ParseKubeconfig.
  k.Token = "tok";
  // The whole text is compared, so key order and indentation are fixed as well. Keys are sorted
  // within each mapping, and the cluster, context and user all take the name kelvo, whatever the
  // source file called them.
  EXPECT_EQ(k.Minimal(),
            "apiVersion: v1\n"
            "clusters:\n"
            "- cluster:\n"
            "    certificate-authority-data: Q0E=\n"
            "    server: https://10.0.0.1:6443\n"
            "  name: kelvo\n"
            "contexts:\n"
            "- context:\n"
            "    cluster: kelvo\n"
            "    user: kelvo\n"
            "  name: kelvo\n"
            "current-context: kelvo\n"
            "kind: Config\n"
            "users:\n"
            "- name: kelvo\n"
            "  user:\n"
            "    token: tok\n");
  // With no CA data the key is left out altogether instead of being written with an empty value.
  k.CertificateAuthorityData.clear();
  EXPECT_EQ(k.Minimal().find("certificate-authority"), std::string::npos);
  k.wipe();
  EXPECT_TRUE(k.Server.empty() && k.Token.empty());
}

}  // namespace
}  // namespace kelvo::providers::kubernetes
