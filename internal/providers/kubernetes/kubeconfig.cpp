/*
 * Turns the text of a user's kubeconfig into a checked Kubeconfig, or into the error of the first
 * failed check. ParseKubeconfig parses the YAML into a tree, decode copies the needed fields into
 * a kubeconfigDoc, and the tree is wiped before the selection starts. The chosen context then
 * leads by name to its cluster and its user, whose values must pass isServerURL, the base64 test
 * and ServiceAccount. The wiping of tree and document hangs on destructors, so it also happens on
 * early returns and exceptions. Minimal goes the other way and writes a new YAML document from the
 * accepted values.
 */
#include "internal/providers/kubernetes/kubeconfig.h"

#include <cctype>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/yaml/yaml.h"

namespace kelvo::providers::kubernetes {
namespace {

// Overwrites before clearing, because clear() sets the size to zero and would leave nothing to
// overwrite. OPENSSL_cleanse is used since an optimiser may drop a plain memset on memory that is
// about to be freed.
void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Overwrites every text of a parsed document (keys too) before it is freed:
// the document held the whole file, token included.
void cleanseTree(json::Value& v) {
  if (v.is_string()) {
    // get_ptr points at the string stored in the tree, so the wipe hits the original and not a
    // copy.
    cleanse(*v.get_ptr<std::string*>());
  } else if (v.is_array()) {
    for (auto& e : v) cleanseTree(e);
  } else if (v.is_object()) {
    for (auto& [key, e] : v.items()) {
      // Keys are const in the tree; they are the kubeconfig's own words,
      // never a secret.
      (void)key;
      cleanseTree(e);
    }
  }
}

// Ties the wipe to scope: a tree moved in here is overwritten however the block is left, also when
// decode throws.
struct wipedTree {
  json::Value v;
  ~wipedTree() { cleanseTree(v); }
};

// The part of a kubeconfig that is read. A value of the wrong type fails the
// decoding, as it fails a typed YAML decoder.
struct clusterEntry {
  std::string name, server, caData, caFile;
  bool insecure = false;
};
struct contextEntry {
  std::string name, cluster, user;
};
struct userEntry {
  std::string name, token;
  // Used to choose the error message when the user has no token; a token next to a login plugin is
  // accepted.
  bool loginPlugin = false;  // exec or auth-provider present
};
struct kubeconfigDoc {
  std::string currentContext;
  std::vector<clusterEntry> clusters;
  std::vector<contextEntry> contexts;
  std::vector<userEntry> users;
  // Runs on each return of ParseKubeconfig, so the refusals need no clean-up code of their own.
  ~kubeconfigDoc() {
    cleanse(currentContext);
    for (auto& c : clusters) {
      cleanse(c.server);
      cleanse(c.caData);
      cleanse(c.caFile);
    }
    for (auto& u : users) cleanse(u.token);
  }
};

// Thrown by the decoding helpers when a value has the wrong type. ParseKubeconfig catches it and
// reports the same message as for a syntax error.
struct notYAML {};

// Treats an explicit null like a missing key, so "token:" with nothing after it reads as no token.
// The pointer leads into obj and is valid while obj is unchanged.
const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A mapping (or nothing); anything else does not decode.
const json::Value* mapping(const json::Value* v) {
  if (v == nullptr) return nullptr;
  if (!v->is_object()) throw notYAML{};
  return v;
}

// A text field: any scalar decodes into a text as it was written; a mapping
// or a sequence does not.
std::string text(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Must come before the is_number test, which is true for floating-point values too.
  if (v->is_number_float()) return gotext::formatFloat(v->get<double>());
  if (v->is_number()) return v->dump();
  throw notYAML{};
}

// Absent means false, but a quoted "true" is a text and fails the decoding instead of being read
// as a boolean.
bool flag(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw notYAML{};
  return v->get<bool>();
}

// Reads one of the named lists: each item has a "name" and a body under the key inner, which fill
// copies into the entry. A null item, or an item without a body, still yields an entry with empty
// fields. A cluster like that is caught later, as isServerURL refuses an empty text.
template <class Entry, class Fill>
std::vector<Entry> entries(const json::Value& doc, const char* key, const char* inner, Fill fill) {
  std::vector<Entry> out;
  const json::Value* list = member(doc, key);
  if (list == nullptr) return out;
  if (!list->is_array()) throw notYAML{};
  for (const auto& item : *list) {
    Entry e;
    if (item.is_null()) {
      out.push_back(std::move(e));
      continue;
    }
    if (!item.is_object()) throw notYAML{};
    e.name = text(item, "name");
    if (const json::Value* body = mapping(member(item, inner))) fill(*body, e);
    out.push_back(std::move(e));
  }
  return out;
}

void decode(const json::Value& v, kubeconfigDoc& doc) {
  // An empty file decodes to an empty document and then fails in ParseKubeconfig for want of a
  // current context, not as bad YAML.
  if (v.is_null()) return;
  if (!v.is_object()) throw notYAML{};
  doc.currentContext = text(v, "current-context");
  doc.clusters = entries<clusterEntry>(v, "clusters", "cluster", [](const json::Value& c, clusterEntry& e) {
    e.server = text(c, "server");
    e.caData = text(c, "certificate-authority-data");
    e.caFile = text(c, "certificate-authority");
    e.insecure = flag(c, "insecure-skip-tls-verify");
  });
  doc.contexts = entries<contextEntry>(v, "contexts", "context", [](const json::Value& c, contextEntry& e) {
    e.cluster = text(c, "cluster");
    e.user = text(c, "user");
  });
  // tokenFile and client-certificate-data are read for their type alone and their values dropped;
  // a mapping there fails the decoding.
  doc.users = entries<userEntry>(v, "users", "user", [](const json::Value& u, userEntry& e) {
    e.token = text(u, "token");
    (void)text(u, "tokenFile");
    (void)text(u, "client-certificate-data");
    e.loginPlugin = member(u, "exec") != nullptr || member(u, "auth-provider") != nullptr;
  });
}

Error plain(const char* msg) { return errorf("{}", msg); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// Go's net/url host rules: the bytes a host may hold unescaped, and a port
// of digits only.
bool validHostChars(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigitChar(static_cast<char>(c))) continue;
    if (c == '%') {
      // Both hex digits must lie inside the host: in "a%2" the sign is at index 1, and 1 + 2
      // reaches the size 3, so the host is refused.
      if (i + 2 >= host.size() + 0 || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        return false;
      }
      // Skips the two digits; the loop's own increment steps over the sign.
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The text includes its leading colon. Nothing at all passes, and so does a colon without digits.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigitChar(c)) return false;
  }
  return true;
}

// In brackets the port starts after the last "]", since an IPv6 address has colons of its own:
// "[::1]:6443" leaves ":6443". Elsewhere it starts at the last colon.
bool validHost(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validHostChars(host);
}

}  // namespace

// Takes the text apart from left to right and gives up at the first part that does not fit.
// Example: after the scheme and "//", "api:6443/" splits into the authority "api:6443" and the
// path "/", and both pass.
bool isServerURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Tested on the whole text before it is split, so that a bare "?" or "#" with nothing after it
  // is refused too.
  if (s.find('#') != std::string_view::npos || s.find('?') != std::string_view::npos) return false;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  while (colon < s.size() && s[colon] != ':') {
    char c = s[colon];
    bool ok = isAlpha(c) || (colon > 0 && (isDigitChar(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    ++colon;
  }
  // A colon at 0 means an empty scheme, and one at the size means that no colon was found.
  if (colon == 0 || colon == s.size() || !gotext::equalFold(s.substr(0, colon), "https")) return false;
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.empty() || !validHost(authority)) return false;
  return path.empty() || path == "/";
}

void Kubeconfig::wipe() {
  cleanse(Server);
  cleanse(CertificateAuthorityData);
  cleanse(Token);
}

// The tree built here holds the token as well, so it sits in a wipedTree until the YAML is
// written.
std::string Kubeconfig::Minimal() const {
  json::Value cluster = json::Value::object();
  cluster["server"] = Server;
  if (!CertificateAuthorityData.empty()) cluster["certificate-authority-data"] = CertificateAuthorityData;
  wipedTree doc{json::Value{
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"current-context", "kelvo"},
      {"clusters", json::Value::array({json::Value{{"name", "kelvo"}, {"cluster", std::move(cluster)}}})},
      {"users", json::Value::array({json::Value{{"name", "kelvo"}, {"user", json::Value{{"token", Token}}}}})},
      {"contexts", json::Value::array({json::Value{{"name", "kelvo"},
                                                   {"context", json::Value{{"cluster", "kelvo"}, {"user", "kelvo"}}}}})},
  }};
  return yaml::write(doc.v);
}

Result<Kubeconfig> ParseKubeconfig(std::string_view bytes) {
  // Declared outside the block below: the fields read from the file outlive the tree, which is
  // wiped at the block's end.
  kubeconfigDoc doc;
  {
    auto parsed = yaml::parse(bytes);
    if (!parsed) return fail(plain("the kubeconfig is not YAML"));
    wipedTree tree{std::move(*parsed)};
    try {
      decode(tree.v, doc);
    } catch (const notYAML&) {
      return fail(plain("the kubeconfig is not YAML"));
    }
  }

  std::string wanted = doc.currentContext;
  // A file with exactly one context needs no current-context; with several, an empty one is not
  // guessed.
  if (wanted.empty() && doc.contexts.size() == 1) wanted = doc.contexts.front().name;
  // Points into doc.contexts, which must not change from here on. Of contexts with the same name
  // the first counts.
  const contextEntry* ctx = nullptr;
  for (const auto& c : doc.contexts) {
    if (c.name == wanted) {
      ctx = &c;
      break;
    }
  }
  if (ctx == nullptr) return fail(plain("the kubeconfig has no current-context"));

  Kubeconfig out;
  bool clusterFound = false;
  // There is no break: each cluster with the wanted name must pass the checks, and the last one
  // supplies the values. The loop over the users works the same way.
  for (const auto& c : doc.clusters) {
    if (c.name != ctx->cluster) continue;
    if (c.insecure) {
      return fail(plain("the kubeconfig skips TLS verification; give the cluster's certificate-authority-data"));
    }
    // A file path next to embedded data is ignored; a path alone is refused, as the file would be
    // needed to verify the server.
    if (!c.caFile.empty() && c.caData.empty()) {
      return fail(plain("the kubeconfig names a certificate-authority file; embed it as certificate-authority-data"));
    }
    if (!isServerURL(c.server)) return fail(plain("the cluster's server must be an https URL of the API server"));
    if (!c.caData.empty()) {
      // Decoded just to prove that it is base64. The result is wiped and the text is kept as
      // written.
      auto decoded = codec::unbase64(c.caData);
      if (!decoded) return fail(plain("the cluster's certificate-authority-data is not base64"));
      cleanse(*decoded);
    }
    out.Server = c.server;
    // isServerURL allowed no path but "/", so removing one character leaves scheme and authority.
    if (out.Server.ends_with('/')) out.Server.pop_back();
    out.CertificateAuthorityData = c.caData;
    clusterFound = true;
  }
  if (!clusterFound) return fail(plain("the current context names no cluster in the kubeconfig"));

  bool userFound = false;
  for (const auto& u : doc.users) {
    if (u.name != ctx->user) continue;
    if (u.token.empty()) {
      if (u.loginPlugin) {
        return fail(plain("the kubeconfig's user runs a login plugin; give it the Kelvo ServiceAccount's token"));
      }
      return fail(plain("the kubeconfig's user has no token; give it the Kelvo ServiceAccount's token"));
    }
    out.Token = u.token;
    userFound = true;
  }
  if (!userFound) return fail(plain("the current context names no user in the kubeconfig"));
  if (!ServiceAccount(out.Token).second) return fail(plain("the kubeconfig's token is not a ServiceAccount token"));
  return out;
}

// Reads the middle one of exactly three dot-separated parts as JSON and takes its "sub" claim. For
// "system:serviceaccount:team:kelvo" the namespace is "team" and the name "kelvo", and the whole
// subject is returned. A token of any other form gives an empty text and false.
std::pair<std::string, bool> ServiceAccount(std::string_view token) {
  const std::pair<std::string, bool> no{"", false};
  auto first = token.find('.');
  if (first == std::string_view::npos) return no;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return no;
  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = codec::unbase64URL(payload);
  if (!bytes) return no;
  // With exceptions switched off, bad JSON gives a discarded value, which the is_object test below
  // turns away.
  json::Value claims = json::Value::parse(*bytes, nullptr, false);
  cleanse(*bytes);
  if (!claims.is_object()) return no;
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return no;
  std::string subject = sub->get<std::string>();
  constexpr std::string_view prefix = "system:serviceaccount:";
  if (!subject.starts_with(prefix)) return no;
  std::string_view rest = std::string_view(subject).substr(prefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return no;
  std::string_view ns = rest.substr(0, colon), name = rest.substr(colon + 1);
  // The split was at the first colon, so a further one would be in the name; it is refused rather
  // than cut off.
  if (ns.empty() || name.empty() || name.find(':') != std::string_view::npos) return no;
  return {subject, true};
}

}  // namespace kelvo::providers::kubernetes
