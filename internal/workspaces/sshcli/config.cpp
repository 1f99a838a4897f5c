/*
 * Renders Host blocks for OpenSSH's client configuration, swaps them into the user's file between
 * marker lines, and pins host keys in a known-hosts file. WriteConfig checks the entry, takes the
 * lock, reads the file, drops the old blocks, finds the insertion point and writes the whole text
 * back; PinHostKey does the same with single lines. The lock comes before the read, so writers
 * that share it do not overwrite each other's changes. OpenSSH keeps the first value it finds for
 * an option, so the block goes ahead of the user's own sections.
 */
#include "internal/workspaces/sshcli/config.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"
#include "internal/platform/ids/ids.h"
#include "internal/workspaces/sshcli/system.h"
#include "internal/workspaces/sshcli/target.h"

namespace kelvo::sshcli {
namespace {

constexpr std::string_view kBegin = "# BEGIN kelvo ";
constexpr std::string_view kEnd = "# END kelvo ";
constexpr std::size_t kMaxKnownHostsLine = 64 * 1024;

// The lines of text, each with its line feed (the last may lack one).
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into the caller's text, so they dangle once that string is changed or
  // destroyed; joined in order they give it back unchanged.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

// Whether the line opens a section (a Host or Match keyword, any case,
// followed by white space or "=").
bool opensSection(std::string_view line) {
  auto t = trimSpace(line);
  auto end = t.find_first_of(" \t=");
  if (end == std::string_view::npos) end = t.size();
  auto keyword = asciiLower(t.substr(0, end));
  return keyword == "host" || keyword == "match";
}

bool isComment(std::string_view line) {
  auto t = trimSpace(line);
  return !t.empty() && t.front() == '#';
}

// Where the new block goes: before the first section, together with the
// comments directly above it (a block's begin marker, the user's heading).
std::size_t insertionPoint(const std::vector<std::string_view>& lines) {
  std::size_t first = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (opensSection(lines[i])) {
      first = i;
      break;
    }
  }
  // Without a section the block goes at the very end. Otherwise the step back keeps another
  // block's begin marker with its Host line: put between them, the new block would lie inside the
  // other and vanish when that one is dropped. With "User a", an empty line, "# work" and "Host
  // w", first goes from 3 to 2 and stops at the empty line.
  if (first == lines.size()) return first;
  while (first > 0 && isComment(lines[first - 1])) --first;
  return first;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The organisation pattern *.*.ORG.kelvo.
bool isOrgPattern(std::string_view host) {
  constexpr std::string_view kPrefix = "*.*.";
  constexpr std::string_view kSuffix = ".kelvo";
  // The size test keeps prefix and suffix from sharing a dot: "*.*.kelvo" has 9 characters and
  // would pass both comparisons, but more than 4 + 6 are needed, which also leaves the label at
  // least one.
  if (host.size() <= kPrefix.size() + kSuffix.size() || host.substr(0, kPrefix.size()) != kPrefix ||
      host.substr(host.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  return ids::matchesDNSLabel(host.substr(kPrefix.size(), host.size() - kPrefix.size() - kSuffix.size()));
}

// Values reach OpenSSH's parser and the hidden commands' flags: none may add
// a line, end a quoted word or pass for an option.
Status checkEntry(const Entry& e) {
  if (!isOrgPattern(e.Host)) {
    if (auto t = ParseTarget(e.Host); !t) return fail(t.error().wrap("ssh config: Host"));
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"User", &e.User},       {"KnownHostsFile", &e.KnownHostsFile}, {"Executable", &e.Executable},
      {"ConfigFile", &e.ConfigFile}, {"IdentityFile", &e.IdentityFile}, {"Context", &e.Context},
      {"Account", &e.Account}, {"Fingerprint", &e.Fingerprint},
  };
  for (const auto& [name, value] : fields) {
    if (hasControl(*value)) {
      return fail(newError(fmt::format("ssh config: {} {} holds a control character", name, gotext::quote(*value))));
    }
  }
  for (const auto& [name, value] : {std::pair{"User", &e.User}, std::pair{"Context", &e.Context},
                                    std::pair{"Account", &e.Account}, std::pair{"Fingerprint", &e.Fingerprint}}) {
    if (!value->empty() && value->front() == '-') {
      return fail(newError(fmt::format("ssh config: {} {} begins with \"-\"", name, gotext::quote(*value))));
    }
  }
  // These three are written through configQuote, which adds quotes but escapes nothing, so a quote
  // inside would end the word early.
  for (const auto& [name, value] : {std::pair{"User", &e.User}, std::pair{"IdentityFile", &e.IdentityFile},
                                    std::pair{"KnownHostsFile", &e.KnownHostsFile}}) {
    if (value->find('"') != std::string::npos) {
      return fail(newError(fmt::format("ssh config: {} {} holds a double quote", name, gotext::quote(*value))));
    }
  }
  if (!e.Account.empty() && e.Raw.empty() && e.Executable.find('%') != std::string::npos) {
    return fail(newError(fmt::format(
        "kelvo's path {} holds \"%\", which OpenSSH does not accept in a KnownHostsCommand program: "
        "install kelvo in a directory without \"%\"",
        gotext::quote(e.Executable))));
  }
  return {};
}

// The blocks of host removed from text. With separators, each removed block
// also takes the empty line that WriteConfig put after it (or, at the end of
// the text, the one before it), so that replacing blocks again and again
// does not pile up empty lines.
std::string dropBlocks(std::string_view text, std::string_view host, bool separators) {
  const std::string begin = std::string(kBegin) + std::string(host);
  const std::string end = std::string(kEnd) + std::string(host);
  std::string out;
  out.reserve(text.size());
  bool inside = false, removed = false;
  for (auto l : splitLines(text)) {
    auto t = trimSpace(l);
    // Worked out before removed is reset, so only the one line right after an end marker counts as
    // a separator; a second empty line there stays.
    bool separator = removed && separators && (l == "\n" || l == "\r\n");
    removed = false;
    if (t == begin) {
      inside = true;
    } else if (t == end) {
      inside = false;
      removed = true;
    } else if (!inside && !separator) {
      out.append(l);
    }
  }
  // A block that closed the text has no separator after it, so one of the two line feeds before it
  // goes instead: "a\n\n" becomes "a\n".
  bool last = removed || inside;
  if (separators && last && out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
  return out;
}

}  // namespace

std::string commandToken(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string configQuote(std::string_view s) {
  if (s.find_first_of(" \t") == std::string_view::npos) return std::string(s);
  return "\"" + std::string(s) + "\"";
}

std::string proxyQuote(std::string_view s) {
  std::string out = "\"";
  // Backslashes are counted, not written, until the next character shows what they mean: before a
  // quote n of them become 2n + 1, before anything else they stay n. One backslash and a quote
  // thus come out as three backslashes and a quote, and a path ending in one backslash ends in
  // two, so that the closing quote still closes the word.
  std::size_t slashes = 0;
  while (!s.empty()) {
    auto r = gotext::decodeRune(s);
    s.remove_prefix(r.size);
    if (r.rune == U'\\') {
      ++slashes;
      continue;
    }
    if (r.rune == U'"') {
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    gotext::appendRune(out, r.rune);
  }
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

std::string shellQuote(std::string_view s) {
  if (!s.empty() && s.find_first_of(" \t'\"\\$`!*?;&|<>()[]{}#~") == std::string_view::npos) {
    return std::string(s);
  }
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string Entry::String() const {
  if (!Raw.empty()) return Raw;
  const std::string exe = Executable.empty() ? "kelvo" : Executable;
  const std::string user = configQuote(User.empty() ? "kelvo" : User);
  std::string out = "Host " + Host + "\n";
  auto line = [&](std::string_view text) { out.append("  ").append(text).append("\n"); };
  auto identity = [&] {
    if (IdentityFile.empty()) return;
    line("IdentityFile " + configQuote(commandToken(IdentityFile)));
    // Without these two lines ssh could also offer other keys held by a running agent.
    line("IdentitiesOnly yes");
    line("IdentityAgent none");
  };
  if (!Account.empty()) {
    // KnownHostsCommand is split by OpenSSH itself, in POSIX words;
    // ProxyCommand's words are the system's (system.h).
    auto command = [&](std::string_view sub, std::string (*quote)(std::string_view)) {
      // Percent signs are doubled before quoting because OpenSSH expands tokens in both commands;
      // the closing %h stays single so that it becomes the host name.
      auto q = [&](const std::string& v) { return quote(commandToken(v)); };
      return q(exe) + " --context " + q(Context) + " " + std::string(sub) + " --config-file " + q(ConfigFile) +
             " --account " + q(Account) + " --fingerprint " + q(Fingerprint) + " %h";
    };
    line("HostName %h");
    line("CanonicalizeHostname no");
    // A session multiplexed over an existing connection would run neither the proxy nor the host
    // key command, so sharing is off.
    line("ControlMaster no");
    line("ControlPath none");
    line("User " + user);
    identity();
    line("ProxyCommand " + command("ssh-proxy", sys::proxyCommandWord));
    line("KnownHostsCommand " + command("ssh-known-host", shellQuote));
    // With both files and DNS ruled out, KnownHostsCommand is left as the source of host keys, and
    // strict checking refuses a key it does not give instead of asking the user.
    line("UserKnownHostsFile none");
    line("GlobalKnownHostsFile none");
    line("VerifyHostKeyDNS no");
    line("StrictHostKeyChecking yes");
    line("ServerAliveInterval 30");
    return out;
  }
  line("HostName " + Host);
  line("User " + user);
  identity();
  std::string proxy = "ProxyCommand ";
  if (!ConfigFile.empty()) proxy += "env KELVO_CONFIG=" + shellQuote(ConfigFile) + " ";
  proxy += shellQuote(exe) + " ssh-proxy %h";
  line(proxy);
  line("UserKnownHostsFile " + configQuote(KnownHostsFile));
  line("StrictHostKeyChecking yes");
  line("ServerAliveInterval 30");
  return out;
}

std::string removeBlock(std::string_view text, std::string_view host) { return dropBlocks(text, host, false); }

Status WriteConfig(const std::string& path, const Entry& entry, Clock& clock, const kelvo::Context& ctx) {
  if (auto s = checkEntry(entry); !s) return s;
  auto lock = lockFile(path, clock, ctx);
  if (!lock) return fail(lock.error());
  auto old = readFileIfExists(path);
  if (!old) return fail(old.error());
  // A file that does not exist yet counts as empty text, so the first write creates it.
  std::string text = dropBlocks(old->value_or(""), entry.Host, true);
  if (!entry.Account.empty()) {
    // The names are copied because rest is a view into text, which the drops below replace. For
    // Host "*.*.acme.kelvo" a block goes when its marker parses as a target with Org "acme" that
    // is not Reserved; blocks with other markers are left alone.
    std::vector<std::string> legacy;
    for (auto l : splitLines(text)) {
      if (l.substr(0, kBegin.size()) != kBegin) continue;
      auto rest = l.substr(kBegin.size());
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      auto t = ParseTarget(rest);
      if (t && !t->Reserved && entry.Host == "*.*." + t->Org + ".kelvo") legacy.emplace_back(rest);
    }
    for (const auto& h : legacy) text = dropBlocks(text, h, true);
  }

  // From here on text must not change, since lines holds views into it.
  const auto lines = splitLines(text);
  const std::size_t at = insertionPoint(lines);
  std::string globals, rest;
  for (std::size_t i = 0; i < lines.size(); ++i) (i < at ? globals : rest).append(lines[i]);
  while (!globals.empty() && (globals.back() == '\n')) globals.pop_back();
  // Line feeds at the seams are trimmed here and written afresh below as one empty line, so
  // repeated runs do not add more. Globals of nothing but white space are dropped, and the block
  // then starts the file.
  if (trimSpace(globals).empty()) globals.clear();
  std::size_t lead = rest.find_first_not_of('\n');
  rest.erase(0, lead == std::string::npos ? rest.size() : lead);

  std::string out;
  if (!globals.empty()) out += globals + "\n\n";
  out.append(kBegin).append(entry.Host).append("\n");
  out += entry.String();
  out.append(kEnd).append(entry.Host).append("\n");
  if (!rest.empty()) out += "\n" + rest;
  return writePrivateFile(path, out);
}

Status PinHostKey(const std::string& path, std::string_view host, std::string_view key, Clock& clock,
                  const kelvo::Context& ctx) {
  if (key.substr(0, 4) != "ssh-" || key.find_first_of("\r\n") != std::string_view::npos) {
    return fail(newError("workspace host key " + gotext::quote(key) + " is not an SSH public key"));
  }
  if (auto t = ParseTarget(host); !t) return fail(t.error());
  auto lock = lockFile(path, clock, ctx, std::chrono::seconds(30), codec::pathDir(path));
  if (!lock) return fail(lock.error());
  auto old = readFileIfExists(path);
  if (!old) return fail(old.error());
  const std::string existing = old->value_or("");
  std::string out;
  std::string_view text = existing;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto l = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (l.size() > kMaxKnownHostsLine) return fail(newError("read " + path + ": a line is longer than 64 KiB"));
    auto fields = gotext::fields(l);
    // The first field must equal host as a whole, so comments, blank lines and entries under other
    // names are copied, while every earlier line for host is dropped.
    if (!fields.empty() && fields.front() == host) continue;
    out.append(l).append("\n");
  }
  // The new line goes last; each kept line was given a line feed above, so it cannot run into a
  // final line that lacked one.
  out.append(host).append(" ").append(trimSpace(key)).append("\n");
  return writePrivateFile(path, out, codec::pathDir(path));
}

std::pair<std::string, std::string> Paths(const std::string& home) {
  return {home + "/.ssh/config", home + "/.kelvo/known_hosts"};
}

}  // namespace kelvo::sshcli
