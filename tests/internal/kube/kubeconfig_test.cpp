/*
 * Exercises Config as an editable document: text is parsed, entries are looked up, replaced or
 * removed by name, and the result is written out and read again. Written text is compared through
 * yaml::parse or Config::parse rather than as bytes, so layout may change while content may not.
 * Foreign content must survive edits, whereas an entry that is set loses its former fields.
 * Refusals are held to the same sample table that the kubectl peer test uses.
 */
#include "internal/json/nlohmann.h"
#include "internal/kube/kubeconfig.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/yaml/yaml.h"
#include "tests/internal/kube/kubeconfig_cases.h"
#include "tests/support/support.h"

namespace kelvo::kube {
namespace {

using namespace kubeconfig_cases;

// A file written by other tools: certificates, tokens, a foreign extension,
// preferences and a key this client never heard of.
const char* const kForeign = R"(apiVersion: v1
kind: Config
preferences:
  colors: true
current-context: other
clusters:
- name: other-cluster
  cluster:
    server: https://k8s.example:6443
    certificate-authority-data: Q0FEQVRB
    insecure-skip-tls-verify: true
- name: shared
  cluster:
    server: https://old.example
    proxy-url: http://proxy:3128
contexts:
- name: other
  context:
    cluster: other-cluster
    user: admin
    namespace: kube-system
    extensions:
    - name: vendor.example/x
      extension:
        a: [1, 2]
users:
- name: admin
  user:
    client-certificate-data: Q0VSVA==
    token: t0ken
x-custom-top: {keep: me}
)";

// Empty input is a valid config, not an error. Writing it still supplies apiVersion and kind,
// though the text held neither.
TEST(Kubeconfig, EmptyTextIsEmptyConfig) {
  auto c = Config::parse("");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->contextNames().empty());
  EXPECT_EQ(c->currentContext(), "");
  auto back = yaml::parse(c->write());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["apiVersion"], "v1");
  EXPECT_EQ((*back)["kind"], "Config");
}

TEST(Kubeconfig, ReadsTheKnownParts) {
  auto c = Config::parse(kForeign);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->currentContext(), "other");
  EXPECT_EQ(c->cluster("other-cluster")->server, "https://k8s.example:6443");
  auto ctx = c->context("other");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cluster, "other-cluster");
  EXPECT_EQ(ctx->user, "admin");
  EXPECT_EQ(ctx->namespace_, "kube-system");
  ASSERT_EQ(ctx->extensions.size(), 1u);
  EXPECT_EQ(ctx->extensions[0].name, "vendor.example/x");
  // An extension's YAML body is exposed as compact JSON text, so the flow list [1, 2] loses its
  // space.
  EXPECT_EQ(ctx->extensions[0].raw, R"({"a":[1,2]})");
  // The admin user has a certificate and a token but no exec section, so exec is empty although
  // the user itself is found.
  EXPECT_FALSE(c->user("admin")->exec);
  EXPECT_FALSE(c->context("missing"));
}

TEST(Kubeconfig, ForeignContentSurvivesOurEdits) {
  auto c = Config::parse(kForeign);
  ASSERT_TRUE(c);
  c->setCluster("shared", Cluster{"https://api.example"});
  // The extension body is passed as JSON text; further down it must come back as a nested mapping,
  // not as a quoted string.
  ContextEntry mine{"shared", "acme", "ml", {{"kelvo.dev/org", R"({"org":"acme"})"}}};
  c->setContext("acme", mine);
  c->setUser("acme", User{ExecConfig{"client.authentication.k8s.io/v1", "kelvo",
                                     {"auth", "token", "--context", "acme"}, "Never"}});
  auto before = yaml::parse(kForeign);
  auto after = yaml::parse(c->write());
  ASSERT_TRUE(before && after);
  // Everything outside the three entries we own is as loaded.
  EXPECT_EQ((*after)["preferences"], (*before)["preferences"]);
  EXPECT_EQ((*after)["x-custom-top"], (*before)["x-custom-top"]);
  // New entries are appended and existing ones keep their place: admin stays users[0], acme
  // becomes users[1], and shared remains clusters[1].
  EXPECT_EQ((*after)["users"][0], (*before)["users"][0]);
  EXPECT_EQ((*after)["contexts"][0], (*before)["contexts"][0]);
  EXPECT_EQ((*after)["clusters"][0], (*before)["clusters"][0]);
  EXPECT_EQ((*after)["current-context"], "other");
  // The replaced cluster keeps nothing of its old content.
  EXPECT_EQ((*after)["clusters"][1]["cluster"], (json::Value{{"server", "https://api.example"}}));
  auto user = (*after)["users"][1]["user"]["exec"];
  EXPECT_EQ(user["command"], "kelvo");
  EXPECT_EQ(user["args"], (json::Value{"auth", "token", "--context", "acme"}));
  EXPECT_EQ(user["interactiveMode"], "Never");
  EXPECT_EQ(user["apiVersion"], "client.authentication.k8s.io/v1");
  EXPECT_EQ((*after)["contexts"][1]["context"]["extensions"][0]["extension"], (json::Value{{"org", "acme"}}));
}

TEST(Kubeconfig, ReplacesEntriesWhole) {
  auto c = Config::parse(R"(contexts:
- name: a
  context: {cluster: c1, user: u1, namespace: n1, extra: x, extensions: [{name: e1, extension: {k: v}}]}
)");
  ASSERT_TRUE(c);
  // Setting an existing name replaces the entry without merging: extra, e1 and n1 vanish. The
  // empty namespace and extension list are then left out of the written context instead of
  // appearing as empty values.
  c->setContext("a", ContextEntry{"c2", "u2", "", {}});
  auto ctx = c->context("a");
  EXPECT_EQ(ctx->cluster, "c2");
  EXPECT_EQ(ctx->namespace_, "");
  EXPECT_TRUE(ctx->extensions.empty());
  auto doc = yaml::parse(c->write());
  EXPECT_EQ((*doc)["contexts"][0]["context"], (json::Value{{"cluster", "c2"}, {"user", "u2"}}));
  EXPECT_EQ((*doc)["contexts"].size(), 1u);
}

TEST(Kubeconfig, RemovesEntries) {
  auto c = Config::parse(kForeign);
  ASSERT_TRUE(c);
  // The result tells whether an entry was there, so the second removal of the same name returns
  // false.
  EXPECT_TRUE(c->removeContext("other"));
  EXPECT_FALSE(c->removeContext("other"));
  EXPECT_TRUE(c->removeUser("admin"));
  EXPECT_TRUE(c->removeCluster("shared"));
  EXPECT_EQ(c->clusterNames(), std::vector<std::string>{"other-cluster"});
  EXPECT_TRUE(c->contextNames().empty());
}

// The contexts file goes through the YAML writer, so names that look like
// other types or hold what YAML takes only escaped come back as they were.
TEST(Kubeconfig, NamesThatLookLikeOtherTypesOrHoldControlsRoundTrip) {
  Config c;
  for (std::string name : {"yes", "no", "on", "off", "123", "1e3", "null", "true", "0x1f", "1:20", "~", "=", "<<",
                           "2001-02-30", "del\x7f", "nel\xc2\x85", "\ufeffbom", "a\u2028b", "esc\x1b[2J"}) {
    c.setCluster(name, Cluster{"https://" + name});
    c.setContext(name, ContextEntry{name, name, name, {}});
    c.setUser(name, User{});
  }
  // Written without quotes, 1e3 could be read back as a number, so the current context needs the
  // same care as entry names.
  c.setCurrentContext("1e3");
  auto back = Config::parse(c.write());
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->currentContext(), "1e3");
  EXPECT_EQ(back->contextNames(), c.contextNames());
  EXPECT_EQ(back->context("123")->namespace_, "123");
  EXPECT_EQ(back->context("yes")->user, "yes");
  EXPECT_EQ(back->context("del\x7f")->namespace_, "del\x7f");
  EXPECT_EQ(back->context("\ufeffbom")->cluster, "\ufeffbom");
}

TEST(Kubeconfig, ReadsJSON) {
  // JSON goes through the same parse call; a missing kind and a context without a user are
  // accepted.
  auto c = Config::parse(R"({"apiVersion":"v1","current-context":"x","contexts":[{"name":"x","context":{"cluster":"c"}}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->context("x")->cluster, "c");
}

TEST(Kubeconfig, RefusesWhatKubectlRefusesInItsWords) {
  for (const auto& c : kRefused) {
    auto got = Config::parse(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().what(), c.message) << c.name;
  }
  for (const char* text : kAccepted) EXPECT_TRUE(Config::parse(text)) << text;
  // An unclosed list is broken YAML; here the failure matters and its wording is left open.
  EXPECT_FALSE(Config::parse("clusters: [\n"));
}

}  // namespace
}  // namespace kelvo::kube
