// The pieces that deal with the organisation's members: `create invite`,
// and the budget generator's --scope-member, which limits a budget to the
// spend of one member found by e-mail address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/generate.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// "invite --email EMAIL [--role ROLE] [--projects P,...]".
std::unique_ptr<command::Command> newCreateInviteCmd(core::App& a);

// The flags hook of budget: --scope-member.
void memberFlag(command::Command& cmd);

// The prepare hook of budget: --scope-member's member as the label
// selector kelvo.dev/created-by at spec.scope.selector.matchLabels.
Result<afterFunc> scopeMember(core::App& a, command::Command& cmd, core::getter& g, json::Value& manifest,
                              const createOptions& o);

// The typed user id of the member whose address equals email, ignoring
// case; a usage error naming `kelvo get members` when there is none.
Result<std::string> memberByEmail(const Context& ctx, core::getter& g, std::string_view email);

}  // namespace kelvo::cli
