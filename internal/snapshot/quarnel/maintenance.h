// Repository maintenance: what makes a repository smaller and faster to open
// again after saves and deletions, without ever taking away what a reader or
// a concurrent writer still needs.
//
// A full run collects the contents no live snapshot reaches (marking them
// deleted, or live again when a snapshot reaches them after all), rewrites
// the live contents out of mostly dead packs, compacts the index into one
// blob (dropping deleted contents once two collections far enough apart
// both found them unreferenced), advances the write epoch when the epoch's
// index blobs call for it, deletes the index blobs that others cover and the
// packs no index blob names, and records the run in the schedule blob.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/snapshot/quarnel/objects.h"

namespace kelvo::snapshot::quarnel {

// The margins that keep maintenance from deleting what is still in use.
struct SafetyMargins {
  // A content younger than this is never rewritten.
  Duration minRewriteAge = std::chrono::hours(2);
  // A content younger than this is never marked deleted.
  Duration minCollectAge = std::chrono::hours(24);
  // A deleted content is dropped from the index only when collections at
  // least this far apart both found it unreferenced.
  Duration collectInterval = std::chrono::hours(4);
  // Listings may lag behind writes: an index blob covers others only once
  // it is older than the repository's clean-up margin.
  bool listingLagProtection = true;
  // Taken off the time before which deleted contents may be dropped.
  Duration dropExtraMargin = std::chrono::hours(1);
  // A pack younger than this is never deleted.
  Duration minPackAge = std::chrono::hours(24);
  // A write session whose marker is this old counts as abandoned.
  Duration abandonedSessionAge = std::chrono::hours(96);
  // Packs are deleted only this long after the last rewrite of contents.
  Duration rewriteToDeleteDelay = std::chrono::hours(1);
};

// What one run did.
struct MaintenanceStats {
  int contentsMarked = 0, contentsUndeleted = 0, contentsRewritten = 0, contentsDropped = 0;
  int indexBlobsWritten = 0, indexBlobsDeleted = 0, packsDeleted = 0, sessionsAbandoned = 0;
  bool epochAdvanced = false;
};

// The schedule blob "quarnel.maintenance": when maintenance is due next and
// the last runs of each task, newest first.
struct MaintenanceRun {
  TimePoint start, end;
  bool success = false;
  std::string error;
  std::string extraJSON;  // the stored "extra" list as JSON; empty when absent
};
struct MaintenanceSchedule {
  TimePoint nextFullMaintenance, nextQuickMaintenance;
  std::map<std::string, std::vector<MaintenanceRun>> runs;
};
std::string encodeSchedule(const MaintenanceSchedule& s);
Result<MaintenanceSchedule> decodeSchedule(std::string_view text);
// The repository's schedule; none when the blob is missing.
Result<std::optional<MaintenanceSchedule>> readSchedule(const Context& ctx, Blobs& blobs, const Repository& repo);
Status writeSchedule(const Context& ctx, Blobs& blobs, const Repository& repo, const MaintenanceSchedule& s,
                     const RandomSource& random = secureRandom());

// The owner the client names in a repository that names none.
inline constexpr const char* kMaintenanceOwner = "snapshot@kelvo";

// The contents the live snapshots reach: their listings, the lists of
// chunks and the chunks of their files and links. Fails when a listing or
// a list cannot be read, so nothing is ever collected on partial knowledge.
Result<std::set<ContentID>> referencedContents(const Context& ctx, Contents& contents, const Manifests& manifests);

// One full maintenance run at clock's now over an open connection, forced:
// it runs whoever the repository names as its owner. Every step that can
// fail leaves a repository that opens and restores every live snapshot, and
// the next run completes the work.
Result<MaintenanceStats> fullMaintenance(const Context& ctx, Contents& contents, Manifests& manifests,
                                         const Repository& repo, Clock& clock, const SafetyMargins& margins = {});

}  // namespace kelvo::snapshot::quarnel
