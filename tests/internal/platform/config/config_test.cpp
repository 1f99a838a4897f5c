// The server configuration: the registry, the binder's rules and every
// section's checks with their messages.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/config/config.h"
#include "tests/support/support.h"

namespace kelvo::config {
namespace {

class Config : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

// Builds a lookup that owns its variables, so it stays valid after the caller's map is gone. An
// absent name gives nullopt and a name set to "" gives an empty string; the binder reports these
// two cases differently.
Lookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Turns success into an empty string, so one comparison covers both outcomes and a failure prints
// its message.
std::string what(const Status& st) { return st ? "" : st.error().what(); }

// A section of the registry's own tests.
struct MergeProbe {};
struct RepeatProbe {};

// The first registration of a type keeps its list as given, repeats included; later ones append
// only roles not yet held. So {api, api} followed by {api, inference, inference} gives {api, api,
// inference}.
TEST_F(Config, RegisterMergesRolesWithoutRepeats) {
  Register(typeid(MergeProbe), {"gateway", "controller"});
  Register(typeid(MergeProbe), {"api", "gateway"});
  Register(typeid(RepeatProbe), {"api", "api"});
  Register(typeid(RepeatProbe), {"api", "inference", "inference"});
  std::map<std::type_index, std::vector<Role>> roles;
  int probes = 0;
  for (const auto& r : registrations()) {
    roles[r.typ] = r.roles;
    // Counts registry entries, not calls: four registrations of two types must leave two entries.
    probes += r.typ == typeid(MergeProbe) || r.typ == typeid(RepeatProbe);
  }
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(roles[typeid(MergeProbe)], (std::vector<Role>{"gateway", "controller", "api"}));
  EXPECT_EQ(roles[typeid(RepeatProbe)], (std::vector<Role>{"api", "api", "inference"}));
}

TEST_F(Config, SectionsPerRole) {
  // Collects names in the order of registrations(), so the lists below check that order as well as
  // membership. The probes, registered without a name, stay in the shared registry and would
  // otherwise appear here if that test ran first.
  auto names = [](const Role& role) {
    std::vector<std::string> out;
    for (const auto& r : registrations()) {
      if (r.ops.name.empty()) continue;  // the registry tests' probes
      if (std::find(r.roles.begin(), r.roles.end(), role) != r.roles.end()) out.push_back(r.ops.name);
    }
    return out;
  };
  EXPECT_EQ(names("gateway"), (std::vector<std::string>{"Auth", "GitHubApp", "Core", "Payments", "Platform",
                                                         "GatewayListen", "WorkspaceEdge", "Workspaces"}));
  EXPECT_EQ(names("inference"),
            (std::vector<std::string>{"Inference", "InferenceServing", "OpenRelay", "Payments", "Platform"}));
  EXPECT_EQ(names("api").size(), 10u);
  EXPECT_EQ(names("controller").size(), 14u);
}

TEST_F(Config, BinderFollowsTheKeyAttributes) {
  // A recognisable value: searching the final message for SENTINEL shows whether any secret leaked
  // into it.
  const std::string secret = "sk_live_SENTINEL";
  // Only the database URL, bucket prefix and origins are given; the other values checked below are
  // defaults.
  auto loaded = load("gateway", env({{"KELVO_DATABASE_URL", "postgres://db/kelvo"},
                                     {"KELVO_OBJSTORE_BUCKET_PREFIX", "p"},
                                     {"KELVO_CORS_ORIGINS", "https://a.example,https://b.example"}}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  const Platform* p = loaded->get<Platform>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Env, "local");
  EXPECT_EQ(p->Database.URL, "postgres://db/kelvo");
  EXPECT_EQ(p->Listen.HTTP, ":8080");
  EXPECT_EQ(p->ObjStore.Region, "auto");
  EXPECT_EQ(p->ObjStore.Bucket("logs"), "p-logs");
  EXPECT_EQ(p->Telemetry.LogLevel, LogLevel::Info);
  EXPECT_FALSE(loaded->get<Payments>()->StripeLive);
  EXPECT_EQ(loaded->get<Core>()->CORSOrigins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(loaded->get<GatewayListen>()->Node, ":8443");
  // get() returns null for a section the loaded role doesn't have, so code shared between roles
  // must check the pointer before using it.
  EXPECT_EQ(loaded->get<Pools>(), nullptr);  // a controller section

  auto inference = load("inference", env({{"KELVO_DATABASE_URL", "postgres://db"}, {"KELVO_OBJSTORE_BUCKET_PREFIX", "p"}}));
  ASSERT_TRUE(inference) << inference.error().what();
  EXPECT_EQ(inference->get<InferenceServing>()->Replicas, 1);

  // Required and not-empty keys name their variable; a bad secret is never shown.
  auto missing = load("api", env({{"KELVO_OBJSTORE_BUCKET_PREFIX", ""},
                                  {"KELVO_DATABASE_MAX_CONNS", "many"},
                                  {"KELVO_STRIPE_SECRET_KEY", secret},
                                  {"KELVO_GITHUB_APP", "{\"token\":\"" + secret + "\"}"},
                                  {"KELVO_LOG_LEVEL", "loud"}}));
  ASSERT_FALSE(missing);
  std::string msg = missing.error().what();
  // The load doesn't stop at its first fault: all the messages looked for here come from one
  // error. An unset variable and one set to "" are told apart, the first as "not set" and the
  // second as "should not be empty".
  EXPECT_NE(msg.find("required environment variable \"KELVO_DATABASE_URL\" is not set"), std::string::npos) << msg;
  EXPECT_NE(msg.find("environment variable \"KELVO_OBJSTORE_BUCKET_PREFIX\" should not be empty"), std::string::npos);
  // Ordinary settings repeat the rejected value, as with many and loud. The GitHub App fault names
  // only its variable and the expected shape, since its JSON can hold credentials.
  EXPECT_NE(msg.find("KELVO_DATABASE_MAX_CONNS=many: invalid syntax"), std::string::npos) << msg;
  EXPECT_NE(msg.find("KELVO_LOG_LEVEL=loud: unknown log level name"), std::string::npos) << msg;
  EXPECT_NE(msg.find("KELVO_GITHUB_APP: want a JSON object with app_id"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("SENTINEL"), std::string::npos) << msg;
}

TEST_F(Config, PlatformChecks) {
  Platform p;
  p.Env = "local";
  p.Database.URL = "postgres://db";
  p.Crypto.DevKeyURI = "local://dev";
  p.Crypto.DevPepper = "1:dev";
  EXPECT_EQ(what(p.Validate()), "");
  p.Env = "Prod";
  // The environment name is matched with its case. The first 46 characters are the first line with
  // its newline, which shows that more messages follow for a name that isn't local.
  EXPECT_EQ(what(p.Validate()).substr(0, 46), "KELVO_ENV=\"Prod\": want local, staging or prod\n");
  p.Env = "staging";
  // Staging is held to the same rule as prod: the development key and pepper are still set here,
  // but they don't satisfy it.
  EXPECT_EQ(what(p.Validate()),
            "KELVO_TOKEN_PEPPERS: required outside KELVO_ENV=local\nKELVO_KMS_KEY_URI: required outside KELVO_ENV=local");
  p.Crypto.Peppers = {"1:abc"};
  p.Env = "prod";
  p.Crypto.KeyURI = "local://AAAA";
  EXPECT_EQ(what(p.Validate()), "KELVO_KMS_KEY_URI: local:// keys are for KELVO_ENV=local only");
  p.Crypto.KeyURI = "aws-kms://arn:aws:kms:eu-west-1:1:key/x";
  EXPECT_EQ(what(p.Validate()), "");
  p.Crypto.KeyURI = "vault://x";
  EXPECT_EQ(what(p.Validate()), "KELVO_KMS_KEY_URI: want aws-kms:// or local://");
  // Back to a valid local setup, so that the four faults below are the only ones. They are joined
  // with newlines in a fixed order, and the last line has none after it.
  p.Crypto = Crypto{"", {}, "local://dev", "1:dev"};
  p.Env = "local";
  p.Database = {"mysql://db", -1};
  p.ObjStore.Endpoint = "not a url";
  p.ObjStore.R2AccountID = "acct";
  EXPECT_EQ(what(p.Validate()),
            "KELVO_DATABASE_URL: want a postgres:// URL\nKELVO_DATABASE_MAX_CONNS: must not be negative\n"
            "KELVO_OBJSTORE_ENDPOINT: want an http(s) URL\n"
            "KELVO_OBJSTORE_R2_ACCOUNT_ID and KELVO_OBJSTORE_R2_API_TOKEN: set both or neither");

  // The development key and pepper apply only locally, and only when unset.
  Crypto c{"", {}, "local://dev", "1:dev"};
  EXPECT_EQ(c.Effective("local").KeyURI, "local://dev");
  EXPECT_EQ(c.Effective("local").Peppers, (std::vector<std::string>{"1:dev"}));
  EXPECT_EQ(c.Effective("prod").KeyURI, "");

  // The figures fit a base of 2 connections plus a share for each role: api brings it to 8, and
  // controller and gateway together add another 18 to reach 26.
  Database d;
  EXPECT_EQ(d.PoolSize({"api"}), 8);
  EXPECT_EQ(d.PoolSize({"api", "controller", "gateway"}), 26);
  EXPECT_EQ(d.PoolSize({}), 2);
  // A nonzero MaxConns replaces the computed size outright, however many roles run in the process.
  d.MaxConns = 5;
  EXPECT_EQ(d.PoolSize({"api", "controller"}), 5);
}

TEST_F(Config, DevelopmentKeysAreSettingsWithDefaults) {
  auto loaded = load("api", env({{"KELVO_DATABASE_URL", "postgres://db"}, {"KELVO_OBJSTORE_BUCKET_PREFIX", "p"}}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  Crypto c = loaded->get<Platform>()->Crypto.Effective("local");
  EXPECT_EQ(c.KeyURI.size(), 8u + 44u);
  EXPECT_EQ(c.Peppers.at(0).size(), 2u + 48u);
  // The development key is an ordinary setting, so a variable can replace its default.
  auto other = load("api", env({{"KELVO_DATABASE_URL", "postgres://db"},
                                {"KELVO_OBJSTORE_BUCKET_PREFIX", "p"},
                                {"KELVO_DEV_KMS_KEY_URI", "local://mine"}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->get<Platform>()->Crypto.Effective("local").KeyURI, "local://mine");
}

TEST_F(Config, APIAndSignInChecks) {
  // An origin may end in a single slash but may not carry a path, and only web schemes count.
  EXPECT_TRUE(isOrigin("https://console.example/"));
  EXPECT_FALSE(isOrigin("https://console.example/v1"));
  EXPECT_FALSE(isOrigin("ftp://console.example"));
  // Three faults are reported together, and for the list of origins only the bad entry is named.
  Core core{"mysql://x", {"https://ok.example", "https://bad.example/v1"}, "http://api.example/x"};
  EXPECT_EQ(what(core.Validate()),
            "KELVO_WATCH_DATABASE_URL: want a postgres:// URL\n"
            "KELVO_PUBLIC_API_URL: http://api.example/x is not an origin such as https://api.kelvo.dev\n"
            "KELVO_CORS_ORIGINS: https://bad.example/v1 is not an origin such as https://console.kelvo.dev");

  // With no key set URL of its own, the section derives one by adding /.well-known/jwks.json to
  // the auth URL.
  Auth auth{"https://auth.example", "", ""};
  EXPECT_EQ(auth.JWKS(), "https://auth.example/.well-known/jwks.json");
  // RequiredFor asks whether values are present for an environment, while Validate further down
  // checks the form of those given. Passing one says nothing about the other.
  EXPECT_EQ(what(auth.RequiredFor("local")), "");
  EXPECT_EQ(what(auth.RequiredFor("prod")), "KELVO_AUTH_ISSUER is required outside KELVO_ENV=local");
  EXPECT_EQ(what(Auth{}.RequiredFor("staging")),
            "KELVO_AUTH_URL (or KELVO_AUTH_JWKS_URL) is required outside KELVO_ENV=local\n"
            "KELVO_AUTH_ISSUER is required outside KELVO_ENV=local");
  EXPECT_EQ(what(Auth{"ftp://x", "", ""}.Validate()), "KELVO_AUTH_URL: want an http(s) URL");

  Webhooks w{{"10.0.0.0/8"}};
  EXPECT_EQ(what(w.Validate()), "");
  // A bare address isn't read as a /32: entries must be written as prefixes. The reader's own
  // message is passed on behind the variable name.
  w.AllowPrefixes.push_back("10.0.0.1");
  EXPECT_EQ(what(w.Validate()), "KELVO_WEBHOOKS_ALLOW_PREFIXES: netip.ParsePrefix(\"10.0.0.1\"): no '/'");

  EXPECT_EQ(Workspaces{}.Domain("local"), kDevUserContentDomain);
  // Only the local environment falls back to a built-in domain. Elsewhere an unset domain comes
  // back empty, and the caller has to deal with that.
  EXPECT_EQ(Workspaces{}.Domain("prod"), "");
  EXPECT_EQ(what(Workspaces{"preview.example"}.Validate()), "");
  // In turn a scheme, a port, a name without a dot, and a space.
  for (const char* bad : {"https://x.example", "x.example:443", "localhost", "a b.example"}) {
    EXPECT_EQ(what(Workspaces{bad}.Validate()),
              "KELVO_USERCONTENT_DOMAIN: want a bare domain such as usercontent.localhost")
        << bad;
  }
}

TEST_F(Config, RegistrySigningKeys) {
  testsupport::TempDir dir;
  // Creates a key with the real openssl and returns the file's text. The PEM is read back from the
  // file because the output of the first command also carries openssl's messages.
  auto gen = [&](const std::string& args, const std::string& name) {
    std::string path = dir / name;
    auto r = testsupport::runShell("openssl " + args + " -out " + path + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    auto pem = testsupport::runShell("cat " + path);
    return pem.out;
  };
  std::string p256 = gen("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "p256.pem");
  std::string p384 = gen("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "p384.pem");
  std::string rsa = gen("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048", "rsa.pem");
  // Rewrites the same P-256 key in the older SEC1 form. The check below makes sure that openssl
  // really produced that form, so that both PEM encodings are covered.
  std::string sec1 = gen("ec -in " + (dir / "p256.pem"), "sec1.pem");
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);

  for (const auto& good : {p256, p384, sec1}) {
    Registry r{"registry.example", good};
    EXPECT_TRUE(r.Enabled());
    EXPECT_EQ(what(r.Validate()), "");
    EXPECT_TRUE(r.Key());
  }
  // An RSA key is sound PEM but the wrong kind, so it gets a different message from text that
  // isn't PEM at all.
  EXPECT_EQ(what(Registry{"registry.example", rsa}.Validate()),
            "KELVO_REGISTRY_SIGNING_KEY: want an ECDSA P-256 private key");
  EXPECT_EQ(what(Registry{"registry.example", "not pem"}.Validate()), "KELVO_REGISTRY_SIGNING_KEY: want a PEM private key");
  EXPECT_EQ(what(Registry{"registry.example", ""}.Validate()),
            "KELVO_REGISTRY_HOST and KELVO_REGISTRY_SIGNING_KEY: set both or neither");
  // Leaving both values empty is valid and simply means that no registry is configured.
  EXPECT_EQ(what(Registry{}.Validate()), "");
}

TEST_F(Config, WorkspaceEdge) {
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The padding shows the size: 32 bytes leave two over after groups of three and end in one "=",
  // while 31 leave one over and end in two. Only the decoded length is at fault here.
  const std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  WorkspaceEdge edge;
  // White space after the object is allowed, while a second value after it is refused further
  // down.
  ASSERT_TRUE(decodeWorkspaceEdgeSpec(
      "{\"domain\":\"acct.workers.dev\",\"backend_origin\":\"https://edge.kelvo.dev\",\"key\":\"" + key32 + "\"} \n",
      edge.Edge));
  EXPECT_EQ(what(edge.Validate()), "");
  const std::string msg =
      "KELVO_WORKSPACE_EDGE: require account.workers.dev, dedicated HTTPS DNS origin, and 32-byte base64 key";
  // Each origin breaks one rule: a port, a trailing slash, a workers.dev host, plain http, and
  // user information. This is stricter than isOrigin, which accepts the trailing slash.
  for (const char* origin : {"https://edge.kelvo.dev:8443", "https://edge.kelvo.dev/", "https://x.workers.dev",
                             "http://edge.kelvo.dev", "https://u@edge.kelvo.dev"}) {
    // Working on a fresh copy keeps the faults from adding up across the loop.
    WorkspaceEdge bad = edge;
    bad.Edge.BackendOrigin = origin;
    EXPECT_EQ(what(bad.Validate()), msg) << origin;
  }
  WorkspaceEdge shortKey = edge;
  shortKey.Edge.Key = key31;
  EXPECT_EQ(what(shortKey.Validate()), msg);

  WorkspaceEdgeSpec spec{"keep", "", ""};
  // Blank input means not configured: decoding succeeds and leaves the target as it was, so "keep"
  // survives.
  EXPECT_TRUE(decodeWorkspaceEdgeSpec("  ", spec));
  EXPECT_EQ(spec.Domain, "keep");
  // An unknown key, a second value, a value that isn't an object, and input that is cut off all
  // give one fixed message, which quotes none of the input.
  for (const char* bad : {"{\"domain\":\"x\",\"extra\":1}", "{\"domain\":\"x\"} {}", "[]", "{"}) {
    EXPECT_EQ(what(decodeWorkspaceEdgeSpec(bad, spec)), "invalid Workspace edge JSON configuration") << bad;
  }

  WorkspaceEdgeAccount account{{std::string(32, 'a'), "token"}};
  EXPECT_EQ(what(account.Validate()), "");
  // The length is unchanged; the capitals alone make the account id invalid.
  account.Account.AccountID = std::string(32, 'A');
  EXPECT_EQ(what(account.Validate()), "KELVO_WORKSPACE_EDGE_ACCOUNT: require account_id and api_token");
}

TEST_F(Config, IntegrationChecks) {
  GitHubApp app;
  // This decoder stops after the first object, unlike the Workspace edge one, which refuses
  // trailing data. An app_id of 0 doesn't count as set, so giving the slug leaves the app half
  // configured.
  ASSERT_TRUE(decodeGitHubAppSpec("{\"app_id\":0,\"slug\":\"kelvo\"} trailing text is not read", app));
  EXPECT_EQ(what(app.Validate()),
            "KELVO_GITHUB_APP: set app_id, client_id, client_secret, private_key, webhook_secret, or leave the "
            "variable empty");
  GitHubApp clientOnly;
  // A client id alone is accepted and doesn't call for the other app credentials.
  clientOnly.ClientID = "c";
  EXPECT_EQ(what(clientOnly.Validate()), "");

  InferenceUpstreamsSpec up;
  // An unknown key fails at decoding, and the message lists the keys that are accepted; only its
  // beginning is compared.
  auto unknown = decodeInferenceUpstreamsSpec("{\"nope_key\":\"x\"}", up);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(what(unknown).substr(0, 50), "want a JSON object with groq_keys, groq_base_url, ");
  Inference inf;
  // Nine keys decode without complaint, and the limit of 8 is applied later by Validate. Single
  // keys such as zai_key are kept in the Text map under their JSON name.
  ASSERT_TRUE(decodeInferenceUpstreamsSpec(R"({"groq_keys":["1","2","3","4","5","6","7","8","9"],"zai_key":"z"})", inf.Upstreams));
  EXPECT_EQ(inf.Upstreams.Text.at("zai_key"), "z");
  EXPECT_EQ(what(inf.Validate()), "KELVO_INFERENCE_UPSTREAMS: groq_keys holds at most 8 keys");
  EXPECT_EQ(what(InferenceServing{0, {}}.Validate()), "KELVO_INFERENCE_REPLICAS must be a positive integer");

  // This section reports one fault at a time, so each step corrects or adds a value to reach the
  // next check. The console URL stays wrong to the end, yet the inbox faults replace its message:
  // the inbox address is checked first, then the inbox URL, then the console URL.
  Notify n{"re_key", "", "not a url", "operators@kelvo.dev", "https://admin.kelvo.dev/requests"};
  EXPECT_EQ(what(n.Validate()), "KELVO_NOTIFY_FROM is required with KELVO_RESEND_API_KEY");
  n.From = "Kelvo Team";
  EXPECT_EQ(what(n.Validate()), "KELVO_NOTIFY_FROM: mail: no angle-addr");
  n.From = "Kelvo <noreply@kelvo.dev>";
  EXPECT_EQ(what(n.Validate()), "KELVO_NOTIFY_CONSOLE_URL must be an absolute http(s) URL");
  n.MarketplaceInboxURL = "https://u:p@admin.kelvo.dev/";
  EXPECT_EQ(what(n.Validate()), "KELVO_MARKETPLACE_INBOX_URL must be an absolute http(s) URL without credentials");
  n.MarketplaceInbox = "operators";
  EXPECT_EQ(what(n.Validate()), "KELVO_MARKETPLACE_INBOX must be an email address");

  // Unlike the notify section, this one joins its faults: first the pair that must be set
  // together, then the form of each URL.
  Ops ops{"", "ftp://issuer", "team.example", "", ""};
  EXPECT_EQ(what(ops.Validate()),
            "KELVO_OPS_ACCESS_TEAM_DOMAIN and KELVO_OPS_ACCESS_AUDIENCE: set both or neither\n"
            "KELVO_OPS_SUPABASE_ISSUER: want an http(s) URL\nKELVO_OPS_ACCESS_TEAM_DOMAIN: want an http(s) URL");

  Payments pay;
  pay.StripeSecretKey = "sk_test_x";
  // The mode is read from the key's prefix, so a test key with the live flag on is a
  // contradiction.
  pay.StripeLive = true;
  EXPECT_EQ(what(pay.Validate()), "KELVO_STRIPE_SECRET_KEY: key mode disagrees with KELVO_STRIPE_LIVE");
  // Without a key there is no mode to compare, and the live flag alone is accepted.
  pay.StripeSecretKey = "";
  EXPECT_EQ(what(pay.Validate()), "");
  // A publishable key isn't a secret key, so it is refused by its prefix even though its mode
  // matches the flag.
  pay.StripeSecretKey = "pk_live_x";
  pay.StripeWebhookSecret = "secret";
  EXPECT_EQ(what(pay.Validate()),
            "KELVO_STRIPE_SECRET_KEY: want an sk_test_, sk_live_, rk_test_ or rk_live_ key\n"
            "KELVO_STRIPE_WEBHOOK_SECRET: want a whsec_ signing secret");
}

TEST_F(Config, PoolsChecks) {
  Pools p;
  // Setting the install script URL is what makes the agent URL, gateway URL, digest and signer
  // identity required.
  ASSERT_TRUE(decodePoolsSpec(R"({"install_script_url":"https://api.kelvo.dev/install.sh"})", p));
  EXPECT_EQ(what(p.Validate()),
            "KELVO_POOLS: agent_url: want an https URL\n"
            "KELVO_POOLS: node_gateway_url: want a wss URL (https only for a direct dial)\n"
            "KELVO_POOLS: agent_sha256 and agent_signer_identity: required with the installer");
  // The message may name the unknown field but not the value of any other field, as some of those
  // are secrets.
  auto bad = decodePoolsSpec(R"({"google_client_secret":"SENTINEL","unknown":1})", p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(what(bad), "KELVO_POOLS: want a JSON object of the documented keys: unknown field \"unknown\"");
  // The string is cut off in the middle of a secret, where a parser message that quoted its input
  // would reveal it.
  auto malformed = decodePoolsSpec(R"({"consent_key":"SENTINEL)", p);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(what(malformed).find("SENTINEL"), std::string::npos);

  // Returns the account from a role ARN, or an empty string when the text isn't one. The rows
  // after the valid one change a single thing each: a user instead of a role, a dropped empty
  // region field, and an extra field at the end.
  auto arn = [](std::string a) {
    PoolsSpec s;
    s.AWSObserverRoleARN = std::move(a);
    return s.AWSObserverAccount();
  };
  EXPECT_EQ(arn("arn:aws:iam::123456789012:role/observer"), "123456789012");
  EXPECT_EQ(arn("arn:aws:iam::123456789012:user/observer"), "");
  EXPECT_EQ(arn("arn:aws:iam:123456789012:role/observer"), "");
  EXPECT_EQ(arn("arn:aws:iam::123456789012:role/observer:x"), "");

  // Validates a section holding only these two settings; an empty result means it passed.
  auto cidr = [](std::string range, std::string url) {
    Pools q;
    q.LauncherSSHCIDR = std::move(range);
    q.LauncherURL = std::move(url);
    return what(q.Validate());
  };
  const std::string cidrMsg =
      "KELVO_POOLS: launcher_ssh_cidr: want the launcher's IPv4 egress range, such as 203.0.113.7/32; required with "
      "launcher_url";
  EXPECT_EQ(cidr("203.0.113.7/24", ""), cidrMsg);
  EXPECT_EQ(cidr("203.0.113.0/24", ""), "");
  EXPECT_EQ(cidr("2001:db8::/32", ""), cidrMsg);
  EXPECT_EQ(cidr("", "https://launcher.internal"), cidrMsg);

  Pools g;
  g.GoogleClientID = "id";
  g.ConsentKey = "short";
  // The Google principal and provider are well formed and add no message, so they show what an
  // accepted value looks like.
  g.GCPExecutePrincipal = "kelvo-exec@kelvo-prod.iam.gserviceaccount.com";
  g.GCPWorkloadProvider =
      "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/aws-pool/providers/aws-prov";
  g.AzureClientID = "0b7a1f5e-3c52-4c1e-9a55-6f1d2c3b4a59";
  // This is the client id in capitals. It is refused, while the lower-case client id draws no
  // message, so a UUID copied in capitals won't pass.
  g.AzureTenantID = "0B7A1F5E-3C52-4C1E-9A55-6F1D2C3B4A59";
  EXPECT_EQ(what(g.Validate()),
            "KELVO_POOLS: google_client_secret and google_redirect_url: required with google_client_id\n"
            "KELVO_POOLS: consent_key: want at least 32 characters with Google consent\n"
            "KELVO_POOLS: azure_tenant_id: want the id of the tenant that registers azure_client_id, a UUID");
  // Starting from an empty section drops the earlier faults, so the one message left belongs to
  // the principal.
  g = Pools{};
  g.GCPExecutePrincipal = "x@y.iam.gserviceaccount.com";
  EXPECT_EQ(what(g.Validate()), "KELVO_POOLS: gcp_execute_principal: want <name>@<project>.iam.gserviceaccount.com");
}

TEST_F(Config, ProvidersChecks) {
  auto secrets = [](std::string s) {
    Providers p;
    p.Secrets = std::move(s);
    return p;
  };
  // The scheme and the leading slash go together: ssm: without the slash and a slash without ssm:
  // are both refused, so a mistyped path isn't taken for a plain secret name.
  EXPECT_EQ(what(secrets("ssm:providers/").Validate()),
            "KELVO_PROVIDER_SECRETS: an ssm: prefix is a parameter path starting with /");
  EXPECT_EQ(what(secrets("/providers/").Validate()), "KELVO_PROVIDER_SECRETS: an SSM path needs the ssm: scheme");
  // A value without a scheme names a Secrets Manager entry. With ssm: the scheme is cut off, and
  // the path keeps its leading slash.
  EXPECT_EQ(secrets("platform-providers").SecretStore(), std::make_pair(std::string("secretsmanager"), std::string("platform-providers")));
  EXPECT_EQ(secrets("ssm:/kelvo/").SecretStore(), std::make_pair(std::string("ssm"), std::string("/kelvo/")));

  // Each list mixes good and bad entries, and only the bad ones are reported: "=x" has an empty
  // key, "B" has no equals sign, "/src" has no container part and ":/x" has no host part.
  Providers p;
  p.LocalNodeBinds = {"/src", "/src:/work:ro", ":/x"};
  p.LocalNodeEnv = {"A=1", "=x", "B"};
  p.LocalDockerHost = "tcp://docker:2375";
  p.LocalNodeObjStoreEndpoint = "minio:9000";
  EXPECT_EQ(what(p.Validate()),
            "KELVO_LOCAL_NODE_ENV: =x is not KEY=value\nKELVO_LOCAL_NODE_ENV: B is not KEY=value\n"
            "KELVO_LOCAL_NODE_BINDS: /src is not host:container[:mode]\n"
            "KELVO_LOCAL_NODE_BINDS: :/x is not host:container[:mode]\n"
            "KELVO_LOCAL_NODE_OBJSTORE_ENDPOINT: want an http:// or https:// URL\n"
            "KELVO_LOCAL_DOCKER_HOST: want unix://, http:// or https://");

  LiveTests lt;
  // A ttl of 0s decodes but isn't positive, so it counts as if the pair were incomplete.
  ASSERT_TRUE(decodeLiveTests(R"({"org_ids":["0b7a1f5e-3c52-4c1e-9a55-6f1d2c3b4a59"],"ttl":"0s"})", lt));
  EXPECT_EQ(what(lt.Validate()), "KELVO_LIVE_TESTS: configure org_ids and a positive ttl together");
  // The target still holds the org id of the decode before. The message shows that decoding
  // replaces it, as a leftover id would have completed the pair.
  ASSERT_TRUE(decodeLiveTests(R"({"ttl":"20m"})", lt));
  EXPECT_EQ(what(lt.Validate()), "KELVO_LIVE_TESTS: configure org_ids and a positive ttl together");
  // The all-zero id is a well-formed UUID, so it gets through decoding and is stopped by Validate,
  // whereas "nope" below already fails in the decoder.
  ASSERT_TRUE(decodeLiveTests(R"({"org_ids":["00000000-0000-0000-0000-000000000000"],"ttl":"20m"})", lt));
  EXPECT_EQ(what(lt.Validate()), "KELVO_LIVE_TESTS: org_ids must be nonzero UUIDs");
  EXPECT_EQ(what(decodeLiveTests(R"({"org_ids":["nope"]})", lt)), "KELVO_LIVE_TESTS: invalid janitor configuration");
}

}  // namespace
}  // namespace kelvo::config
