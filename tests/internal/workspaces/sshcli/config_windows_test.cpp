// The account-bound block on Windows: ProxyCommand's words in Windows'
// command-line quoting, read back as OpenSSH's tokens and Windows' parser
// would read them; KnownHostsCommand's stay in POSIX words.
#include "internal/workspaces/sshcli/config.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "internal/base/win32.h"

namespace kelvo::sshcli {
namespace {

// OpenSSH's tokens in the line: %% is one %, %h the host.
std::string expandTokens(std::string_view line, std::string_view host) {
  // A percent sign always takes the character after it along, so "%%h" comes out as "%h" and not
  // as the host. A single percent sign at the very end is kept.
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size()) {
      ++i;
      if (line[i] == 'h') {
        out += host;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

// CommandLineToArgvW splits the first word by the rules for a program name, so the executable has
// to lead the line. It returns its own program's path for an empty string, so a missing
// ProxyCommand line still fails the comparison.
std::vector<std::string> windowsWords(const std::string& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(win32::widen(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win32::narrow(argv[i]));
  // The array and its strings are one block, so one LocalFree after the copies releases them.
  LocalFree(argv);
  return out;
}

// Finds the first line made of two spaces, the key and a space, and returns the rest; the 3 added
// to the key's length is those three spaces. A missing key gives an empty string.
std::string lineOf(const std::string& body, const std::string& key) {
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("  " + key + " ", 0) == 0) return l.substr(key.size() + 3);
  }
  return "";
}

TEST(EntryStringOnWindows, ProxyCommandsWordsReadBackWhole) {
  // The values hold what quoting gets wrong most easily: spaces, inner quotes, a backslash just
  // before the closing quote, a percent sign, and an empty context that must survive as a word.
  struct Case {
    std::string exe, context, config;
  } cases[] = {
      {"C:\\Program Files\\kelvo\\kelvo.exe", "acme", "C:\\Users\\a b\\.kelvo\\config"},
      {"C:\\kelvo.exe", "my \"ctx\"", "C:\\dir\\"},
      {"C:\\100% off\\kelvo.exe", "a\\\"b", "\\\\server\\share\\config"},
      {"C:\\k.exe", "", "C:\\x\\\\"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.Host = "*.*.acme.kelvo";
    e.Executable = c.exe;
    e.ConfigFile = c.config;
    e.Context = c.context;
    e.Account = "usr_1";
    e.Fingerprint = "SHA256:AbC+/9";
    const std::string body = e.String();
    const std::string proxy = lineOf(body, "ProxyCommand");
    EXPECT_EQ(windowsWords(expandTokens(proxy, "lab.ml.acme.kelvo")),
              (std::vector<std::string>{c.exe, "--context", c.context, "ssh-proxy", "--config-file", c.config, "--account",
                                        "usr_1", "--fingerprint", "SHA256:AbC+/9", "lab.ml.acme.kelvo"}))
        << proxy;
    // The expected line is built with the library's own helpers, so this pins the order of the
    // words and which of them are quoted, not the quoting itself.
    auto q = [](const std::string& v) { return shellQuote(commandToken(v)); };
    EXPECT_EQ(lineOf(body, "KnownHostsCommand"), q(c.exe) + " --context " + q(c.context) + " ssh-known-host --config-file " +
                                                     q(c.config) + " --account usr_1 --fingerprint SHA256:AbC+/9 %h");
  }
}

TEST(EntryStringOnWindows, AccountBoundForm) {
  Entry e;
  e.Host = "*.*.acme.kelvo";
  e.Executable = "C:\\Program Files\\kelvo\\kelvo.exe";
  e.ConfigFile = "C:\\Users\\u\\.kelvo\\config";
  e.IdentityFile = "C:\\Users\\u\\.ssh\\kelvo_ed25519";
  e.Context = "acme";
  e.Account = "usr_1";
  e.Fingerprint = "SHA256:AbC+/9";
  // The text is spelled out here, so a change of form fails even if it still parses to the same
  // words. Values are quoted even without spaces, %h stays bare, and IdentityFile does not appear.
  EXPECT_EQ(lineOf(e.String(), "ProxyCommand"),
            "\"C:\\Program Files\\kelvo\\kelvo.exe\" --context \"acme\" ssh-proxy --config-file "
            "\"C:\\Users\\u\\.kelvo\\config\" --account \"usr_1\" --fingerprint \"SHA256:AbC+/9\" %h");
}

}  // namespace
}  // namespace kelvo::sshcli
