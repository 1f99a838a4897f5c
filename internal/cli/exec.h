// Processes of running work: `exec` creates a Process under a Job, Sandbox
// or Workspace and attaches the terminal to it, `attach` joins an existing
// one; both stream over the remote-command protocol on a WebSocket, with the
// local terminal raw and its sizes sent when the process has one. Also the
// retry while a Sandbox starts and the WebSocket dial that port-forward
// shares.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::command {
class Command;
}
namespace kelvo::ws {
class Conn;
}

namespace kelvo::cli::core {
class App;
struct session;
struct target;
}

namespace kelvo::cli {

// Builds `exec` ("exec [-it] KIND/NAME -- COMMAND [ARGS...]") and `attach`
// ("attach KIND/NAME --process N [-it]").
std::unique_ptr<command::Command> newExecCmd(core::App& a);
std::unique_ptr<command::Command> newAttachCmd(core::App& a);

// Creates a Process running command under the one work object that
// objectArgs name (KIND/NAME, or KIND NAME), waiting while a Sandbox starts,
// and attaches to it; tty on input that is no terminal is dropped as
// attachProcess drops it, before the Process is made. Success when the
// remote process exits with 0; an exitError with its code and no message
// for another code; otherwise the session's error, "expected one KIND/NAME,
// got N objects", the creation's apiError or the streaming error.
Status runExec(core::App& a, const Context& ctx, const std::vector<std::string>& objectArgs,
               const std::vector<std::string>& command, bool in, bool tty, const core::target& member);

// Repeats attempt while the server answers that the Sandbox is starting
// (an apiError with reason "SandboxStarting"), for at most 10 minutes on the
// App clock from the first attempt: the first wait writes "LABEL is
// starting; waiting for it" on the error stream, each waits
// details.retryAfterSeconds when above 0, else 2 s. Returns the attempt's
// result, or ctx's cause when it ends during a wait.
Status whileStarting(core::App& a, const Context& ctx, std::string_view label, const std::function<Status()>& attempt);

// Attaches to the Process NAME of project over the session's server: the
// query stderr, stdin, stdout, tty; output to the App's output, the error
// stream only without a terminal, input when in or tty. With tty and a
// terminal on the App's input, that terminal is raw for the stream and its
// sizes go along; with tty on any other input, which a remote terminal would
// never see end, "Unable to use a TTY - input is not a terminal or the right
// kind of file" goes to the error stream and the stream runs without a
// terminal, the input attached. A remote exit code other than 0 becomes an
// exitError with no message.
Status attachProcess(core::App& a, const Context& ctx, const core::session& s, const std::string& project,
                     const std::string& name, bool in, bool tty);

// Dials a streaming endpoint of the session's server (an https or http
// URL): the bearer key and the user agent of restConfig, its CA settings,
// the App clock, the one protocol given, which the server must select;
// logged like every request with --verbose. An answer other than 101 is the
// server's error (statusFromAnswer), so it renders as "Error from server".
Result<std::unique_ptr<ws::Conn>> dialStream(core::App& a, const Context& ctx, const core::session& s,
                                             const std::string& url, const std::string& protocol);

}  // namespace kelvo::cli
