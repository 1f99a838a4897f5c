/*
 * Checks how an Entry becomes text in an ssh configuration file, and how host keys are pinned in a
 * known_hosts file. The quoting and EntryString tests spell out the expected text in full. The
 * WriteConfig tests then build their expectation with block(), which calls Entry::String itself,
 * so they check the placing of a block and not its wording. Each test that touches files has its
 * own scratch directory. The last tests hand the written file to the installed ssh, to see that it
 * reads the block as meant.
 */
#include "internal/workspaces/sshcli/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "tests/support/support.h"

namespace kelvo::sshcli {
namespace {

namespace fs = std::filesystem;

// A scratch directory as a path.
struct TempDir {
  // Must stay above path, which is initialised from it: members are initialised in the order of
  // their declaration.
  testsupport::TempDir dir{"kelvo-sshcfg"};
  fs::path path{dir.path()};
};

using kelvo::testsupport::slurp;
// An overload for paths beside the imported one for strings. The qualified call reaches the string
// version.
std::string slurp(const fs::path& p) { return testsupport::slurp(p.string()); }

// An ofstream does not create directories, so the parents are made first. Binary mode keeps line
// ends exactly as the test wrote them.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Status write(const fs::path& p, const Entry& e) {
  return WriteConfig(p.string(), e, *realClock(), Context::background());
}

// A wildcard entry for a whole organisation: with "acme" the Host is "*.*.acme.kelvo". Account and
// Fingerprint are set here and not in legacyEntry, and the two kinds give different text: this one
// checks host keys with a KnownHostsCommand, the legacy one with a known_hosts file.
Entry orgEntry(const std::string& org = "acme") {
  Entry e;
  e.Host = "*.*." + org + ".kelvo";
  e.Executable = "/usr/local/bin/kelvo";
  e.ConfigFile = "/home/u/.kelvo/config";
  e.IdentityFile = "/home/u/.ssh/kelvo_ed25519";
  e.Context = "acme";
  e.Account = "usr_1";
  e.Fingerprint = "SHA256:AbC+/9";
  return e;
}

Entry legacyEntry(const std::string& host) {
  Entry e;
  e.Host = host;
  e.Executable = "/usr/local/bin/kelvo";
  e.KnownHostsFile = "/home/u/.kelvo/known_hosts";
  return e;
}

// The markers carry the Host, so a later write can find this block again among those of other
// hosts. Files are compared byte for byte with this text, blank lines included.
std::string block(const Entry& e) { return "# BEGIN kelvo " + e.Host + "\n" + e.String() + "# END kelvo " + e.Host + "\n"; }

TEST(Quoting, Table) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, want;
  };
  // In proxyQuote a backslash is doubled only where it would otherwise run into a quote: those
  // inside "C:\Program Files\kelvo.exe" stay single, but the last one of "C:\dir\" is doubled so
  // that it does not escape the closing quote. The byte 0xff is not valid UTF-8 and becomes
  // U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {commandToken, "/a%b/%%c", "/a%%b/%%%%c"},
      {configQuote, "plain", "plain"},
      {configQuote, "a b", "\"a b\""},
      {configQuote, "a\tb", "\"a\tb\""},
      {proxyQuote, "C:\\Program Files\\kelvo.exe", "\"C:\\Program Files\\kelvo.exe\""},
      {proxyQuote, "C:\\dir\\", "\"C:\\dir\\\\\""},
      {proxyQuote, "a\\\"b", "\"a\\\\\\\"b\""},
      {proxyQuote, "", "\"\""},
      {proxyQuote, "\xff", "\"\xef\xbf\xbd\""},
      {shellQuote, "/usr/bin/kelvo", "/usr/bin/kelvo"},
      {shellQuote, "SHA256:a+/=,@%", "SHA256:a+/=,@%"},
      {shellQuote, "", "''"},
      {shellQuote, "it's", "'it'\\''s'"},
      {shellQuote, "/my dir/kelvo", "'/my dir/kelvo'"},
      {shellQuote, "$(id)", "'$(id)'"},
      {shellQuote, "~x", "'~x'"},
      {shellQuote, "a#b", "'a#b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

TEST(EntryString, AccountBoundForm) {
  Entry e = orgEntry();
  // The blank puts the program in single quotes and the "%" is doubled, because ssh expands
  // percent tokens in these commands. String() does accept this path; it is WriteConfig that
  // refuses a "%" in the program, as a later test shows.
  e.Executable = "/opt/my dir/100%/kelvo";
  e.User = "a b";
  EXPECT_EQ(e.String(),
            "Host *.*.acme.kelvo\n"
            "  HostName %h\n"
            "  CanonicalizeHostname no\n"
            "  ControlMaster no\n"
            "  ControlPath none\n"
            "  User \"a b\"\n"
            "  IdentityFile /home/u/.ssh/kelvo_ed25519\n"
            "  IdentitiesOnly yes\n"
            "  IdentityAgent none\n"
            "  ProxyCommand '/opt/my dir/100%%/kelvo' --context acme ssh-proxy --config-file /home/u/.kelvo/config "
            "--account usr_1 --fingerprint SHA256:AbC+/9 %h\n"
            "  KnownHostsCommand '/opt/my dir/100%%/kelvo' --context acme ssh-known-host --config-file "
            "/home/u/.kelvo/config --account usr_1 --fingerprint SHA256:AbC+/9 %h\n"
            "  UserKnownHostsFile none\n"
            "  GlobalKnownHostsFile none\n"
            "  VerifyHostKeyDNS no\n"
            "  StrictHostKeyChecking yes\n"
            "  ServerAliveInterval 30\n");
}

TEST(EntryString, LegacyAndRawForms) {
  Entry e = legacyEntry("lab.ml.acme.kelvo");
  // An empty Executable falls back to the bare name "kelvo", to be found through PATH, and the
  // unset User becomes "kelvo".
  e.Executable = "";
  EXPECT_EQ(e.String(),
            "Host lab.ml.acme.kelvo\n"
            "  HostName lab.ml.acme.kelvo\n"
            "  User kelvo\n"
            "  ProxyCommand kelvo ssh-proxy %h\n"
            "  UserKnownHostsFile /home/u/.kelvo/known_hosts\n"
            "  StrictHostKeyChecking yes\n"
            "  ServerAliveInterval 30\n");
  // This form has no --config-file argument, so the file travels in the KELVO_CONFIG variable
  // through env. The command takes single quotes for the shell, the file options take double
  // quotes for ssh, and the "%" in IdentityFile is doubled.
  e.ConfigFile = "/home/u u/.kelvo/config";
  e.IdentityFile = "/home/u u/.ssh/id 50%";
  e.KnownHostsFile = "/home/u u/.kelvo/known_hosts";
  EXPECT_EQ(e.String(),
            "Host lab.ml.acme.kelvo\n"
            "  HostName lab.ml.acme.kelvo\n"
            "  User kelvo\n"
            "  IdentityFile \"/home/u u/.ssh/id 50%%\"\n"
            "  IdentitiesOnly yes\n"
            "  IdentityAgent none\n"
            "  ProxyCommand env KELVO_CONFIG='/home/u u/.kelvo/config' kelvo ssh-proxy %h\n"
            "  UserKnownHostsFile \"/home/u u/.kelvo/known_hosts\"\n"
            "  StrictHostKeyChecking yes\n"
            "  ServerAliveInterval 30\n");
  // Raw replaces the whole text, although the other fields are still set.
  e.Raw = "anything\n";
  EXPECT_EQ(e.String(), "anything\n");
}

TEST(RemoveBlock, Table) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Markers match despite carriage returns and surrounding blanks, and every block of the host
  // goes, not just the first. A stray end marker is dropped alone, while a begin marker without an
  // end removes everything after it. The host is compared whole, so "h" leaves the block of "hh"
  // in place.
  const Case cases[] = {
      {"a\n# BEGIN kelvo h\nHost h\n# END kelvo h\nb\n", "a\nb\n"},
      {"# BEGIN kelvo h\r\nHost h\r\n  # END kelvo h  \r\nb", "b"},
      {"a\n# BEGIN kelvo h\nx\n# END kelvo h\nm\n# BEGIN kelvo h\ny\n# END kelvo h\n", "a\nm\n"},
      {"a\n# END kelvo h\nb\n", "a\nb\n"},
      {"a\n# BEGIN kelvo h\nb\nc\n", "a\n"},
      {"a\n# BEGIN kelvo hh\nb\n# END kelvo hh\n", "a\n# BEGIN kelvo hh\nb\n# END kelvo hh\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeBlock(c.text, "h"), c.want) << c.text;
}

TEST(WriteConfig, NewBlockGoesFirstAndTheUsersSectionsStayUnchanged) {
  TempDir d;
  fs::path cfg = d.path / ".ssh" / "config";
  const std::string user = "Host *\n  ForwardAgent no\n\nHost github.com\n  User git\n";
  // The blank lines at the top are not kept: the block and one empty line take their place. The
  // second write must give the same bytes, so that repeated runs do not change the file.
  spit(cfg, "\n\n" + user);
  Entry e = orgEntry();
  ASSERT_TRUE(write(cfg, e));
  EXPECT_EQ(slurp(cfg), block(e) + "\n" + user);
  ASSERT_TRUE(write(cfg, e));
  EXPECT_EQ(slurp(cfg), block(e) + "\n" + user);
  struct stat st{};
  ASSERT_EQ(::stat(cfg.string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Neither the file nor its directory exists yet; the write creates both, the directory with mode
  // 0700.
  fs::path fresh = d.path / "new" / ".ssh" / "config";
  ASSERT_TRUE(write(fresh, e));
  EXPECT_EQ(slurp(fresh), block(e));
  ASSERT_EQ(::stat(fresh.parent_path().string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WriteConfig, LeadingGlobalDirectivesStayAboveTheBlock) {
  TempDir d;
  fs::path cfg = d.path / "config";
  const std::string globals = "ServerAliveInterval 60\nIdentityFile ~/.ssh/mine\n";
  // The comment above the first Match line belongs to the sections, so the block goes above that
  // comment and does not part it from its section.
  const std::string sections = "# my hosts\nMatch host *.corp\n  User me\nHost github.com\n  User git\n";
  spit(cfg, globals + sections);
  Entry e = orgEntry();
  ASSERT_TRUE(write(cfg, e));
  // Lines before the first Host or Match apply to every host. Put below the block, they would
  // count as part of it and stop applying to github.com.
  EXPECT_EQ(slurp(cfg), globals + "\n" + block(e) + "\n" + sections);
  Entry other = orgEntry("other");
  ASSERT_TRUE(write(cfg, other));
  // Writing e again takes out its old block and puts the new one first, so it moves above the
  // block of "other".
  ASSERT_TRUE(write(cfg, e));
  // The blocks stay whole (each begin marker with its Host line) and the
  // globals above both.
  EXPECT_EQ(slurp(cfg), globals + "\n" + block(e) + "\n" + block(other) + "\n" + sections);

  // A file of globals only gets the block after them.
  spit(cfg, globals);
  ASSERT_TRUE(write(cfg, e));
  EXPECT_EQ(slurp(cfg), globals + "\n" + block(e));
}

TEST(WriteConfig, ReplacingBlocksAgainAndAgainAddsNoEmptyLines) {
  TempDir d;
  fs::path cfg = d.path / "config";
  spit(cfg, "Host x\n");
  Entry a = legacyEntry("a.ml.acme.kelvo"), b = legacyEntry("b.ml.acme.kelvo");
  // The last write of each round is b, so b ends on top with a single empty line between blocks,
  // however many rounds have run.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write(cfg, a));
    ASSERT_TRUE(write(cfg, b));
  }
  EXPECT_EQ(slurp(cfg), block(b) + "\n" + block(a) + "\nHost x\n");
  // A begin marker without its end takes the rest of the file with it.
  spit(cfg, "Host x\n\n# BEGIN kelvo a.ml.acme.kelvo\nHost a.ml.acme.kelvo\nHost y\n");
  ASSERT_TRUE(write(cfg, a));
  // The section for y stood after the unclosed marker and is lost, while Host x above it stays.
  EXPECT_EQ(slurp(cfg), block(a) + "\nHost x\n");
}

TEST(WriteConfig, OrganisationBlockReplacesItsLegacyBlocksOnly) {
  TempDir d;
  fs::path cfg = d.path / "config";
  // This name ends in ".kelvo-host", not ".kelvo", so the pattern "*.*.acme.kelvo" does not cover
  // it and its block has to survive the organisation's write.
  const std::string node = "nod-032gjkchtrd5x8q75dqv7y1w82.ml.acme.kelvo-host";
  Entry lab = legacyEntry("lab.ml.acme.kelvo"), nb = legacyEntry("nb.dev.acme.kelvo");
  Entry elsewhere = legacyEntry("lab.ml.other.kelvo"), reserved = legacyEntry(node);
  for (const Entry* e : {&lab, &nb, &elsewhere, &reserved}) ASSERT_TRUE(write(cfg, *e));
  Entry org = orgEntry();
  ASSERT_TRUE(write(cfg, org));
  // The blocks of lab and nb are covered by the new pattern and go. The reserved one stands above
  // the one from the other organisation because it was written later.
  EXPECT_EQ(slurp(cfg), block(org) + "\n" + block(reserved) + "\n" + block(elsewhere));
}

TEST(WriteConfig, SymlinkedFileIsReplacedAtItsTarget) {
  TempDir d;
  fs::path real = d.path / "dotfiles" / "ssh_config";
  spit(real, "Host x\n");
  fs::create_directories(d.path / ".ssh");
  fs::path link = d.path / ".ssh" / "config";
  fs::create_symlink(real, link);
  // Renaming a new file onto the link would turn the link into a plain file and leave the dotfiles
  // copy stale, so the write has to land at the target.
  Entry e = orgEntry();
  ASSERT_TRUE(write(link, e));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), block(e) + "\nHost x\n");
}

TEST(WriteConfig, ConcurrentWritersKeepEachOthersBlocks) {
  TempDir d;
  fs::path cfg = d.path / "config";
  spit(cfg, "Host x\n");
  std::vector<Entry> entries;
  // The vector is filled before any thread starts, because the writers hold references to its
  // elements and growth would move them.
  for (int i = 0; i < 8; ++i) entries.push_back(legacyEntry("w" + std::to_string(i) + ".ml.acme.kelvo"));
  {
    // The jthreads join when this scope ends, so the file is read after the last write.
    std::vector<std::jthread> writers;
    for (const auto& e : entries) {
      writers.emplace_back([&cfg, &e] { EXPECT_TRUE(write(cfg, e)); });
    }
  }
  std::string text = slurp(cfg);
  // The order of the blocks depends on which writer came first, so the test looks for each block
  // and not for a fixed text. A writer working from a stale copy would have wiped out another's
  // block.
  for (const auto& e : entries) EXPECT_NE(text.find(block(e)), std::string::npos) << e.Host;
  EXPECT_FALSE(fs::exists(cfg.string() + ".lock"));
}

TEST(WriteConfig, RefusesValuesThatWouldChangeTheFilesMeaning) {
  TempDir d;
  fs::path cfg = d.path / "config";
  spit(cfg, "Host x\n");
  struct Case {
    // Each row spoils one field of an otherwise valid entry. A line break in a value would start a
    // new directive, and a leading "-" could be read as an option, so both are refused instead of
    // quoted.
    void (*mutate)(Entry&);
    const char* err;
  };
  const Case cases[] = {
      {[](Entry& e) { e.Host = "lab.ml.acme.kelvo\nHost *"; },
       "ssh config: Host: \"lab.ml.acme.kelvo\\nHost *\": not a Workspace SSH host (want "
       "<name>.<project>.<org>.kelvo)"},
      {[](Entry& e) { e.Host = "*"; },
       "ssh config: Host: \"*\": not a Workspace SSH host (want <name>.<project>.<org>.kelvo)"},
      {[](Entry& e) { e.User = "u\n  ProxyCommand sh"; },
       "ssh config: User \"u\\n  ProxyCommand sh\" holds a control character"},
      {[](Entry& e) { e.Account = "usr_1\r"; }, "ssh config: Account \"usr_1\\r\" holds a control character"},
      {[](Entry& e) { e.Context = "-oProxyCommand=x"; }, "ssh config: Context \"-oProxyCommand=x\" begins with \"-\""},
      {[](Entry& e) { e.User = "-x"; }, "ssh config: User \"-x\" begins with \"-\""},
      {[](Entry& e) { e.User = "a\" b"; }, "ssh config: User \"a\\\" b\" holds a double quote"},
      {[](Entry& e) { e.Executable = "/opt/100%/kelvo"; },
       "kelvo's path \"/opt/100%/kelvo\" holds \"%\", which OpenSSH does not accept in a KnownHostsCommand "
       "program: install kelvo in a directory without \"%\""},
  };
  for (const auto& c : cases) {
    Entry e = orgEntry();
    c.mutate(e);
    auto s = write(cfg, e);
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().what(), c.err);
  }
  // Every refusal must come before the file is touched.
  EXPECT_EQ(slurp(cfg), "Host x\n");
}

TEST(PinHostKey, KeepsOtherHostsAndPinsOneLine) {
  TempDir d;
  fs::path kh = d.path / ".kelvo" / "known_hosts";
  auto pin = [&](std::string_view host, std::string_view key) {
    return PinHostKey(kh.string(), host, key, *realClock(), Context::background());
  };
  // The host is compared as a whole field, so "lab.ml.acme.kelvo.x" keeps its line. The empty line
  // stays too, and the new key goes to the end of the file.
  spit(kh, "lab.ml.acme.kelvo ssh-ed25519 OLD\nnb.ml.acme.kelvo ssh-ed25519 NB\n\nlab.ml.acme.kelvo.x ssh-rsa X\n");
  // Blanks and tabs after the key are trimmed; the refused rows below show that a trailing newline
  // is not.
  auto pinned = pin("lab.ml.acme.kelvo", "ssh-ed25519 NEW \t");
  ASSERT_TRUE(pinned) << pinned.error().what();
  EXPECT_EQ(slurp(kh), "nb.ml.acme.kelvo ssh-ed25519 NB\n\nlab.ml.acme.kelvo.x ssh-rsa X\nlab.ml.acme.kelvo ssh-ed25519 NEW\n");
  struct stat st{};
  ASSERT_EQ(::stat(kh.string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path fresh = d.path / "h" / ".kelvo" / "known_hosts";
  ASSERT_TRUE(PinHostKey(fresh.string(), "lab.ml.acme.kelvo", "ssh-ed25519 K", *realClock(), Context::background()));
  EXPECT_EQ(slurp(fresh), "lab.ml.acme.kelvo ssh-ed25519 K\n");

  struct Case {
    const char* host;
    const char* key;
    const char* err;
  };
  // A line break in the key could add a second line to the file, and a host holding a blank and
  // "*" would change which names the line matches.
  const Case refused[] = {
      {"lab.ml.acme.kelvo", "ecdsa-sha2-nistp256 AAAA",
       "workspace host key \"ecdsa-sha2-nistp256 AAAA\" is not an SSH public key"},
      {"lab.ml.acme.kelvo", "ssh-ed25519 AAAA\n", "workspace host key \"ssh-ed25519 AAAA\\n\" is not an SSH public key"},
      {"lab.ml.acme.kelvo", "ssh-ed25519 A\rB", "workspace host key \"ssh-ed25519 A\\rB\" is not an SSH public key"},
      {"* lab.ml.acme.kelvo", "ssh-ed25519 K",
       "\"* lab.ml.acme.kelvo\": not a Workspace SSH host (want <name>.<project>.<org>.kelvo)"},
  };
  const std::string before = slurp(kh);
  for (const auto& c : refused) {
    auto s = pin(c.host, c.key);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().what(), c.err);
  }
  // One byte over the limit: 64 * 1024 + 1 = 65537 characters before the newline.
  spit(kh, std::string(64 * 1024 + 1, 'x') + "\n");
  auto s = pin("lab.ml.acme.kelvo", "ssh-ed25519 K");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "read " + kh.string() + ": a line is longer than 64 KiB");
}

TEST(Paths, UnderHome) {
  auto [config, known] = Paths("/home/u");
  EXPECT_EQ(config, "/home/u/.ssh/config");
  EXPECT_EQ(known, "/home/u/.kelvo/known_hosts");
}

// OpenSSH itself reads the file: the block applies to the organisation's
// aliases, the user's globals still apply to every host, and the program
// that OpenSSH runs as ProxyCommand gets the arguments we meant, blanks,
// quotes and "%" included.
class OpenSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::runShell("command -v ssh >/dev/null 2>&1").status != 0) KELVO_PEER_MISSING("OpenSSH client (ssh) is not installed");
  }
  static std::string run(const std::string& cmd) { return testsupport::runShell(cmd).out; }
  // Collects the values of a key from the output of ssh -G, one per line, because a key such as
  // identityfile can appear more than once. The blank after the key keeps "user" from matching
  // "userknownhostsfile". An absent key gives an empty string.
  static std::string option(const std::string& dump, const std::string& key) {
    std::istringstream in(dump);
    std::string line, found;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(key + " ", 0) == 0) found += l.substr(key.size() + 1) + "\n";
    }
    return found;
  }
};

TEST_F(OpenSSH, ReadsTheBlockAndKeepsTheUsersGlobals) {
  TempDir d;
  fs::path cfg = d.path / "config";
  spit(cfg, "ServerAliveCountMax 7\nIdentityFile ~/.ssh/mine\n\nHost github.com\n  User git\n");
  Entry e = orgEntry();
  e.User = "my user";
  e.IdentityFile = (d.path / "my keys" / "id_50%").string();
  e.ConfigFile = (d.path / "it's a" / "config").string();
  ASSERT_TRUE(write(cfg, e));
  const std::string q = testsupport::shellQuote(cfg.string());
  std::string lab = run("ssh -G -F " + q + " lab.ml.acme.kelvo 2>&1");
  EXPECT_EQ(option(lab, "user"), "my user\n");
  EXPECT_EQ(option(lab, "hostname"), "lab.ml.acme.kelvo\n");
  EXPECT_EQ(option(lab, "serveralivecountmax"), "7\n");
  // A search and not an equality, because the IdentityFile from the user's globals also applies to
  // this host and is listed with it.
  EXPECT_NE(option(lab, "identityfile").find(e.IdentityFile), std::string::npos) << lab;
  EXPECT_EQ(option(lab, "proxycommand"), "/usr/local/bin/kelvo --context acme ssh-proxy --config-file '" +
                                             d.path.string() + "/it'\\''s a/config' --account usr_1 --fingerprint SHA256:AbC+/9 %h\n");
  EXPECT_EQ(option(lab, "knownhostscommand"), "/usr/local/bin/kelvo --context acme ssh-known-host --config-file '" +
                                                  d.path.string() + "/it'\\''s a/config' --account usr_1 --fingerprint SHA256:AbC+/9 %h\n");
  EXPECT_EQ(option(lab, "stricthostkeychecking"), "true\n");
  EXPECT_EQ(option(lab, "userknownhostsfile"), "none\n");
  // github.com does not match the block's pattern, so it gets the globals and its own section but
  // no ProxyCommand.
  std::string gh = run("ssh -G -F " + q + " github.com 2>&1");
  EXPECT_EQ(option(gh, "user"), "git\n");
  EXPECT_EQ(option(gh, "serveralivecountmax"), "7\n");
  EXPECT_EQ(option(gh, "identityfile"), "~/.ssh/mine\n");
  EXPECT_EQ(option(gh, "proxycommand"), "");
}

TEST_F(OpenSSH, ProxyCommandReceivesTheArgumentsIntact) {
  TempDir d;
  fs::path exe = d.path / "my bin" / "it's" / "kelvo";
  fs::path argv = d.path / "argv";
  // Stands in for the program: it records each argument on its own line, then exits with 1, so ssh
  // gives up at once without a server.
  spit(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv.string() + "'\nexit 1\n");
  fs::permissions(exe, fs::perms(0755));
  Entry e = orgEntry();
  e.Executable = exe.string();
  e.Context = "my ctx";
  // Unquoted, the shell would run the "$(...)" part, and a single "%" would be taken by ssh as the
  // start of a token. The recorded argument must equal this string exactly.
  e.ConfigFile = (d.path / "50% off" / "$(echo INJECTED)").string();
  fs::path cfg = d.path / "config";
  ASSERT_TRUE(write(cfg, e));
  // The connection is bound to fail, so the output is ignored and the recorded arguments are the
  // proof. The alias is typed in mixed case, and ssh passes it on as %h in lower case.
  run("ssh -F " + testsupport::shellQuote(cfg.string()) + " -o BatchMode=yes Lab.ML.acme.kelvo true </dev/null 2>&1");
  EXPECT_EQ(slurp(argv), "--context\nmy ctx\nssh-proxy\n--config-file\n" + e.ConfigFile +
                             "\n--account\nusr_1\n--fingerprint\nSHA256:AbC+/9\nlab.ml.acme.kelvo\n");
}

}  // namespace
}  // namespace kelvo::sshcli
