#include "internal/json/nlohmann.h"
#include "internal/kube/kubeconfig.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/yaml/yaml.h"
#include "tests/support/kubectl.h"
#include "tests/support/support.h"

namespace kelvo::kube {
namespace {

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
  EXPECT_EQ(ctx->extensions[0].raw, R"({"a":[1,2]})");
  EXPECT_FALSE(c->user("admin")->exec);
  EXPECT_FALSE(c->context("missing"));
}

TEST(Kubeconfig, ForeignContentSurvivesOurEdits) {
  auto c = Config::parse(kForeign);
  ASSERT_TRUE(c);
  c->setCluster("shared", Cluster{"https://api.example"});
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
  auto c = Config::parse(R"({"apiVersion":"v1","current-context":"x","contexts":[{"name":"x","context":{"cluster":"c"}}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->context("x")->cluster, "c");
}

// A file kubectl refuses is refused with kubectl's message: the Go decoder's
// words for a value of the wrong type (innermost struct, the field's path of
// keys, the Go type), base64 errors of data fields, and the version and kind
// checks. Each row is checked against kubectl too when it is installed.
struct Refused {
  const char* name;
  std::string text;
  std::string message;
};

const Refused kRefused[] = {
    {"serverList", "clusters:\n- name: c\n  cluster: {server: [1,2]}\n",
     "json: cannot unmarshal array into Go struct field Cluster.clusters.cluster.server of type string"},
    {"argsText", "users:\n- name: u\n  user:\n    exec: {command: kelvo, args: \"x\"}\n",
     "json: cannot unmarshal string into Go struct field ExecConfig.users.user.exec.args of type []string"},
    {"commandNumber", "users:\n- name: u\n  user:\n    exec: {command: 5}\n",
     "json: cannot unmarshal number into Go struct field ExecConfig.users.user.exec.command of type string"},
    {"kindMisspelt", "apiVersion: v1\nkind: Oonfig\n",
     "no kind \"Oonfig\" is registered for version \"v1\" in scheme "
     "\"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""},
    {"otherVersion", "apiVersion: v2\n",
     "no kind \"Config\" is registered for version \"v2\" in scheme "
     "\"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""},
    {"groupVersion", "apiVersion: kelvo.dev/v1\nkind: Config\n",
     "no kind \"Config\" is registered for version \"kelvo.dev/v1\" in scheme "
     "\"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""},
    {"badGroupVersion", "apiVersion: a/b/c\n", "unexpected GroupVersion string: a/b/c"},
    {"kindNumber", "apiVersion: v1\nkind: 5\n",
     "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go struct field .kind of "
     "type string"},
    {"topList", "- a\n- b\n",
     "couldn't get version/kind; json parse error: json: cannot unmarshal array into Go value of type struct { "
     "APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; Kind string \"json:\\\"kind,omitempty\\\"\" }"},
    {"clustersNumber", "clusters: 5\n",
     "json: cannot unmarshal number into Go struct field Config.clusters of type []v1.NamedCluster"},
    {"contextEntries", "contexts: [1, 2]\n",
     "json: cannot unmarshal number into Go struct field Config.contexts of type v1.NamedContext"},
    {"usersMap", "users: {a: b}\n",
     "json: cannot unmarshal object into Go struct field Config.users of type []v1.NamedAuthInfo"},
    {"currentContextList", "current-context: [a]\n",
     "json: cannot unmarshal array into Go struct field Config.current-context of type string"},
    {"nameYes", "clusters:\n- name: yes\n  cluster: {server: x}\n",
     "json: cannot unmarshal bool into Go struct field NamedCluster.clusters.name of type string"},
    {"colorsText", "preferences: {colors: \"x\"}\n",
     "json: cannot unmarshal string into Go struct field Preferences.preferences.colors of type bool"},
    {"clusterNumber", "clusters:\n- name: c\n  cluster: 5\n",
     "json: cannot unmarshal number into Go struct field NamedCluster.clusters.cluster of type v1.Cluster"},
    {"envText", "users:\n- name: u\n  user:\n    exec: {command: k, env: \"x\"}\n",
     "json: cannot unmarshal string into Go struct field ExecConfig.users.user.exec.env of type []v1.ExecEnvVar"},
    {"interactiveModeNumber", "users:\n- name: u\n  user:\n    exec: {command: k, interactiveMode: 5}\n",
     "json: cannot unmarshal number into Go struct field ExecConfig.users.user.exec.interactiveMode of type "
     "v1.ExecInteractiveMode"},
    {"providerConfigValue", "users:\n- name: u\n  user: {auth-provider: {name: x, config: {a: 1}}}\n",
     "json: cannot unmarshal number into Go struct field AuthProviderConfig.users.user.auth-provider.config of type "
     "string"},
    {"userExtraText", "users:\n- name: u\n  user: {as-user-extra: {a: b}}\n",
     "json: cannot unmarshal string into Go struct field AuthInfo.users.user.as-user-extra of type []string"},
    {"extensionName", "contexts:\n- name: x\n  context: {extensions: [{name: 5, extension: 1}]}\n",
     "json: cannot unmarshal number into Go struct field NamedExtension.contexts.context.extensions.name of type "
     "string"},
    {"caDataNumber", "clusters:\n- name: c\n  cluster: {certificate-authority-data: 5}\n",
     "json: cannot unmarshal number into Go struct field Cluster.clusters.cluster.certificate-authority-data of "
     "type []uint8"},
    {"caDataShortPadding", "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"YWJjZA=\"}\n",
     "illegal base64 data at input byte 7"},
    {"caDataNoPadding", "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"YWJjZA\"}\n",
     "illegal base64 data at input byte 4"},
    {"caDataBadByte", "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"@@@\"}\n",
     "illegal base64 data at input byte 0"},
};

// What kubectl accepts stays accepted: nulls, unknown keys (matched by case),
// either of apiVersion and kind left out, data split over lines, any
// extension content.
const char* const kAccepted[] = {
    "apiVersion: v1\n",
    "kind: Config\n",
    "apiVersion: \"\"\nkind: null\n",
    "clusters:\n- name: c\n  cluster: {server: null, Server: 5, other: [1]}\n",
    "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"YWJj\\nZA==\"}\n",
    "extensions: [{name: a, extension: 5}, {name: b, extension: \"s\"}]\n",
};

TEST(Kubeconfig, RefusesWhatKubectlRefusesInItsWords) {
  for (const auto& c : kRefused) {
    auto got = Config::parse(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().what(), c.message) << c.name;
  }
  for (const char* text : kAccepted) EXPECT_TRUE(Config::parse(text)) << text;
  EXPECT_FALSE(Config::parse("clusters: [\n"));
}

TEST(Kubeconfig, KubectlRefusesTheSameFilesWithTheSameWords) {
  if (!testsupport::haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  std::string dir = std::filesystem::temp_directory_path() / "kelvo-kubeconfig-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/config";
  auto runKubectl = [&](const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
    std::string cmd = "KUBECONFIG='" + file + "' kubectl config view 2>&1";
    auto r = testsupport::runShell(cmd);
    return std::make_pair(r.status, std::move(r.out));
  };
  for (const auto& c : kRefused) {
    auto [status, out] = runKubectl(c.text);
    EXPECT_NE(status, 0) << c.name;
    EXPECT_EQ(out, "error: error loading config file \"" + file + "\": " + c.message + "\n") << c.name;
  }
  for (const char* text : kAccepted) EXPECT_EQ(runKubectl(text).first, 0) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::kube
