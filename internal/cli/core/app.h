// The application object of one invocation: the streams, settings and
// operating-system hooks every command works through, and the start-up road
// (Run) that maps each outcome to the process's exit code. A host that embeds
// the client builds its own App with substitute hooks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/transport/transport.h"

namespace kelvo {
class Clock;
}
namespace kelvo::command {
class Command;
}
namespace kelvo::kube {
struct apiStatus;
}
namespace kelvo::printers {
enum class Sink : bool;
}
namespace kelvo::snapshot {
class Snapshotter;
}

namespace kelvo::cli::core {

class App;
class Keyring;

// One invocation's commands, as the host's factory builds them.
struct commandTree {
  // Runs an invocation outside the tree, in the run context.
  using runner = std::function<Status(const kelvo::Context& ctx)>;

  // The root with the whole tree.
  std::unique_ptr<command::Command> root;
  // For the words of an invocation that goes around the tree (kelvo's
  // Python app targets), the runner that takes them; none for words the
  // tree takes. Run asks it after the plug-ins. None: the tree takes every
  // invocation.
  std::function<runner(const std::vector<std::string>& args)> shortcut;
};

// Builds the commands of one invocation; each command keeps `a` and reads
// the session and flags only when it runs.
using commandTreeFactory = std::function<commandTree(App& a)>;

// Makes the snapshotter of the Volume commands from the App clock, the
// repository password label (empty: the one the client ships) and the
// object-store stall limit.
using snapshotterFactory = std::function<std::shared_ptr<snapshot::Snapshotter>(
    std::shared_ptr<kelvo::Clock> clock, const std::string& label, Duration stallLimit)>;

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The environment settings, each from "KELVO_" plus the tag in the comment.
// An unset variable leaves its field empty; there are no defaults.
struct Env {
  std::string APIKey;   // API_KEY
  std::string APIURL;   // API_URL
  std::string BaseURL;  // BASE_URL (deprecated spelling of API_URL)
  std::string Org;      // ORG
  std::string Project;  // PROJECT
  std::string Context;  // CONTEXT
  std::string Config;   // CONFIG
  // REPOSITORY_PASSWORD_LABEL: the label the Volume repositories' password
  // is derived with; empty: the one the client ships.
  std::string RepositoryPasswordLabel;
  // OBJECT_STORE_STALL_TIMEOUT: how long a Volume's object-store transfer
  // may move no byte before it fails, as a Go duration; empty: 60s.
  std::string ObjectStoreStallTimeout;
  // The other variables of the environment these were read from, for the
  // commands that read one by name (a cloud key's --key-env, the MCP
  // clients' configuration places); none: no other variable is set.
  EnvLookup Lookup;
  // Lookup's answer for name; nullopt without a Lookup.
  std::optional<std::string> lookup(const std::string& name) const;
};

// The values of the root command's persistent flags.
struct globalFlags {
  std::string context;
  std::string org;
  std::string project;  // --project and --namespace: the last one given wins
  bool verbose = false;
};

// Standard input, output and error of the invocation.
struct streams {
  std::shared_ptr<Reader> In;
  std::shared_ptr<Writer> Out;
  std::shared_ptr<Writer> ErrOut;
};

// The interrupt claim slot: while a command holds a claim, each Ctrl+C is
// offered to its channel instead of interrupting the run.
struct interrupts {
  std::mutex mu;
  std::shared_ptr<Channel<int>> claimed;

  // Offers sig to the claimant without blocking (dropped when the claimant
  // has one unread); true when a claim is held, false when none is.
  bool forward(int sig);
};

// The version this build carries: CMake's project version, compiled into
// one file only (build_version.cpp), so a new version rebuilds nothing else.
const char* buildVersion();

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Set by the host before Run. ---
  streams Streams;
  core::Env Env;
  std::shared_ptr<kelvo::Clock> Clock;
  std::shared_ptr<core::Keyring> Keyring;
  // Home directory to use; empty means the operating system's.
  std::string Home;
  std::string Version = buildVersion();
  // Opens a URL in the user's browser.
  std::function<Status(const std::string& url)> OpenBrowser;
  // Tells whether a file descriptor is an interactive terminal.
  std::function<bool(int fd)> IsTerminal;
  // Source of Ctrl+C (SIGINT), SIGTERM and SIGHUP, each by its number; none
  // disables interrupt handling. SIGTERM and SIGHUP are never claimed.
  std::shared_ptr<Channel<int>> Interrupts;
  // Stops the delivery into Interrupts, so the next Ctrl+C gets the system's
  // default handling.
  std::function<void()> ReleaseInterrupts;
  // Finds a program on the PATH; none disables plug-ins.
  std::function<Result<std::string>(const std::string& name)> LookPath;
  // Optional wrapper around every API client's transport layers.
  transport::WrapTransport Transport;
  // Called anew at every checkout and save of the Volume commands; none
  // means the snapshotter the client ships.
  snapshotterFactory NewSnapshotter;
  // Called anew by Run and Command for the commands they go through (kelvo
  // hands in cli::newCommandTree), so the core names no command. Required.
  commandTreeFactory NewCommandTree;

  // --- The start-up road. ---

  // Runs one invocation with the arguments after the program name and
  // returns the process's exit code. Called once.
  int Run(const kelvo::Context& parent, const std::vector<std::string>& args);
  // The root command of NewCommandTree, without running it (for hosts).
  std::unique_ptr<command::Command> Command();
  // The exit code of a command's outcome; prints the error on ErrOut where
  // the mapping says so (an interrupted run and silent exits print nothing).
  // A run that Ctrl+C interrupted exits 130, one that SIGTERM or SIGHUP
  // ended 128 + the signal.
  int exitCode(const kelvo::Context& runCtx, const Status& result);

  // --- Streams, settings and directories. ---

  Writer& out() { return *Streams.Out; }
  Writer& errOut() { return *Streams.ErrOut; }
  Reader& in() { return *Streams.In; }
  const core::Env& env() const { return Env; }
  core::Keyring& keyring() { return *Keyring; }
  // Where standard output and standard error go, as IsTerminal says of
  // their descriptors (a file or a pipe without the hook). Server text
  // reaches each through printers::shown or printers::shownCell with its
  // sink, so its controls are made visible on a terminal and nowhere else.
  printers::Sink outSink() const;
  printers::Sink errSink() const;
  // Home when set; else systemHome(); "." when that is empty.
  std::string home() const;
  // home() + "/.kelvo": the contexts file, credentials, caches and known hosts.
  std::string kelvoDir() const;

  // The global flags, written while the command line is parsed.
  globalFlags& globals() { return g; }
  const globalFlags& globals() const { return g; }

  // The last failed JSON answer of the server (null when none), kept by the
  // status capture of every client's transport; shared by concurrent
  // requests, so it is guarded. Errors carry their own answer (apiError),
  // so rendering never needs it; it is there for hosts.
  std::shared_ptr<const kube::apiStatus> lastFailure() const;
  void setLastFailure(std::shared_ptr<const kube::apiStatus> st);

  // --- Interrupts and the run context. ---

  // The run context, once Run has set it.
  std::optional<kelvo::Context> runContext() const;
  // Derives the run context from parent and starts the interrupt watcher
  // when Interrupts is set. The stop function ends the watcher, waits for
  // it, and cancels the run context (without a cause). Called once, by Run.
  std::pair<kelvo::Context, std::function<void()>> interruptible(const kelvo::Context& parent);
  // Claims Ctrl+C: until release is called, every press is offered to the
  // returned channel (capacity 1) and the run context stays alive (SIGTERM
  // and SIGHUP still end it).
  std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> claimInterrupts();

 private:
  globalFlags g;
  mutable std::mutex lastFailMu_;
  std::shared_ptr<const kube::apiStatus> lastFail;
  // Shared so a release function that outlives a claim stays safe.
  std::shared_ptr<interrupts> ints;
  mutable std::mutex runCtxMu_;
  std::optional<kelvo::Context> runCtx;
};

// "interrupted": the cause of a run context cancelled by Ctrl+C, compared by
// identity.
const Error& errInterrupted();
// True when ctx's cancellation cause is, or wraps, errInterrupted().
bool wasInterrupted(const kelvo::Context& ctx);
// The cause of a run context that SIGTERM or SIGHUP (sig) cancelled:
// "terminated" or "hangup", wrapping errInterrupted(), so every clean-up
// runs as after Ctrl+C.
Error errEndSignal(int sig);
// The signal of errEndSignal in ctx's cancellation cause, or 0.
int endSignalOf(const kelvo::Context& ctx);

}  // namespace kelvo::cli::core
