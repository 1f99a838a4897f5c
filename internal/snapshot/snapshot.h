// What the two snapshot formats of a Volume share: the Snapshotter
// interface, the storage Grant of one volume operation, the Manifest of a
// saved snapshot, the sentinel errors callers test for, the selection of the
// local files to save, and the helpers that write restored entries beneath a
// restore directory. All file work goes through a rooted directory handle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/rootdir/rootdir.h"

namespace kelvo::snapshot {

// Names a snapshot format.
using Format = std::string;
inline constexpr const char* kFormatQuarnel = "quarnel";
inline constexpr const char* kFormatTarzst = "tarzst";

// Sentinels, compared by identity (Error::is) through any wrapping.
const Error& ErrTooLarge();            // "snapshot larger than its limit"
const Error& ErrInvalidPath();         // "invalid snapshot path"
const Error& ErrSnapshotMissing();     // "snapshot not found"
const Error& ErrCorrupt();             // "snapshot content does not match its manifest"
const Error& ErrOutOfRange();          // "range outside the object"
const Error& ErrRestoreDirNotEmpty();  // "restore directory is not empty"

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // may be empty
};

// The storage access the API hands out for one volume operation.
struct Grant {
  std::array<std::uint8_t, 16> Repo{};  // only named in messages
  std::string Endpoint;                 // empty: the store's default endpoint
  std::string Region;
  std::string Bucket;
  std::string Prefix;  // ends in "/"
  snapshot::Credentials Credentials;
  std::string RepositoryKey;  // raw bytes
  TimePoint ExpiresAt;        // carried, never checked
};

struct SaveOptions {
  std::string Parent;         // the snapshot the new one follows; empty for none
  std::int64_t MaxBytes = 0;  // bound on the selected regular-file bytes; 0: none
  std::string Name;           // the id to give the snapshot where the format lets the caller choose
};

struct RestoreOptions {
  bool Overwrite = false;  // restore into a directory that already has entries
};

// The record of one saved snapshot.
struct Manifest {
  snapshot::Format Format;
  std::string ID;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  std::vector<std::string> Paths;  // the selection exactly as passed to Save
  std::string SHA256;              // raw digest bytes, where the format has one
  TimePoint CreatedAt;             // UTC
};

struct MaintainResult {
  std::int64_t Bytes = 0;  // bytes of the objects kept
  int DeletedObjects = 0;
};

// One selected path.
struct Entry {
  std::string Name;        // slash-separated, relative to the save root
  rootdir::FileInfo Info;  // read without following a final link
  std::string Link;        // the target of a symbolic link, else empty
};

// A snapshot checked out in part into a local directory, for a command that
// reads or changes a few of its paths. The directories revealed so far hold
// their entries as a restore writes them, except that files stay empty
// until fetched; the others stand empty for what the snapshot holds beneath
// them. Paths are clean slash paths beneath the directory ("." for it).
// Not safe for concurrent use; the checkout uses the context it was made
// with for what it reads.
class Checkout {
 public:
  virtual ~Checkout() = default;
  // Puts in place the entries of the directories on the way to path, and of
  // path when it is one, following the links met on the way while they stay
  // inside; the walk ends at an element that is missing. Fails only when
  // the snapshot cannot be read.
  virtual Status reveal(const std::string& path) = 0;
  // Gives every file at and beneath path its content, path revealed first.
  virtual Status fetch(const std::string& path) = 0;
  // The size the snapshot records for the file at path while the empty file
  // there stands in for it.
  virtual std::optional<std::int64_t> storedSize(const std::string& path) const = 0;
  // Tells that what is at path (no link on it followed) and everything
  // beneath it is about to be replaced or removed by the command.
  virtual void replace(const std::string& path) = 0;
  // Saves the directory as the snapshot that follows the one checked out,
  // as Save of "." with that Parent would: what still stands in for the
  // snapshot is taken from it unread, and the counts and the MaxBytes bound
  // cover the whole tree.
  virtual Result<Manifest> save(const Context& ctx, const SaveOptions& opts) = 0;
};

// The interface each snapshot format implements. Implementations: Save
// selects with Select and refuses more than a non-zero MaxBytes with
// ErrTooLarge; Restore and Verify of an id the storage lacks fail with
// ErrSnapshotMissing; Delete of objects already gone succeeds; Restore writes
// only through OpenRestoreDir and the Restore* helpers; content that does
// not match its record fails with ErrCorrupt.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual Status Delete(const Context& ctx, const Grant& grant, const std::string& id) = 0;
  virtual Status Restore(const Context& ctx, const Grant& grant, const std::string& id, const std::string& dir,
                         const RestoreOptions& opts) = 0;
  virtual Result<Manifest> Save(const Context& ctx, const Grant& grant, const std::string& dir,
                                const std::vector<std::string>& paths, const SaveOptions& opts) = 0;
  virtual Status Verify(const Context& ctx, const Grant& grant, const std::string& id) = 0;
  // Checks snapshot id out into dir, a directory to be made: in part where
  // the format can (the Checkout then stays valid while ctx does), else
  // whole by Restore, which gives no Checkout. Fails as Restore does.
  virtual Result<std::unique_ptr<Checkout>> CheckOut(const Context& ctx, const Grant& grant, const std::string& id,
                                                     const std::string& dir);
};

// The most paths one selection may name.
inline constexpr std::size_t kMaxSelectPaths = 64;

struct Selection {
  std::vector<Entry> entries;  // in the order visited
  std::int64_t bytes = 0;      // sum of the regular-file sizes
};

// The entries beneath root that paths select: each path loses one leading
// "./" and is cleaned, then walked depth first in byte order without
// following links; a missing start adds nothing, each path is taken once,
// the root itself never, and only regular files, links and directories are
// kept. Fails with "invalid snapshot path: N paths, at most 64", with
// "invalid snapshot path: \"P\"" for a path that is not relative or climbs
// out, with "walk snapshot path P: CAUSE", or with the error of reading an
// entry.
Result<Selection> Select(const rootdir::Root& root, const std::vector<std::string>& paths);

// Creates dir and its missing parents (0750) and opens it as a root. Unless
// overwrite is set, a directory with an entry, or one that cannot be read,
// fails with ErrRestoreDirNotEmpty ("restore directory is not empty", then a
// line with the read error when there is one).
Result<rootdir::Root> OpenRestoreDir(const std::string& dir, bool overwrite);

// Creates name and its parents (0755), then sets name's bits to
// (perm & 0777) | 0700 so the owner can always fill it.
Status RestoreDir(const rootdir::Root& root, const std::string& name, mode_t perm);

// Replaces whatever is at name (never writing through a link) by a regular
// file with content's bytes, bits perm & 0777 and both times set to mtime.
// Parents are made with 0755. A copy error is returned before a close error;
// a failure can leave a partly written file.
Status RestoreFile(const rootdir::Root& root, const std::string& name, mode_t perm, TimePoint mtime,
                   Reader& content);

// Replaces whatever is at name by a symbolic link to target, unchanged.
Status RestoreSymlink(const rootdir::Root& root, const std::string& name, const std::string& target);

}  // namespace kelvo::snapshot
