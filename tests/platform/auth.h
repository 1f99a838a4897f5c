// The emulator's sign-in side: the principal of an API key (GET
// /auth/whoami), the well-known configuration document that names the
// console, the console's sign-in page (GET /cli-auth), which sends the
// browser back to the client's loopback callback with a one-time code,
// redemption of that code against its S256 challenge, and the device
// authorization grant with scripted poll answers. Keys handed out become
// APIKey objects in the store, so revoking one is a DELETE the store serves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::emulator {

class Server;

// One organisation's key as sign-in hands it out. To be usable afterwards,
// `key` must be one of the server's accepted tokens.
struct IssuedKey {
  std::string org;
  std::string orgName;
  std::string project;
  std::string key;
  std::string name;  // the APIKey object; empty: none is made
};

// What GET /auth/whoami answers for one principal.
struct Identity {
  std::string kind = "User";
  std::string user;
  std::string email;
  std::string org;
  std::string orgName;
  std::string role;
  std::optional<std::vector<std::string>> projects;
  std::optional<std::vector<std::string>> scopes;
  std::string serviceAccount;
  std::string availableUSD;
};

struct AuthOptions {
  // "consoleURL" of GET /.well-known/kelvo-configuration, written as given
  // (an ftp:// or host-less value tests the client's fallback). Empty: the
  // emulator's own base URL, where it serves the console page itself.
  std::string consoleURL;
  // False: the well-known document answers 404.
  bool wellKnown = true;
  // False: the document has no "consoleURL" member.
  bool wellKnownConsole = true;
  // The keys redemption and a successful device poll answer with.
  std::vector<IssuedKey> keys;
  // The principals of GET /auth/whoami by user (Principal::user); a user
  // without an entry is described as {kind User, user, org "org-1",
  // orgName "Acme"}.
  std::map<std::string, Identity> identities;

  // The device authorization answer.
  std::string userCode = "WDJB-MJHT";
  std::int64_t expiresIn = 600;
  std::optional<std::int64_t> interval;  // nullopt: no "interval" member
  // The OAuth error of each poll before the first success, in order
  // ("authorization_pending", "slow_down", "access_denied",
  // "expired_token", ...). Once used up, polls get the keys.
  std::vector<std::string> devicePolls;
};

// The state of the sign-in side, for tests to read and steer. Thread-safe.
class Auth {
 public:
  // Each query the console page was opened with (decoded key → value).
  std::vector<std::map<std::string, std::string>> consoleVisits() const;
  // The codes handed out that have not been redeemed yet.
  std::size_t openCodes() const;
  // Redemptions that succeeded.
  std::size_t redeemed() const;
  // Polls of /auth/device/token answered so far.
  std::size_t devicePolls() const;
  // Replaces the remaining device poll script.
  void scriptDevicePolls(std::vector<std::string> errors);

  struct State;
  explicit Auth(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// Registers the sign-in endpoints on s (once per server).
Auth installAuth(Server& s, AuthOptions o = {});

}  // namespace kelvo::emulator
