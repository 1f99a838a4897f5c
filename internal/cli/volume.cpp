/*
 * Builds the `volume` command tree and joins the API server, the object store and the local
 * staging tree for it. Each subcommand first resolves its Volume into a volumeRef with a GET. put
 * and rm then hand an edit callback to write, while get and ls hand an action to read; both open
 * an upload session and check its snapshot out. write goes on to save the tree and commit the
 * resulting manifest, so the order of session, checkout, edit, save and commit is fixed. clear
 * needs the session request alone and touches no staging tree. The command closures hold the App
 * by reference, so it must outlive them.
 */
#include "internal/cli/volume.h"

#include <cerrno>

#include <fmt/core.h>

#include "api/kelvo/v1/volume.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/system/system.h"
#include "internal/codec/path.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/objectpath.h"
#include "internal/kube/status.h"
#include "internal/records/fields.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "internal/snapshot/tarzst/tarzst.h"

namespace kelvo::cli {

using core::App, core::noArgs, core::getter, core::sessionGetter, core::objectPath;

namespace v1 = api::v1;

// Goes to the primary alone: ErrSnapshotMissing from it reaches the caller and does not lead to
// the fallback.
Status volumeSnapshotReader::Delete(const Context& ctx, const snapshot::Grant& grant, const std::string& id) {
  return primary_->Delete(ctx, grant, id);
}

Status volumeSnapshotReader::Restore(const Context& ctx, const snapshot::Grant& grant, const std::string& id,
                                     const std::string& dir, const snapshot::RestoreOptions& opts) {
  Status st = primary_->Restore(ctx, grant, id, dir, opts);
  // Any other failure is final. Trying the fallback after, say, a cancelled context would replace
  // the real cause with the fallback's own error.
  if (st || !st.error().is(snapshot::ErrSnapshotMissing())) return st;
  return fallback_->Restore(ctx, grant, id, dir, opts);
}

// New snapshots are written by the primary alone, so a whole tree that came from the fallback's
// format is saved in the primary's from then on.
Result<snapshot::Manifest> volumeSnapshotReader::Save(const Context& ctx, const snapshot::Grant& grant,
                                                      const std::string& dir, const std::vector<std::string>& paths,
                                                      const snapshot::SaveOptions& opts) {
  return primary_->Save(ctx, grant, dir, paths, opts);
}

Status volumeSnapshotReader::Verify(const Context& ctx, const snapshot::Grant& grant, const std::string& id) {
  return primary_->Verify(ctx, grant, id);
}

Result<std::unique_ptr<snapshot::Checkout>> volumeSnapshotReader::CheckOut(const Context& ctx,
                                                                          const snapshot::Grant& grant,
                                                                          const std::string& id,
                                                                          const std::string& dir) {
  // The same rule as in Restore: the fallback is asked about a snapshot the primary does not know,
  // with the same dir, and never after another kind of error.
  auto co = primary_->CheckOut(ctx, grant, id, dir);
  if (co || !co.error().is(snapshot::ErrSnapshotMissing())) return co;
  return fallback_->CheckOut(ctx, grant, id, dir);
}

std::shared_ptr<snapshot::Snapshotter> newSnapshotter(std::shared_ptr<Clock> clock, const std::string& label,
                                                      Duration stallLimit) {
  objstore::ClientOptions store;
  store.waitClock = clock;
  store.stallLimit = stallLimit;
  // Both formats share one opener, so the clock and the stall limit set above hold for the
  // fallback's transfers too.
  auto opener = std::make_shared<snapshot::GrantOpener>(store);
  auto primary = std::make_shared<snapshot::quarnel::Snapshotter>(opener, clock, std::chrono::hours(2), 8);
  if (!label.empty()) primary->PasswordLabel = label;
  auto fallback = std::make_shared<tarzst::Snapshotter>(opener, clock, std::chrono::hours(2));
  return std::make_shared<volumeSnapshotReader>(primary, fallback);
}

namespace {

// An object-store transfer that moves no byte this long fails, unless
// KELVO_OBJECT_STORE_STALL_TIMEOUT says otherwise.
constexpr Duration kStallLimit = std::chrono::seconds(60);

// Archives expanded by put --extract into a Volume without a size expand to
// at most this many times their own size.
constexpr std::int64_t kExtractRatio = 10;
constexpr int kExtractMembers = 100000;

// What volume() found out about one Volume. name has lost any typed prefix, path is the API path
// to which open and write append "/uploads" and "/revisions", and vol is the object as it stood at
// that GET, so a size changed later is not seen. The App is held by reference and must outlive
// this.
struct volumeRef {
  App& a;
  std::shared_ptr<getter> g;
  std::string name;
  std::string path;
  v1::Volume vol;
};

// A checkout in part whose failures to read the revision name the Volume,
// as a failed checkout does.
class namedCheckout final : public snapshot::Checkout {
 public:
  namedCheckout(std::string name, std::unique_ptr<snapshot::Checkout> co) : name_(std::move(name)), co_(std::move(co)) {}
  Status reveal(const std::string& path) override { return named(co_->reveal(path)); }
  Status fetch(const std::string& path) override { return named(co_->fetch(path)); }
  std::optional<std::int64_t> storedSize(const std::string& path) const override { return co_->storedSize(path); }
  void replace(const std::string& path) override { co_->replace(path); }
  // Failures pass unnamed, unlike those of reveal and fetch: write puts "volume/NAME would exceed
  // its size" before ErrTooLarge itself, and a prefix here would name the Volume twice.
  Result<snapshot::Manifest> save(const Context& ctx, const snapshot::SaveOptions& opts) override {
    return co_->save(ctx, opts);
  }

 private:
  // Changes the text but keeps the original error as the cause; success passes through untouched.
  Status named(Status st) const {
    if (st) return st;
    return fail(wrapWith(fmt::format("volume/{}: {}", name_, st.error().what()), st.error()));
  }
  std::string name_;
  std::unique_ptr<snapshot::Checkout> co_;
};

// A checked-out revision and the removal of its staging directory.
// The clean-up closes the tree's handle first, then removes the directory.
struct checkout {
  // Empty until checkoutOf has opened the directory. checkoutOf returns a checkout only after
  // filling it, which is why write and read dereference it without a test.
  std::optional<tree> t;
  std::unique_ptr<stagingDir> staging;
  // Members left to themselves are destroyed in reverse order of declaration, which would remove
  // the staging directory while the tree still holds it open. Windows refuses to remove a
  // directory in that state, so both resets are spelled out.
  ~checkout() {
    t.reset();
    staging.reset();
  }
};

// Copies the session's grant into the form the snapshotters take. An answer without a grant is no
// error here and gives a default Grant.
snapshot::Grant grantOf(const v1::VolumeUpload& up) {
  snapshot::Grant g;
  if (!up.Grant) return g;
  const v1::VolumeGrant& vg = *up.Grant;
  g.Endpoint = vg.Endpoint;
  g.Region = vg.Region;
  g.Bucket = vg.Bucket;
  g.Prefix = vg.Prefix;
  g.Credentials = {vg.Credentials.AccessKeyID, vg.Credentials.SecretAccessKey, vg.Credentials.SessionToken};
  g.RepositoryKey.assign(vg.RepositoryKey.begin(), vg.RepositoryKey.end());
  g.ExpiresAt = vg.ExpirationTime.time();
  return g;
}

// For 3 files of 1536 bytes in total this gives "3 files, 1.5 KiB".
std::string sizeOf(std::int64_t files, std::int64_t bytes) { return fmt::format("{} files, {}", files, bytesIEC(bytes)); }

// Fetching the object here means that an unknown Volume fails before any upload session is opened
// or staging directory made.
Result<volumeRef> volume(App& a, const Context& ctx, std::string name) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto mapping = (*g)->resourceFor("volumes");
  if (!mapping) return fail(mapping.error());
  for (std::string_view p : {"volume/", "volumes/", "vol/"}) {
    if (name.starts_with(p)) {
      name.erase(0, p.size());
      // At most one prefix goes: "vol/data" becomes "data", while "volume/vol/x" becomes "vol/x".
      break;
    }
  }
  std::string path = objectPath(*mapping, (*g)->s.Project, name, {});
  nlohmann::json body;
  if (auto st = (*g)->rawJSON(ctx, "GET", path, {}, {}, nullptr, &body); !st) return fail(st.error());
  volumeRef ref{a, *g, name, path, {}};
  if (auto st = records::fromJSON(body.dump(), ref.vol); !st) return fail(st.error());
  return ref;
}

// Starts an upload session with a POST. The callers here pass "Write", "Read" or "Clear" as mode;
// no revision means the latest. The answer brings the session ID, the snapshot to start from, the
// grant for the bucket and, for some modes, a revision number.
Result<v1::VolumeUpload> open(volumeRef& v, const Context& ctx, const std::string& mode,
                              std::optional<std::int32_t> revision) {
  v1::VolumeUploadRequest req;
  req.Mode = mode;
  req.Revision = revision;
  nlohmann::json body = nlohmann::json::parse(records::toJSON(req));
  nlohmann::json answer;
  if (auto st = v.g->rawJSON(ctx, "POST", v.path + "/uploads", {}, {}, &body, &answer); !st) return fail(st.error());
  v1::VolumeUpload up;
  if (auto st = records::fromJSON(answer.dump(), up); !st) return fail(st.error());
  return up;
}

// Makes a snapshotter with the stall limit from the environment, else 60 seconds. Text that does
// not parse, "0s" and "-5s" all fail alike. A Volume with no snapshot yet skips this at checkout,
// so for it a bad setting shows up at the save.
Result<std::shared_ptr<snapshot::Snapshotter>> snapshotterOf(App& a) {
  Duration stall = kStallLimit;
  if (const std::string& setting = a.env().ObjectStoreStallTimeout; !setting.empty()) {
    auto d = gotext::parseDuration(setting);
    if (!d || *d <= Duration::zero()) {
      return fail(errorf("KELVO_OBJECT_STORE_STALL_TIMEOUT: {} is no positive duration", gotext::quote(setting)));
    }
    stall = *d;
  }
  if (a.NewSnapshotter) return a.NewSnapshotter(a.Clock, a.env().RepositoryPasswordLabel, stall);
  return newSnapshotter(a.Clock, a.env().RepositoryPasswordLabel, stall);
}

// Turns a session into a staging tree ready for use. On failure the checkout made here goes out of
// scope, which removes the staging directory again.
Result<std::unique_ptr<checkout>> checkoutOf(volumeRef& v, const Context& ctx, const v1::VolumeUpload& up) {
  auto staging = stagingDir::make();
  if (!staging) return fail(staging.error());
  auto co = std::make_unique<checkout>();
  co->staging = std::move(*staging);
  // The tree gets a subdirectory of its own because the staging directory also holds the lock
  // file, which would otherwise be listed and saved as part of the Volume.
  std::string dir = co->staging->path() + "/tree";
  // Declared after co, so on a failure it is destroyed first, before co removes the directory it
  // works in.
  std::unique_ptr<snapshot::Checkout> part;
  // The steps run in a lambda so that each of their failures ends at the one return below that
  // puts the Volume's name in front.
  auto made = [&]() -> Status {
    if (!up.SnapshotID.empty()) {
      auto snap = snapshotterOf(v.a);
      if (!snap) return fail(snap.error());
      auto checked = (*snap)->CheckOut(ctx, grantOf(up), up.SnapshotID, dir);
      if (!checked) return fail(checked.error());
      part = std::move(*checked);
      return {};
    }
    // Without a snapshot there is nothing to check out, and the tree starts as an empty directory;
    // this is how a first put finds a place to write.
    if (!system::makeDir(dir, 0700)) return fail(pathError("mkdir", dir, errno));
    return {};
  }();
  if (made) {
    auto t = openTree(dir);
    if (t) {
      // A checkout may come back as a null pointer. stored then stays empty, and the tree's
      // operations and save treat the directory as holding the whole revision.
      if (part) t->stored = std::make_shared<namedCheckout>(v.name, std::move(part));
      co->t.emplace(std::move(*t));
      return co;
    }
    made = fail(t.error());
  }
  return fail(wrapWith(fmt::format("volume/{}: {}", v.name, made.error().what()), made.error()));
}

// The outcome of a commit. files and bytes come from the manifest of the saved snapshot, so after
// a put of one file they count the whole Volume, not that file.
struct written {
  std::int32_t revision = 0;
  std::int64_t files = 0, bytes = 0;
};

// The Volume's size in bytes, or 0 when its spec sets none; extractLimits reads 0 as a sign to go
// by the archive instead.
std::int64_t sizeBound(const volumeRef& v) { return v.vol.spec.Size ? v.vol.spec.Size->Value() : 0; }

// The edited tree saved as the next snapshot: through the checkout it
// stands on, else whole.
Result<snapshot::Manifest> save(volumeRef& v, const Context& ctx, const v1::VolumeUpload& up, tree& t,
                                const snapshot::SaveOptions& opts) {
  // A partial tree must be saved by its own checkout, which knows the entries that were never
  // brought into the directory. Saving the directory as it stands would lose them.
  if (t.stored) return t.stored->save(ctx, opts);
  auto snap = snapshotterOf(v.a);
  if (!snap) return fail(snap.error());
  return (*snap)->Save(ctx, grantOf(up), t.dir, {"."}, opts);
}

// Runs edit on the latest revision and commits the result. A failure of edit returns before the
// save, so the Volume keeps its revision. The tree passed to edit is valid during that call alone.
Result<written> write(volumeRef& v, const Context& ctx, const std::function<Status(tree&)>& edit) {
  auto up = open(v, ctx, "Write", std::nullopt);
  if (!up) return fail(up.error());
  auto co = checkoutOf(v, ctx, *up);
  if (!co) return fail(co.error());
  if (auto st = edit(*(*co)->t); !st) return fail(st.error());
  snapshot::SaveOptions opts;
  // The snapshot the edit started from; empty for a Volume that has none.
  opts.Parent = up->SnapshotID;
  opts.MaxBytes = sizeBound(v);
  auto m = save(v, ctx, *up, *(*co)->t, opts);
  if (!m) {
    // The size limit is checked by the save, over the whole snapshot. This gives the user the
    // Volume's own size, with the cause kept.
    if (m.error().is(snapshot::ErrTooLarge())) {
      return fail(wrapWith(fmt::format("volume/{} would exceed its size {}: {}", v.name, v.vol.spec.Size->String(),
                                       m.error().what()),
                           m.error()));
    }
    return fail(m.error());
  }
  v1::VolumeUploadCommit commit;
  commit.Commit = v1::VolumeSnapshotRef{m->ID, m->Bytes, m->Files};
  nlohmann::json body = nlohmann::json::parse(records::toJSON(commit));
  nlohmann::json answer;
  Status put = v.g->rawJSON(ctx, "PUT", v.path + "/uploads/" + kube::pathSegment(up->ID), {}, {}, &body, &answer);
  if (!put) {
    const auto* api = put.error().as<kube::apiError>();
    // A conflict means another commit came first. The revision list is fetched just to word the
    // message, for example "volume/data moved to revision 7 while this ran". If that lookup fails
    // or lists nothing, the original conflict error is returned instead.
    if (api != nullptr && api->status().code == 409) {
      nlohmann::json listed;
      v1::VolumeRevisionList revs;
      if (v.g->rawJSON(ctx, "GET", v.path + "/revisions", {}, {}, nullptr, &listed) &&
          records::fromJSON(listed.dump(), revs) && !revs.Items.empty()) {
        // Takes the first item as the newest, so this relies on the server listing revisions
        // newest first.
        std::int32_t r = revs.Items[0].Revision;
        return fail(errorf("volume/{} moved to revision {} while this ran; upload again on top of revision {}", v.name,
                           r, r));
      }
    }
    return fail(put.error());
  }
  v1::VolumeUpload done;
  if (auto st = records::fromJSON(answer.dump(), done); !st) return fail(st.error());
  return written{done.Revision.value_or(0), m->Files, m->Bytes};
}

// Runs action on the checked-out revision and returns its status; nothing is saved or committed,
// so changes to the tree are dropped with it. The staging tree lives until action has returned.
Status read(volumeRef& v, const Context& ctx, std::optional<std::int32_t> revision,
            const std::function<Status(tree&)>& action) {
  auto up = open(v, ctx, "Read", revision);
  if (!up) return fail(up.error());
  auto co = checkoutOf(v, ctx, *up);
  if (!co) return fail(co.error());
  return action(*(*co)->t);
}

std::optional<std::int32_t> revisionFlag(command::Command& cmd, int value) {
  // The flag's default of 0 cannot be told from a typed 0 by value, so the flag set is asked.
  // Without the flag no revision is sent, which means the latest; a typed 0 is sent as 0. The name
  // must match the one get and ls register.
  if (!cmd.flags().changed("revision")) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Prints, for example, "volume/data revision 4 (3 files, 1.5 KiB)".
Status printRevision(App& a, const volumeRef& v, const written& w) {
  return a.out().write(fmt::format("volume/{} revision {} ({})\n", v.name, w.revision, sizeOf(w.files, w.bytes)));
}

// The bounds of put --extract: the Volume's size, else ten times the
// archive's; never more members than kExtractMembers.
volumes::ExtractLimits extractLimits(const volumeRef& v, const std::string& archive) {
  volumes::ExtractLimits lim;
  lim.MaxMembers = kExtractMembers;
  lim.MaxBytes = sizeBound(v);
  if (lim.MaxBytes <= 0) {
    system::PathInfo st;
    // A 1000-byte archive may expand to 10000 bytes. An empty archive, or one that cannot be
    // examined, gets a limit of 1, so the limit is never 0; graft examines the same path again and
    // reports that failure itself.
    lim.MaxBytes = system::statPath(archive, true, st) ? std::max<std::int64_t>(1, st.size * kExtractRatio) : 1;
  }
  return lim;
}

struct putOptions {
  bool extract = false;
};

struct getOptions {
  int revision = 0;
  bool force = false;
};

std::unique_ptr<command::Command> newPutCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("put NAME LOCAL [REMOTE]",
                                                "Add a local file or directory to a Volume as a new revision");
  cmd->longHelp =
      "Adds LOCAL at REMOTE (default /) on top of the latest revision; everything else in the Volume stays.\n"
      "A directory's contents merge into REMOTE; a file lands at REMOTE, or inside it when REMOTE is a directory or "
      "ends\nin /. --extract expands a .zip, .tar, .tar.gz, .tgz or .tar.zst archive into REMOTE instead.";
  cmd->example =
      "  kelvo volume put data ./dataset /train\n  kelvo volume put data ./config.yaml /etc/\n"
      "  kelvo volume put data ./archive.tar.gz /raw --extract";
  cmd->args = command::rangeArgs(2, 3);
  // Shared by the flag set, which writes into it during parsing, and by the run closure, which
  // reads it afterwards; it must outlive this function.
  auto o = std::make_shared<putOptions>();
  cmd->flags().boolVar(o->extract, "extract", "", false, "Expand the LOCAL archive into REMOTE");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    const Context& ctx = c.context();
    auto v = volume(a, ctx, args[0]);
    if (!v) return fail(v.error());
    std::string local = args[1];
    std::string remote = args.size() > 2 ? args[2] : "/";
    // Worked out with or without --extract, and used by graft only when it expands an archive.
    volumes::ExtractLimits lim = extractLimits(*v, local);
    // Capturing by reference is sound because write calls the edit before it returns.
    auto w = write(*v, ctx, [&](tree& t) { return t.graft(ctx, local, remote, o->extract, lim); });
    if (!w) return fail(w.error());
    return printRevision(a, *v, *w);
  };
  return cmd;
}

std::unique_ptr<command::Command> newGetCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("get NAME REMOTE [LOCAL]", "Download a file or directory from a Volume");
  cmd->longHelp =
      "Downloads REMOTE from the latest revision (or --revision) into LOCAL (default .). LOCAL - writes a file to\n"
      "standard output. Existing local files are kept unless --force.";
  cmd->example =
      "  kelvo volume get data /train/part-0.parquet ./\n  kelvo volume get data /train ./train --revision 3\n"
      "  kelvo volume get data /config.yaml -";
  cmd->args = command::rangeArgs(2, 3);
  auto o = std::make_shared<getOptions>();
  cmd->flags().intVar(o->revision, "revision", "", 0, "Revision to read (default the latest)");
  cmd->flags().boolVar(o->force, "force", "", false, "Overwrite existing local files");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    const Context& ctx = c.context();
    auto v = volume(a, ctx, args[0]);
    if (!v) return fail(v.error());
    std::string remote = args[1];
    std::string local = args.size() > 2 ? args[2] : ".";
    return read(*v, ctx, revisionFlag(c, o->revision), [&](tree& t) {
      // Only an exact "-" means standard output; "./-" names a local file. --force plays no part
      // in this case.
      if (local == "-") return t.cat(ctx, remote, a.out());
      return t.exportTo(ctx, remote, local, o->force);
    });
  };
  return cmd;
}

std::unique_ptr<command::Command> newLsCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("ls NAME [PATH]", "List a directory of a Volume");
  cmd->example = "  kelvo volume ls data /train\n  kelvo volume ls data --revision 2";
  cmd->args = command::rangeArgs(1, 2);
  auto revision = std::make_shared<int>(0);
  cmd->flags().intVar(*revision, "revision", "", 0, "Revision to list (default the latest)");
  cmd->run = [&a, revision](command::Command& c, const std::vector<std::string>& args) -> Status {
    const Context& ctx = c.context();
    auto v = volume(a, ctx, args[0]);
    if (!v) return fail(v.error());
    std::string path = args.size() > 1 ? args[1] : "/";
    // The sink tells the listing what kind of output it writes to, so that names and link targets
    // are shown to suit it.
    return read(*v, ctx, revisionFlag(c, *revision), [&](tree& t) { return t.list(path, a.out(), a.outSink()); });
  };
  return cmd;
}

std::unique_ptr<command::Command> newRmCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("rm NAME PATH", "Remove a file or directory from a Volume as a new revision");
  cmd->example = "  kelvo volume rm data /train/stale.csv";
  cmd->args = command::exactArgs(2);
  cmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    const Context& ctx = c.context();
    auto v = volume(a, ctx, args[0]);
    if (!v) return fail(v.error());
    std::string path = args[1];
    // A path that comes down to the root is refused by remove, which ends write before anything is
    // saved.
    auto w = write(*v, ctx, [&](tree& t) { return t.remove(path); });
    if (!w) return fail(w.error());
    return printRevision(a, *v, *w);
  };
  return cmd;
}

// The POST in mode "Clear" does all the work on the server's side: no tree is checked out, no
// snapshot is saved from here and no commit follows. The new revision's number is read from the
// answer, or printed as 0 if absent.
std::unique_ptr<command::Command> newClearCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("clear NAME", "Commit an empty revision; the Volume and its history stay");
  cmd->example = "  kelvo volume clear home";
  cmd->args = command::exactArgs(1);
  cmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    const Context& ctx = c.context();
    auto v = volume(a, ctx, args[0]);
    if (!v) return fail(v.error());
    auto up = open(*v, ctx, "Clear", std::nullopt);
    if (!up) return fail(up.error());
    return a.out().write(fmt::format("volume/{} cleared (revision {})\n", v->name, up->Revision.value_or(0)));
  };
  return cmd;
}

}  // namespace

// Groups the five subcommands and has no run of its own. Each subcommand keeps a reference to a,
// so the App must live as long as the returned command.
std::unique_ptr<command::Command> newVolumeCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("volume", "Put, get, list and remove the files of a Volume");
  cmd->aliases = {"vol"};
  cmd->args = [](command::Command& c, const std::vector<std::string>& args) { return noArgs(c, args); };
  cmd->addCommand(newPutCmd(a));
  cmd->addCommand(newGetCmd(a));
  cmd->addCommand(newLsCmd(a));
  cmd->addCommand(newRmCmd(a));
  cmd->addCommand(newClearCmd(a));
  return cmd;
}

}  // namespace kelvo::cli
