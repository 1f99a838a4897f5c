// The version 2 index codec and the choice of the current index blobs.
#include "internal/snapshot/quarnel/index.h"

#include <gtest/gtest.h>

#include "internal/codec/hex.h"
#include "tests/internal/snapshot/quarnel/memblobs.h"

namespace kelvo::snapshot::quarnel {
namespace {

using testing::MemBlobs;

IndexEntry entry(char prefix, std::uint8_t first, std::string pack, std::uint32_t header = 0) {
  IndexEntry e;
  e.id = {prefix, Bytes(1, static_cast<char>(first)) + Bytes(15, '\x11')};
  e.packBlobID = std::move(pack);
  e.packOffset = 32;
  e.packedLength = 100;
  e.originalLength = 72;
  e.compressionHeaderID = header;
  e.timestamp = 1767225600;
  return e;
}

std::uint32_t be(const Bytes& d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

TEST(Index, LayoutOfOneFlush) {
  std::vector<IndexEntry> in = {entry('k', 2, "qaa-s1"), entry(0, 9, "paa-s1"), entry(0, 1, "paa-s1")};
  Bytes d = encodeIndex(in).value();
  // Header: version 2, K 17, E 16, N 3, P 2, F 1, base 0.
  EXPECT_EQ(codec::hex(d.substr(0, 17)), "0211001000000003000000020100000000");
  // Sorted: the two unprefixed contents first, then "k".
  EXPECT_EQ(d[17], '\0');
  EXPECT_EQ(static_cast<unsigned char>(d[18]), 1);
  EXPECT_EQ(d[17 + 2 * 33], 'k');
  // Pack IDs in the order the sorted entries first use them.
  std::size_t records = 17 + 3 * 33;
  std::size_t extra = records + 5 * 2 + 6;
  EXPECT_EQ(be(d, records + 1, 4), extra);
  EXPECT_EQ(d.substr(extra), "paa-s1qaa-s1");
  EXPECT_EQ(codec::hex(d.substr(records + 10, 6)), "000000000300");
  std::vector<IndexEntry> out = decodeIndex(d).value();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], in[2]);
  EXPECT_EQ(out[1], in[1]);
  EXPECT_EQ(out[2], in[0]);
}

// Sorting by the IDs' first bytes as a number gives the order of the IDs
// themselves: prefixes over hashes, high bytes unsigned, and ties in the
// first bytes settled by the rest.
TEST(Index, SortByIDIsTheOrderOfIDs) {
  std::vector<IndexEntry> in;
  for (char prefix : {'\0', 'k', 'x', 'm'}) {
    for (std::uint8_t first : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      for (char last : {'\x00', '\x80', '\x01'}) {
        IndexEntry e = entry(prefix, first, "p");
        e.id.hash[15] = last;
        in.push_back(e);
      }
    }
  }
  std::vector<const IndexEntry*> got, want;
  for (auto it = in.rbegin(); it != in.rend(); ++it) got.push_back(&*it);
  want = got;
  sortByID(got);
  std::sort(want.begin(), want.end(), [](const IndexEntry* a, const IndexEntry* b) { return a->id < b->id; });
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.front()->id.prefix, '\0');
  EXPECT_EQ(got.back()->id.prefix, 'x');
}

TEST(Index, EntrySizesDeletedBitAndLongLengths) {
  std::vector<IndexEntry> two = {entry(0, 1, "p1", kHeaderZstdFastest), entry(0, 2, "p1", 0)};
  Bytes d = encodeIndex(two).value();
  EXPECT_EQ(be(d, 2, 2), 17u);
  EXPECT_EQ(static_cast<unsigned char>(d[12]), 2);
  EXPECT_EQ(decodeIndex(d).value()[0].compressionHeaderID, kHeaderZstdFastest);

  IndexEntry big = entry(0, 3, "p1");
  big.originalLength = 0x0abcdef1;
  big.packedLength = 0x05000000;
  big.deleted = true;
  big.packOffset = 0x3fffffff;
  Bytes b = encodeIndex({big}).value();
  EXPECT_EQ(be(b, 2, 2), 19u);
  EXPECT_EQ(static_cast<unsigned char>(b[17 + 17 + 18]), 0xa5);
  EXPECT_EQ(be(b, 17 + 17 + 4, 4), 0xbfffffffu);
  IndexEntry back = decodeIndex(b).value()[0];
  EXPECT_EQ(back, big);

  IndexEntry tooFar = entry(0, 4, "p1");
  tooFar.packOffset = 1073741824;
  EXPECT_EQ(encodeIndex({tooFar}).error().what(), "pack offset 1073741824 is too high");
  IndexEntry tooLong = entry(0, 4, "p1");
  tooLong.packedLength = 268435456;
  EXPECT_EQ(encodeIndex({tooLong}).error().what(),
            "maximum content length is too high: (packed 268435456, original 72, max 268435456)");
}

TEST(Index, HostileOrOldIndexesAreRefused) {
  Bytes good = encodeIndex({entry(0, 1, "p1")}).value();
  EXPECT_EQ(decodeIndex(good.substr(0, 10)).error().what(), "invalid header");
  Bytes v1 = good;
  v1[0] = 1;
  EXPECT_EQ(decodeIndex(v1).error().what(), "index version 1 is not supported");
  Bytes badKey = good;
  badKey[1] = 1;
  EXPECT_FALSE(decodeIndex(badKey));
  Bytes badEntry = good;
  badEntry[3] = 20;
  EXPECT_FALSE(decodeIndex(badEntry));
  Bytes manyEntries = good;
  manyEntries[4] = '\x7f';
  EXPECT_EQ(decodeIndex(manyEntries).error().what(), "invalid header");
  Bytes packPastEnd = good;
  packPastEnd[17 + 33 + 4] = '\x7f';
  EXPECT_FALSE(decodeIndex(packPastEnd));
  // A reader treats bytes a short entry leaves out as zero.
  EXPECT_EQ(decodeIndex(good).value()[0].packBlobID, "p1");
}

TEST(Index, MergeRules) {
  IndexMap m;
  IndexEntry older = entry(0, 1, "p2"), newer = entry(0, 1, "p1");
  newer.timestamp += 1;
  mergeInto(m, {newer, older});
  EXPECT_EQ(m.begin()->second.packBlobID, "p1");
  IndexEntry live = entry(0, 2, "p1"), dead = entry(0, 2, "p9");
  dead.deleted = true;
  mergeInto(m, {dead, live});
  EXPECT_EQ(m.at(live.id).packBlobID, "p1");
  mergeInto(m, {entry(0, 3, "pa"), entry(0, 3, "pb")});
  EXPECT_EQ(m.at(entry(0, 3, "").id).packBlobID, "pb");
}

TEST(Index, CurrentSetFollowsEpochs) {
  const Context ctx = Context::background();
  auto setOf = [&](std::vector<std::string> names) {
    MemBlobs blobs;
    for (const auto& n : names) blobs.raw()[n] = "";
    IndexSet s = currentIndexSet(ctx, blobs).value();
    std::sort(s.blobIDs.begin(), s.blobIDs.end());
    return std::make_pair(s.writeEpoch, s.blobIDs);
  };
  using V = std::vector<std::string>;
  auto [we, ids] = setOf({"xe1", "xn0_a", "xn1_b", "xn2_c", "xw100"});
  EXPECT_EQ(we, 1);
  EXPECT_EQ(ids, (V{"xn0_a", "xn1_b", "xn2_c"}));
  // Compacted sets replace epochs at least two below the write epoch.
  std::tie(we, ids) = setOf({"xe1", "xe3", "xn0_a", "xs0_z", "xn1_b", "xs1_y", "xn2_c", "xn3_d"});
  EXPECT_EQ(we, 3);
  EXPECT_EQ(ids, (V{"xn2_c", "xn3_d", "xs0_z", "xs1_y"}));
  // A range checkpoint chain from epoch 0, then the epochs after it; an
  // old epoch without a compacted set is still read.
  std::tie(we, ids) = setOf({"xe6", "xr0_1_r", "xr2_3_s", "xn0_a", "xn3_b", "xn4_c", "xn6_d", "xr5_5_t"});
  EXPECT_EQ(ids, (V{"xn4_c", "xn6_d", "xr0_1_r", "xr2_3_s"}));
}

TEST(Index, EpochsUpToTheLastNumberAreChosenWithoutOverflow) {
  auto idsOf = [](std::vector<std::string> names, bool strict) {
    std::vector<BlobInfo> listing;
    for (auto& n : names) listing.push_back({std::move(n), 0, {}});
    IndexSet s = indexSetOf(listing, strict);
    std::sort(s.blobIDs.begin(), s.blobIDs.end());
    return s.blobIDs;
  };
  using V = std::vector<std::string>;
  // A range that ends at the last epoch covers every epoch.
  EXPECT_EQ(idsOf({"xr0_9223372036854775807_r", "xn5_a"}, false), V{"xr0_9223372036854775807_r"});
  // The write epoch at the last number: the epochs next to it are read.
  EXPECT_EQ(idsOf({"xe9223372036854775807", "xn9223372036854775806_a", "xn9223372036854775807_b"}, true),
            (V{"xn9223372036854775806_a", "xn9223372036854775807_b"}));
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
