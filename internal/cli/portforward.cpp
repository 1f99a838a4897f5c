/*
 * Turns a KIND/NAME and a list of port specs into local listeners whose traffic travels to that
 * object over a stream. The flags land in one shared options struct. On a run the object is
 * resolved through the session, the portforward URL is built from it, and a dial callback for that
 * URL goes to the forwarder, which then works until the command's context ends or it fails.
 */
#include "internal/cli/portforward.h"

#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/exec.h"
#include "internal/command/command.h"
#include "internal/kube/restconfig.h"
#include "internal/stream/portforward.h"
#include "internal/ws/ws.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::sessionGetter, core::objectPath, core::session;

namespace {

struct portForwardOptions {
  std::string address = "127.0.0.1";
  core::target target;
};

Status runPortForward(App& a, const Context& ctx, const portForwardOptions& o, const std::vector<std::string>& args) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto info = (*g)->object({args[0]});
  if (!info) return fail(info.error());
  std::vector<std::string> specs(args.begin() + 1, args.end());
  std::string remotes;
  for (const auto& spec : specs) {
    // Only the remote side goes into the query: 8080:80 gives 80 and a bare 6006 gives 6006,
    // joined as "80,6006". The forwarder still gets the full specs.
    auto colon = spec.find(':');
    remotes += (remotes.empty() ? "" : ",") + (colon == std::string::npos ? spec : spec.substr(colon + 1));
  }
  kube::QueryValues q = o.target.query({{"ports", remotes}});
  std::string url = (*g)->s.Server + objectPath(info->mapping, info->namespace_, info->name, {"portforward"}) + "?" +
                    kube::encodeQuery(std::move(q));
  session s = (*g)->s;
  // The callback holds its own copies of the session and the URL, so dialing does not depend on g.
  auto dial = [&a, s, url](const Context& c) { return dialStream(a, c, s, url, stream::kPortForwardProtocol); };
  auto forwarder = stream::Forwarder::create(dial, o.address, specs, a.out(), a.errOut(), a.errSink());
  if (!forwarder) return fail(usageErrorOf(forwarder.error().what()));
  Status st = (*forwarder)->forwardPorts(ctx);
  // The end of the command's context is the way a forwarder stops.
  if (ctx.done()) return st;
  return fail(st.error().wrap("port-forward"));
}

}  // namespace

std::unique_ptr<command::Command> newPortForwardCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("port-forward KIND/NAME LOCAL[:REMOTE]...",
                                                "Forward local ports to a Job, Sandbox or Workspace");
  cmd->example = "  kelvo port-forward job/train 6006\n  kelvo port-forward sb/dev 8080:80";
  // At least two, since runPortForward reads args[0] and takes the rest as specs without checking
  // the count.
  cmd->args = command::minimumNArgs(2);
  auto o = std::make_shared<portForwardOptions>();
  cmd->flags().stringVar(o->address, "address", "", "127.0.0.1", "Local address to listen on");
  o->target.registerFlags(*cmd);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runPortForward(a, c.context(), *o, args);
  };
  return cmd;
}

}  // namespace kelvo::cli
