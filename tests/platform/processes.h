// The emulator's Processes and port forwarding, connected to this machine:
// a POST under a Job, Sandbox or Workspace (".../NAME/processes") creates a
// Process named SHORT-NAME-N, an object of the store (labelled with its
// work object's kind and name and owned by it) whose status follows its
// command: Pending, Running, then Succeeded or Failed with the exitCode; a
// cancel (spec.state Cancelled) or a delete ends the command. A Sandbox or
// Workspace with a phase other than Running answers 503 SandboxStarting
// (WorkspaceStarting) with retryAfterSeconds, and a stopped one is started
// by the request; a failed or departing one answers 409. Its attach
// endpoint (".../processes/NAME/attach", WebSocket "v5.channel.k8s.io")
// starts the command for real at the first attach (under a
// pseudo-terminal with tty) and carries its input,
// output, terminal sizes and exit Status; a later attach joins the running
// command. The same v5 code serves the core pod route
// "/api/v1/namespaces/NS/pods/NAME/exec" (with GET of the pod), so that
// kubectl checks it. The portforward endpoint (WebSocket
// "v4.channel.k8s.io", one data and one error channel per port of the
// `ports` query, each opened by the port in two little-endian bytes)
// connects every port to a loopback TCP server. Commands run only for
// trusted principals, and the server listens on loopback only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::emulator {

class Server;

struct ProcessOptions {
  // The principals whose commands are run; empty: none (attach then
  // answers a Failure Status).
  std::vector<std::string> trustedUsers;
  // The loopback port a forwarded remote port reaches; a port not listed
  // reaches the same port number.
  std::map<int, int> ports;
  // The most bytes of a command's output, or of a forwarded connection's,
  // sent in one message.
  std::size_t messageBytes = 256u << 10;
};

class Processes {
 public:
  // The terminal sizes that attaches of the named Process sent, in order.
  std::vector<std::pair<int, int>> sizes(const std::string& name) const;
  // True once an attach of that Process sent the end of its input.
  bool inputEnded(const std::string& name) const;
  // Waits until n attaches of that Process were accepted; false on time-out.
  bool waitAttached(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until that Process has sent n size messages in all.
  bool waitSizes(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const;
  // Drops the attached connections of that Process without a close frame
  // or a Status; the command runs on.
  void abortAttached(const std::string& name);
  // Port-forward connections accepted so far.
  std::size_t forwards() const;

  struct Impl;
  explicit Processes(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Installs the routes on s (once; the options of the first call hold) and
// returns their controls.
Processes& processes(Server& s, const ProcessOptions& options = {});

}  // namespace kelvo::emulator
