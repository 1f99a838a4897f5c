// The hooks and value converters the generator rows of credentials and
// agent runs attach: flag aliases, key lifetimes, project binding,
// server-named enrollment tokens, the refused session flag of agent runs
// and the SSH key set-up.
#pragma once

namespace kelvo::command {
class Command;
}

namespace kelvo::cli {

// The `flags` hook of agentrun: a hidden --session that is refused before
// anything else, pointing at `kelvo agentrun send`.
void refuseSession(command::Command& cmd);

}  // namespace kelvo::cli
