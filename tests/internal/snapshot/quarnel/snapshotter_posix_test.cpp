/*
 * Runs a full cycle against a moto server: make the bucket, save a tree, restore it into a new
 * directory and compare the two, verify the snapshot, then save again with it as the parent. The
 * bucket must exist before the first save, and the restore, the verify and the second save all
 * take the id that save returned.
 */
#include "internal/snapshot/quarnel/snapshotter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/internal/platform/objstore/moto.h"
#include "tests/internal/snapshot/quarnel/snapshotter_fixture.h"

namespace kelvo::snapshot::quarnel {
namespace {

using namespace snapshotter_fixture;

// The same road against a real S3 server.
TEST(SnapshotterMoto, SaveAndRestoreThroughS3) {
  kelvo::testing::MotoServer moto;
  if (moto.endpoint().empty()) KELVO_PEER_MISSING(moto.why());
  Grant g;
  g.Endpoint = moto.endpoint();
  g.Region = "us-east-1";
  g.Bucket = "volumes";
  g.Prefix = "vol-1/";
  g.Credentials = {"AKIDTEST", "secret", ""};
  g.RepositoryKey = std::string(32, 'r');
  auto opener = std::make_shared<GrantOpener>();
  // moto does not check signatures, so a plain request makes the bucket.
  ASSERT_EQ(std::system(("curl -sf -o /dev/null -X PUT " + g.Endpoint + "/" + g.Bucket).c_str()), 0);
  Snapshotter snap(opener, std::make_shared<FakeClock>(), std::chrono::hours(2), 8);
  TempDir t;
  makeTree(t, "src");
  auto m = snap.Save(kSnapshotCtx, g, t / "src", {"."}, {});
  ASSERT_TRUE(m) << m.error().what();
  ASSERT_TRUE(snap.Restore(kSnapshotCtx, g, m->ID, t / "out", {}));
  expectSameTree(t / "src", t / "out", kRestored);
  EXPECT_TRUE(snap.Verify(kSnapshotCtx, g, m->ID));
  auto again = snap.Save(kSnapshotCtx, g, t / "src", {"."}, {m->ID});
  ASSERT_TRUE(again) << again.error().what();
  // The repository exists by now and the id has the 32 characters of a saved one, so what is
  // tested is the lookup of a snapshot never stored.
  EXPECT_TRUE(snap.Restore(kSnapshotCtx, g, "0123456789abcdef0123456789abcdef", t / "x", {}).error().is(ErrSnapshotMissing()));
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
