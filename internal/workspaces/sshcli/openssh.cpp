/*
 * Runs the ssh program found on the PATH, either as a silent capability test or as the real
 * connection. The probe turns each failure into one message about the OpenSSH it needs, while the
 * connection hands back ssh's exit status as a value, not an error.
 */
#include "internal/workspaces/sshcli/openssh.h"

#include <unistd.h>

#include "internal/base/io.h"
#include "internal/proc/proc.h"
#include "internal/workspaces/sshcli/system.h"

namespace kelvo::sshcli {

Status ProbeOpenSSH(const kelvo::Context& ctx, const LookPath& lookPath) {
  auto needs = [](const Error& cause) {
    return fail(cause.wrap("Workspace SSH needs OpenSSH 8.5 or newer with KnownHostsCommand support"));
  };
  auto path = lookPath("ssh");
  if (!path) return needs(path.error());
  auto null = sys::openNullDevice();
  if (!null) return needs(null.error());
  FdReader in(*null);
  FdWriter out(*null);
  proc::Options opts;
  // With -G ssh evaluates its options and does not connect; the null configuration keeps the
  // user's file out of the test, and a client that does not know KnownHostsCommand rejects the
  // option.
  opts.argv = {*path, "-G", "-F", sys::kNullDevice, "-o", "KnownHostsCommand=none", "localhost"};
  opts.in = &in;
  opts.out = &out;
  opts.err = &out;
  auto status = proc::run(ctx, opts);
  ::close(*null);
  if (!status) return needs(status.error());
  if (!status->success()) return needs(newError(status->text()));
  return {};
}

Result<int> RunOpenSSH(const kelvo::Context& ctx, const LookPath& lookPath, std::string_view alias,
                       const std::vector<std::string>& remote) {
  auto path = lookPath("ssh");
  if (!path) return fail(newError("ssh is not installed: install OpenSSH (it ships with macOS, Linux and Windows 10+)"));
  proc::Options opts;
  opts.argv = {*path, "--", std::string(alias)};
  opts.argv.insert(opts.argv.end(), remote.begin(), remote.end());
  auto status = proc::run(ctx, opts);
  if (!status) return fail(status.error());
  return status->shellCode();
}

}  // namespace kelvo::sshcli
