/*
 * Reads, changes and names the entries of the contexts file, and derives cluster names and console
 * addresses from the API URL. Loading treats an absent file as an empty configuration, and
 * modifyConfig wraps load, change and save in one file lock. setContext writes a linked cluster,
 * context and user, with the organization stored in an extension that contextRef reads back. A
 * small URL parser modelled on Go's keeps the raw parts beside the decoded host, so urlString can
 * rebuild an address while clusterName uses the readable form.
 */
#include "internal/cli/core/contexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/codec/hex.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli::core {
namespace {

// The parts of a URL that the cluster and console names need, parsed the
// way Go's url.Parse does for absolute and relative references.
struct URLParts {
  std::string scheme;
  // What follows the scheme when it does not begin with a slash: "a:b" has the opaque part "b" and
  // no host.
  std::string opaque;
  bool hasAuthority = false;
  // Still escaped, as typed, so that urlString can write it back unchanged.
  std::string userinfo;
  bool hasUser = false;
  std::string host;  // with its port and IPv6 brackets, as written
  std::string hostName;  // the same with its escapes decoded (Go's URL.Host)
  std::string path;
  std::string query;
  // Set for a bare "?" with nothing after it, which urlString then keeps.
  bool forceQuery = false;
  std::string fragment;
  bool hasFragment = false;
};

// A scheme has to begin with a letter; digits, "+", "-" and "." count from the second character
// on.
bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An empty port passes, so "host:" is accepted as in Go, and the number's range is not checked.
bool validPort(std::string_view p) {
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The ASCII characters Go's URL parser takes unescaped in a host name: the
// unreserved ones, the sub-delimiters, ":" for the port, brackets for IPv6
// and "<", ">" and quote, which it lets through.
bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Which rules unescape applies: Zone is the IPv6 zone from its "%25" up to the closing bracket,
// and Other accepts every well-formed escape.
enum class Part { Host, Zone, Other };

// Go's unescape: the text with its %XX escapes decoded, or nullopt where Go
// refuses it (a malformed escape; in a host an escaped ASCII byte other
// than %25, or an ASCII character that would need escaping).
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it before s[i + 2] is
      // read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = codec::hexDigitValue(s[i + 1]), lo = codec::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char v = static_cast<char>(hi << 4 | lo);
      bool pct25 = s.substr(i, 3) == "%25";
      // A high digit below 8 means an ASCII byte, so "%41" is refused in a host while "%C3%A9"
      // decodes to two bytes.
      if (part == Part::Host && hi < 8 && !pct25) return std::nullopt;
      if (part == Part::Zone && !pct25 && v != ' ' && static_cast<unsigned char>(v) < 0x80 && !hostChar(v))
        return std::nullopt;
      out += v;
      i += 3;
      continue;
    }
    if (part != Part::Other && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) return std::nullopt;
    out += c;
    ++i;
  }
  return out;
}

// Go's parseHost: brackets and an optional port checked, escapes decoded.
std::optional<std::string> parseHost(std::string_view host) {
  // "[fe80::1%25eth0]:8080" is cut into "[fe80::1", "%25eth0" and "]:8080", each unescaped under
  // its own rules, and joined to "[fe80::1%eth0]:8080".
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !validPort(rest.substr(1)))) return std::nullopt;
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::Host);
      auto b = unescape(host.substr(zone, close - zone), Part::Zone);
      auto c = unescape(host.substr(close), Part::Host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, the text after the last colon has to be a port, so "a:b" is refused.
    if (!validPort(host.substr(colon + 1))) return std::nullopt;
  }
  return unescape(host, Part::Host);
}

// Go's validUserinfo, then its escapes.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  // The loop lets "%" through; this call then refuses one that does not start a valid escape.
  return unescape(s, Part::Other).has_value();
}

// Cuts the text in a fixed order: fragment, scheme, query, then authority and path. The fragment
// goes first so that a "?" behind the "#" stays in it, and the query goes before the authority so
// that a "/" or "@" inside it is not mistaken for a separator.
std::optional<URLParts> parseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    u.hasFragment = true;
    s = s.substr(0, hash);
    if (!unescape(u.fragment, Part::Other)) return std::nullopt;
  }
  // Scheme.
  std::size_t i = 0;
  while (i < s.size() && schemeChar(s[i], i == 0)) ++i;
  if (i < s.size() && s[i] == ':') {
    if (i == 0) return std::nullopt;  // missing protocol scheme
    u.scheme = std::string(s.substr(0, i));
    for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s = s.substr(i + 1);
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    u.forceQuery = u.query.empty();
    s = s.substr(0, q);
  }
  // "localhost:8080" ends here with scheme "localhost" and opaque part "8080"; having no host, it
  // makes clusterName return the input whole.
  if (!u.scheme.empty() && !s.empty() && s[0] != '/') {
    u.opaque = std::string(s);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference: a colon in the first segment is refused.
    auto seg = s.substr(0, s.find('/'));
    // This also catches "1a:b", where the leading digit kept "1a" from being read as a scheme.
    if (!s.starts_with("//") && seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Without a scheme, three slashes start a plain path; with one, they mean an empty authority
  // followed by a path.
  if (s.starts_with("//") && (!u.scheme.empty() || !s.starts_with("///"))) {
    s = s.substr(2);
    auto end = s.find('/');
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    u.hasAuthority = true;
    // The last "@" separates user from host, so an earlier one belongs to the user part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return std::nullopt;
    if (u.hasUser && !validUserinfo(u.userinfo)) return std::nullopt;
    u.host = std::string(authority);
    u.hostName = std::move(*host);
  }
  // The path is only checked here; it is stored with its escapes.
  if (!unescape(s, Part::Other)) return std::nullopt;
  u.path = std::string(s);
  return u;
}

std::string urlString(const URLParts& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      // With a scheme but no host, user or path, the slashes are left out.
      if (!u.host.empty() || !u.path.empty() || u.hasUser) out += "//";
      if (u.hasUser) out += u.userinfo + "@";
      out += u.host;
    }
    out += u.path;
  }
  if (u.forceQuery || !u.query.empty()) out += "?" + u.query;
  // A bare "#" is dropped, unlike a bare "?".
  if (u.hasFragment && !u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

// The width of the UTF-8 sequence at s[i], or 0 when it does not decode.
std::size_t runeWidth(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong forms, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 with value 0, and values past the end of Unicode; the
  // next check refuses surrogates.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Sets missing only for ENOENT, so a caller can tell an absent file from one that could not be
// examined, for instance for lack of permission.
bool statExists(const std::string& path, bool* missing) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (missing) *missing = false;
    return true;
  }
  if (missing) *missing = errno == ENOENT;
  return false;
}

}  // namespace

std::string configPath(const App& a) {
  if (!a.env().Config.empty()) return a.env().Config;
  return a.kelvoDir() + "/config";
}

Result<kube::Config> loadConfigFile(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return fail(wrapWith(fmt::format("read {}: {}", path, text.error().what()), text.error()));
  // An absent file is no error: a first login starts from an empty configuration.
  if (!*text) return kube::Config();
  auto c = kube::Config::parse(**text);
  if (!c) return fail(wrapWith(fmt::format("read {}: {}", path, c.error().what()), c.error()));
  return c;
}

Result<kube::Config> loadConfig(const App& a) { return loadConfigFile(configPath(a)); }

Status saveConfigFile(const std::string& path, const kube::Config& c, const std::string& privateRoot) {
  return writePrivateFile(path, c.write(), privateRoot);
}

Status saveConfig(const App& a, const kube::Config& c) { return saveConfigFile(configPath(a), c, a.kelvoDir()); }

// The file is loaded after the lock is taken and saved before it goes out of scope, so callers of
// this function do not overwrite each other's changes. When change fails, nothing is saved.
Status modifyConfig(App& a, const std::function<Status(kube::Config&)>& change) {
  const std::string path = configPath(a);
  std::shared_ptr<Clock> clock = a.Clock ? a.Clock : realClock();
  // Before Run has set a run context, the wait for the lock uses the background context.
  auto lock = lockFile(path, *clock, a.runContext().value_or(Context::background()), std::chrono::seconds(30),
                       a.kelvoDir());
  if (!lock) return fail(lock.error());
  removeStaleTemporaries(path);
  auto c = loadConfigFile(path);
  if (!c) return fail(c.error());
  if (Status st = change(*c); !st) return st;
  return saveConfig(a, *c);
}

orgRef contextRef(const kube::ContextEntry* c) {
  orgRef ref;
  if (c == nullptr) return ref;
  for (const auto& x : c->extensions) {
    // The first extension of this name decides; later ones are not looked at, even if its content
    // does not parse.
    if (x.name != kOrgExtension) continue;
    // Like Go's decoder: a wrong-typed member is skipped, the others decode.
    auto v = json::parse(x.raw);
    if (!v || !v->is_object()) return ref;
    for (auto it = v->begin(); it != v->end(); ++it) {
      std::string key = it.key();
      // Keys match without regard to case, so "Org" fills the same field as "org", and the one
      // visited last wins.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (key != "org" && key != "key") continue;
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) continue;
      (key == "org" ? ref.Org : ref.Key) = it.value().get<std::string>();
    }
    return ref;
  }
  return ref;
}

// "Prod EU/é!" becomes "prod-eu---" and, trimmed, "prod-eu". Dashes inside are not merged, so "a /
// b" gives "a---b", and a text with nothing usable gives "kelvo".
std::string contextName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      ++i;
    } else {
      out += '-';
      std::size_t w = runeWidth(s, i);
      // A whole UTF-8 character yields one dash; a byte that does not decode is skipped alone, so
      // the loop always advances.
      i += w == 0 ? 1 : w;
    }
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "kelvo";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string clusterName(std::string_view server) {
  if (server == kDefaultAPIURL) return "kelvo";
  auto u = parseURL(server);
  if (!u || u->hostName.empty()) return std::string(server);
  return u->hostName;
}

// The context's name doubles as its user's name, and the cluster is found by the name derived from
// server; these links must stay equal for the three entries to belong together.
void setContext(kube::Config& c, const std::string& name, const std::string& server,
                const orgRef& ref, const std::string& ns) {
  std::string cluster = clusterName(server);
  c.setCluster(cluster, kube::Cluster{server});

  json::Ordered ext = json::Ordered::object();
  // "org" is written even when empty, while "key" appears only when set; contextRef leaves a
  // missing one empty.
  ext["org"] = ref.Org;
  if (!ref.Key.empty()) ext["key"] = ref.Key;
  kube::ContextEntry ctx;
  ctx.cluster = cluster;
  ctx.user = name;
  ctx.namespace_ = ns;
  ctx.extensions.push_back(kube::NamedExtension{std::string(kOrgExtension), json::write(ext)});
  c.setContext(name, ctx);

  kube::User user;
  // The bare program name: whichever tool runs the plug-in finds it on PATH.
  user.exec = kube::ExecConfig{"client.authentication.k8s.io/v1", "kelvo",
                               {"auth", "token", "--context", name}, "Never"};
  c.setUser(name, user);
}

void warnLegacy(const std::string& baseURL, const std::string& apiURL, const std::string& configEnv,
                const std::string& kelvoDir, const std::string& configFile, Writer& errOut) {
  if (!baseURL.empty() && apiURL.empty())
    (void)errOut.write("warning: KELVO_BASE_URL is deprecated; set KELVO_API_URL instead\n");
  // With an explicit configuration path the note about the old file does not apply.
  if (!configEnv.empty()) return;
  std::string legacy = kelvoDir + "/config.toml";
  if (!statExists(legacy, nullptr)) return;
  bool missing = false;
  // The note needs proof that the new file is absent: if it exists, or stat fails for another
  // reason, nothing is printed.
  if (statExists(configFile, &missing) || !missing) return;
  (void)errOut.write(fmt::format(
      "note: ignoring the Kelvo 0.x config {}; run `kelvo login` to sign in.\n", legacy));
}

void warnLegacy(App& a) {
  const auto& env = a.env();
  warnLegacy(env.BaseURL, env.APIURL, env.Config, a.kelvoDir(), configPath(a), a.errOut());
}

// Host "api.test:8443" becomes "console.test:8443": both prefixes are four characters long, and
// the port, user, query and fragment survive. Other hosts keep their name and lose just the path;
// text that does not parse comes back as it was.
std::string consoleURL(std::string_view apiURL) {
  auto u = parseURL(apiURL);
  if (!u) return std::string(apiURL);
  if (u->host.starts_with("api.")) {
    u->host = "console." + u->host.substr(4);
  } else if (u->host.starts_with("api-")) {
    u->host = "console-" + u->host.substr(4);
  }
  u->path.clear();
  return urlString(*u);
}

}  // namespace kelvo::cli::core
