#include "internal/snapshot/quarnel/maintenance.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/snapshot/quarnel/storage.h"
#include "tests/internal/platform/objstore/moto.h"
#include "tests/internal/snapshot/quarnel/maintenance_fixture.h"

namespace kelvo::snapshot::quarnel {

bool maintenance_fixture::secondReaderRuns() {
  return testsupport::runShell("python3 -c 'import cryptography' 2>/dev/null && command -v zstd >/dev/null").status == 0;
}

namespace {

using namespace maintenance_fixture;

// The same road once against a real S3 server.
TEST(SnapshotterMaintain, ThroughS3) {
  kelvo::testing::MotoServer moto;
  if (moto.endpoint().empty()) KELVO_PEER_MISSING(moto.why());
  Grant g = testGrant();
  g.Endpoint = moto.endpoint();
  g.Region = "us-east-1";
  g.Bucket = "volumes";
  g.Credentials = {"AKIDTEST", "secret", ""};
  // moto does not check signatures, so a plain request makes the bucket.
  ASSERT_EQ(std::system(("curl -sf -o /dev/null -X PUT " + g.Endpoint + "/" + g.Bucket).c_str()), 0);
  // moto stamps objects with the real time: the clock starts there.
  auto clock = std::make_shared<FakeClock>(realClock()->now());
  auto opener = std::make_shared<GrantOpener>();
  Repo r(opener, clock, g);
  std::string shared = randomData(400000, 21);
  auto a = r.save({{"s.bin", shared}, {"a.bin", randomData(300000, 22)}});
  auto b = r.save({{"s.bin", shared}, {"b.txt", "b\n"}});
  ASSERT_TRUE(a && b);
  r.remove(a->ID);
  for (int hours : {25, 5, 5, 5, 25}) {
    clock->advance(std::chrono::hours(hours));
    auto res = r.maintain({b->ID});
    ASSERT_TRUE(res) << res.error().what();
    r.expectAllRestore();
  }
  auto after = r.maintain({b->ID});
  ASSERT_TRUE(after);
  EXPECT_GT(after->Bytes, 0);
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
