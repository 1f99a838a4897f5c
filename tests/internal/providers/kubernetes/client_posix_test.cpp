// The plugin's constructor, its guarded HTTPS client against real sockets
// and a fake cluster, the key check and the price observation.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/codec/base64.h"
#include "internal/providers/kubernetes/plugin.h"
#include "internal/records/fields.h"
#include "tests/internal/providers/kubernetes/plugin_fixture.h"
#include "tests/platform/loopback.h"

namespace kelvo::providers::kubernetes {
namespace {

using namespace testing;
using nlohmann::json;

// The tests share one fake cluster and differ in the key and options they build a provider from.
// That keeps each failure tied to one changed thing: the server address, the token, the CA, the
// options or a scripted fault.
class Client : public ClusterTest {
 protected:
  Options options() const { return loopbackOn(portOf(cluster->url())); }
  // The smallest call that needs the cluster: a single GET of pods/kelvo-x. The "acct/" part of
  // the reference does not appear in the request path.
  Result<Instance> getX(Provider& p) { return p.Get(Context::background(), Ref{"kubernetes", "", "acct/kelvo-x", "us"}); }
};

// True when a connection waits on the listening socket.
bool connectionPending(int fd) {
  // A listening socket polls readable when its queue holds a connection not yet accepted. The zero
  // timeout makes this a look at the present state, not a wait.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// An absent key and a bad key fail at different times. Without a key the provider is still built
// and its catalogue can be read, while calls that need the cluster fail one by one; a malformed
// key makes New itself fail.
TEST_F(Client, NewReadsTheClusterKey) {
  AccountSecrets none;
  none.Account = "acct";
  auto bare = provider(none, options());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Catalog(Context::background())->Types.size(), 4u);
  const Context ctx = Context::background();
  EXPECT_EQ(failure(bare->Observe(ctx)), "no cluster key");
  EXPECT_EQ(failure(dynamic_cast<KeyVerifier&>(*bare).VerifyKey(ctx)), "no cluster key");
  EXPECT_EQ(failure(getX(*bare)), "no cluster key");
  EXPECT_EQ(failure(bare->List(ctx, "")), "no cluster key");
  EXPECT_EQ(failure(bare->Delete(ctx, Ref{"kubernetes", "", "acct/kelvo-x", ""})), "no cluster key");
  EXPECT_EQ(failure(bare->Create(ctx, CreateRequest{})), "create Misconfigured: no cluster key");

  // One field to overwrite in an otherwise good key, so the expected message can come from that
  // field alone.
  struct Case {
    const char* field;
    std::string value;
    std::string want;  // "" for success
  } cases[] = {
      {"region", "", "a cluster key needs server, token, namespace and region"},
      {"region", "fr", "region \"fr\" is not one Kelvo runs Kubernetes work in"},
      {"token", "abc", "the token is not a ServiceAccount token"},
      {"gpus", R"([{"type":"H100","hourlyUSD":"0"}])", "GPU type \"H100\": hourlyUSD is not a positive amount"},
      {"scaleUpWaitMinutes", "0", ""},
      {"scaleUpWaitMinutes", "20", ""},
      {"scaleUpWaitMinutes", "21", "scaleUpWaitMinutes is not 0 to 20"},
      {"scaleUpWaitMinutes", "-1", "scaleUpWaitMinutes is not 0 to 20"},
      {"scaleUpWaitMinutes", "ten", "scaleUpWaitMinutes is not 0 to 20"},
      {"certificateAuthority", "not base64!", "the certificate authority is not base64"},
      {"certificateAuthority", codec::base64("no certificate here"), "the certificate authority holds no PEM certificate"},
      {"certificateAuthority", "", ""},
  };
  // The key is built afresh in each round, since an override left from the round before would fail
  // the next one for the wrong reason.
  for (const auto& c : cases) {
    AccountSecrets key = keyFor(*cluster);
    // An empty value is stored, not erased. An empty region counts as missing, whereas an empty
    // certificateAuthority is accepted because that field is optional.
    key.Values[c.field] = c.value;
    EXPECT_EQ(failure(New(configValue(), key, {}, options())), c.want) << c.field << "=" << c.value;
  }
}

// The socket listens but nothing accepts on it. The kernel would still complete a connect and
// leave it in the queue, so an empty queue shows that the guard acted before the connection and
// not after it.
TEST_F(Client, TheGuardRefusesBeforeAnyConnection) {
  int port = 0;
  int fd = emulator::listenLoopback(port);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::string server;
    // The address and the port must both be admitted. The cases give neither, then the port alone
    // (for an address and for a name), then the address alone, and each is refused.
    Options options;
  } cases[] = {
      {"default options", "https://127.0.0.1:" + std::to_string(port), Options{}},
      {"allowed port, loopback not allowed", "https://127.0.0.1:" + std::to_string(port), Options{{}, {}, {port}}},
      {"a name for loopback", "https://localhost:" + std::to_string(port), Options{{}, {}, {port}}},
      {"loopback allowed, port not", "https://127.0.0.1:" + std::to_string(port), Options{{}, loopbackOn(port).Allow, {}}},
  };
  for (const auto& c : cases) {
    AccountSecrets key = keyFor(*cluster);
    key.Values["server"] = c.server;
    auto p = provider(key, c.options);
    // Building the provider succeeds even with a refused address; the refusal comes with the first
    // call.
    ASSERT_TRUE(p);
    auto r = getX(*p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errNotPublic())) << c.name << ": " << r.error().what();
    EXPECT_EQ(r.error().what(), "GET pods/kelvo-x: the API server's address is not a public one Kelvo may connect to");
    // The error must also say that the request was not sent, which sets it apart from a lost
    // answer, where the server may have acted.
    EXPECT_TRUE(notSent(r.error()));
    EXPECT_FALSE(connectionPending(fd)) << c.name;
  }
  // The bearer token never travels in the clear.
  AccountSecrets plain = keyFor(*cluster);
  // Address and port are both admitted here, so the http scheme is the one reason left for the
  // call to fail. It fails while the request is built, before the guard's own error could arise.
  plain.Values["server"] = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(failure(getX(*provider(plain, loopbackOn(port)))), "GET pods/kelvo-x: build the request");
  EXPECT_FALSE(connectionPending(fd));
  ::close(fd);
}

// Each case breaks the exchange at a later point: at the connect, in the TLS handshake, and after
// the request has gone out. The class of the error and its notSent mark must follow that point.
TEST_F(Client, TransportFailuresKeepTheirClass) {
  auto other = fakecluster::Cluster::start();
  ASSERT_TRUE(other);
  const std::string otherServer = (*other)->url();
  int closed = emulator::freeLoopbackPort();
  cluster->server().addFault(emulator::Fault::drop("GET", "/api/v1/namespaces/kelvo/pods/kelvo-x"));

  struct Case {
    const char* name;
    std::string server;
    int port;
    const Error& want;
    // False just for the dropped connection: the server had the request by then, so the caller
    // cannot know whether it took effect.
    bool notSent;
  } cases[] = {
      {"closed port", "https://127.0.0.1:" + std::to_string(closed), closed, errUnreachable(), true},
      {"certificate of another CA", otherServer, portOf(otherServer), errCertificate(), true},
      {"dropped after the request", cluster->url(), portOf(cluster->url()), errNoAnswer(), false},
  };
  for (const auto& c : cases) {
    AccountSecrets key = keyFor(*cluster);
    key.Values["server"] = c.server;
    // The guard is opened for the port of the case; otherwise errNotPublic would hide the
    // transport failure under test.
    auto p = provider(key, loopbackOn(c.port));
    ASSERT_TRUE(p);
    auto r = getX(*p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.want)) << c.name << ": " << r.error().what();
    EXPECT_EQ(r.error().what(), "GET pods/kelvo-x: " + c.want.what()) << c.name;
    EXPECT_EQ(notSent(r.error()), c.notSent) << c.name;
  }
  // One entry, from the dropped case. It shows that the request did reach the server and that the
  // client did not send it a second time.
  EXPECT_EQ(cluster->requests("GET", "/api/v1/namespaces/kelvo/pods/kelvo-x").size(), 1u);
  // The handshake failed before any HTTP was sent, so the other server never saw the bearer token.
  EXPECT_TRUE((*other)->server().journal().empty());
}

// The server's CA is put where the system roots are read from, while the key names a different CA.
// If the key's CA were added to the roots and did not replace them, this handshake would succeed.
TEST_F(Client, TheKeysCAReplacesTheSystemRoots) {
  auto other = fakecluster::Cluster::start();
  ASSERT_TRUE(other);
  const char* before = std::getenv("SSL_CERT_FILE");
  // A copy is needed because setenv may invalidate the pointer getenv returned. After that, the
  // pointer is just compared with null.
  std::string saved = before != nullptr ? before : "";
  ::setenv("SSL_CERT_FILE", (*other)->caFile().c_str(), 1);
  AccountSecrets key = keyFor(*cluster);
  key.Values["server"] = (*other)->url();
  auto p = provider(key, loopbackOn(portOf((*other)->url())));
  auto r = getX(*p);
  // The variable is restored ahead of the assertions, because a failing ASSERT leaves the test at
  // once and later tests would inherit the foreign roots.
  if (before != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCertificate())) << r.error().what();
}

TEST_F(Client, AnswersThatAreNotTaken) {
  const std::string path = "/api/v1/namespaces/kelvo/pods/kelvo-x";
  auto p = provider(keyFor(*cluster), options());
  ASSERT_TRUE(p);

  auto redirect = emulator::Fault::respond("GET", path, 302, "");
  // The target is on the same cluster and port, so the guard would let a followed redirect through
  // and the journal would show it. The empty list below therefore proves that it was not followed.
  redirect.headers = {{"Location", cluster->url() + "/api/v1/namespaces/kelvo/pods/elsewhere"}};
  cluster->server().addFault(redirect);
  auto r = getX(*p);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<HTTPError>(), nullptr) << r.error().what();
  EXPECT_EQ(r.error().as<HTTPError>()->Status, 302);
  // The text before the first colon is the reason from the Status body. This answer has no body,
  // so the message starts with the bare colon.
  EXPECT_EQ(r.error().what(), ": GET pods/kelvo-x: status 302");
  EXPECT_TRUE(cluster->requests("GET", "/api/v1/namespaces/kelvo/pods/elsewhere").empty());

  // A Status body of 9 MiB is cut at 8 MiB and no longer decodes.
  cluster->server().addFault(emulator::Fault::oversized("GET", path, 200, 9u << 20, "application/json"));
  // 9u << 20 is 9,437,184 bytes and the cut comes at 8,388,608, so the JSON ends midway. The
  // status is 200, which leaves decoding as the cause of the failure.
  EXPECT_EQ(failure(getX(*p)), "GET pods/kelvo-x: the answer does not decode");

  AccountSecrets wrong = keyFor(*cluster);
  // The token has the right form, so New accepts it, but it names an account the server does not
  // know. The refusal is thus the server's 401 and not the key check's.
  wrong.Values["token"] = fakecluster::serviceAccountToken("kelvo", "intruder");
  auto refused = getX(*provider(wrong, options()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKeyRefused())) << refused.error().what();
  EXPECT_EQ(refused.error().as<HTTPError>()->Status, 401);

  // The platform client's time-out bounds each call.
  PluginDeps deps;
  // 300 ms against an answer held back for 3 s. The request has been sent when the time runs out,
  // so the class is errNoAnswer and not errUnreachable.
  deps.HTTP = std::make_shared<HTTPClient>(HTTPClient{std::chrono::milliseconds(300)});
  cluster->server().addFault(emulator::Fault::delayBy("GET", path, std::chrono::seconds(3)));
  auto slow = getX(*provider(keyFor(*cluster), options(), deps));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(errNoAnswer())) << slow.error().what();
}

TEST_F(Client, RequestsCarryTheKeyAndTheCallsShape) {
  auto p = provider(keyFor(*cluster), options());
  ASSERT_TRUE(p->List(Context::background(), ""));
  auto seen = cluster->requests("GET", "/api/v1/namespaces/kelvo/pods");
  ASSERT_EQ(seen.size(), 1u);
  // The "=" inside the selector must be escaped as %3D; the server then reads labelSelector as
  // kelvo-managed=true.
  EXPECT_EQ(seen[0].query, "labelSelector=kelvo-managed%3Dtrue&limit=100");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // The principal is the name the server has on record for the bearer token, so this checks that
  // the token arrived intact.
  EXPECT_EQ(seen[0].principal, cluster->user());

  // A name from a reference stays one path segment: "?" and "/" start no
  // query and no further path.
  cluster->server().clearJournal();
  // Unescaped, this name would ask for the pod kelvo-a with the query watch=1. Escaped, it is a
  // name that no pod has, hence the not-found error.
  auto r = p->Get(Context::background(), Ref{"kubernetes", "", "acct/kelvo-a?watch=1", ""});
  EXPECT_TRUE(r.error().is(ErrNotFound())) << r.error().what();
  auto journal = cluster->server().journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/api/v1/namespaces/kelvo/pods/kelvo-a?watch=1");  // as the server decoded it
  EXPECT_EQ(journal[0].query, "");
}

// VerifyKey draws on three sources: the rules review for missing rights, access reviews for rights
// that reach too far, and the node listing for GPUs. Each case alters one of them and leaves the
// others in order.
TEST_F(Client, VerifyKeyChecksTheGrant) {
  const std::string missingPatch =
      "the ServiceAccount's Role does not let it patch secrets in the namespace; apply the Kelvo manifest again";
  json full = fakecluster::Cluster::manifestRules();
  json noPatch = full;
  // Index 1 is the Secrets rule of manifestRules, so this line depends on the order of the rules
  // there.
  noPatch[1]["verbs"] = {"create", "delete"};
  json named = noPatch;
  // This rule does grant patch on secrets, but just for the one named in resourceNames. It must
  // not count as the grant for the whole namespace.
  named.push_back({{"apiGroups", {""}}, {"resources", {"secrets"}}, {"verbs", {"patch"}}, {"resourceNames", {"kelvo-x"}}});
  json wildcard = noPatch;
  wildcard.push_back({{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}});

  struct Case {
    const char* name;
    json rules;
    // Both flags come with an empty rule list and still expect success: a review that is
    // incomplete or refused proves nothing against the key.
    bool incomplete = false, forbidden = false;
    std::vector<std::pair<std::string, std::string>> allowed;
    std::string gpus = "8";
    int nodesStatus = 0;  // a scripted failure of the node listing
    std::string want;
  } cases[] = {
      {"the manifest's grant", full, false, false, {}, "8", 0, ""},
      {"patch of secrets missing", noPatch, false, false, {}, "8", 0, missingPatch},
      {"a rule for named secrets only", named, false, false, {}, "8", 0, missingPatch},
      {"a wildcard rule", wildcard, false, false, {}, "8", 0, ""},
      {"an incomplete review", json::array(), true, false, {}, "8", 0, ""},
      {"the rules review forbidden", json::array(), false, true, {}, "8", 0, ""},
      {"pods listed in every namespace", full, false, false, {{"list", ""}}, "8", 0,
       "the token may list pods in every namespace; give Kelvo the token of the Kelvo manifest's ServiceAccount, whose "
       "Role covers only its namespace"},
      {"pods created in kube-system", full, false, false, {{"create", "kube-system"}}, "8", 0,
       "the token may create pods in kube-system; give Kelvo the token of the Kelvo manifest's ServiceAccount, whose "
       "Role covers only its namespace"},
      {"no GPUs on the selected node", full, false, false, {}, "0", 0,
       "no node with GPUs matches the node selector declared for H100"},
      {"nodes not readable", full, false, false, {}, "0", 403, ""},
  };
  for (const auto& c : cases) {
    // Called again by hand so that each case starts with a fresh cluster. Rules, allowed pairs and
    // faults would otherwise pile up, and the request counts after the loop would cover more than
    // the last case.
    SetUp();
    cluster->setRules(c.rules, c.incomplete, c.forbidden);
    for (const auto& [verb, ns] : c.allowed) cluster->allow(verb, ns);
    cluster->addNode("gpu-node", {{"gpu", "h100"}}, c.gpus);
    // This node has 8 GPUs but does not match gpu=h100. If the selector were ignored, the case
    // with "0" GPUs would wrongly pass.
    cluster->addNode("other", {{"gpu", "a100"}}, "8");
    if (c.nodesStatus != 0) {
      cluster->server().addFault(emulator::Fault::respond(
          "GET", "/api/v1/nodes", c.nodesStatus,
          R"({"kind":"Status","status":"Failure","reason":"Forbidden","message":"nodes is forbidden","code":403})"));
    }
    auto p = provider(keyFor(*cluster), options());
    auto st = dynamic_cast<KeyVerifier&>(*p).VerifyKey(Context::background());
    EXPECT_EQ(failure(st), c.want) << c.name;
    // Checking st again avoids reading the error of a call that succeeded against expectation; the
    // line above has then already recorded the failure.
    if (!c.want.empty() && !st) {
      EXPECT_TRUE(st.error().is(ErrGrantIncomplete())) << c.name;
    }
  }
  // These are the requests of the last case, whose node listing answers 403: one listing, so no
  // retry, and it carries the declared selector.
  auto nodes = cluster->requests("GET", "/api/v1/nodes");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].queryValue("labelSelector"), "gpu=h100");
  auto probes = cluster->requests("POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  // The first probe asks about listing pods in every namespace, the second about creating them in
  // kube-system.
  ASSERT_EQ(probes.size(), 2u);
  // The whole object is compared, so an extra attribute in the probe fails the test as well.
  EXPECT_EQ(json::parse(probes[1].body)["spec"]["resourceAttributes"],
            json({{"resource", "pods"}, {"verb", "create"}, {"namespace", "kube-system"}}));
}

// A 403 to the access review is a refused key, unlike a 403 to the rules review, which VerifyKey
// passes over. The rules are complete here, so they cannot be the cause.
TEST_F(Client, VerifyKeyReportsARefusedKey) {
  cluster->server().addFault(emulator::Fault::respond(
      "POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", 403,
      json({{"kind", "Status"}, {"reason", "Forbidden"}, {"code", 403},
            {"message", "selfsubjectaccessreviews is forbidden: User \"" + cluster->user() + "\" cannot create resource"}})
          .dump()));
  cluster->setRules(fakecluster::Cluster::manifestRules());
  auto p = provider(keyFor(*cluster), options());
  auto st = dynamic_cast<KeyVerifier&>(*p).VerifyKey(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrKeyRefused()));
  // The reason from the body is quoted but its message is not, so the account's user name stays
  // out of the error text.
  EXPECT_EQ(st.error().what(),
            "the cloud refused the account's key: Forbidden: POST /apis/authorization.k8s.io/v1/selfsubjectaccessreviews: "
            "status 403");
}

TEST_F(Client, ObservePricesTheDeclaredShapes) {
  AccountSecrets key = keyFor(*cluster);
  // H100 is listed twice and the later price wins: 2.5 x 8 GPUs x 1,000,000 gives the 20,000,000
  // micros below, where the first price would give 16,000,000. L4 adds no item.
  key.Values["gpus"] = R"([{"type":"H100","hourlyUSD":"2"},{"type":"L4","hourlyUSD":"1"},{"type":"H100","hourlyUSD":"2.5"}])";
  auto p = provider(key, options());
  auto obs = p->Observe(Context::background());
  ASSERT_TRUE(obs) << obs.error().what();
  ASSERT_EQ(obs->Items.size(), 2u);
  EXPECT_EQ(records::toJSON(obs->Items[1]),
            R"({"sku":"h100-x8","region":"us","capacityType":"OnDemand","capacityClass":"Standard",)"
            R"("components":[{"kind":"instance","unit":"hour","micros":20000000}],"rateMicrosPerHour":20000000,)"
            R"("availabilityBasis":"Unknown","source":"Override"})");
  EXPECT_EQ(obs->Items[0].RateMicrosPerHour.v, 2500000);
  // Prices come from the key alone, so observing them sends the cluster no request.
  EXPECT_TRUE(cluster->server().journal().empty());
}

TEST_F(Client, TheRegistrationRecord) {
  const providers::Plugin& rec = registration();
  EXPECT_EQ(rec.ID, "kubernetes");
  EXPECT_TRUE(rec.OrgOnly);
  EXPECT_FALSE(rec.Info);
  std::vector<std::string> fields;
  // Optional fields get a "?" so that one list checks names, order and optionality together. The
  // four without it are those New names as needed.
  for (const auto& f : rec.CustomerKey) fields.push_back(std::string(f.Name) + (f.Optional ? "?" : ""));
  EXPECT_EQ(fields, (std::vector<std::string>{"server", "token", "certificateAuthority?", "namespace", "region", "gpus?",
                                              "scaleUpWaitMinutes?"}));
  auto cfg = rec.NewConfig();
  // A new configuration is not valid as it stands; the customer has to fill in the required parts
  // first.
  EXPECT_EQ(failure(cfg->Validate()), "regions, counts, diskGB and gpus are required");
  // Bound to the default options: loopback is not public.
  auto p = rec.New(configValue(), keyFor(*cluster), {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(getX(**p).error().is(errNotPublic()));
}

}  // namespace
}  // namespace kelvo::providers::kubernetes
