/*
 * Carries `ssh workspace/NAME` from its argument to the command line given to o.Exec, and keeps
 * the key pair and configuration block behind it. SSH fetches the Workspace, has ready refuse,
 * start or pass it, and takes the block from Prepare. Enroll runs separately beforehand:
 * localIdentity makes or reopens the key, the API registers it, and WriteConfig stores one block
 * for the organisation. The two roads meet in the configuration file, where Prepare looks for that
 * block by its marker lines.
 */
#include "internal/workspaces/sshcli/workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/hex.h"
#include "internal/codec/path.h"
#include "internal/digest/digest.h"
#include "internal/printers/terminal.h"
#include "internal/workspaces/sshcli/sshkey.h"
#include "internal/workspaces/sshcli/system.h"
#include "internal/workspaces/sshcli/target.h"
#include "internal/workspaces/workspaces.h"

namespace kelvo::sshcli {
namespace {

// The most of an identity file that is read: keys are a few hundred bytes.
constexpr std::size_t kMaxIdentity = 64 * 1024;

Error notRegular(const std::string& path) {
  return errorf("desktop SSH identity {} must be a regular file", path);
}

Result<std::string> readFd(int fd, const std::string& path) {
  std::string text;
  char buf[4096];
  // The bound is tested before each read, so full reads stop at 16 × 4096 = 65536 bytes; a longer
  // file comes back cut, without an error.
  while (text.size() < kMaxIdentity) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Closes the descriptor on every return after the open, early errors included. It owns the
// descriptor, so a copy would close it twice.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<Clock> clockOf(const Options& o) { return o.Clock ? o.Clock : realClock(); }

std::string label(const api::v1::Workspace& w) { return "workspace/" + w.metadata.name; }

}  // namespace

const Error& ErrStoppedByOwner() {
  static const Error e = newError("stopped by its owner");
  return e;
}

std::string identitySubject(std::string_view server, std::string_view user) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + "\n" + std::string(user);
}

// Twelve bytes make 24 hex digits. The path is recomputed from the subject each time, so changing
// this derivation would strand existing keys and make localIdentity generate new ones.
std::string identityPath(const std::string& home, std::string_view subject) {
  std::string hex = codec::hex(digest::sha256(subject).substr(0, 12));
  return home + "/.ssh/kelvo_workspace_" + hex + "_ed25519";
}

std::string sshKeyName(std::string_view wire) { return "desktop-" + codec::hex(digest::sha256(wire).substr(0, 10)); }

Status publishIdentity(const std::string& path, std::string_view text) { return sys::publishFile(path, text); }

Result<Identity> localIdentity(const std::string& home, std::string_view subject) {
  const std::string path = identityPath(home, subject);
  if (auto st = makePrivateDirs(codec::pathDir(path)); !st) return fail(st.error());
  auto nothing = sys::nothingAt(path);
  if (!nothing) return fail(nothing.error());
  if (*nothing) {
    auto key = GenerateEd25519(kIdentityComment);
    if (!key) return fail(key.error());
    // The generated key is not used from memory: the file is read back below like an old one, so
    // the public key returned matches whatever the path holds, even when another process created
    // it first.
    if (auto s = publishIdentity(path, key->privateFile); !s) return fail(s.error());
  }
  // Everything from here on works on the one file opened, so a link put in
  // its place meanwhile is never followed.
  auto fd = sys::openRegular(path, true, notRegular(path));
  if (!fd) return fail(fd.error());
  fdCloser closer{*fd};
  auto text = readFd(*fd, path);
  if (!text) return fail(text.error());
  auto wire = PrivateKeyPublicWire(*text);
  // Placed after the parse, which needs the text, and before the check, so the failure path passes
  // through it too.
  std::fill(text->begin(), text->end(), '\0');
  if (!wire) return fail(wrapWith(fmt::format("read desktop SSH identity {}: {}", path, wire.error().what()), wire.error()));
  Identity id{path, AuthorizedLine(*wire) + "\n"};
  // Derived from the private key on each call, which restores a missing or edited .pub file.
  if (auto s = writePrivateFile(path + ".pub", id.publicKey); !s) return fail(s.error());
  return id;
}

Status ValidateIdentity(const std::string& home, std::string_view subject, std::string_view fingerprint) {
  const std::string path = identityPath(home, subject);
  const Error unavailable = newError("enrolled Workspace SSH identity is unavailable; run `kelvo login`");
  auto fd = sys::openRegular(path, false, unavailable);
  if (!fd) return fail(unavailable);
  fdCloser closer{*fd};
  auto text = readFd(*fd, path);
  if (!text) return fail(text.error());
  auto wire = PrivateKeyPublicWire(*text);
  std::fill(text->begin(), text->end(), '\0');
  // A key that does not parse counts as changed, and the short circuit keeps Fingerprint from
  // dereferencing a failed result.
  if (!wire || Fingerprint(*wire) != fingerprint) {
    return fail(newError("enrolled Workspace SSH identity changed; run `kelvo login`"));
  }
  return {};
}

// Registration comes before WriteConfig, so a refused key leaves no new block naming it. A retry
// finds the same identity file and registers the same key.
Status Enroll(const Context& ctx, API& api, const std::string& account, const Options& o) {
  auto id = localIdentity(o.Home, o.Subject);
  if (!id) return fail(id.error());
  if (auto st = api.EnsureSSHKey(ctx, id->publicKey); !st) {
    return fail(st.error().wrap("register this computer's public SSH key"));
  }
  auto key = ParseAuthorizedKey(id->publicKey);
  if (!key) return fail(key.error());
  Entry e;
  // Prepare builds this same pattern to find the block, so the two must change together.
  e.Host = "*.*." + o.Org + ".kelvo";
  e.Executable = o.Executable;
  e.ConfigFile = o.ConfigFile;
  e.Context = o.Context;
  e.Account = account;
  e.IdentityFile = id->path;
  e.Fingerprint = Fingerprint(key->wire);
  return WriteConfig(Paths(o.Home).first, e, *clockOf(o), ctx);
}

// Anything but a clear yes is a no: a null Stdin, a failed read or an empty line. " YES " is
// trimmed and lower-cased to "yes" and accepted.
bool confirm(std::string_view prompt, const Options& o) {
  if (o.Stdin == nullptr) return false;
  if (o.Stderr != nullptr) (void)o.Stderr->write(prompt);
  auto line = readLine(*o.Stdin);
  if (!line) return false;
  std::string answer = asciiLower(trimSpace(line->text));
  return answer == "y" || answer == "yes";
}

Status ready(const Context& ctx, API& api, const api::v1::Workspace& w, const Options& o) {
  const std::string l = label(w);
  auto notice = [&](const std::string& text) {
    if (o.Stderr != nullptr) (void)o.Stderr->write(text);
  };
  if (w.metadata.deletionTimestamp || w.status.Phase == "Terminating") return fail(errorf("{} is being deleted", l));
  if (w.status.Phase == "Failed") {
    std::string why = !w.status.Message.empty() ? w.status.Message
                      : !w.status.Reason.empty() ? w.status.Reason
                                                 : "see `kelvo describe " + l + "`";
    return fail(errorf("{} failed: {}", l, why));
  }
  // The owner's stop is read from spec, the system's from the phase alone. This test must come
  // first: an owner-stopped Workspace whose phase is also "Stopped" would otherwise get just the
  // notice below and be connected to.
  if (w.spec.State == "Stopped") {
    if (o.Interactive && confirm(fmt::format("{} was stopped by its owner. Start it now? [y/N] ", l), o)) {
      if (auto st = api.Start(ctx, o.Project, w.metadata.name); !st) return st;
      notice(fmt::format("Starting {}; ssh connects when it is ready.\n", l));
      return {};
    }
    return fail(wrapWith(fmt::format("{} was {}: run `kelvo start {}`", l, ErrStoppedByOwner().what(), l),
                         ErrStoppedByOwner()));
  }
  if (w.status.Phase == "Stopped") {
    std::string why = w.status.StopReason.empty() ? "system stop" : w.status.StopReason;
    notice(printers::shown(fmt::format("{} is stopped ({}); connecting starts it.\n", l, why), o.StderrSink));
  }
  return {};
}

Result<Entry> Prepare(const Context& ctx, const api::v1::Workspace& w, const Options& o) {
  const auto [configFile, knownHosts] = Paths(o.Home);
  const std::string pattern = "*.*." + o.Org + ".kelvo";
  const std::string& ns = w.metadata.namespace_.empty() ? o.Project : w.metadata.namespace_;
  const std::string alias = workspaces::SSHHost(w.metadata.name, ns, o.Org);
  // The alias reaches OpenSSH's command line: it must be one we can read back.
  if (auto t = ParseTarget(alias); !t) return fail(t.error());

  auto text = readFileIfExists(configFile);
  if (text && *text) {
    // For Org "acme" the block starts after "# BEGIN kelvo *.*.acme.kelvo" and its line feed, and
    // runs up to the END marker. Without both markers the legacy path below is taken. Host becomes
    // the full alias, since ssh needs a concrete name and not the pattern.
    const std::string begin = "# BEGIN kelvo " + pattern + "\n";
    const std::string end = "# END kelvo " + pattern;
    auto at = (*text)->find(begin);
    if (at != std::string::npos) {
      auto bodyStart = at + begin.size();
      auto stop = (*text)->find(end, bodyStart);
      if (stop != std::string::npos) {
        Entry e;
        e.Host = alias;
        e.Raw = (*text)->substr(bodyStart, stop - bodyStart);
        return e;
      }
    }
  }

  Entry e;
  e.IdentityFile = o.IdentityFile;
  if (e.IdentityFile.empty()) {
    std::string legacy = o.Home + "/.ssh/kelvo_workspace_ed25519";
    if (sys::isRegularFile(legacy)) e.IdentityFile = legacy;
  }
  const api::v1::WorkspaceSSHConnect* ssh =
      w.status.Connect && w.status.Connect->SSH ? &*w.status.Connect->SSH : nullptr;
  e.Host = ssh != nullptr && !ssh->Host.empty() ? ssh->Host : alias;
  auto clock = clockOf(o);
  if (ssh != nullptr && !ssh->HostKey.empty()) {
    // Pinned before the block is written, so a failed pin leaves no new block behind.
    if (auto st = PinHostKey(knownHosts, e.Host, ssh->HostKey, *clock, ctx); !st) return fail(st.error());
  }
  e.KnownHostsFile = knownHosts;
  e.Executable = o.Executable;
  e.ConfigFile = o.ConfigFile;
  if (auto st = WriteConfig(configFile, e, *clock, ctx); !st) return fail(st.error());
  return e;
}

Status SSH(const Context& ctx, API& api, const std::string& argument, const Options& o) {
  auto name = ParseRef(argument);
  if (!name) return fail(name.error());
  auto w = api.Workspace(ctx, o.Project, *name);
  if (!w) return fail(w.error());
  const auto& tools = w->spec.Tools;
  if (std::find(tools.begin(), tools.end(), "SSH") == tools.end()) {
    return fail(errorf("workspace/{} does not serve SSH: add SSH to spec.tools", *name));
  }
  // Printing asks and starts nothing, but Prepare still runs and may write a legacy block.
  if (!o.PrintConfig) {
    if (auto st = ready(ctx, api, *w, o); !st) return st;
  }
  auto e = Prepare(ctx, *w, o);
  if (!e) return fail(e.error());
  if (o.PrintConfig) return o.Stdout != nullptr ? o.Stdout->write(e->String()) : Status{};
  std::vector<std::string> argv{"ssh", e->Host};
  argv.insert(argv.end(), o.Args.begin(), o.Args.end());
  // With Args {"ls"} this runs ssh, the host, then ls. Exec must be set, as calling an empty
  // std::function throws.
  return o.Exec(argv);
}

}  // namespace kelvo::sshcli
