// Child processes: start a program with inherited or redirected standard
// streams and environment, wait for its end, and kill it when a context
// ends. The child starts with an empty signal mask and every signal at its
// default disposition, whatever this process blocks or ignores, and stays in
// our process group so the terminal's Ctrl+C reaches it as it reaches us
// (unless it is asked to lead a group of its own). It gets descriptors 0, 1
// and 2 and no other, close-on-exec or not.
//
// On Windows the child is started with CreateProcessW and inherits its three
// standard handles and no other handle, inheritable or not. Its command line
// is argv quoted by the rules the C runtime's parser undoes (a word with a
// blank, a tab or a double quote, or an empty one, in double quotes, with
// backslashes doubled only before a quote); a batch file runs under cmd.exe,
// which reads % and double quotes anywhere, so an argument for one that holds
// %, !, a double quote or a line break is refused. Windows has no signals:
// any signal ends the child (TerminateProcess), and the child is reported as
// ended by it; a group of its own is a job object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::proc {

struct Options {
  // argv[0] names the program: searched on PATH unless it holds a slash
  // (on Windows a slash, a backslash or a colon). The child sees argv
  // unchanged (argv[0] as given, not the found path).
  std::vector<std::string> argv;
  // The child's standard streams. Null: this process's own descriptor is
  // inherited. A stream with a descriptor is handed over as it is; any other
  // is connected through a pipe that a thread of ours copies.
  Reader* in = nullptr;
  Writer* out = nullptr;
  Writer* err = nullptr;
  // "NAME=value" entries; nullopt: this process's whole environment.
  std::optional<std::vector<std::string>> env;
  // The child leads a process group of its own, which ends with it: its
  // signals and run()'s kill reach the whole group, and whatever it leaves
  // running in the group is killed once it has ended. For work that starts
  // processes of its own and must not outlive its end (a Job's command).
  bool ownProcessGroup = false;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit status, when it exited on its own
  int signal = 0;  // the signal that ended it, or 0
  bool coreDumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return exited() && code == 0; }
  // The code a shell reports: the status, or 128 plus the signal.
  int shellCode() const;
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string text() const;
};

// The file a program name stands for: a name with a slash as it is, else the
// first executable regular file of that name in an absolute PATH entry
// (relative entries would make the choice depend on the working directory).
// Error: `exec: "NAME": executable file not found in $PATH`. On Windows PATH
// is split at semicolons, the name is also tried with each extension of
// PATHEXT (".COM;.EXE;.BAT;.CMD" when unset), any regular file counts as
// executable, and the error ends "in %PATH%".
Result<std::string> findProgram(const std::string& name);

// A started child. Destroying one that was not waited for kills and reaps it.
class Child {
 public:
  // Starts opts.argv. Error: findProgram's, or "fork/exec PATH: REASON".
  // The streams in opts must outlive wait().
  static Result<Child> start(const Options& opts);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Blocks until the child has ended and its piped streams are drained.
  // Error: "wait: REASON" when the operating system cannot report it.
  Result<ExitStatus> wait();
  // Sends sig (to its whole group when it leads one) unless the child has
  // already been reaped (never a reused pid).
  void signal(int sig);

 private:
  friend Result<ExitStatus> run(const kelvo::Context& ctx, const Options& opts);
  friend Status startDetached(const Options& opts);
  struct State;
  explicit Child(std::shared_ptr<State> s);
  // Kills and reaps a child that was not waited for.
  void endUnlessWaited();
  // Shared with the context callback of run(), which may still be running
  // on the cancelling thread when the Child is gone.
  std::shared_ptr<State> s_;
};

// Starts opts.argv, waits for its end and returns how it ended. When ctx ends
// first, the child is killed with SIGKILL (and reported as killed). Errors:
// as Child::start and Child::wait.
Result<ExitStatus> run(const kelvo::Context& ctx, const Options& opts);

// Starts opts.argv and lets it run on its own (a browser opener): it is
// neither waited for nor killed, and it outlives this process. Its streams
// are inherited or handed over; one that would need a pipe is refused with
// "exec: a detached program takes no piped stream". Errors: as Child::start.
Status startDetached(const Options& opts);

}  // namespace kelvo::proc
