// The tar-and-Zstandard snapshot format: one snapshot is one tar stream
// compressed with Zstandard, stored at "tarzst/ID.tar.zst" in the grant's
// repository store, beside a compact JSON manifest at "tarzst/ID.json" that
// records what it holds and the SHA-256 of the stored object. The volume
// commands read revisions the repository format lacks from here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/snapshot/snapshot.h"
#include "internal/snapshot/store.h"

namespace kelvo::tarzst {

// Not empty, no "/" or backslash, not beginning with ".".
bool validID(std::string_view id);
// The id a save takes from its clock: "20250314T081502.042000000Z" (UTC).
std::string idAt(TimePoint t);

// The manifest as stored: compact JSON, keys in the record's order.
std::string encodeManifest(const snapshot::Manifest& m);
// The first JSON value of text; keys match without regard to case, unknown
// keys are ignored.
Result<snapshot::Manifest> decodeManifest(std::string_view text);

class Snapshotter final : public snapshot::Snapshotter {
 public:
  Snapshotter(std::shared_ptr<snapshot::Opener> opener, std::shared_ptr<Clock> clock, Duration grace)
      : opener_(std::move(opener)), clock_(std::move(clock)), Grace(grace) {}

  // Selects paths beneath dir and stores them as a new snapshot: the tar
  // and Zstandard writer runs on its own task into an in-memory pipe that
  // the upload reads; the object is written before its manifest.
  Result<snapshot::Manifest> Save(const Context& ctx, const snapshot::Grant& grant, const std::string& dir,
                                  const std::vector<std::string>& paths, const snapshot::SaveOptions& opts) override;
  // Writes snapshot id into dir as it streams; the digest is checked at the
  // end, so a restore that fails with ErrCorrupt leaves what it wrote.
  // Entry names that are not clean relative paths, hold "..", a backslash,
  // or come twice fail with ErrCorrupt.
  Status Restore(const Context& ctx, const snapshot::Grant& grant, const std::string& id, const std::string& dir,
                 const snapshot::RestoreOptions& opts) override;
  // Reads snapshot id whole: every frame, every header, the digest.
  Status Verify(const Context& ctx, const snapshot::Grant& grant, const std::string& id) override;
  // Removes both objects of id; objects already gone count as deleted.
  Status Delete(const Context& ctx, const snapshot::Grant& grant, const std::string& id) override;
  // Deletes every object under "tarzst/" whose id is not kept and that is
  // older than Grace.
  Result<snapshot::MaintainResult> Maintain(const Context& ctx, const snapshot::Grant& grant,
                                            const std::vector<std::string>& keep);

 private:
  std::shared_ptr<snapshot::Opener> opener_;
  std::shared_ptr<Clock> clock_;

 public:
  // The age below which Maintain never deletes an object.
  Duration Grace;
};

}  // namespace kelvo::tarzst
