/*
 * Turns flag text into manifest fields for credential and agent-run objects, and creates SSH key
 * files on disk. Flag hooks run first and register variables, aliases and preRun checks;
 * converters such as expiresIn and readPublicKey then turn a flag's text into a JSON value.
 * Prepare hooks complete the manifest and may hand back an after-function that is given the
 * command's outcome. The longest path is prepareSSHKey: it settles the name, makes the pair,
 * writes both files through createNew, and leaves the clean-up to its after-function. Variables
 * bound to flags are kept in cmd.storage, because the hooks return before the flags are parsed.
 */
#include "internal/cli/credentials.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/system/system.h"
#include "internal/cli/whoami.h"
#include "internal/codec/path.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/workspaces/sshcli/sshkey.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::usagef, core::getter, core::nestedString;

namespace {

// The most of a public key file that is read.
constexpr std::size_t kMaxPublicKeyFile = 65536;

// The current text of one of cmd's own flags.
std::string flagText(command::Command& cmd, std::string_view name) {
  // prepareSSHKey reads its flags by name through this, as the variables behind them are local to
  // sshKeyFlags. An unknown flag reads as empty text.
  command::Flag* f = cmd.flags().lookup(name);
  return f ? f->valueString() : "";
}

}  // namespace

// The normalizer keeps its own copy of the map, since it is still used after this call returns. It
// does one lookup per name: "scope" becomes "scopes", and the result is not looked up again.
void aliasFlags(command::Command& cmd, const std::map<std::string, std::string>& aliases) {
  cmd.flags().setNormalizeFunc([aliases](std::string_view name) -> std::string {
    if (auto it = aliases.find(std::string(name)); it != aliases.end()) return it->second;
    return std::string(name);
  });
}

Result<json::Value> expiresIn(App& a, const std::string& text) {
  auto d = gotext::parseDuration(text);
  // Zero is refused as well as negative values, so "0s" fails although it parses.
  if (!d || *d <= Duration::zero()) return fail(usageErrorOf("--expires must be a positive duration such as 720h"));
  // The cast drops the fraction of a second: now at 12:00:00.9 plus 1h gives 13:00:00, so the
  // expiry can lie just under a second earlier than asked.
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(a.Clock->now() + *d);
  return json::Value(gotext::formatRFC3339(at));
}

Result<afterFunc> bindKeyProject(App&, command::Command&, getter& g, json::Value& manifest, const createOptions&) {
  // Without a service account the manifest stays as it is and gets no project from here.
  if (!nestedString(manifest, {"spec", "serviceAccountName"}).empty()) mergeAt(manifest, "spec.project", g.s.Project);
  return afterFunc{};
}

Result<afterFunc> nameTokenByServer(App&, command::Command&, getter&, json::Value& manifest, const createOptions&) {
  json::Value& md = manifest["metadata"];
  // The [] above inserts a null when metadata is absent; a null or a value of another type becomes
  // an empty object, so that setting a key below cannot throw.
  if (!md.is_object()) md = json::Value::object();
  // Only the presence of the key counts: a name that is there but empty still keeps generateName
  // out.
  if (!md.contains("name")) md["generateName"] = "etok-";
  return afterFunc{};
}

void apiKeyFlags(command::Command& cmd) { aliasFlags(cmd, {{"scope", "scopes"}}); }

void enrollmentTokenFlags(command::Command& cmd) { (void)cmd.markFlagRequired("pool"); }

void refuseSession(command::Command& cmd) {
  // The flag writes into this string while parsing, after the function has returned; cmd.storage
  // keeps it alive as long as the command.
  auto session = std::make_shared<std::string>();
  cmd.storage.push_back(session);
  cmd.flags().stringVar(*session, "session", "", "", "Not supported: an AgentRun has no session key").hidden = true;
  cmd.preRun = [](command::Command& c, const std::vector<std::string>&) -> Status {
    // Asks whether the flag was given, not what it holds, so an explicitly empty --session is
    // refused too.
    if (!c.flags().changed("session")) return {};
    return fail(usageErrorOf(
        "--session is not supported: an AgentRun has no session key. Create the run with spec.keepAlive and "
        "continue it with `kelvo agentrun send NAME MESSAGE`"));
  };
}

void sshKeyFlags(command::Command& cmd) {
  struct values {
    bool generate = false;
    std::string keyFile;
  };
  // Shared by cmd.storage, for the flags bound below, and by the preRun lambda; a plain local
  // would be gone by the time the flags are parsed.
  auto v = std::make_shared<values>();
  cmd.storage.push_back(v);
  command::FlagSet& fs = cmd.flags();
  fs.boolVar(v->generate, "generate", "", false, "Create a new Ed25519 key pair here and add its public key");
  fs.stringVar(v->keyFile, "key-file", "", "~/.ssh/id_ed25519",
               "With --generate: where to write the private key (the public key goes next to it, with .pub)");
  // The three spellings lead to one flag, so the checks below need to ask only about from-file.
  aliasFlags(cmd, {{"public-key-file", "from-file"}, {"public-key", "from-file"}});
  cmd.preRun = [v](command::Command& c, const std::vector<std::string>&) -> Status {
    const bool fromFile = c.flags().changed("from-file");
    // --generate is judged by its value and --from-file by having been given: --generate=false
    // alone ends here. With --from-file and --key-file together the next check fails, and
    // --generate with --from-file reaches the last one.
    if (!v->generate && !fromFile) {
      return fail(usageErrorOf("give --from-file PATH to add an existing public key, or --generate to create a new key pair"));
    }
    if (!v->generate && c.flags().changed("key-file")) return fail(usageErrorOf("--key-file applies to --generate"));
    if (v->generate && fromFile) {
      return fail(usageErrorOf("--generate and --from-file are exclusive: one makes a key, the other adds one you have"));
    }
    return {};
  };
}

Result<afterFunc> prepareSSHKey(App& a, command::Command& cmd, getter& g, json::Value& manifest,
                                const createOptions& o) {
  json::Value& md = manifest["metadata"];
  if (!md.is_object()) md = json::Value::object();
  // The name must be settled before the pair is made, because it becomes the comment inside the
  // key files.
  if (!md.contains("name")) {
    auto name = defaultSSHKeyName(a, cmd.context(), g);
    if (!name) return fail(name.error());
    md["name"] = *name;
  }
  if (flagText(cmd, "generate") != "true") return afterFunc{};
  // A name that is not text gives an empty comment instead of an exception from get.
  std::string name = md["name"].is_string() ? md["name"].get<std::string>() : "";
  auto pair = newEd25519KeyPair(name);
  if (!pair) return fail(pair.error());
  mergeAt(manifest, "spec.publicKey", pair->authorized);
  // A dry run still carries a freshly made public key in its manifest; the private half is dropped
  // with the pair and no file is touched.
  if (o.dryRun != "none") return afterFunc{};
  std::string path = expandHome(a, flagText(cmd, "key-file"));
  // The files come before the after-function learns the outcome, so a key that cannot be saved
  // stops the command here.
  if (auto st = pair->write(path); !st) return fail(st.error());
  // path is copied but the App is held by reference, so it must outlive the returned function.
  // write refuses existing files, so the two removed on failure are those this run made.
  return afterFunc([&a, path](const Status& result) {
    if (!result) {
      system::removeFile(path);
      system::removeFile(path + ".pub");
      return;
    }
    (void)a.errOut().write(fmt::format(
        "Wrote the private key to {} and the public key to {}.pub; keep the private key to yourself.\n", path, path));
  });
}

Result<std::string> defaultSSHKeyName(App& a, const Context& ctx, getter& g) {
  auto who = fetchWhoami(a, ctx, g);
  if (!who) return fail(who.error());
  // A local part "ada.lee" on host "devbox.lan" gives "ada-lee-devbox". Without an "@" find
  // returns npos and the whole text is taken; the host name without a dot works the same way.
  std::string local = who->Email.substr(0, who->Email.find('@'));
  std::string hostName = system::hostName();
  hostName = hostName.substr(0, hostName.find('.'));
  return keyNameOf(local + "-" + hostName);
}

std::string keyNameOf(std::string_view text) {
  std::string out;
  // A separator is only remembered here and written once a further letter or digit follows.
  // "Ada.Lee--Box_" thus gives "ada-lee-box": the two dashes count once and the final "_" leaves
  // nothing. Bytes outside ASCII count as separators too.
  bool dash = false;
  for (char ch : text) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  // The cut can fall right after a dash: 62 letters, a dash and more letters are cut to 63
  // characters ending in "-", which the loop strips to 62.
  if (out.size() >= 64) {
    out.resize(63);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out.empty() ? "key" : out;
}

Result<json::Value> readPublicKey(App& a, const std::string& path) {
  std::string text;
  if (path == "-") {
    std::array<char, 8192> buf;
    while (text.size() < kMaxPublicKeyFile) {
      // The smaller of the two sizes keeps the text within the cap: with 60000 bytes read, at most
      // 5536 more are asked for.
      auto n = a.in().read(buf.data(), std::min(buf.size(), kMaxPublicKeyFile - text.size()));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      text.append(buf.data(), *n);
    }
  } else {
    std::string p = expandHome(a, path);
    int fd = system::openRead(p);
    if (fd < 0) return fail(pathError("open", p, errno));
    std::array<char, 8192> buf;
    while (text.size() < kMaxPublicKeyFile) {
      ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kMaxPublicKeyFile - text.size()));
      // A read interrupted by a signal is repeated; it is no failure of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may change errno.
        int e = errno;
        ::close(fd);
        return fail(pathError("read", p, e));
      }
      if (n == 0) break;
      text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Tested on the whole text before it is split, because a private key file has many lines and
  // would otherwise be reported as holding several keys.
  if (text.find("PRIVATE KEY") != std::string::npos) {
    return fail(usagef("--from-file takes the public key (the .pub file); {} holds a private key, which never leaves "
                       "your machine",
                       path));
  }
  std::vector<std::string> keys;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Trimming also removes the carriage return of Windows line ends. A last line without a line
    // break is taken whole, and rest then becomes empty and ends the loop.
    std::string_view line = gotext::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  if (keys.empty()) return fail(usagef("{} holds no public key", path));
  if (keys.size() > 1) return fail(usagef("{} holds {} keys: name a file with the one key to add", path, keys.size()));
  return json::Value(keys.front());
}

std::string expandHome(const App& a, std::string_view path) {
  // "~name" and a "~" further inside the path are left alone.
  if (path != "~" && !(path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\'))) {
    return std::string(path);
  }
  // The min guards the bare "~", where substr(2) on one character would throw. "~/.ssh/id" leaves
  // ".ssh/id" to join to the home directory.
  std::string joined = codec::pathJoin(a.home(), path.substr(std::min<std::size_t>(path.size(), 2)));
  return joined.empty() ? "." : joined;
}

Result<keyPair> newEd25519KeyPair(std::string_view name) {
  auto key = sshcli::GenerateEd25519(name);
  if (!key) return fail(key.error());
  keyPair p;
  p.private_ = key->privateFile;
  p.authorized = key->authorized;
  p.public_ = p.authorized + " " + std::string(name) + "\n";
  return p;
}

Status keyPair::write(const std::string& path) const {
  // The working directory and the root need no making.
  if (std::string dir = codec::pathDir(path); dir != "." && dir != "/") {
    if (auto st = makePrivateDirs(dir); !st) return st;
  }
  // The private file goes first: if its name is taken, the public file is not attempted. If the
  // public one fails, the private one is taken back, so no half pair stays behind.
  if (auto st = createNew(path, private_, 0600); !st) return st;
  if (auto st = createNew(path + ".pub", public_, 0644); !st) {
    system::removeFile(path);
    return st;
  }
  return {};
}

Status createNew(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = system::createFile(path, mode);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) {
      // For "id.pub" the hint must name "id.pub" and not "id.pub.pub", so the ending is taken off
      // before the message adds it again.
      std::string_view stem = path;
      if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".pub") stem.remove_suffix(4);
      return fail(usagef("{} already exists and is not replaced: choose another file with --key-file, or add that "
                         "key with --from-file {}.pub",
                         path, stem));
    }
    return fail(pathError("open", path, e));
  }
  // The error number comes in as an argument, read by the caller before close and the removal can
  // change errno.
  auto failWith = [&](std::string_view op, int e) -> Status {
    ::close(fd);
    system::removeFile(path);
    return fail(pathError(op, path, e));
  };
  // The mode as asked, whatever the umask took away.
  if (!system::setMode(fd, mode)) return failWith("chmod", errno);
  std::size_t done = 0;
  // write may take only part of the bytes, so done moves on by what was accepted; an interrupted
  // call is repeated from the same place.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write", errno);
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was held back until then, so the file counts as written
  // only once this succeeds.
  if (::close(fd) != 0) {
    int e = errno;
    system::removeFile(path);
    return fail(pathError("close", path, e));
  }
  return {};
}

}  // namespace kelvo::cli
