// Sign-in and sign-out: `kelvo login` through the browser (a loopback
// callback with PKCE), from another device (the device authorization grant)
// or with a key from standard input; the storing of one API key and one
// context per organisation; and `kelvo logout`.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/records/fields.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// One organisation's key in the server's sign-in answer.
struct loginKey {
  std::string Org;      // the organisation's ID
  std::string OrgName;  // its display name
  std::string Project;  // project of the new context; empty means "default"
  std::string Key;      // the API key itself
  std::string Name;     // the key object's name on the server (logout revokes it)
};
KELVO_RECORD(loginKey,
             KELVO_FIELD(Org, "org", Always),
             KELVO_FIELD(OrgName, "orgName", Empty),
             KELVO_FIELD(Project, "project", Empty),
             KELVO_FIELD(Key, "key", Always),
             KELVO_FIELD(Name, "name", Empty));

// The answer of key redemption and of the device-token poll.
struct loginKeys {
  std::vector<loginKey> Keys;
};
KELVO_RECORD(loginKeys, KELVO_FIELD(Keys, "keys", Always));

// How long the browser sign-in waits for the callback, on the App clock.
inline constexpr Duration kBrowserWait = std::chrono::minutes(10);
// The loopback server's limit for the head of a request.
inline constexpr Duration kCallbackHeaderTimeout = std::chrono::seconds(10);

// n bytes from the secure random source as unpadded URL-safe Base64
// (43 characters for 32 bytes, 22 for 16). Aborts the process when the
// system has no randomness to give: nothing may go on with a guessable value.
std::string randomString(std::size_t n);

// The S256 code challenge of a PKCE verifier: unpadded URL-safe Base64 of
// SHA-256 of it.
std::string codeChallenge(std::string_view verifier);

// The OAuth error code of a failed device-token poll: the "error" member of
// an API error's raw body; "" for other errors or bodies without it.
std::string deviceError(const Error& err);

// The console origin: g.console when set; else the "consoleURL" of the
// server's well-known configuration when it is an http or https URL with a
// host (trailing "/" removed); else consoleURL of the session's server.
// Never fails.
std::string consoleOrigin(core::getter& g, const Context& ctx);

// The preferred organisation: the first non-empty of --org and KELVO_ORG.
std::string preferredOrg(const core::App& a);

// The three ways to a list of keys; each returns the server's keys or the
// flow's error (usage errors for bad standard input, the server's errors,
// the fixed texts of time-out, denial and expiry).
Result<std::vector<loginKey>> loginWithToken(core::App& a, const Context& ctx, core::getter& g);
Result<std::vector<loginKey>> loginLoopback(core::App& a, const Context& ctx, core::getter& g);
Result<std::vector<loginKey>> loginDevice(core::App& a, const Context& ctx, core::getter& g);

// Stores each key under the context of its organisation, writes one
// context per key for server and makes one current (the first key's,
// replaced by a later key whose context name or Org equals preferred).
// Fails with "the server returned no API keys" for an empty list, with the
// contexts file's load or save error, or with storeKey's error (the
// contexts file is then not written).
Status saveLogin(core::App& a, const std::string& server, const std::vector<loginKey>& keys,
                 const std::string& preferred);

// "login [--device | --with-token]".
std::unique_ptr<command::Command> newLoginCmd(core::App& a);
// "logout": revokes the resolved context's key and removes the context.
std::unique_ptr<command::Command> newLogoutCmd(core::App& a);

}  // namespace kelvo::cli
