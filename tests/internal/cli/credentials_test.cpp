#include "internal/cli/credentials.h"
#include "internal/json/nlohmann.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/invite.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::App, core::usageError, core::newGetter;

using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string writeCredentials(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

using kelvo::testsupport::slurp;

using kelvo::testsupport::modeOf;

// The platform's answer to a create: the object as sent, plus what the
// platform adds only to this one answer.
void answerCreates(emulator::Server& s, const std::string& path, json extraStatus) {
  s.route("POST", path, [extraStatus](const emulator::Request& r) -> std::optional<emulator::Reply> {
    json obj = json::parse(r.body);
    if (!obj["metadata"].contains("name")) obj["metadata"]["name"] = "etok-7x2k9";
    if (r.queryValue("dryRun") != "All") obj["status"] = extraStatus;
    emulator::Reply reply;
    reply.status = 201;
    reply.body = obj.dump();
    return reply;
  });
}

void whoamiIs(emulator::Server& s, const std::string& email) {
  s.route("GET", "/auth/whoami", [email](const emulator::Request&) -> std::optional<emulator::Reply> {
    emulator::Reply r;
    r.body = json({{"kind", "User"}, {"user", "usr_ada"}, {"email", email}}).dump();
    return r;
  });
}

TEST(KeyNames, FormAndDefault) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Ada.Lovelace-LAPTOP-7", "ada-lovelace-laptop-7"},
      {"--a__b--", "a-b"},
      {"-", "key"},
      {"", "key"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "-b", std::string(62, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(keyNameOf(c.in), c.want) << c.in;

  EmulatedApp e;
  whoamiIs(*e.server, "Ada.Lovelace@example.com");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string shortHost(host);
  shortHost = shortHost.substr(0, shortHost.find('.'));
  auto g = newGetter(e.a, e.sess());
  auto name = defaultSSHKeyName(e.a, Context::background(), *g);
  ASSERT_TRUE(name) << name.error().what();
  EXPECT_EQ(*name, keyNameOf("ada.lovelace-" + shortHost));
}

TEST(ExpiresIn, PositiveDurationsFromTheClock) {
  EmulatedApp e;  // its clock reads 2026-01-01T00:00:00Z
  auto t = expiresIn(e.a, "720h");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "2026-01-31T00:00:00Z");
  e.clock->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(*expiresIn(e.a, "1h30m"), "2026-01-01T01:30:01Z");
  for (const char* bad : {"0s", "-1h", "week", ""}) {
    auto r = expiresIn(e.a, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "--expires must be a positive duration such as 720h");
    EXPECT_TRUE(r.error().as<usageError>());
  }
}

TEST(ExpandHome, TildeForms) {
  App a;
  a.Home = "/home/ada";
  EXPECT_EQ(expandHome(a, "~"), "/home/ada");
  EXPECT_EQ(expandHome(a, "~/.ssh/id_ed25519"), "/home/ada/.ssh/id_ed25519");
  EXPECT_EQ(expandHome(a, "~\\keys"), "/home/ada/keys");
  EXPECT_EQ(expandHome(a, "~bob/x"), "~bob/x");
  EXPECT_EQ(expandHome(a, "/tmp/~/x"), "/tmp/~/x");
}

TEST(ReadPublicKey, OneKeyLineOrAUsageError) {
  EmulatedApp e;
  std::string dir = e.home + "/keys";
  writeCredentials(dir + "/ok.pub", "# my key\n\n  ssh-ed25519 AAAAC3Nza ada@laptop  \n");
  writeCredentials(dir + "/two.pub", "ssh-ed25519 AAAA a\nssh-rsa BBBB b\n");
  writeCredentials(dir + "/empty.pub", "# nothing\n\n");
  writeCredentials(dir + "/id", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n");
  auto ok = readPublicKey(e.a, dir + "/ok.pub");
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(*ok, "ssh-ed25519 AAAAC3Nza ada@laptop");
  e.a.Home = e.home;
  EXPECT_EQ(*readPublicKey(e.a, "~/keys/ok.pub"), "ssh-ed25519 AAAAC3Nza ada@laptop");

  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {dir + "/two.pub", dir + "/two.pub holds 2 keys: name a file with the one key to add"},
      {dir + "/empty.pub", dir + "/empty.pub holds no public key"},
      {dir + "/id",
       "--from-file takes the public key (the .pub file); " + dir +
           "/id holds a private key, which never leaves your machine"},
  };
  for (const auto& c : cases) {
    auto r = readPublicKey(e.a, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().what(), c.message);
    EXPECT_TRUE(r.error().as<usageError>());
  }
  auto missing = readPublicKey(e.a, "~/keys/none.pub");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + dir + "/none.pub: no such file or directory");
  EXPECT_FALSE(missing.error().as<usageError>());

  // Standard input, named as the user typed it; at most 64 KiB is read.
  e.a.Streams.In = std::make_shared<StringReader>("ssh-ed25519 AAAA one\n" + std::string(70000, '#'));
  EXPECT_EQ(*readPublicKey(e.a, "-"), "ssh-ed25519 AAAA one");
  e.a.Streams.In = std::make_shared<StringReader>("");
  EXPECT_EQ(readPublicKey(e.a, "-").error().what(), "- holds no public key");
}

TEST(KeyPair, WritesNewFilesOnlyWithTheirModes) {
  EmulatedApp e;
  auto pair = newEd25519KeyPair("ada-laptop");
  ASSERT_TRUE(pair) << pair.error().what();
  EXPECT_THAT(pair->authorized, StartsWith("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_EQ(pair->public_, pair->authorized + " ada-laptop\n");
  EXPECT_THAT(pair->private_, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ"));

  std::string path = e.home + "/new/dir/id_ed25519";
  ASSERT_TRUE(pair->write(path));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".pub"), 0644u);
  EXPECT_EQ(modeOf(e.home + "/new/dir"), 0700u);
  EXPECT_EQ(modeOf(e.home + "/new"), 0700u);
  EXPECT_EQ(slurp(path), pair->private_);

  // Neither file is replaced; a private key written beside an existing
  // public one is taken away again.
  auto again = pair->write(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), path + " already exists and is not replaced: choose another file with --key-file, "
                                         "or add that key with --from-file " + path + ".pub");
  EXPECT_TRUE(again.error().as<usageError>());
  std::string other = e.home + "/other";
  writeCredentials(other + ".pub", "keep\n");
  auto half = pair->write(other);
  ASSERT_FALSE(half);
  EXPECT_THAT(half.error().what(), StartsWith(other + ".pub already exists"));
  EXPECT_THAT(half.error().what(), HasSubstr("--from-file " + other + ".pub"));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(slurp(other + ".pub"), "keep\n");
}

class SSHKeyCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    e.a.Home = e.home;
    whoamiIs(*e.server, "ada@example.com");
  }
  EmulatedApp e;
};

TEST_F(SSHKeyCreate, GenerateWritesThePairAndSendsItsPublicKey) {
  ASSERT_EQ(e.run({"create", "sshkey", "laptop", "--generate", "--display-name", "Laptop"}), 0) << e.err->str();
  std::string key = e.home + "/.ssh/id_ed25519";
  EXPECT_EQ(e.out->str(), "sshkey/laptop created\n");
  EXPECT_EQ(e.err->str(), "Wrote the private key to " + key + " and the public key to " + key +
                              ".pub; keep the private key to yourself.\n");
  auto p = requestsTo(*e.server, "POST");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].path, "/apis/kelvo.dev/v1/sshkeys");
  json spec = json::parse(p[0].body)["spec"];
  EXPECT_EQ(spec["displayName"], "Laptop");
  std::string pub = slurp(key + ".pub");
  EXPECT_EQ(pub, spec["publicKey"].get<std::string>() + " laptop\n");

  // The default file is taken now: nothing is sent, nothing replaced.
  e.server->clearJournal();
  e.err->clear();
  EXPECT_EQ(e.run({"create", "sshkey", "second", "--generate"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr(key + " already exists and is not replaced"));
  EXPECT_TRUE(requestsTo(*e.server, "POST").empty());
  EXPECT_EQ(slurp(key + ".pub"), pub);
}

TEST_F(SSHKeyCreate, ARefusedKeyTakesItsFilesAway) {
  e.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/sshkeys", 422,
                                              emulator::statusBody(422, "Invalid", "key refused")));
  std::string key = e.home + "/k/id";
  EXPECT_EQ(e.run({"create", "sshkey", "--generate", "--key-file", "~/k/id"}), 1);
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(key + ".pub"));
  // Named after the principal and the host.
  auto p = requestsTo(*e.server, "POST");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_THAT(json::parse(p[0].body)["metadata"]["name"].get<std::string>(), StartsWith("ada-"));
}

TEST_F(SSHKeyCreate, DryRunsWriteNoFile) {
  for (const std::string mode : {"server", "client"}) {
    e.out->clear();
    ASSERT_EQ(e.run({"create", "sshkey", "k", "--generate", "--dry-run=" + mode}), 0) << e.err->str();
    EXPECT_FALSE(fs::exists(e.home + "/.ssh/id_ed25519")) << mode;
  }
  EXPECT_THAT(e.out->str(), HasSubstr("publicKey: ssh-ed25519 AAAA"));
}

TEST_F(SSHKeyCreate, FromAFileOrItsAliases) {
  std::string pub = writeCredentials(e.home + "/id.pub", "ssh-ed25519 AAAAkey ada@laptop\n");
  for (const char* flag : {"--from-file", "--public-key", "--public-key-file"}) {
    e.server->clearJournal();
    e.out->clear();
    ASSERT_EQ(e.run({"create", "sshkey", "k", flag, pub}), 0) << flag << ": " << e.err->str();
    auto p = requestsTo(*e.server, "POST");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(json::parse(p[0].body)["spec"]["publicKey"], "ssh-ed25519 AAAAkey ada@laptop") << flag;
    e.server->remove("kelvo.dev/v1", "SSHKey", "", "k");
  }
  // An empty --from-file passes the check and sends no key.
  e.server->clearJournal();
  ASSERT_EQ(e.run({"create", "sshkey", "k", "--from-file", ""}), 0) << e.err->str();
  EXPECT_FALSE(json::parse(requestsTo(*e.server, "POST").at(0).body).contains("spec"));
}

TEST_F(SSHKeyCreate, UsageErrorsBeforeAnythingIsSent) {
  std::string priv = writeCredentials(e.home + "/id", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"create", "sshkey", "k"}, "give --from-file PATH to add an existing public key, or --generate to create a new key pair"},
      {{"create", "sshkey", "k", "--from-file", "x.pub", "--key-file", "y"}, "--key-file applies to --generate"},
      {{"create", "sshkey", "k", "--generate", "--public-key-file", "x.pub"},
       "--generate and --from-file are exclusive: one makes a key, the other adds one you have"},
      {{"create", "sshkey", "k", "--from-file", priv}, "holds a private key, which never leaves your machine"},
      {{"create", "sshkey", "a", "b", "--generate"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), 2) << c.message;
    EXPECT_THAT(e.err->str(), HasSubstr(c.message));
  }
  EXPECT_TRUE(requestsTo(*e.server, "POST").empty());
  EXPECT_FALSE(fs::exists(e.home + "/.ssh"));
}

TEST(APIKeyCreate, KeyPrintedOnceWithItsNotice) {
  EmulatedApp e;
  answerCreates(*e.server, "/apis/kelvo.dev/v1/apikeys", {{"token", "kelvo_live_abc"}});
  ASSERT_EQ(e.run({"create", "apikey", "ci", "--scope", "jobs:write,volumes:read", "--scopes", "logs:read",
                   "--projects", "research", "--expires", "720h", "--service-account", "bot"}),
            0)
      << e.err->str();
  EXPECT_EQ(e.out->str(), "kelvo_live_abc\n");
  EXPECT_EQ(e.err->str(), "apikey/ci created; its key is shown only once and expires 2026-01-31T00:00:00Z.\n");
  json spec = json::parse(requestsTo(*e.server, "POST").at(0).body)["spec"];
  EXPECT_EQ(spec, json({{"scopes", {"jobs:write", "volumes:read", "logs:read"}},
                        {"projects", {"research"}},
                        {"expirationTime", "2026-01-31T00:00:00Z"},
                        {"serviceAccountName", "bot"},
                        {"project", "default"}}));

  // Without a ServiceAccount no project; -o json prints the whole answer
  // and no notice; a server dry run prints its line and no key.
  e.server->clearJournal();
  e.out->clear();
  e.err->clear();
  ASSERT_EQ(e.run({"create", "apikey", "ro", "-o", "json"}), 0) << e.err->str();
  EXPECT_EQ(json::parse(e.out->str())["status"]["token"], "kelvo_live_abc");
  EXPECT_EQ(e.err->str(), "");
  EXPECT_FALSE(json::parse(requestsTo(*e.server, "POST").at(0).body).contains("spec"));
  e.out->clear();
  ASSERT_EQ(e.run({"create", "apikey", "dry", "--dry-run"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "apikey/dry created (server dry run)\n");

  // An answer without the key is an error; the key exists.
  EmulatedApp f;
  answerCreates(*f.server, "/apis/kelvo.dev/v1/apikeys", json::object());
  EXPECT_EQ(f.run({"create", "apikey", "lost"}), 1);
  EXPECT_THAT(f.err->str(), HasSubstr("apikey/lost was created, but the server did not return its key"));
  EXPECT_EQ(f.out->str(), "");
}

TEST(EnrollmentTokenCreate, ServerNamedWithItsInstaller) {
  EmulatedApp e;
  answerCreates(*e.server, "/apis/kelvo.dev/v1/enrollmenttokens",
                {{"installCommand", "curl -fsSL https://x/install | sudo sh -s tok"},
                 {"expirationTime", "2026-01-02T00:00:00Z"}});
  ASSERT_EQ(e.run({"create", "enrollmenttoken", "--pool", "lab", "--ttl", "2h", "--label", "rack=a1"}), 0)
      << e.err->str();
  EXPECT_EQ(e.out->str(), "curl -fsSL https://x/install | sudo sh -s tok\n");
  EXPECT_EQ(e.err->str(),
            "enrollmenttoken/etok-7x2k9 created. Run the command above on the host as a user who can sudo; it works "
            "once and expires 2026-01-02T00:00:00Z.\n");
  json sent = json::parse(requestsTo(*e.server, "POST").at(0).body);
  EXPECT_EQ(sent["metadata"], json({{"generateName", "etok-"}}));
  EXPECT_EQ(sent["spec"], json({{"pool", "lab"}, {"ttl", "2h"}, {"labels", {{"rack", "a1"}}}}));

  e.server->clearJournal();
  e.out->clear();
  ASSERT_EQ(e.run({"create", "enrollmenttoken", "named", "--pool", "lab", "--dry-run"}), 0) << e.err->str();
  EXPECT_EQ(json::parse(requestsTo(*e.server, "POST").at(0).body)["metadata"], json({{"name", "named"}}));
  e.out->clear();
  ASSERT_EQ(e.run({"create", "enrollmenttoken", "--pool", "lab", "--dry-run"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "enrollmenttoken/ created (server dry run)\n");
  EXPECT_EQ(e.run({"create", "enrollmenttoken"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("required flag(s) \"pool\" not set"));
}

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [id, email] : {std::pair{"usr_ada", "Ada@Example.com"}, std::pair{"usr_bob", "bob@example.com"}}) {
      ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                                 {"kind", "Member"},
                                 {"metadata", {{"name", id}}},
                                 {"status", {{"user", {{"id", id}, {"email", email}}}}}}));
    }
  }
  EmulatedApp e;
};

TEST_F(Members, BudgetScopedToOneMember) {
  ASSERT_EQ(e.run({"create", "budget", "ada", "--limit", "300", "--period", "Monthly", "--scope-member",
                   "ada@example.com", "--scope-project", "research"}),
            0)
      << e.err->str();
  json spec = json::parse(requestsTo(*e.server, "POST").at(0).body)["spec"];
  EXPECT_EQ(spec["scope"], json({{"project", "research"}, {"selector", {{"matchLabels", {{"kelvo.dev/created-by", "usr_ada"}}}}}}));

  // A client dry run still looks the member up.
  e.server->clearJournal();
  e.out->clear();
  ASSERT_EQ(e.run({"create", "budget", "b", "--scope-member", "BOB@example.com", "--dry-run=client"}), 0);
  EXPECT_THAT(e.out->str(), HasSubstr("kelvo.dev/created-by: usr_bob"));
  bool listed = false;
  for (auto& r : e.server->journal()) listed = listed || r.path == "/apis/kelvo.dev/v1/members";
  EXPECT_TRUE(listed);

  e.server->clearJournal();
  EXPECT_EQ(e.run({"create", "budget", "c", "--scope-member", "eve@example.com"}), 2);
  EXPECT_THAT(e.err->str(),
              HasSubstr("--scope-member: eve@example.com is not a member of this org; `kelvo get members` lists them"));
  EXPECT_TRUE(requestsTo(*e.server, "POST").empty());
}

TEST_F(Members, Invite) {
  e.server->route("POST", "/apis/kelvo.dev/v1/invites", [](const emulator::Request& r) -> std::optional<emulator::Reply> {
    json in = json::parse(r.body);
    emulator::Reply reply;
    reply.status = 201;
    reply.body = json({{"spec", {{"email", in["email"]}, {"role", in["role"]}}},
                       {"status", {{"expirationTime", "2026-01-08T00:00:00Z"}}}})
                     .dump();
    return reply;
  });
  ASSERT_EQ(e.run({"create", "invite", "--email", "eve@example.com"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "Invited eve@example.com as Member; the link in their email works until 2026-01-08T00:00:00Z.\n");
  auto p = requestsTo(*e.server, "POST");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(json::parse(p[0].body), json({{"email", "eve@example.com"}, {"role", "Member"}, {"projects", nullptr}}));
  EXPECT_THAT(p[0].header("Idempotency-Key"), ::testing::MatchesRegex("kelvo-invites-[0-9a-f-]{36}"));

  e.server->clearJournal();
  ASSERT_EQ(e.run({"create", "invite", "--email", "x@example.com", "--role", "Admin", "--projects", "research,evals",
                   "--projects", "ops"}),
            0);
  EXPECT_EQ(json::parse(requestsTo(*e.server, "POST").at(0).body)["projects"], json({"research", "evals", "ops"}));

  e.err->clear();
  EXPECT_EQ(e.run({"create", "invite"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("required flag(s) \"email\" not set"));
  EXPECT_EQ(e.run({"create", "invite", "x", "--email", "a@b"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("unexpected arguments: x"));
}

}  // namespace
}  // namespace kelvo::cli
