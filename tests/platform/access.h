// The emulator's access kinds. An APIKey created through the API answers,
// that once, with its key at status.token, and the key then signs in as
// its creator until the APIKey is deleted. POST .../serviceaccounts/NAME/
// tokens mints a ServiceAccount key ({"duration", "scopes"} in,
// {"token", "expirationTime"} out; 90 days unless asked, at most 8760h).
// POST /apis/kelvo.dev/v1/invites takes {"email", "role", "projects"} and
// answers the Invite it made, which expires after seven days. An
// EnrollmentToken answers its install command once, at
// status.installCommand. Every key the server accepts at start has a Member
// (its user, with the e-mail address USER@example.com).
#pragma once

#include <cstddef>

namespace kelvo::emulator {

class Server;

class Access {
 public:
  // Keys minted so far (API keys and ServiceAccount tokens).
  std::size_t minted() const;

  struct Impl;
  explicit Access(Impl& impl) : impl_(&impl) {}

 private:
  Impl* impl_;
};

// Installs the access kinds on s (once) and returns their controls.
Access& access(Server& s);

}  // namespace kelvo::emulator
