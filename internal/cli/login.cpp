/*
 * Signs a user in to Kelvo and out again. Sign-in settles which server to talk to, obtains a list
 * of API keys by one of three flows (loopback browser callback, device code, or a key on standard
 * input), and hands that list to saveLogin, which fills the keychain first and the contexts file
 * second. The two interactive flows turn timers, cancellation and callbacks into wake events on
 * one channel, so a single receive decides what happens next. Sign-out walks the same state
 * backwards: it revokes the key on the server, drops it from the keychain, then removes the
 * context.
 */
#include "internal/cli/login.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/core/session.h"
#include "internal/cli/login_callback.h"
#include "internal/cli/ssh.h"
#include "internal/cli/system/system.h"
#include "internal/cli/whoami.h"
#include "internal/codec/base64.h"
#include "internal/command/command.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/records/codec.h"

namespace kelvo::cli {

using core::App, core::usagef, core::noArgs, core::getter, core::apiError, core::kDefaultAPIURL, core::orgRef,
      core::loadConfig, core::modifyConfig, core::contextRef, core::contextName, core::setContext, core::consoleURL,
      core::resolve, core::storeKey, core::deleteKey, core::isWebURL;

KELVO_RECORD_CODEC(loginKey);
KELVO_RECORD_CODEC(loginKeys);

namespace {

// The flag set writes into these fields while parsing and runLogin reads them afterwards. An empty
// apiURL keeps the resolved server; an empty consoleURL leaves the choice to consoleOrigin.
struct loginOptions {
  bool device = false;
  bool withToken = false;
  std::string apiURL;
  std::string consoleURL;
};

// The device authorization answer (RFC 8628 names).
struct deviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::int64_t ExpiresIn = 0;
  std::optional<std::int64_t> Interval;  // absent is not the same as 0
};
KELVO_RECORD(deviceCode,
             KELVO_FIELD(DeviceCode, "device_code", Always),
             KELVO_FIELD(UserCode, "user_code", Always),
             KELVO_FIELD(VerificationURI, "verification_uri", Always),
             KELVO_FIELD(VerificationURIComplete, "verification_uri_complete", Always),
             KELVO_FIELD(ExpiresIn, "expires_in", Always),
             KELVO_FIELD(Interval, "interval", Empty));
KELVO_RECORD_CODEC(deviceCode);

// Shared by both ways a code can run out: the local expiry timer and the server's expired_token
// answer.
constexpr std::string_view kExpired = "the device code expired; run `kelvo login --device` again";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr Duration kDefaultPollInterval = std::chrono::seconds(5);
constexpr Duration kSlowDownStep = std::chrono::seconds(5);
// A server may name any interval; polling faster than this would only load it.
constexpr Duration kMinPollInterval = std::chrono::seconds(1);

// Removes every trailing c, not just one, so "host//" becomes "host"; a string made only of c
// becomes empty.
std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// What is said may quote the server (an org name, a verification URL).
void say(App& a, std::string_view text) { (void)a.errOut().write(printers::shown(text, a.errSink())); }

// A null answer yields an empty list rather than an error here; saveLogin is what then refuses it.
Result<std::vector<loginKey>> decodeKeys(const nlohmann::json& answer) {
  loginKeys keys;
  if (!answer.is_null()) {
    if (auto st = records::decode(answer, keys); !st) return fail(st.error());
  }
  return std::move(keys.Keys);
}

// The events one wait of a sign-in flow selects from.
enum class wake { context, deadline, serverEnded, code, tick };

// The server and token must be settled before the getter is built, because the flows send their
// requests through it and saveLogin records g.s.Server in the new contexts.
Status runLogin(App& a, command::Command& cmd, const loginOptions& o) {
  auto s = resolveForSignIn(a);
  if (!s) return fail(s.error());
  if (!o.apiURL.empty()) {
    std::string server = trimRight(o.apiURL, '/');
    // The resolved key belongs to the resolved server; another server never
    // gets to see it.
    if (server != s->Server) s->Token.clear();
    // The comparison above uses the trimmed form, so naming the resolved server with an extra
    // trailing "/" does not lose its token.
    s->Server = server;
  }
  getter g(a, *s);
  g.console = trimRight(o.consoleURL, '/');
  Context ctx = cmd.context();

  if (o.withToken && o.device) return fail(usagef("--device and --with-token are exclusive"));
  Result<std::vector<loginKey>> keys = o.withToken ? loginWithToken(a, ctx, g)
                                       : o.device  ? loginDevice(a, ctx, g)
                                                   : loginLoopback(a, ctx, g);
  if (!keys) return fail(keys.error());
  if (auto st = saveLogin(a, g.s.Server, *keys, preferredOrg(a)); !st) return st;
  // A key read from standard input is a machine's (CI): no desktop SSH.
  if (o.withToken) return {};
  // By now the keys and contexts are stored, and a failure here does not undo them. The wrapped
  // message therefore says that sign-in itself succeeded.
  if (auto st = enrollWorkspaceSSH(a, ctx, g.s.Server, *keys); !st) {
    return fail(st.error().wrap("signed in, but automatic Workspace SSH setup failed"));
  }
  return {};
}

// Only a missing context or an unreadable or unwritable contexts file makes logout fail. Trouble
// with the server or the keychain is a warning, so a user who is offline can still drop the
// context.
Status runLogout(App& a, command::Command& cmd) {
  auto cfg = loadConfig(a);
  if (!cfg) return fail(cfg.error());
  auto s = resolve(a);
  if (!s) return fail(s.error());
  std::optional<kube::ContextEntry> entry;
  if (!s->Context.empty()) entry = cfg->context(s->Context);
  if (!entry) return fail(newError("not logged in"));
  const std::string& name = s->Context;

  orgRef ref = contextRef(&*entry);
  // This is the key object's name on the server, not the secret. It is empty for a context made by
  // --with-token, since loginWithToken sets no Name, so such a key is not revoked here.
  if (!ref.Key.empty()) {
    getter g(a, *s);
    // Escaping keeps the name a single path segment even if it holds a "/".
    Status st = g.rawJSON(cmd.context(), "DELETE", "/apis/kelvo.dev/v1/apikeys/" + gotext::pathEscape(ref.Key));
    if (!st) say(a, fmt::format("warning: could not revoke the key: {}\n", st.error().what()));
  }
  if (Status st = deleteKey(a, name); !st) say(a, fmt::format("warning: {}\n", st.error().what()));

  // The file is read again under its lock: what others changed while the
  // key was revoked stays.
  return modifyConfig(a, [&](kube::Config& c) -> Status {
    // The user entry's name is known only through the context, so it has to be looked up before
    // the context is removed.
    if (auto now = c.context(name); now && !now->user.empty()) c.removeUser(now->user);
    c.removeContext(name);
    // Another process may have switched contexts in the meantime; its choice is kept unless it is
    // the context being removed.
    if (c.currentContext() == name) c.setCurrentContext("");
    say(a, fmt::format("Logged out of context {}\n", name));
    return {};
  });
}

}  // namespace

std::string randomString(std::size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes reports success only as 1, and its failures include -1, so a plain non-zero test
  // would accept a failure.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    std::fputs("kelvo: the system's random source failed\n", stderr);
    std::abort();
  }
  return codec::base64URL(bytes);
}

// The hash covers the verifier's Base64 text, the same string loginLoopback later posts as
// codeVerifier, not the random bytes behind it.
std::string codeChallenge(std::string_view verifier) { return codec::base64URL(digest::sha256(verifier)); }

std::string deviceError(const Error& err) {
  const apiError* e = err.as<apiError>();
  if (e == nullptr) return "";
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so falls out at the next check.
  auto body = nlohmann::json::parse(e->body(), nullptr, false);
  if (!body.is_object()) return "";
  auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string consoleOrigin(getter& g, const Context& ctx) {
  if (!g.console.empty()) return g.console;
  nlohmann::json doc;
  // A failed request, a missing member or an unsuitable URL all fall through to the address
  // derived from the server, so discovery problems never stop sign-in.
  if (g.rawJSON(ctx, "GET", "/.well-known/kelvo-configuration", {}, {}, nullptr, &doc) && doc.is_object()) {
    auto it = doc.find("consoleURL");
    if (it != doc.end() && it->is_string() && isWebURL(it->get<std::string>())) {
      return trimRight(it->get<std::string>(), '/');
    }
  }
  return consoleURL(g.s.Server);
}

std::string preferredOrg(const App& a) { return !a.globals().org.empty() ? a.globals().org : a.env().Org; }

Result<std::vector<loginKey>> loginWithToken(App& a, const Context& ctx, getter& g) {
  auto line = readLine(a.in());
  // End of input after some text is accepted, so a key piped without a final newline works. A bare
  // newline passes this check and is caught as an empty key after trimming.
  if (!line || (line->eof && line->text.empty())) return fail(usagef("--with-token reads the API key from stdin"));
  std::string key(trimSpace(line->text));
  if (key.empty()) return fail(usagef("--with-token read an empty key"));

  // Placing the key in the session makes the whoami request run with it. A key the server refuses
  // thus ends sign-in before anything is stored, and the answer supplies the org for the context
  // name.
  g.s.Token = key;
  nlohmann::json answer;
  if (Status st = g.rawJSON(ctx, "GET", std::string(kWhoamiPath), {}, {}, nullptr, &answer); !st)
    return fail(st.error());
  whoami w;
  if (!answer.is_null()) {
    if (Status st = records::decode(answer, w); !st) return fail(st.error());
  }
  loginKey k;
  k.Org = w.Org;
  k.OrgName = w.OrgName;
  k.Key = key;
  return std::vector<loginKey>{k};
}

Result<std::vector<loginKey>> loginLoopback(App& a, const Context& ctx, getter& g) {
  // The verifier stays in this process until redemption; the browser URL carries only its
  // challenge. The state ties the callback to this attempt, as loginCallback rejects a request
  // with a different one.
  std::string verifier = randomString(32);
  std::string state = randomString(16);
  std::string challenge = codeChallenge(verifier);

  // Listening comes before the URL is built because the system picks the port and the URL must
  // name it. A browser that connects before serve starts waits in the listen backlog.
  auto server = loopbackServer::listen();
  if (!server) return fail(server.error());
  // Declared after the server: it closes first (server, its thread, then the
  // listener), on every way out.
  ScopeExit closeServer{[&] { (*server)->close(); }};

  std::string host = system::hostName();

  kube::QueryValues q = {{"port", std::to_string((*server)->port())},
                         {"state", state},
                         {"code_challenge", challenge},
                         {"host", host}};
  if (std::string org = preferredOrg(a); !org.empty()) q.emplace_back("org", org);
  std::string url = consoleOrigin(g, ctx) + "/cli-auth?" + kube::encodeQuery(q);
  say(a, fmt::format("Opening {}\n", url));
  bool opened = false;
  // The URL may come from the server's configuration, so only a web URL is passed to the opener.
  // Without an opener, or when it fails, the user continues by hand from the printed URL.
  if (a.OpenBrowser && isWebURL(url)) opened = static_cast<bool>(a.OpenBrowser(url));
  if (!opened) say(a, "Open that URL in a browser to continue.\n");

  // The callbacks hold shared ownership of the channels, so one that fires late, after this
  // function has returned, still has a live channel to send to.
  auto events = std::make_shared<Channel<wake>>(8);
  // Room for one code means a repeated callback cannot replace the first while it is unread.
  auto codes = std::make_shared<Channel<std::string>>(1);
  // The handler queues the code before it sends wake::code, so the code is already there when the
  // wait below ends.
  auto ended = (*server)->serve(loginCallback(state, codes, [events] { events->trySend(wake::code); }),
                                kCallbackHeaderTimeout, [events] { events->trySend(wake::serverEnded); });

  auto unwatch = ctx.afterFunc([events] { events->trySend(wake::context); });
  auto timer = a.Clock->afterFunc(kBrowserWait, [events] { events->trySend(wake::deadline); });
  // Exactly one event is taken, so whichever comes first decides the outcome.
  wake w = events->recv().value_or(wake::context);
  unwatch();
  timer->stop();

  switch (w) {
    case wake::context:
      return fail(ctx.err().value_or(canceledError()));
    case wake::deadline:
      return fail(newError("timed out waiting for the browser sign-in"));
    case wake::serverEnded:
      return fail(ended->tryRecv().value_or(newError("http: Server closed")));
    default:
      break;
  }
  // A callback without a code gives an empty string, which is still posted and left to the server
  // to judge.
  std::string code = codes->tryRecv().value_or("");
  nlohmann::json body = {{"code", code}, {"codeVerifier", verifier}};
  nlohmann::json answer;
  if (Status st = g.rawJSON(ctx, "POST", "/auth/cli-keys/redeem", {}, {}, &body, &answer); !st)
    return fail(st.error());
  return decodeKeys(answer);
}

// Polls until the server returns keys, gives a final error, or the code's lifetime or the context
// ends. The first poll goes out at once; each wait follows a poll.
Result<std::vector<loginKey>> loginDevice(App& a, const Context& ctx, getter& g) {
  nlohmann::json request = {{"client_id", "kelvo-cli"}};
  nlohmann::json answer;
  if (Status st = g.rawJSON(ctx, "POST", "/auth/device/code", {}, {}, &request, &answer); !st)
    return fail(st.error());
  deviceCode dc;
  if (!answer.is_null()) {
    if (Status st = records::decode(answer, dc); !st) return fail(st.error());
  }
  say(a, fmt::format("Open {} and enter the code {}\n", dc.VerificationURI, dc.UserCode));
  if (!dc.VerificationURIComplete.empty()) say(a, fmt::format("or open {}\n", dc.VerificationURIComplete));

  Duration interval = kDefaultPollInterval;
  // An absent interval keeps 5 seconds, a stated 0 is raised to 1 second, and a stated 8 stays 8.
  if (dc.Interval) interval = std::max<Duration>(saturatingSeconds(*dc.Interval), kMinPollInterval);
  // A zero or negative lifetime becomes one second, which still lets the first poll run.
  Duration lifetime = dc.ExpiresIn > 0 ? saturatingSeconds(dc.ExpiresIn) : std::chrono::seconds(1);

  auto events = std::make_shared<Channel<wake>>(8);
  auto expiry = a.Clock->afterFunc(lifetime, [events] { events->trySend(wake::deadline); });
  auto unwatch = ctx.afterFunc([events] { events->trySend(wake::context); });
  ScopeExit stopWatching{[&] {
    unwatch();
    expiry->stop();
  }};

  nlohmann::json poll = {{"grant_type", kDeviceGrant}, {"device_code", dc.DeviceCode}};
  for (;;) {
    nlohmann::json keys;
    Status st = g.rawJSON(ctx, "POST", "/auth/device/token", {}, {}, &poll, &keys);
    if (st) return decodeKeys(keys);
    std::string code = deviceError(st.error());
    if (code == "slow_down") {
      // The increase lasts for the rest of the flow: from 5 seconds, two slow_down answers lead to
      // 10 and then 15.
      interval = saturatingAdd(interval, kSlowDownStep);
    } else if (code == "access_denied") {
      return fail(newError("sign-in was denied in the console"));
    } else if (code == "expired_token") {
      return fail(newError(std::string(kExpired)));
    } else if (code != "authorization_pending") {
      // This also takes the empty code deviceError gives for errors without an OAuth body, so a
      // network failure ends the flow instead of being retried.
      return fail(st.error());
    }

    auto tick = a.Clock->afterFunc(interval, [events] { events->trySend(wake::tick); });
    // A deadline that passes during a request does not interrupt it: keys returned by that request
    // still win, otherwise the queued event is received here. A received tick is used up before
    // the next is armed, so no stale tick shortens a later wait.
    wake w = events->recv().value_or(wake::context);
    tick->stop();
    if (w == wake::context) return fail(ctx.err().value_or(canceledError()));
    if (w == wake::deadline) return fail(newError(std::string(kExpired)));
  }
}

// The keychain entry and the context share the name contextName makes from the org's label, which
// is how logout finds the key again from the context alone.
Status saveLogin(App& a, const std::string& server, const std::vector<loginKey>& keys, const std::string& preferred) {
  if (keys.empty()) return fail(newError("the server returned no API keys"));
  // A contexts file that cannot be read ends sign-in before any key is kept.
  if (auto cfg = loadConfig(a); !cfg) return fail(cfg.error());
  auto labelOf = [](const loginKey& k) -> const std::string& { return !k.OrgName.empty() ? k.OrgName : k.Org; };
  // The keys first, outside the contexts file's lock: a slow keychain never
  // holds up another kelvo or kubectl changing the file.
  for (const loginKey& k : keys) {
    // A failure here leaves earlier keys in the keychain but writes no context for them.
    if (Status st = storeKey(a, contextName(labelOf(k)), k.Key); !st) return st;
  }
  return modifyConfig(a, [&](kube::Config& cfg) -> Status {
    std::string current;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const loginKey& k = keys[i];
      std::string name = contextName(labelOf(k));
      setContext(cfg, name, server, orgRef{name, k.Name}, k.Project.empty() ? "default" : k.Project);
      // With orgs A, B and C and B preferred, current goes from A to B and stays there. Without a
      // match it remains A; with several matches the last one wins.
      if (i == 0 || (!preferred.empty() && (preferred == name || preferred == k.Org))) current = name;
      say(a, fmt::format("Logged in to org {} (context {})\n", labelOf(k), name));
    }
    cfg.setCurrentContext(current);
    return {};
  });
}

std::unique_ptr<command::Command> newLoginCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("login [--device | --with-token]",
                                                "Sign in through the console and store one API key per chosen org");
  cmd->longHelp =
      "Opens the console, where you sign in (or sign up) and choose orgs; kelvo stores one 90-day API key per\n"
      "org in the OS keychain and writes one context per org. Interactive sign-in also creates or reuses your local\n"
      "SSH key and configures access to all current and future Workspaces in those orgs.\n"
      "--device prints a code to enter on another device;\n"
      "--with-token reads an API key from stdin (CI).";
  cmd->example =
      "  kelvo login\n"
      "  kelvo login --device\n"
      "  echo \"$KELVO_API_KEY\" | kelvo login --with-token";
  cmd->args = noArgs;
  // The flags refer to these fields and the run callback reads them after this function has
  // returned, so the callback shares ownership to keep them alive. The App is captured by
  // reference and must outlive the command.
  auto o = std::make_shared<loginOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.boolVar(o->device, "device", "", false, "Sign in from another device with a one-time code (RFC 8628)");
  fs.boolVar(o->withToken, "with-token", "", false, "Read an API key from stdin");
  fs.stringVar(o->apiURL, "api-url", "", "", "API server (default " + std::string(kDefaultAPIURL) + ")");
  fs.stringVar(o->consoleURL, "console-url", "", "", "Console origin (default: what the API server names)");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) { return runLogin(a, c, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newLogoutCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("logout", "Revoke the context's CLI key and remove the context");
  cmd->args = noArgs;
  cmd->run = [&a](command::Command& c, const std::vector<std::string>&) { return runLogout(a, c); };
  return cmd;
}

}  // namespace kelvo::cli
