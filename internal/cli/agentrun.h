// `kelvo agentrun`: the conversation and progress of one AgentRun, kept in
// its subresources — the last answer, the journal of steps, follow-up
// messages, the team report of a run that splits its work into subtasks, and
// the control requests (retry, redirect, cancel) for one of those subtasks.
// Creating, listing and deleting AgentRuns is the generic commands' work.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/printers/terminal.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "agentrun" with send, steps, answer, team, retry-task, redirect-task and
// cancel-task, in that order; the group itself refuses arguments with
// "unexpected arguments: ..." and otherwise shows its help.
std::unique_ptr<command::Command> newAgentRunCmd(core::App& a);

// One server text as the team report and the task commands print it: every
// control character (U+0000–U+001F, U+007F–U+009F) a blank, invalid UTF-8
// as U+FFFD, and a text of more than 100 code points cut to its first 100
// followed by "…".
std::string teamCell(std::string_view s);

// The team report of a `team` reply (JSON) for the run named run, written
// through an aligned-column writer to w, which goes to `to`; a reply that
// does not decode is the decoding error, and nothing is written then; else
// the writer's error.
Status printTeamReport(Writer& w, printers::Sink to, std::string_view reply, std::string_view run);

}  // namespace kelvo::cli
