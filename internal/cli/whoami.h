// `kelvo whoami` and the signed-in principal that several commands ask the
// server for (sign-in with a token, console links, the user label of get).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The server's description of the signed-in principal (GET /auth/whoami).
struct whoami {
  std::string Kind;
  std::string User;  // empty for principals that are not users
  std::string Email;
  std::string Org;
  std::string OrgName;
  std::string Role;
  std::vector<std::string> Projects;  // "*" stands for all; empty: no restriction
  std::vector<std::string> Scopes;
  std::string ServiceAccount;
  std::string AvailableUSD;  // decimal US dollars
};
KELVO_RECORD(whoami,
             KELVO_FIELD(Kind, "kind", Always),
             KELVO_FIELD(User, "user", Empty),
             KELVO_FIELD(Email, "email", Empty),
             KELVO_FIELD(Org, "org", Empty),
             KELVO_FIELD(OrgName, "orgName", Empty),
             KELVO_FIELD(Role, "role", Empty),
             KELVO_FIELD(Projects, "projects", Always),
             KELVO_FIELD(Scopes, "scopes", Always),
             KELVO_FIELD(ServiceAccount, "serviceAccount", Empty),
             KELVO_FIELD(AvailableUSD, "availableUSD", Empty));

// The principal's path below the server.
inline constexpr std::string_view kWhoamiPath = "/auth/whoami";

// The signed-in principal of g's session. Fails with "not logged in: run
// `kelvo login`, or set KELVO_API_KEY" when the session has no token, else
// with the JSON call's error (a server rejection is its apiError).
Result<whoami> fetchWhoami(core::App& a, const Context& ctx, core::getter& g);

// The label of the signed-in user: "" for a principal without a user,
// otherwise userLabel of its user id; fetchWhoami's error on failure.
Result<std::string> whoamiName(core::App& a, const Context& ctx, core::getter& g);

// The record as JSON indented by two blanks (no line end).
std::string whoamiJSON(const whoami& w);

// "whoami": the principal as a table, or as JSON with `-o json`.
std::unique_ptr<command::Command> newWhoamiCmd(core::App& a);

}  // namespace kelvo::cli
