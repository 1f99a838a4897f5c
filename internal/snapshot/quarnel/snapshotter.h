// The repository-format snapshotter: every Volume revision is one snapshot
// in the encrypted, deduplicating repository under "quarnel/" in the
// grant's prefix. Each operation opens the repository anew (created on the
// first save), works in one write session and closes it; nothing but what
// lies in the bucket survives between operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/snapshot/snapshot.h"
#include "internal/snapshot/store.h"

namespace kelvo::snapshot::quarnel {

// The text the repository password is derived with, unless a setting names
// another: every client and the platform must use the same one.
inline constexpr const char* kDefaultPasswordLabel = "kelvo-quarnel-password:";

// Base64 (standard, unpadded) of SHA-256(label ‖ the grant's repository
// key); "grant carries no repository key" for a key under 16 bytes.
Result<std::string> password(const Grant& grant, std::string_view label = kDefaultPasswordLabel);

struct DirEntry;

// A node of the tree a save uploads, read-only once built.
struct node {
  enum class Kind { Dir, File, Symlink };
  Kind kind = Kind::Dir;
  std::string name;        // the last element ("." for the root)
  rootdir::FileInfo info;  // as Select read it
  std::vector<std::shared_ptr<node>> children;  // Dir: sorted by name in byte order
  std::string path;        // File: beneath the save root
  std::string target;      // Symlink
  // The parent snapshot's entry that the node stands for unchanged: taken
  // as it is (a directory's listing and summary too) instead of read.
  std::shared_ptr<const DirEntry> stored;
};

// The tree of the selected entries beneath root: the root is a directory
// named "."; parents missing from the selection are read and added;
// children are sorted by name. Fails with the error of reading an entry.
Result<std::shared_ptr<node>> buildTree(const rootdir::Root& root, const std::vector<Entry>& entries);

class Snapshotter final : public snapshot::Snapshotter {
 public:
  Snapshotter(std::shared_ptr<Opener> opener, std::shared_ptr<Clock> clock, Duration grace, int parallel)
      : opener_(std::move(opener)), clock_(std::move(clock)), Grace(grace), Parallel(parallel) {}

  // Selects paths beneath dir and stores them as one snapshot after the
  // manifest of opts.Parent when it loads: files whose name, type, size,
  // modification time and mode match the parent's entries are not read
  // again; files matched by a ".quarnelignore" of their directory or above
  // are left out. A save in which any entry could not be read fails, naming
  // how many and the first.
  Result<Manifest> Save(const Context& ctx, const Grant& grant, const std::string& dir,
                        const std::vector<std::string>& paths, const SaveOptions& opts) override;
  // Checks snapshot id out into dir in part: its root revealed, everything
  // else read as the Checkout is asked, and saved with the parent's entries
  // wherever they stand unchanged. Fails as Restore does.
  Result<std::unique_ptr<snapshot::Checkout>> CheckOut(const Context& ctx, const Grant& grant, const std::string& id,
                                                       const std::string& dir) override;
  // Writes snapshot id into dir with Parallel workers. A missing repository
  // or snapshot is ErrSnapshotMissing; nothing else is.
  Status Restore(const Context& ctx, const Grant& grant, const std::string& id, const std::string& dir,
                 const RestoreOptions& opts) override;
  // Reads every file of snapshot id. Content that does not decrypt or
  // decode is ErrCorrupt; store failures, cancellation and
  // ErrSnapshotMissing come back as they are.
  Status Verify(const Context& ctx, const Grant& grant, const std::string& id) override;
  // Deletes the manifest of id; no repository or no such id is success.
  Status Delete(const Context& ctx, const Grant& grant, const std::string& id) override;
  // Deletes the snapshots not in keep that started Grace or longer ago,
  // then runs full maintenance with the safety margins that keep whatever a
  // concurrent writer or reader still needs. Bytes is the size of every
  // repository object afterwards; DeletedObjects the snapshots deleted plus
  // the drop in the number of objects. No repository is success with
  // nothing done; a failure is "maintain repository R: CAUSE".
  Result<MaintainResult> Maintain(const Context& ctx, const Grant& grant, const std::vector<std::string>& keep);

 private:
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<Clock> clock_;

 public:
  // The age below which maintenance never deletes a snapshot.
  Duration Grace;
  // Restore workers.
  int Parallel;
  // The password label (a setting; the default ships with the client).
  std::string PasswordLabel = kDefaultPasswordLabel;
  // Save workers that hash, compress and seal; 0: one per core, at most 16.
  int UploadParallel = 0;
};

}  // namespace kelvo::snapshot::quarnel
