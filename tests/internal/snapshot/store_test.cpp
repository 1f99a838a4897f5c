/*
 * Checks the store that ObjectStore opens over an in-memory bucket: which grants and keys it
 * accepts, how it reports missing objects and bad ranges, and how conditional puts and listings
 * behave. Tests call the store with short keys and look at the bucket with full ones, which also
 * checks that the grant's prefix is added on the way in and taken off in listings. The bucket's
 * call counts show what got through to it.
 */
#include "internal/snapshot/store.h"

#include <gtest/gtest.h>

#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/snapshot/store_support.h"
#include "tests/support/support.h"

namespace kelvo::snapshot {
namespace {

const Context kCtx = Context::background();

using testing::bodyOf;
using testing::grantOf;

// SetUp opens store over mem, and the tests keep both: store for the calls under test, mem to
// plant objects, count calls or inject failures underneath it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<testing::MemoryStore>();
    auto s = ObjectStore(mem).Open(kCtx, grantOf("bkt", "vol/abc/"));
    ASSERT_TRUE(s) << s.error().what();
    store = *s;
  }
  std::shared_ptr<testing::MemoryStore> mem;
  std::shared_ptr<Store> store;
};

TEST_F(StoreTest, GrantMustNameBucketAndPrefix) {
  // The prefix must end in a slash, as a key joined to vol/abc would otherwise run into its last
  // element.
  for (auto [b, p] : std::vector<std::pair<std::string, std::string>>{{"bkt", "vol/abc"}, {"", "vol/"}, {"bkt", ""}}) {
    auto s = ObjectStore(mem).Open(kCtx, grantOf(b, p));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "grant \"" + b + "\"/\"" + p + "\" must name one bucket and repository prefix");
  }
}

TEST_F(StoreTest, KeyChecks) {
  // A slash at the end of a key is accepted, although an empty element in the middle is not.
  for (const char* k : {"tarzst/x.json", "quarnel/p0123", "a/b/"}) {
    StringReader r("v");
    EXPECT_TRUE(store->Put(kCtx, k, r)) << k;
    EXPECT_EQ(mem->object("bkt", std::string("vol/abc/") + k), "v") << k;
  }
  // Two dots are refused even inside a name, as in a..b, and not just as an element of their own.
  for (const char* k : {"../x", "/x", "a/../b", "x/./y", "a//b", "a..b", "", "./a"}) {
    StringReader r("v");
    auto st = store->Put(kCtx, k, r);
    ASSERT_FALSE(st) << k;
    EXPECT_EQ(st.error().what(), "key \"" + std::string(k) + "\" outside the repository");
    EXPECT_FALSE(store->Get(kCtx, k));
    EXPECT_FALSE(store->Delete(kCtx, k));
    EXPECT_FALSE(store->GetRange(kCtx, k, 0, 1));
  }
  EXPECT_EQ(store->List(kCtx, "../").error().what(), "prefix \"../\" outside the repository");
  EXPECT_FALSE(store->List(kCtx, "/a"));
  // Nothing refused reached the bucket.
  EXPECT_EQ(mem->counts(), (std::map<std::string, int>{{"Put", 3}}));
}

TEST_F(StoreTest, MissingObjectsAndRanges) {
  auto g = store->Get(kCtx, "tarzst/none.json");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(ErrSnapshotMissing()));
  EXPECT_EQ(g.error().what(), "tarzst/none.json: snapshot not found");
  EXPECT_TRUE(store->GetRange(kCtx, "none", 0, 0).error().is(ErrSnapshotMissing()));
  EXPECT_TRUE(store->Delete(kCtx, "none"));

  // The digits sit at offsets 40 to 49, so a range that is off by one shows in the text.
  mem->setObject("bkt", "vol/abc/obj", std::string(100, 'x').replace(40, 10, "0123456789"));
  EXPECT_EQ(bodyOf(store->GetRange(kCtx, "obj", 40, 10)), "0123456789");
  // Length -1 reads to the end, here the last 10 bytes. An offset equal to the size, 100, still
  // gives an empty body.
  EXPECT_EQ(bodyOf(store->GetRange(kCtx, "obj", 90, -1)), "xxxxxxxxxx");
  EXPECT_EQ(bodyOf(store->GetRange(kCtx, "obj", 100, 0)), "");
  struct Case {
    std::int64_t offset, length;
    const char* want;
  } cases[] = {
      {101, 0, "get obj at 101: range outside the object"},
      {-1, 5, "get obj at -1: range outside the object"},
      {40, 100, "get obj [40, 140): 60 bytes: range outside the object"},
  };
  // An offset outside 0 to 100 is reported alone. With 40 + 100 = 140 the offset is good but the
  // end is not, so the message gives the whole range and the 60 bytes that were left.
  for (const auto& c : cases) {
    auto r = store->GetRange(kCtx, "obj", c.offset, c.length);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrOutOfRange()));
    EXPECT_EQ(r.error().what(), c.want);
  }
  // Other failures of the store pass unchanged.
  Error down = newError("store down");
  mem->setFault([&](const std::string&, const std::string&) { return std::optional<Error>(down); });
  auto e = store->Get(kCtx, "obj");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(down));
  EXPECT_FALSE(e.error().is(ErrSnapshotMissing()));
}

TEST_F(StoreTest, ConditionalPut) {
  StringReader a("first"), b("second");
  ASSERT_TRUE(store->PutIfAbsent(kCtx, "quarnel/quarnel.repository", a));
  auto st = store->PutIfAbsent(kCtx, "quarnel/quarnel.repository", b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(objstore::ErrPrecondition()));
  EXPECT_EQ(bodyOf(store->Get(kCtx, "quarnel/quarnel.repository")), "first");
}

TEST_F(StoreTest, ListPagesThroughEveryKey) {
  // The numbers all have six digits, so the order of the keys is the order of the numbers and
  // index 2499 holds 102499.
  for (int i = 0; i < 2500; ++i) mem->setObject("bkt", "vol/abc/tarzst/" + std::to_string(100000 + i), "x");
  mem->setObject("bkt", "vol/abc/quarnel/p1", "y");
  mem->setObject("bkt", "vol/other/tarzst/z", "z");
  mem->resetCounts();
  auto list = store->List(kCtx, "tarzst/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2500u);
  EXPECT_EQ((*list)[0].Key, "tarzst/100000");
  EXPECT_EQ((*list)[2499].Key, "tarzst/102499");
  // Three calls for 2500 keys fit pages of 1000: 1000, 1000 and 500.
  EXPECT_EQ(mem->counts()["List"], 3);
  auto all = store->List(kCtx, "");
  ASSERT_TRUE(all);
  // An empty prefix lists all that the grant covers, 2500 keys and quarnel/p1, but not vol/other/,
  // which lies outside it.
  EXPECT_EQ(all->size(), 2501u);
}

}  // namespace
}  // namespace kelvo::snapshot
