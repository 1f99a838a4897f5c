/*
 * Copies files between the local machine and a container, and downloads declared outputs. runCp
 * decides which side is remote, checks the path and then picks one of three routes: fileCopier for
 * container paths, cpOutput for a single output, cpOutputs for a prefix. fileCopier finds out by
 * listing whether a container path is a file or a tree and sends its requests through stream,
 * which can repeat an attempt while the container starts. Local reads and writes go through a
 * rootdir::Root opened on the directory concerned, with names relative to it.
 */
#include "internal/cli/cp.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/exec.h"
#include "internal/cli/system/system.h"
#include "internal/codec/path.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/rawjson.h"
#include "internal/rootdir/rootdir.h"
#include "internal/transport/redirects.h"
#include "internal/workspaces/files/files.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::usagef, core::getter, core::sessionGetter, core::objectPath, core::target,
      core::nestedString;

namespace {

// Has no leading slash, which is what tells an output from an absolute container path.
constexpr std::string_view kOutputsPrefix = "outputs/";
// How deep a container tree may go below the local target: a listing that
// leads on forever (a link cycle the server follows) stops here.
constexpr int kMaxDepth = 64;
// Bounds only the fetch from the signed URL, not the request that obtains the URL.
constexpr auto kFetchLimit = std::chrono::hours(1);

struct cpOptions {
  core::target member;
};

// Follows links, so a link to a directory counts as one. A path that cannot be examined counts as
// no directory, and the callers then treat it as the name of the result.
bool isDirectory(const std::string& p) {
  system::PathInfo info;
  return system::statPath(p, true, info) && info.dir;
}

// One container copy: the requests of the object's `files` subresource and
// the counters the summary prints.
class fileCopier {
 public:
  // The transport is built once here and shared by every request of the copy.
  fileCopier(App& a, getter& g, const kube::Info& object, kube::QueryValues member)
      : a_(a),
        g_(g),
        label_(object.mapping->resource + "/" + object.name),
        objPath_(objectPath(object.mapping, object.namespace_, object.name)),
        member_(std::move(member)),
        rt_(kube::transportFor(g.ToRESTConfig())) {}

  // Both counters move only after a whole file has been transferred, and runCp prints them only if
  // the entire copy succeeds.
  std::int64_t files = 0;
  std::int64_t bytes = 0;

  // Walks the local source without following links and PUTs each regular
  // file below target.
  Status upload(const Context& ctx, const std::string& src, std::string target) {
    // Only a trailing slash asks for the source's own name to be added: ./data sent to /workspace/
    // lands in /workspace/data, while /workspace/data is taken as the final name. Unlike a
    // download, this does not look at whether the target already exists.
    if (target.ends_with('/')) target = codec::pathJoin(target, codec::pathBase(src));
    system::PathInfo st;
    if (!system::statPath(src, false, st)) return fail(pathError("lstat", src, errno));
    if (st.regular) {
      // Opens the parent as the root, so that a single file is read through the same uploadFile
      // path as the files of a tree.
      auto root = rootdir::Root::open(codec::pathDir(src));
      if (!root) return fail(root.error());
      auto info = root->lstat(codec::pathBase(src));
      if (!info) return fail(info.error());
      return uploadFile(ctx, *root, codec::pathBase(src), *info, target);
    }
    if (!st.dir) return {};
    auto root = rootdir::Root::open(src);
    if (!root) return fail(root.error());
    return root->walk(".", [&](const std::string& rel, const rootdir::FileInfo& info) -> Result<rootdir::WalkAction> {
      // Directories are passed over here but still walked into. They are not sent themselves, so
      // an empty one leaves no trace in the container.
      if (!info.isRegular()) return rootdir::WalkAction::Continue;
      // With source ./data and target /workspace/data, the file a/b.txt goes to
      // /workspace/data/a/b.txt. The first file that fails ends the upload; files already sent
      // stay in the container.
      if (auto s = uploadFile(ctx, *root, rel, info, rel == "." ? target : codec::pathJoin(target, rel)); !s) {
        return fail(s.error());
      }
      return rootdir::WalkAction::Continue;
    });
  }

  // Copies the container path (a file or a tree) to the local target.
  Status download(const Context& ctx, const std::string& cpath, const std::string& target) {
    // The listing decides the route: with entries the path is a tree, without them it is read as a
    // single file.
    auto entries = list(ctx, cpath);
    if (!entries.empty()) {
      // Runs before mkdirAll, so a refused listing leaves no new directory behind.
      if (auto s = checkNames(cpath, entries, target); !s) return s;
      if (auto s = mkdirAll(target, 0750); !s) return s;
      auto root = rootdir::Root::open(target);
      if (!root) return fail(root.error());
      return downloadEntries(ctx, *root, cpath, entries, target, 1);
    }
    // For a single file the last part of target is the file's name and only the directories above
    // it are created.
    std::string dir = codec::pathDir(target);
    if (auto s = mkdirAll(dir, 0750); !s) return s;
    auto root = rootdir::Root::open(dir);
    if (!root) return fail(root.error());
    return readFile(ctx, *root, codec::pathBase(target), cpath);
  }

 private:
  // A body the attempts share; each attempt starts it from the top.
  class rewindable final : public Reader {
   public:
    // Holds a reference, so the File must outlive the body and every attempt that reads from it.
    explicit rewindable(rootdir::File& f) : f_(f) {}
    Result<std::size_t> read(char* buf, std::size_t n) override { return f_.read(buf, n); }
    // An earlier attempt may have consumed part of the file; without the seek the next one would
    // send only the rest.
    Status rewind() {
      if (::lseek(f_.fd(), 0, SEEK_SET) < 0) return fail(pathError("seek", f_.name(), errno));
      return {};
    }

   private:
    rootdir::File& f_;
  };

  Result<transport::Response> send(const Context& ctx, const std::string& method, const std::string& cpath,
                                   const kube::QueryValues& extra, const std::string& accept,
                                   std::shared_ptr<Reader> body) {
    auto req = files::filesRequest(g_.s.Server, objPath_, method, cpath, member_, extra, accept, std::move(body), ctx);
    return files::sendChecked(*rt_, req);
  }

  // Runs send under whileStarting and hands back the response of the attempt that succeeded. The
  // rewind sits inside the callback because it has to happen before each attempt, not once per
  // call. A null body, as the GET callers pass, skips it.
  Result<transport::Response> stream(const Context& ctx, const std::string& method, const std::string& cpath,
                                     const kube::QueryValues& extra, const std::string& accept,
                                     const std::shared_ptr<rewindable>& body) {
    std::optional<transport::Response> out;
    Status st = whileStarting(a_, ctx, label_, [&]() -> Status {
      if (body) {
        if (auto s = body->rewind(); !s) return s;
      }
      auto r = send(ctx, method, cpath, extra, accept, body);
      if (!r) return fail(r.error());
      out = std::move(*r);
      return {};
    });
    if (!st) return fail(st.error());
    // Relies on whileStarting reporting success only after an attempt has filled out.
    return std::move(*out);
  }

  // The entries of a container directory; none for a single file and for
  // a path that cannot be listed (its read then reports why).
  std::vector<files::FileEntry> list(const Context& ctx, const std::string& cpath) {
    auto resp = stream(ctx, "GET", cpath, {}, "application/json", nullptr);
    if (!resp) return {};
    auto entries = files::readListing(*resp->body);
    // One entry that is not a directory and bears the path's own base name is taken as the file
    // itself: /data/a.txt answered with just a.txt returns no entries, which sends the caller to
    // readFile.
    if (entries.size() == 1 && !entries[0].dir && entries[0].name == codec::pathBase(cpath)) return {};
    return entries;
  }

  Status uploadFile(const Context& ctx, const rootdir::Root& root, const std::string& rel,
                    const rootdir::FileInfo& info, const std::string& target) {
    auto f = root.openRead(rel);
    if (!f) return fail(f.error());
    auto body = std::make_shared<rewindable>(*f);
    // The mode travels as octal text without a prefix, so permissions rw-r--r-- are sent as 644.
    // The mask keeps the nine permission bits.
    auto resp = stream(ctx, "PUT", target, {{"mode", fmt::format("{:o}", info.perm() & 0777)}}, "", body);
    if (!resp) return fail(wrap(resp.error(), target));
    resp->body.reset();
    ++files;
    // Counts the size seen when the file was examined, not a number reported by the server.
    bytes += info.size;
    return {};
  }

  Status checkNames(const std::string& cpath, const std::vector<files::FileEntry>& entries,
                    const std::string& target) const {
    // Looks at the whole listing before anything of it is written, so one bad name refuses the
    // directory rather than stopping halfway through it.
    for (const auto& e : entries) {
      if (!files::safeEntryName(e.name)) {
        return fail(errorf("{} lists the unsafe name {}; refusing to write outside {}", cpath, gotext::quote(e.name),
                           target));
      }
    }
    return {};
  }

  // Takes turns with downloadAt: this loops over one directory's entries, and downloadAt comes
  // back here for each subdirectory. The depth is passed on unchanged because it grows only on
  // entering a directory.
  Status downloadEntries(const Context& ctx, const rootdir::Root& dir, const std::string& cpath,
                         const std::vector<files::FileEntry>& entries, const std::string& shown, int depth) {
    for (const auto& e : entries) {
      if (auto s = downloadAt(ctx, dir, e.name, codec::pathJoin(cpath, e.name), codec::pathJoin(shown, e.name), depth); !s) {
        return s;
      }
    }
    return {};
  }

  // Copies cpath to name beneath dir (shown: the local path it stands for).
  Status downloadAt(const Context& ctx, const rootdir::Root& dir, const std::string& name, const std::string& cpath,
                    const std::string& shown, int depth) {
    // Each entry is listed in its own right; the dir flag from the parent's listing is not used. A
    // file therefore costs two requests, the listing and the read.
    auto entries = list(ctx, cpath);
    if (entries.empty()) return readFile(ctx, dir, name, cpath);
    if (auto s = checkNames(cpath, entries, shown); !s) return s;
    // download starts at depth 1 and each directory entered adds one, so 63 nested levels below
    // the target are accepted and a directory met at depth 64 is refused. Files at that depth
    // still copy, since they returned above.
    if (depth >= kMaxDepth) {
      return fail(errorf("{}: more than {} levels of directories; stopping at {}", cpath, kMaxDepth, shown));
    }
    if (auto s = dir.mkdirAll(name, 0750); !s) return s;
    // Deeper writes are made relative to this new root, so each level handles single entry names,
    // which checkNames has already vetted.
    auto sub = dir.openRoot(name);
    if (!sub) return fail(sub.error());
    return downloadEntries(ctx, *sub, cpath, entries, shown, depth + 1);
  }

  Status readFile(const Context& ctx, const rootdir::Root& dir, const std::string& name, const std::string& cpath) {
    auto resp = stream(ctx, "GET", cpath, {}, "", nullptr);
    if (!resp) return fail(resp.error());
    // The byte count comes from what was actually written, since no size is known beforehand.
    auto w = files::writeAtomically(dir, name, *resp->body);
    if (!w) return fail(w.error());
    ++files;
    bytes += w->bytes;
    return {};
  }

  // The app and the getter are held by reference and must outlive the copier; runCp keeps both for
  // the whole copy.
  App& a_;
  getter& g_;
  std::string label_;
  std::string objPath_;
  kube::QueryValues member_;
  transport::RoundTripperPtr rt_;
};

// One output through its signed URL into name beneath dir: the output
// request of the session's chain without following redirects, then the
// plain fetch of the URL it names.
Result<files::Written> downloadOutput(App& a, getter& g, const Context& ctx, const std::string& outputPath,
                                      const kube::QueryValues& member, const rootdir::Root& dir,
                                      const std::string& name) {
  kube::RESTConfig cfg = g.ToRESTConfig();
  transport::CurlOptions o;
  // The new transport replaces the base one, so the CA settings have to be carried over or a
  // server with a private CA would no longer verify.
  o.caFile = cfg.tls.caFile;
  o.caDir = cfg.tls.caDir;
  // Redirects stay off so that the reply naming the signed URL comes back here instead of being
  // followed with the session's own request chain.
  cfg.baseTransport = transport::newCurlTransport(o, transport::Redirects::None);
  auto rt = kube::transportFor(cfg);

  transport::Request req;
  req.url = g.s.Server + outputPath;
  if (!member.empty()) req.url += "?" + kube::encodeQuery(member);
  req.ctx = ctx;
  auto link = files::requestOutputLink(*rt, req);
  if (!link) return fail(link.error());

  // The limit starts only once the link is known. The fetch then uses a separate client rather
  // than rt, so the session's chain plays no part in it.
  auto [fetchCtx, cancel] = withTimeout(ctx, *a.Clock, kFetchLimit);
  auto plain = files::newSignedURLClient();
  auto w = files::fetchOutput(*plain, fetchCtx, *link, dir, name);
  // Called before returning on success and failure alike, as the timeout has no further use once
  // the fetch is over.
  cancel();
  return w;
}

Status cpOutput(App& a, getter& g, const Context& ctx, const kube::Info& object, const target& member,
                const std::string& name, const std::string& dst) {
  // An existing directory receives the output under its own name: model copied to ./out becomes
  // out/model. Any other destination is the file name itself.
  std::string target = isDirectory(dst) ? codec::pathJoin(dst, name) : dst;
  // The parent directory is opened but not created, so it has to exist already.
  auto dir = rootdir::Root::open(codec::pathDir(target));
  if (!dir) return fail(dir.error());
  std::string path = files::outputPath(objectPath(object.mapping, object.namespace_, object.name), name);
  auto w = downloadOutput(a, g, ctx, path, member.query(), *dir, codec::pathBase(target));
  if (!w) return fail(w.error());
  return a.errOut().write(fmt::format("{}: {} bytes, sha256 {}\n", target, w->bytes, w->sha256.substr(0, 12)));
}

Status cpOutputs(App& a, getter& g, const Context& ctx, const kube::Info& object, const target& member,
                 const std::string& prefix, const std::string& dst) {
  std::string objPath = objectPath(object.mapping, object.namespace_, object.name);
  nlohmann::json reply;
  if (auto s = g.rawJSON(ctx, "GET", files::outputsPath(objPath), member.query(), {}, nullptr, &reply); !s) return s;
  std::set<std::string> seen;
  std::int64_t count = 0, total = 0;
  // Opened at the first matching output, so a prefix that matches nothing does not create dst.
  std::optional<rootdir::Root> root;
  auto items = reply.find("items");
  if (items != reply.end() && items->is_array()) {
    for (const auto& item : *items) {
      std::string name = item.is_object() ? nestedString(item, {"name"}) : "";
      // An item without a usable name becomes the empty string and is dropped here, even with an
      // empty prefix, because its length 0 is not above 0. With the prefix logs/, the name logs/
      // is dropped and logs/a is kept.
      if (!name.starts_with(prefix) || name.size() <= prefix.size()) continue;
      // A name listed twice is fetched and counted once.
      if (!seen.insert(name).second) continue;
      std::string rest = name.substr(prefix.size());
      // The names come from the server, so what remains after the prefix must stay below dst; a
      // rest such as ../x ends the command. Outputs fetched before it stay in place.
      if (!files::isLocal(rest)) {
        return fail(errorf("output {} is not a path inside {}", gotext::quote(name), dst));
      }
      if (!root) {
        if (auto s = mkdirAll(dst, 0755); !s) return s;
        auto r = rootdir::Root::open(dst);
        if (!r) return fail(r.error());
        root.emplace(std::move(*r));
      }
      // Called on the spot, so that a failed mkdirAll and a failed download share the one error
      // path that adds the output's name.
      auto w = [&]() -> Result<files::Written> {
        std::string parent = codec::pathDir(rest);
        // A rest without a slash has the parent ".", which is the root itself and needs no
        // creating.
        if (parent != ".") {
          if (auto s = root->mkdirAll(parent, 0755); !s) return fail(s.error());
        }
        return downloadOutput(a, g, ctx, files::outputPath(objPath, name), member.query(), *root, rest);
      }();
      if (!w) return fail(wrap(w.error(), name));
      ++count;
      total += w->bytes;
    }
  }
  // Also reached when the reply holds no items array at all.
  if (count == 0) {
    return fail(errorf("{} has no outputs under {} yet", object.name,
                       gotext::quote(std::string(kOutputsPrefix) + prefix)));
  }
  return a.errOut().write(fmt::format("{} files, {} bytes\n", count, total));
}

// Checks the form of both arguments before opening a session, so a usage mistake is reported
// without needing a login or a server.
Status runCp(App& a, const Context& ctx, const cpOptions& o, const std::string& src, const std::string& dst) {
  remoteArg from = remoteRef(src), to = remoteRef(dst);
  // Equal flags mean that both sides are remote or neither is; a copy needs one of each.
  if (from.remote == to.remote) {
    return fail(usageErrorOf("cp needs exactly one side as KIND/NAME:/path (or KIND/NAME:outputs/OUTPUT)"));
  }
  const remoteArg& remote = from.remote ? from : to;
  // The local side in "/" form: the path rules below split it at "/".
  const std::string local = system::slashPath(from.remote ? dst : src);
  bool outputs = remote.path.starts_with(kOutputsPrefix);
  if (!outputs && !remote.path.starts_with("/")) {
    return fail(usagef("{}: the container path must be absolute, or outputs/OUTPUT for a Job output",
                       gotext::quote(remote.path)));
  }
  if (outputs && to.remote) {
    return fail(usageErrorOf("outputs are read-only; copy into the container with KIND/NAME:/path"));
  }
  // A copy into a directory takes the remote base name: "/srv/data/.."
  // names /srv, but joined to the target ".." is the target's parent.
  std::string named = outputs ? remote.path.substr(kOutputsPrefix.size()) : remote.path;
  // A request for all outputs under a prefix names no single item, so the base name check does not
  // apply to it.
  if (!(outputs && (named.empty() || named.ends_with('/')))) {
    if (std::string base = codec::pathBase(named); base == "." || base == "..") {
      return fail(usagef("{}: the path must end in a name, not {}", gotext::quote(remote.path), gotext::quote(base)));
    }
  }
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto object = (*g)->object({remote.ref});
  if (!object) return fail(object.error());

  if (outputs) {
    std::string prefix = remote.path.substr(kOutputsPrefix.size());
    // outputs/ gives an empty prefix and outputs/logs/ gives logs/, both of which fetch a set;
    // outputs/model names one output.
    if (prefix.empty() || prefix.ends_with('/')) return cpOutputs(a, **g, ctx, *object, o.member, prefix, local);
    return cpOutput(a, **g, ctx, *object, o.member, prefix, local);
  }
  fileCopier c(a, **g, *object, o.member.query());
  Status st;
  if (to.remote) {
    st = c.upload(ctx, local, to.path);
  } else {
    // If ./results exists, /home/kelvo/results is copied to results/results; if not, ./results
    // becomes the copy itself.
    std::string target = isDirectory(local) ? codec::pathJoin(local, codec::pathBase(from.path)) : local;
    st = c.download(ctx, from.path, target);
  }
  if (!st) return st;
  return a.errOut().write(fmt::format("{} files, {} bytes\n", c.files, c.bytes));
}

}  // namespace

// Splits sb/dev:/data/a:b into the ref sb/dev and the path /data/a:b, since only the first colon
// counts. Each early return hands back the default value, which means a local path; whether the
// path part is acceptable is left to runCp.
remoteArg remoteRef(std::string_view arg) {
  remoteArg r;
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return r;
  std::string_view before = arg.substr(0, colon);
  auto slash = before.find('/');
  if (slash == std::string_view::npos) return r;
  std::string_view kind = before.substr(0, slash), name = before.substr(slash + 1);
  if (kind.empty() || name.empty() || name.find('/') != std::string_view::npos) return r;
  if (before.find('\\') != std::string_view::npos || kind.front() == '.' || kind.front() == '~') return r;
  r.remote = true;
  r.ref = std::string(before);
  r.path = std::string(arg.substr(colon + 1));
  return r;
}

std::unique_ptr<command::Command> newCpCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "cp SRC DST", "Copy files to and from a running Sandbox, Workspace or Job, or download a Job output");
  cmd->longHelp =
      "Either side is KIND/NAME:/absolute/path inside the running container; the other side is a local path.\n"
      "Directories copy recursively. KIND/NAME:outputs/OUTPUT downloads a declared output of a Job, verified against\n"
      "its SHA-256 and written atomically; KIND/NAME:outputs/ or outputs/PREFIX/ downloads every output under it into "
      "a\ndirectory, so a TrainingJob's adapter comes down in one command.";
  cmd->example =
      "  kelvo cp ./data sb/dev:/workspace/data\n"
      "  kelvo cp ws/lab:/home/kelvo/results ./results\n"
      "  kelvo cp job/train:outputs/model ./model\n"
      "  kelvo cp trainingjob/tune:outputs/ ./outputs\n"
      "  kelvo cp job/ddp:outputs/metrics . --rank 1";
  cmd->args = command::exactArgs(2);
  // The flags write into this object and the run closure reads it later, so shared ownership keeps
  // it alive as long as the command.
  auto o = std::make_shared<cpOptions>();
  o->member.registerFlags(*cmd);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runCp(a, c.context(), *o, args[0], args[1]);
  };
  return cmd;
}

}  // namespace kelvo::cli
