#include "internal/workspaces/sshcli/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/workspaces/sshcli/sshkey.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::sshcli {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

using kelvo::testsupport::slurp;

using kelvo::testsupport::modeOf;

bool haveKeygen() { return testsupport::runShell("command -v ssh-keygen >/dev/null").status == 0; }

TEST(SSHKey, OpenSSHReadsWhatWeWriteAndAgreesOnTheFingerprint) {
  if (!haveKeygen()) KELVO_PEER_MISSING("ssh-keygen is not installed");
  TempDir dir;
  auto key = GenerateEd25519("kelvo-workspace-desktop");
  ASSERT_TRUE(key) << key.error().what();
  std::string path = dir.write("id", key->privateFile, 0600);
  auto derived = testsupport::runShell("ssh-keygen -y -f " + path);
  ASSERT_EQ(derived.status, 0);
  EXPECT_EQ(derived.out, key->authorized + " kelvo-workspace-desktop\n");

  auto wire = PrivateKeyPublicWire(key->privateFile);
  ASSERT_TRUE(wire) << wire.error().what();
  EXPECT_EQ(AuthorizedLine(*wire), key->authorized);
  auto listed = testsupport::runShell("ssh-keygen -l -E sha256 -f " + dir.write("id.pub", key->authorized + "\n"));
  EXPECT_EQ(listed.out.substr(4, listed.out.find(' ', 4) - 4), Fingerprint(*wire));
  EXPECT_EQ(Fingerprint(*wire).find('='), std::string::npos);

  // A key OpenSSH made reads back the same way.
  ASSERT_EQ(testsupport::runShell("ssh-keygen -q -t ed25519 -N '' -C c -f " + dir / "theirs").status, 0);
  auto theirs = PrivateKeyPublicWire(slurp(dir / "theirs"));
  ASSERT_TRUE(theirs) << theirs.error().what();
  std::string pub = slurp(dir / "theirs.pub");
  EXPECT_EQ(AuthorizedLine(*theirs) + " c\n", pub);
}

TEST(SSHKey, AuthorizedKeyLines) {
  auto key = GenerateEd25519("x");
  ASSERT_TRUE(key);
  const std::string line = key->authorized;
  struct Case {
    std::string text;
    bool ok;
    std::string comment, rest;
  } cases[] = {
      {line, true, "", ""},
      {"# mine\n\n" + line + " me@host\nssh-rsa AAAA\n", true, "me@host", "ssh-rsa AAAA\n"},
      {"no-pty,command=\"echo a b\" " + line + "\n", true, "", ""},
      {"ssh-ed25519 not-base64", false, "", ""},
      {"ssh-rsa " + line.substr(12), false, "", ""},  // the data's own type differs
      {"", false, "", ""},
  };
  for (const auto& tc : cases) {
    auto k = ParseAuthorizedKey(tc.text);
    ASSERT_EQ(static_cast<bool>(k), tc.ok) << tc.text;
    if (!k) continue;
    EXPECT_EQ(k->type, "ssh-ed25519");
    EXPECT_EQ(AuthorizedLine(k->wire), line);
    EXPECT_EQ(k->comment, tc.comment);
    EXPECT_EQ(k->rest, tc.rest);
  }
  EXPECT_FALSE(PrivateKeyPublicWire("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"));
}

TEST(Identity, OnePairPerAccountAndServerMadeOnceAndKeptPrivate) {
  TempDir home;
  const std::string subject = identitySubject("https://api.example/", "usr_1");
  EXPECT_EQ(subject, "https://api.example\nusr_1");
  EXPECT_EQ(identitySubject("https://api.example", "usr_1"), subject);
  const std::string path = identityPath(home.path(), subject);
  EXPECT_EQ(fs::path(path).filename().string().size(), 16u + 24u + 8u);
  EXPECT_NE(identityPath(home.path(), identitySubject("https://api.example", "usr_2")), path);
  EXPECT_NE(identityPath(home.path(), identitySubject("https://other.example", "usr_1")), path);

  auto first = localIdentity(home.path(), subject);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->path, path);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".pub"), 0600u);
  EXPECT_EQ(slurp(path + ".pub"), first->publicKey);
  EXPECT_EQ(first->publicKey.back(), '\n');
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / ".ssh")) ++files;
  EXPECT_EQ(files, 2u);

  // Reused, and tightened again when someone widened it.
  ::chmod(path.c_str(), 0644);
  auto second = localIdentity(home.path(), subject);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->publicKey, first->publicKey);
  EXPECT_EQ(modeOf(path), 0600u);

  auto wire = ParseAuthorizedKey(first->publicKey);
  ASSERT_TRUE(wire);
  EXPECT_TRUE(ValidateIdentity(home.path(), subject, Fingerprint(wire->wire)));
  auto other = ValidateIdentity(home.path(), subject, "SHA256:somethingelse");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "enrolled Workspace SSH identity changed; run `kelvo login`");
  auto missing = ValidateIdentity(home.path(), identitySubject("https://x", "u"), Fingerprint(wire->wire));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "enrolled Workspace SSH identity is unavailable; run `kelvo login`");
  EXPECT_EQ(sshKeyName(wire->wire).size(), 8u + 20u);
}

TEST(Identity, ALinkInItsPlaceIsRefusedNotFollowed) {
  TempDir home;
  const std::string subject = "s\nu";
  const std::string path = identityPath(home.path(), subject);
  fs::create_directories(home / ".ssh");
  std::string target = home.write("elsewhere", "not a key");
  fs::create_symlink(target, path);
  auto id = localIdentity(home.path(), subject);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().what(), "desktop SSH identity " + path + " must be a regular file");
  EXPECT_EQ(slurp(target), "not a key");
  auto v = ValidateIdentity(home.path(), subject, "SHA256:x");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().what(), "enrolled Workspace SSH identity is unavailable; run `kelvo login`");

  fs::remove(path);
  home.write(".ssh/" + fs::path(path).filename().string(), "garbage", 0600);
  id = localIdentity(home.path(), subject);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().what().rfind("read desktop SSH identity " + path + ": ", 0), 0u) << id.error().what();
}

TEST(Identity, PublishingNeverReplacesAFileThatIsThere) {
  TempDir home;
  std::string path = home.write("key", "first");
  ASSERT_TRUE(publishIdentity(path, "second"));
  EXPECT_EQ(slurp(path), "first");
  std::string fresh = home / "fresh";
  ASSERT_TRUE(publishIdentity(fresh, "made"));
  EXPECT_EQ(slurp(fresh), "made");
  EXPECT_EQ(modeOf(fresh), 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path())) ++files;
  EXPECT_EQ(files, 2u);
}

// The server side as a table of Workspaces, with the calls recorded.
class FakeAPI final : public API {
 public:
  std::map<std::string, api::v1::Workspace> workspaces;
  std::vector<std::string> calls;
  Status EnsureSSHKey(const Context&, const std::string& key) override {
    calls.push_back("ensure " + key.substr(0, 11));
    return {};
  }
  Status Start(const Context&, const std::string& project, const std::string& name) override {
    calls.push_back("start " + project + "/" + name);
    return {};
  }
  Result<api::v1::Workspace> Workspace(const Context&, const std::string& project, const std::string& name) override {
    calls.push_back("get " + project + "/" + name);
    auto it = workspaces.find(name);
    if (it == workspaces.end()) return fail(newError("workspaces.kelvo.dev \"" + name + "\" not found"));
    return it->second;
  }
};

api::v1::Workspace workspace(std::string name, std::string phase = "Running", std::string state = "") {
  api::v1::Workspace w;
  w.metadata.name = std::move(name);
  w.metadata.namespace_ = "ml";
  w.spec.Tools = {"SSH"};
  w.spec.State = std::move(state);
  w.status.Phase = std::move(phase);
  return w;
}

struct Road {
  TempDir home;
  FakeAPI api;
  StringWriter out, err;
  StringReader in{"Y\n"};
  std::vector<std::vector<std::string>> execs;
  Options o;
  Road() {
    o.Project = "ml";
    o.Org = "acme";
    o.Home = home.path();
    o.Executable = "/opt/kelvo/bin/kelvo";
    o.ConfigFile = home / ".kelvo/config";
    o.Stdin = &in;
    o.Stdout = &out;
    o.Stderr = &err;
    o.Exec = [this](const std::vector<std::string>& argv) -> Status {
      execs.push_back(argv);
      return {};
    };
  }
};

TEST(WorkspaceRoad, ReadinessDecidesBeforeAnythingIsWritten) {
  auto stoppedFor = [](std::string reason) {
    auto w = workspace("lab", "Stopped");
    w.status.StopReason = std::move(reason);
    return w;
  };
  // The error's text is the server's as sent: the error printer shows it for
  // its stream. A notice is shown for the sink of Stderr.
  struct Case {
    api::v1::Workspace w;
    bool interactive;
    std::string err;     // empty: connects
    std::string notice;  // on Stderr
    printers::Sink to = printers::Sink::file;
  } cases[] = {
      {[] { auto w = workspace("lab", "Terminating"); return w; }(), false, "workspace/lab is being deleted", ""},
      {[] { auto w = workspace("lab", "Failed"); return w; }(), false,
       "workspace/lab failed: see `kelvo describe workspace/lab`", ""},
      {[] { auto w = workspace("lab", "Failed"); w.status.Reason = "ImagePull"; w.status.Message = "bad\x1b[2Jimage"; return w; }(),
       false, "workspace/lab failed: bad\x1b[2Jimage", ""},
      {workspace("lab", "Stopped", "Stopped"), false,
       "workspace/lab was stopped by its owner: run `kelvo start workspace/lab`", ""},
      {workspace("lab", "Stopped", "Stopped"), true, "",
       "workspace/lab was stopped by its owner. Start it now? [y/N] Starting workspace/lab; ssh connects when it is "
       "ready.\n"},
      {workspace("lab", "Stopped"), false, "", "workspace/lab is stopped (system stop); connecting starts it.\n"},
      {stoppedFor("idle\x1b]0;t\a"), false, "", "workspace/lab is stopped (idle\x1b]0;t\a); connecting starts it.\n"},
      {stoppedFor("idle\x1b]0;t\a"), false, "", "workspace/lab is stopped (idle^[]0;t^G); connecting starts it.\n",
       printers::Sink::terminal},
      {[] { auto w = workspace("lab"); w.spec.Tools = {"Jupyter"}; return w; }(), false,
       "workspace/lab does not serve SSH: add SSH to spec.tools", ""},
  };
  for (const auto& tc : cases) {
    Road r;
    r.o.Interactive = tc.interactive;
    r.o.StderrSink = tc.to;
    r.api.workspaces["lab"] = tc.w;
    auto st = SSH(Context::background(), r.api, "lab", r.o);
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << st.error().what();
      ASSERT_EQ(r.execs.size(), 1u);
      EXPECT_EQ(r.execs[0], (std::vector<std::string>{"ssh", "lab.ml.acme.kelvo"}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), tc.err);
      EXPECT_TRUE(r.execs.empty());
      EXPECT_FALSE(fs::exists(r.home / ".ssh/config")) << tc.err;
    }
    EXPECT_EQ(r.err.str(), tc.notice) << tc.err;
  }
  Road r;
  r.api.workspaces["lab"] = workspace("lab", "Stopped", "Stopped");
  auto st = SSH(Context::background(), r.api, "lab", r.o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrStoppedByOwner()));
}

TEST(WorkspaceRoad, TheOrganisationBlockIsUsedAsItIsElseALegacyBlockIsWritten) {
  Road r;
  auto w = workspace("lab");
  w.status.Connect = api::v1::WorkspaceConnect{};
  w.status.Connect->SSH = api::v1::WorkspaceSSHConnect{"lab.ml.acme.kelvo", "", "ssh-ed25519 AAAAC3Nza"};
  r.api.workspaces["lab"] = w;
  r.o.Args = {"nvidia-smi", "-L"};

  // A begin marker with CR LF does not count: the legacy block is written.
  std::string crlf = "# BEGIN kelvo *.*.acme.kelvo\r\nHost *.*.acme.kelvo\r\n# END kelvo *.*.acme.kelvo\r\n";
  r.home.write(".ssh/config", crlf, 0600);
  ASSERT_TRUE(SSH(Context::background(), r.api, "workspace/lab", r.o));
  EXPECT_EQ(r.execs.back(), (std::vector<std::string>{"ssh", "lab.ml.acme.kelvo", "nvidia-smi", "-L"}));
  std::string config = slurp(r.home / ".ssh/config");
  EXPECT_EQ(config.rfind("# BEGIN kelvo lab.ml.acme.kelvo\nHost lab.ml.acme.kelvo\n", 0), 0u) << config;
  EXPECT_NE(config.find("ProxyCommand env KELVO_CONFIG=" + shellQuote(r.o.ConfigFile) + " /opt/kelvo/bin/kelvo ssh-proxy %h"),
            std::string::npos)
      << config;
  EXPECT_EQ(slurp(r.home / ".kelvo/known_hosts"), "lab.ml.acme.kelvo ssh-ed25519 AAAAC3Nza\n");

  // With the organisation block, --config prints its body and writes nothing.
  std::string body = "Host *.*.acme.kelvo\n  HostName %h\n";
  std::string org = "# BEGIN kelvo *.*.acme.kelvo\n" + body + "# END kelvo *.*.acme.kelvo\n";
  r.home.write(".ssh/config", org, 0600);
  r.o.PrintConfig = true;
  ASSERT_TRUE(SSH(Context::background(), r.api, "lab", r.o));
  EXPECT_EQ(r.out.str(), body);
  EXPECT_EQ(slurp(r.home / ".ssh/config"), org);

  // Names from the server that no alias can hold are refused.
  r.api.workspaces["bad"] = workspace("bad");
  r.api.workspaces["bad"].metadata.namespace_ = "-oProxyCommand=x";
  auto st = SSH(Context::background(), r.api, "bad", r.o);
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace kelvo::sshcli
