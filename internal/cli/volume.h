// `kelvo volume` (alias `vol`): put, get, ls, rm and clear on a Volume's
// files. Every change opens an upload session, checks the latest revision
// out into a staging tree, edits the tree, saves it as a new snapshot of the
// whole Volume into the bucket the session grants and commits it; reads
// check out and act on the tree without saving. A revision in the
// repository format is checked out in part: the tree holds only the
// directories a command reaches and the files it reads, and the save takes
// the rest from the revision unread. The staging tree is removed in every
// outcome, and by the next command after a run that was killed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/printers/terminal.h"
#include "internal/rootdir/rootdir.h"
#include "internal/snapshot/snapshot.h"
#include "internal/volumes/extract.h"

namespace kelvo {
class Clock;
}
namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "volume" with put, get, ls, rm and clear.
std::unique_ptr<command::Command> newVolumeCmd(core::App& a);

// The snapshotter of the volume commands: Save, Verify and Delete go to the
// primary; Restore goes to the primary, and to the fallback when the
// primary reports ErrSnapshotMissing.
class volumeSnapshotReader final : public snapshot::Snapshotter {
 public:
  volumeSnapshotReader(std::shared_ptr<snapshot::Snapshotter> primary, std::shared_ptr<snapshot::Snapshotter> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  Status Delete(const Context& ctx, const snapshot::Grant& grant, const std::string& id) override;
  Status Restore(const Context& ctx, const snapshot::Grant& grant, const std::string& id, const std::string& dir,
                 const snapshot::RestoreOptions& opts) override;
  Result<snapshot::Manifest> Save(const Context& ctx, const snapshot::Grant& grant, const std::string& dir,
                                  const std::vector<std::string>& paths, const snapshot::SaveOptions& opts) override;
  Status Verify(const Context& ctx, const snapshot::Grant& grant, const std::string& id) override;
  // The primary's checkout; the fallback's when the primary reports
  // ErrSnapshotMissing.
  Result<std::unique_ptr<snapshot::Checkout>> CheckOut(const Context& ctx, const snapshot::Grant& grant,
                                                       const std::string& id, const std::string& dir) override;

 private:
  std::shared_ptr<snapshot::Snapshotter> primary_, fallback_;
};

// The snapshotter the Volume commands make anew at every checkout and save
// unless the App's NewSnapshotter replaces it: the repository format over
// GrantOpener (Grace 2 h, Parallel 8) with the tar format (Grace 2 h) as the
// fallback of Restore, with the App clock, the repository password label
// (empty: the shipped default) and the object-store stall limit.
std::shared_ptr<snapshot::Snapshotter> newSnapshotter(std::shared_ptr<Clock> clock, const std::string& label,
                                                      Duration stallLimit);

// A Volume path from one typed by the user: separators to "/", a "/" put
// in front, cleaned, the "/" dropped again; "." for the root.
std::string volumePath(std::string_view typed);
// "PATH: no such file or directory in the Volume".
Error notInVolume(std::string_view typed);
// A byte count for people: "%d B" below 1024, else "%.1f %ciB".
std::string bytesIEC(std::int64_t n);

// The staging tree: a local directory holding one revision, reached only
// through its rooted handle. Paths are as the user typed them. With a
// checkout, the directory holds the revision in part and every operation
// has the checkout reveal, fetch or replace what it meets first.
struct tree {
  std::string dir;
  rootdir::Root root;
  std::shared_ptr<snapshot::Checkout> stored;

  // Puts LOCAL (a file, a directory's contents, or with extract an archive
  // expanded within lim) at REMOTE.
  Status graft(const Context& ctx, const std::string& local, const std::string& remote, bool extract,
               const volumes::ExtractLimits& lim);
  // Removes PATH and everything beneath it.
  Status remove(const std::string& path);
  // Writes REMOTE to LOCAL; existing local files stay unless force. Each
  // file is written beside its target and renamed over it when whole, so a
  // target is the old file or the new one. Stops with ctx's error once ctx
  // ends.
  Status exportTo(const Context& ctx, const std::string& remote, const std::string& local, bool force);
  // Copies the regular file REMOTE to w, until ctx ends.
  Status cat(const Context& ctx, const std::string& remote, Writer& w);
  // Lists PATH to w, which goes to `to`: "NAME  SIZE" and a row per entry.
  Status list(const std::string& path, Writer& w, printers::Sink to);
};

Result<tree> openTree(const std::string& dir);

// A staging directory: "kelvo-volume-" and random characters in the
// temporary directory, held by a lock on its file "lock" for the object's
// life, then removed with everything in it.
class stagingDir {
 public:
  // Sweeps first (sweepStagingDirs), then makes and locks a new directory.
  // Fails with "mkdirtemp PATH: REASON" or "lock PATH: REASON".
  static Result<std::unique_ptr<stagingDir>> make();
  ~stagingDir();
  stagingDir(const stagingDir&) = delete;
  stagingDir& operator=(const stagingDir&) = delete;
  // The directory; everything in it but "lock" is the caller's.
  const std::string& path() const { return path_; }

 private:
  stagingDir(std::string path, std::intptr_t lock) : path_(std::move(path)), lock_(lock) {}
  std::string path_;
  std::intptr_t lock_;  // system::lockHandle (internal/cli/system/system.h)
};

// Removes the staging directories of this user that no running command
// holds (what a killed run left behind), never one that a live command
// holds; what cannot be removed stays.
void sweepStagingDirs();

}  // namespace kelvo::cli
