/*
 * Serves the emulator's sign-in endpoints as route handlers that share one state with the handle
 * returned to the test. On the browser path, the console page stores a one-time code with the
 * client's challenge and redirects to the loopback port, and the redeem route trades that code and
 * its verifier for keys. On the device path, one route opens a device code and the token route
 * answers polls from a script until it is used up, then hands out the same keys. Both paths end in
 * issueKeys, which also stores an APIKey object for each key that has a name.
 */
#include "tests/platform/auth.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <string_view>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/codec/base64.h"
#include "internal/digest/digest.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

// Owned jointly by the Auth handle and the route handlers, so it lives on when the test drops its
// handle. Once the routes are registered, mu must be held for every access, opts included.
struct Auth::State {
  mutable std::mutex mu;
  AuthOptions opts;
  std::string console;  // the origin the well-known document names
  std::map<std::string, std::string> codes;  // one-time code → its S256 challenge
  // A closed code stays in the map as false, so a later poll gets expired_token, while a code that
  // was never handed out gets invalid_grant.
  std::map<std::string, bool> deviceCodes;   // device code → still open
  std::deque<std::string> pollScript;
  std::vector<std::map<std::string, std::string>> visits;
  std::size_t redeemed = 0;
  // Counts polls of open device codes only; unknown and closed codes are answered before the
  // counter moves.
  std::size_t polls = 0;
};

namespace {

using json = nlohmann::ordered_json;

std::string s256(std::string_view verifier) { return codec::base64URL(digest::sha256(verifier)); }

std::string randomToken(std::string_view prefix) {
  unsigned char buf[16];
  RAND_bytes(buf, sizeof buf);
  return std::string(prefix) + codec::base64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Undoes form encoding: "a+b%2Fc" becomes "a b/c". A % without two hex digits after it is kept as
// it stands, so bad input never fails here.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // These are the unreserved characters of a URL. Any other byte becomes % and two upper-case
    // hex digits, so a space turns into %20, which percentDecode reads back.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Splits before it decodes, so an escaped & or = stays inside its key or value. "a=1&&b" gives a →
// "1" and b → "": empty pairs are skipped, and a key without = gets an empty value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = percentDecode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    out.emplace(std::move(k), std::move(v));  // the first value of a key counts
  }
  return out;
}

// An OAuth error answer (RFC 6749 §5.2).
Reply oauthError(std::string_view code) { return replyJSON(400, json{{"error", code}}); }

Reply textReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

std::optional<json> bodyObject(const Request& req) {
  // With exceptions off, a malformed body parses to a discarded value, which is not an object and
  // so ends up as nullopt too.
  auto v = json::parse(req.body, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// A missing member and one that is not a string both read as "", so callers need a single check
// for either.
std::string member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A SHA-256 digest has 32 bytes, that is 256 bits at 6 bits a character, which makes 43 base64url
// characters without padding.
bool isChallenge(std::string_view c) {
  return c.size() == 43 && std::all_of(c.begin(), c.end(), [](unsigned char ch) {
           return std::isalnum(ch) || ch == '-' || ch == '_';
         });
}

// The keys of a successful sign-in; each named key becomes an APIKey object.
Reply issueKeys(Server& server, const AuthOptions& o) {
  json keys = json::array();
  for (const IssuedKey& k : o.keys) {
    json entry = {{"org", k.org}};
    if (!k.orgName.empty()) entry["orgName"] = k.orgName;
    if (!k.project.empty()) entry["project"] = k.project;
    entry["key"] = k.key;
    // A key without a name is still handed out, but the store gets no object for it. The stored
    // object carries the name and the org, never the key text itself.
    if (!k.name.empty()) {
      entry["name"] = k.name;
      nlohmann::json obj = {{"apiVersion", "kelvo.dev/v1"},
                            {"kind", "APIKey"},
                            {"metadata", {{"name", k.name}}},
                            {"spec", {{"org", k.org}}}};
      (void)server.put(obj);
    }
    keys.push_back(std::move(entry));
  }
  return replyJSON(200, json{{"keys", keys}});
}

json identityJSON(const Identity& id) {
  json out = {{"kind", id.kind}};
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  opt("user", id.user);
  opt("email", id.email);
  opt("org", id.org);
  opt("orgName", id.orgName);
  opt("role", id.role);
  // Unset lists are written as null and empty ones as [], so a client can tell the two apart. The
  // text fields are left out when empty.
  out["projects"] = id.projects ? json(*id.projects) : json(nullptr);
  out["scopes"] = id.scopes ? json(*id.scopes) : json(nullptr);
  opt("serviceAccount", id.serviceAccount);
  opt("availableUSD", id.availableUSD);
  return out;
}

}  // namespace

std::vector<std::map<std::string, std::string>> Auth::consoleVisits() const {
  std::lock_guard lk(s_->mu);
  return s_->visits;
}

std::size_t Auth::openCodes() const {
  std::lock_guard lk(s_->mu);
  return s_->codes.size();
}

std::size_t Auth::redeemed() const {
  std::lock_guard lk(s_->mu);
  return s_->redeemed;
}

std::size_t Auth::devicePolls() const {
  std::lock_guard lk(s_->mu);
  return s_->polls;
}

void Auth::scriptDevicePolls(std::vector<std::string> errors) {
  std::lock_guard lk(s_->mu);
  // Drops what was left of the old script. With an empty list the next poll of an open device code
  // succeeds.
  s_->pollScript.assign(errors.begin(), errors.end());
}

Auth installAuth(Server& server, AuthOptions o) {
  auto st = std::make_shared<Auth::State>();
  // Everything needed from o is read before the move into opts two lines below; the base URL is
  // taken once, at installation.
  st->console = o.consoleURL.empty() ? server.baseURL() : o.consoleURL;
  st->pollScript.assign(o.devicePolls.begin(), o.devicePolls.end());
  st->opts = std::move(o);
  // The handlers keep a plain pointer, so the server must outlive them.
  Server* srv = &server;

  server.route("GET", "/.well-known/kelvo-configuration", [st](const Request&) -> std::optional<Reply> {
    std::lock_guard lk(st->mu);
    if (!st->opts.wellKnown) return replyStatus(404, "NotFound", "no configuration here");
    json doc = json::object();
    doc["apiVersion"] = "v1";
    if (st->opts.wellKnownConsole) doc["consoleURL"] = st->console;
    return replyJSON(200, doc);
  });

  server.route("GET", "/auth/whoami", [st](const Request& req) -> std::optional<Reply> {
    if (req.principal.empty()) return replyStatus(401, "Unauthorized", "authentication required");
    std::lock_guard lk(st->mu);
    Identity id;
    if (auto it = st->opts.identities.find(req.principal); it != st->opts.identities.end()) {
      id = it->second;
    } else {
      id.user = req.principal;
      id.org = "org-1";
      id.orgName = "Acme";
    }
    return replyJSON(200, identityJSON(id));
  });

  // The console's sign-in page: the user is taken to have signed in and
  // chosen their orgs; the browser goes back to the loopback callback.
  server.route("GET", "/cli-auth", [st](const Request& req) -> std::optional<Reply> {
    // The exact path is checked here, and nullopt declines any other path that reaches this
    // handler.
    if (req.path != "/cli-auth") return std::nullopt;
    auto q = parseQuery(req.query);
    std::lock_guard lk(st->mu);
    // Recorded before any check, so refused visits show up in consoleVisits too. It also has to
    // precede the q[...] lookups below, which add an empty entry for each missing key.
    st->visits.push_back(q);
    const std::string& state = q["state"];
    const std::string& challenge = q["code_challenge"];
    const std::string& port = q["port"];
    // The length limit comes before std::stoi, so the number cannot overflow: "65535" passes,
    // while "65536", "0" and "123456" are refused.
    bool portOK = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                  std::stoi(port) > 0 && std::stoi(port) < 65536;
    if (state.empty() || !isChallenge(challenge) || !portOK) return textReply(400, "bad sign-in request\n");
    std::string code = randomToken("code-");
    st->codes[code] = challenge;
    // The state was decoded by parseQuery and must be escaped again, or an & in it would split the
    // query. The code is made of base64url characters and needs no escaping.
    std::string location = "http://127.0.0.1:" + port + "/callback?state=" + queryEscape(state) + "&code=" + code;
    Reply r;
    r.status = 302;
    r.contentType = "text/html; charset=utf-8";
    r.headers.push_back({"Location", location});
    r.body = "<a href=\"" + location + "\">Found</a>.\n";
    return r;
  });

  server.route("POST", "/auth/cli-keys/redeem", [st, srv](const Request& req) -> std::optional<Reply> {
    auto body = bodyObject(req);
    if (!body) return replyStatus(400, "BadRequest", "the body is not a JSON object");
    std::string code = member(*body, "code");
    std::string verifier = member(*body, "codeVerifier");
    std::lock_guard lk(st->mu);
    auto it = st->codes.find(code);
    if (code.empty() || it == st->codes.end())
      return replyStatus(400, "BadRequest", "the sign-in code is invalid or was already used");
    std::string challenge = it->second;
    // Erasing first means a wrong verifier also uses up the code: openCodes falls by one while
    // redeemed stays the same.
    st->codes.erase(it);  // one try per code, right or wrong
    if (s256(verifier) != challenge)
      return replyStatus(400, "BadRequest", "the code verifier does not match the code challenge");
    st->redeemed++;
    return issueKeys(*srv, st->opts);
  });

  server.route("POST", "/auth/device/code", [st](const Request& req) -> std::optional<Reply> {
    auto body = bodyObject(req);
    if (!body || member(*body, "client_id") != "kelvo-cli") return oauthError("invalid_client");
    std::lock_guard lk(st->mu);
    std::string device = randomToken("dev-");
    st->deviceCodes[device] = true;
    json answer = {{"device_code", device},
                   {"user_code", st->opts.userCode},
                   {"verification_uri", st->console + "/device"},
                   {"verification_uri_complete", st->console + "/device?user_code=" + queryEscape(st->opts.userCode)},
                   {"expires_in", st->opts.expiresIn}};
    // Left out when unset, so that a test can see which polling interval the client falls back to.
    if (st->opts.interval) answer["interval"] = *st->opts.interval;
    return replyJSON(200, answer);
  });

  server.route("POST", "/auth/device/token", [st, srv](const Request& req) -> std::optional<Reply> {
    auto body = bodyObject(req);
    if (!body) return oauthError("invalid_request");
    if (member(*body, "grant_type") != "urn:ietf:params:oauth:grant-type:device_code")
      return oauthError("unsupported_grant_type");
    std::lock_guard lk(st->mu);
    auto it = st->deviceCodes.find(member(*body, "device_code"));
    if (it == st->deviceCodes.end()) return oauthError("invalid_grant");
    if (!it->second) return oauthError("expired_token");
    st->polls++;
    // The script is shared by all device codes of this server. With "authorization_pending" and
    // "slow_down" in it, the first two polls get these errors and the third gets the keys.
    if (!st->pollScript.empty()) {
      std::string next = st->pollScript.front();
      st->pollScript.pop_front();
      // These two errors end the grant, so the code is closed and later polls of it no longer
      // consume the script. Other errors leave it open for the next poll.
      if (next == "access_denied" || next == "expired_token") it->second = false;
      return oauthError(next);
    }
    // A device code yields keys once; polling it again answers expired_token.
    it->second = false;
    return issueKeys(*srv, st->opts);
  });

  return Auth(st);
}

}  // namespace kelvo::emulator
