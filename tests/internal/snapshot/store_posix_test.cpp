/*
 * Takes a grant through GrantOpener to a bucket on a moto server and works on one object there
 * over HTTP: put, ranged reads, list, conditional put and delete. The steps share that object, so
 * the later ones depend on the first Put. At the end, an endpoint that is not HTTP already fails
 * in Open.
 */
#include "internal/snapshot/store.h"

#include <gtest/gtest.h>

#include "internal/transport/transport.h"
#include "tests/internal/platform/objstore/moto.h"
#include "tests/internal/snapshot/store_support.h"
#include "tests/support/support.h"

namespace kelvo::snapshot {
namespace {

const Context kCtx = Context::background();

using testing::bodyOf;
using testing::grantOf;

// The grant opener over moto: the whole road from a grant to the bucket.
TEST(GrantOpener, ReachesTheBucket) {
  static testing::MotoServer moto;
  if (moto.endpoint().empty()) KELVO_PEER_MISSING(moto.why());
  // The bucket has to exist before the first Put, and an empty PUT on its path creates it.
  transport::Request mk;
  mk.method = "PUT";
  mk.url = moto.endpoint() + "/grants";
  mk.bodyReader = transport::stringBody("");
  mk.contentLength = 0;
  ASSERT_EQ(transport::send(*transport::newCurlTransport(), mk)->status, 200);
  Grant g = grantOf("grants", "vol/1/");
  g.Endpoint = moto.endpoint();
  auto s = GrantOpener().Open(kCtx, g);
  ASSERT_TRUE(s) << s.error().what();
  StringReader r("0123456789");
  ASSERT_TRUE((*s)->Put(kCtx, "tarzst/a.json", r));
  EXPECT_EQ(bodyOf((*s)->GetRange(kCtx, "tarzst/a.json", 2, 3)), "234");
  // The object has 10 bytes, so 8 + 5 = 13 runs past its end, while the empty range at offset 10
  // just below is still inside.
  auto range = (*s)->GetRange(kCtx, "tarzst/a.json", 8, 5);
  ASSERT_FALSE(range);
  EXPECT_TRUE(range.error().is(ErrOutOfRange()));
  EXPECT_TRUE((*s)->GetRange(kCtx, "tarzst/a.json", 10, 0));
  EXPECT_TRUE((*s)->Get(kCtx, "tarzst/b.json").error().is(ErrSnapshotMissing()));
  auto list = (*s)->List(kCtx, "tarzst/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Key, "tarzst/a.json");
  EXPECT_EQ((*list)[0].Size, 10);
  StringReader again("x");
  EXPECT_TRUE((*s)->PutIfAbsent(kCtx, "tarzst/a.json", again).error().is(objstore::ErrPrecondition()));
  ASSERT_TRUE((*s)->Delete(kCtx, "tarzst/a.json"));
  // Deleting a key that is already gone succeeds, so a delete can be repeated.
  EXPECT_TRUE((*s)->Delete(kCtx, "tarzst/a.json"));

  g.Endpoint = "ftp://nowhere";
  auto bad = GrantOpener().Open(kCtx, g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind("open grant storage: objstore: aws config: ", 0), 0u) << bad.error().what();
}

}  // namespace
}  // namespace kelvo::snapshot
