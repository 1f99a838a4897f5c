// Contents, packs and sessions: what a write stores, what a reader can
// recover from a pack alone, and the index blobs of a flush.
#include "internal/snapshot/quarnel/contents.h"

#include <gtest/gtest.h>

#include "internal/codec/hex.h"
#include "tests/internal/snapshot/quarnel/memblobs.h"

namespace kelvo::snapshot::quarnel {
namespace {

using testing::MemBlobs;

const Context ctx = Context::background();

const Repository& repository() { return testing::sharedRepository(); }

std::vector<std::string> blobIds(MemBlobs& blobs, const std::string& prefix) {
  std::vector<std::string> out;
  std::vector<BlobInfo> listed = blobs.list(ctx, prefix).value();
  for (const BlobInfo& b : listed) out.push_back(b.id);
  return out;
}

Bytes contentsData(std::size_t n) { return randomBytes(secureRandom(), n).value(); }

TEST(Contents, WriteDedupCompressAndReadBack) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  Bytes zeros(1000, '\0');
  Bytes noise = contentsData(5000);
  ContentID a = c->write(ctx, zeros, 0, kHeaderZstdFastest).value();
  ContentID again = c->write(ctx, zeros, 0, kHeaderZstdFastest).value();
  ContentID b = c->write(ctx, noise, 0, kHeaderZstdFastest).value();
  ContentID k = c->write(ctx, "{\"stream\":\"x\"}", 'k', kHeaderNone).value();
  EXPECT_EQ(a, again);
  EXPECT_EQ(a.text().size(), 32u);
  EXPECT_EQ(k.text()[0], 'k');
  // The hash: keyed BLAKE2b-256 of the bytes, first 16 bytes.
  EXPECT_EQ(a.hash, Blake2bKeyed(repository().parameters.secret).sum(zeros).substr(0, 16));

  IndexEntry ea = c->info(a).value(), eb = c->info(b).value();
  EXPECT_EQ(ea.compressionHeaderID, kHeaderZstdFastest);
  EXPECT_LT(ea.packedLength, 1000u);
  EXPECT_EQ(eb.compressionHeaderID, kHeaderNone);
  EXPECT_EQ(eb.packedLength, 5000u + 28);
  EXPECT_EQ(ea.packOffset, 32u);  // after the pack's random lead
  EXPECT_EQ(ea.packBlobID[0], 'p');
  EXPECT_EQ(c->info(k)->packBlobID[0], 'q');

  // A session marker exists while the session runs, and is gone after.
  EXPECT_EQ(blobIds(blobs, "s").size(), 1u);
  ASSERT_TRUE(c->flush(ctx));
  EXPECT_TRUE(blobIds(blobs, "s").empty());
  EXPECT_EQ(blobIds(blobs, "p").size(), 1u);
  EXPECT_EQ(blobIds(blobs, "q").size(), 1u);
  auto xn = blobIds(blobs, "xn");
  ASSERT_EQ(xn.size(), 1u);
  EXPECT_EQ(xn[0].rfind("xn0_", 0), 0u);
  EXPECT_EQ(xn[0].substr(xn[0].size() - 3), "-c1");

  EXPECT_EQ(c->read(ctx, a).value(), zeros);
  EXPECT_EQ(c->read(ctx, b).value(), noise);

  // A second connection sees it all through the index blobs, and writes
  // nothing for contents that exist.
  auto d = Contents::open(ctx, blobs, repository(), clock).value();
  EXPECT_EQ(d->read(ctx, b).value(), noise);
  int puts = blobs.puts;
  EXPECT_EQ(d->write(ctx, noise, 0, kHeaderZstdFastest).value(), b);
  ASSERT_TRUE(d->flush(ctx));
  EXPECT_EQ(blobs.puts, puts);
}

// Large contents that do not compress are stored as they are, with no
// compression header; one that compresses anywhere the save looks, or at
// all when small, is stored compressed. Every one reads back.
TEST(Contents, LargeContentsThatDoNotCompressAreStoredAsTheyAre) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  Bytes noise = contentsData(3 << 20);
  Bytes text;
  while (text.size() < (3u << 20)) text += "2026-01-01T00:00:00," + std::to_string(text.size()) + ",w17,w4031\n";
  Bytes quietMiddle = noise;  // random but for zeros in its middle third
  std::fill(quietMiddle.begin() + (1 << 20), quietMiddle.begin() + (2 << 20), '\0');
  Bytes repeated;  // one random stretch of 64 KiB over and over
  for (Bytes piece = contentsData(64 << 10); repeated.size() < (3u << 20);) repeated += piece;
  struct Case {
    const char* name;
    const Bytes& data;
    bool compressed;
  };
  for (const Case& k : {Case{"noise", noise, false}, Case{"text", text, true}, Case{"quiet middle", quietMiddle, true},
                        Case{"repeated", repeated, true}}) {
    ContentID id = c->write(ctx, k.data, 0, kHeaderZstdFastest).value();
    IndexEntry e = c->info(id).value();
    EXPECT_EQ(e.compressionHeaderID, k.compressed ? kHeaderZstdFastest : kHeaderNone) << k.name;
    if (k.compressed) {
      EXPECT_LT(e.packedLength, k.data.size() * 3 / 4) << k.name;
    } else {
      EXPECT_EQ(e.packedLength, k.data.size() + 28) << k.name;
    }
    EXPECT_EQ(c->read(ctx, id).value(), k.data) << k.name;
  }
}

TEST(Contents, EachContentIsSealedWholeAfterALargerOne) {
  // The compressed and sealed forms are made in space kept between
  // contents: a small content after a large one takes only its own bytes.
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  struct Case {
    Bytes data;
    bool compressed;
  } cases[] = {
      {Bytes(2 << 20, 'z'), true}, {"abc", false},     {"aaaaa", false}, {Bytes(64, 'a'), true},
      {contentsData(3 << 20), false}, {contentsData(7), false}, {Bytes(300, 'q'), true},
  };
  std::vector<ContentID> blobIds;
  for (const auto& k : cases) blobIds.push_back(c->write(ctx, k.data, 0, kHeaderZstdFastest).value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    IndexEntry e = c->info(blobIds[i]).value();
    EXPECT_EQ(e.compressionHeaderID, cases[i].compressed ? kHeaderZstdFastest : kHeaderNone) << i;
    if (cases[i].compressed) {
      EXPECT_LT(e.packedLength, cases[i].data.size() + 28) << i;
    } else {
      EXPECT_EQ(e.packedLength, cases[i].data.size() + 28) << i;
    }
    EXPECT_EQ(c->read(ctx, blobIds[i]).value(), cases[i].data) << i;
  }
  ASSERT_TRUE(c->flush(ctx));
  auto d = Contents::open(ctx, blobs, repository(), clock).value();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(d->read(ctx, blobIds[i]).value(), cases[i].data) << i;
}

// Contents written together are stored as each written alone would be:
// the same IDs and forms, one copy of bytes seen twice, and a pack that
// fills on the way stored while the rest go on into the next.
TEST(Contents, WriteAllStoresWhatEachWriteWould) {
  MemBlobs blobs, alone;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  auto single = Contents::open(ctx, alone, repository(), clock).value();
  Bytes before = contentsData(3000);
  ContentID earlier = c->write(ctx, before, 0, kHeaderZstdFastest).value();
  std::vector<Bytes> data = {Bytes(5000, 'z'), contentsData(9 << 20), "abc", Bytes(5000, 'z'), before,
                             contentsData(9 << 20), contentsData(9 << 20), Bytes(70, 'a')};
  std::vector<std::string_view> views(data.begin(), data.end());
  std::vector<ContentID> got = c->writeAll(ctx, views, 0, kHeaderZstdFastest).value();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(got[0], got[3]);
  EXPECT_EQ(got[4], earlier);
  EXPECT_EQ(blobIds(blobs, "p").size(), 1u);  // the first pack, full and stored
  for (std::size_t i = 0; i < data.size(); ++i) {
    ContentID want = single->write(ctx, data[i], 0, kHeaderZstdFastest).value();
    EXPECT_EQ(got[i], want) << i;
    IndexEntry e = c->info(got[i]).value(), w = single->info(want).value();
    EXPECT_EQ(e.compressionHeaderID, w.compressionHeaderID) << i;
    EXPECT_EQ(e.packedLength, w.packedLength) << i;
    EXPECT_EQ(c->read(ctx, got[i]).value(), data[i]) << i;
  }
  ASSERT_TRUE(c->flush(ctx));
  std::size_t entries = 0;
  for (const std::string& id : blobIds(blobs, "p")) {
    std::vector<IndexEntry> local = c->localIndex(blobs.raw().at(id)).value();
    for (const IndexEntry& e : local) EXPECT_EQ(e, c->info(e.id).value());
    entries += local.size();
  }
  EXPECT_EQ(entries, 7u);  // eight contents, one twice
  auto d = Contents::open(ctx, blobs, repository(), clock).value();
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(d->read(ctx, got[i]).value(), data[i]) << i;
}

// A content written as parts is the content they make joined: the same ID
// and stored form, however it is cut, and readable after a flush. One
// larger than a pack's room closes the pack being filled for one of its own.
TEST(Contents, WriteInPartsStoresTheJoinedContent) {
  MemBlobs blobs, alone;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  auto single = Contents::open(ctx, alone, repository(), clock).value();
  Bytes noise = contentsData(3 << 20);
  Bytes text;
  while (text.size() < (3u << 20)) text += "2026-01-01T00:00:00," + std::to_string(text.size()) + ",w17,w4031\n";
  Bytes huge = contentsData(30 << 20);
  struct Case {
    const char* name;
    const Bytes& data;
    std::vector<std::size_t> cuts;  // where a part ends, in order
  };
  const std::size_t mib = 1 << 20;
  // The slices of 128 KiB a 3 MiB content is sampled in begin 1004885
  // bytes apart from 0; a cut inside one has it gathered.
  for (const Case& k : {Case{"noise whole", noise, {}}, Case{"noise in blocks", noise, {mib, 2 * mib}},
                        Case{"noise cut in its samples", noise, {100, 100, 1100000, 2100000, 3 * mib - 5}},
                        Case{"text in blocks", text, {mib - 7, 2 * mib + 3}}, Case{"small", Bytes("abcdef"), {2, 2, 5}},
                        Case{"huge after a small one", huge, {10 * mib, 20 * mib}}}) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (std::size_t cut : k.cuts) {
      parts.push_back(std::string_view(k.data).substr(from, cut - from));
      from = cut;
    }
    parts.push_back(std::string_view(k.data).substr(from));
    ContentID got = c->write(ctx, parts, 0, kHeaderZstdFastest).value();
    ContentID want = single->write(ctx, k.data, 0, kHeaderZstdFastest).value();
    EXPECT_EQ(got, want) << k.name;
    IndexEntry e = c->info(got).value(), w = single->info(want).value();
    EXPECT_EQ(e.compressionHeaderID, w.compressionHeaderID) << k.name;
    EXPECT_EQ(e.packedLength, w.packedLength) << k.name;
    EXPECT_EQ(c->read(ctx, got).value(), k.data) << k.name;
  }
  EXPECT_EQ(c->info(c->write(ctx, huge, 0, kHeaderZstdFastest).value())->packOffset, 32u);
  ASSERT_TRUE(c->flush(ctx));
  EXPECT_EQ(blobIds(blobs, "p").size(), 2u);
  auto d = Contents::open(ctx, blobs, repository(), clock).value();
  for (const Bytes* data : {&noise, &text, &huge}) {
    ContentID id = d->write(ctx, *data, 0, kHeaderZstdFastest).value();
    EXPECT_EQ(d->read(ctx, id).value(), *data);
  }
}

TEST(Contents, PackLayoutAndLocalIndex) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  std::vector<ContentID> written;
  for (int i = 0; i < 3; ++i) written.push_back(c->write(ctx, contentsData(777 + i), 0, kHeaderNone).value());
  ASSERT_TRUE(c->flush(ctx));
  const Bytes& pack = blobs.raw().at(blobIds(blobs, "p").at(0));
  Postamble post = readPostamble(pack).value();
  EXPECT_EQ(post.offset % 4096, 0u);
  EXPECT_EQ(post.offset, 4096u);  // 32 + 3 contents, then padding
  EXPECT_EQ(post.iv.size(), 16u);
  std::size_t l = static_cast<unsigned char>(pack.back());
  EXPECT_EQ(pack.size(), post.offset + post.length + l + 1);
  std::vector<IndexEntry> local = c->localIndex(pack).value();
  ASSERT_EQ(local.size(), 3u);
  for (const IndexEntry& e : local) EXPECT_EQ(e, c->info(e.id).value());

  // An aligned pack still gains a whole block of padding.
  Bytes damaged = pack;
  damaged[damaged.size() - 3] ^= 1;  // inside the CRC
  EXPECT_EQ(readPostamble(damaged).error().what(), "invalid postamble checksum");
  EXPECT_FALSE(readPostamble("\x05"));
  EXPECT_FALSE(readPostamble(Bytes(10, '\0') + '\x03'));

  // One flipped byte of a stored content fails its read.
  Bytes& stored = blobs.raw().at(blobIds(blobs, "p").at(0));
  IndexEntry e0 = c->info(written[0]).value();
  stored[e0.packOffset + 20] ^= 1;
  EXPECT_EQ(c->read(ctx, written[0]).error().what(),
            fmt::format("invalid checksum at {} offset {} length {}/{}", e0.packBlobID, e0.packOffset,
                        e0.packedLength, e0.packedLength));
}

TEST(Contents, PostambleBytes) {
  Postamble p{Bytes(16, '\x01'), 300, 5};
  Bytes items = encodePostamble(p);
  // version 1, iv length 16, the iv, 300 = 0xac 0x02, 5, CRC.
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += "01";
  EXPECT_EQ(codec::hex(items.substr(0, 21)), "0110" + iv + "ac0205");
  EXPECT_EQ(items.size(), 25u);
  Bytes pack = Bytes(400, 'x') + items + static_cast<char>(items.size());
  Postamble back = readPostamble(pack).value();
  EXPECT_EQ(back.iv, p.iv);
  EXPECT_EQ(back.offset, 300u);
  EXPECT_EQ(back.length, 5u);
}

TEST(Contents, IDsAndBlobIDs) {
  ContentID k = parseContentID("k0123456789abcdef0123456789abcdef").value();
  EXPECT_EQ(k.prefix, 'k');
  EXPECT_EQ(k.text(), "k0123456789abcdef0123456789abcdef");
  EXPECT_EQ(parseContentID("a0123456789abcdef0123456789abcdef").error().what(), "invalid content prefix");
  EXPECT_EQ(parseContentID("").error().what(), "id too short: \"\"");
  EXPECT_EQ(parseContentID(std::string(66, 'a')).error().what(), "hash too long");
  EXPECT_EQ(parseContentID("0123zz").error().what(), "invalid content hash");
  EXPECT_EQ(checkPrefix("ab").error().what(), "invalid prefix, must be empty or a single letter between 'g' and 'z'");
  EXPECT_FALSE(checkPrefix("f"));
  EXPECT_TRUE(checkPrefix("z"));

  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  std::string id = c->writeBlob(ctx, "xn0_", "plain index", "s0123-c1").value();
  EXPECT_EQ(id.substr(4, 32), codec::hex(c->hash("plain index")));
  EXPECT_EQ(c->decryptBlob(id, blobs.raw().at(id)).value(), "plain index");
  EXPECT_EQ(c->decryptBlob("xn0_abc-s1", "").error().what(), "blob id too short: xn0_abc-s1");
  EXPECT_EQ(c->decryptBlob("xn0_" + std::string(32, 'g') + "-s1", "").error().what(),
            "invalid blob ID: xn0_" + std::string(32, 'g') + "-s1");
}

TEST(Contents, FailedSessionKeepsItsMarkerAndRewritesGetLaterTimes) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(ctx, blobs, repository(), clock).value();
  ContentID a = c->write(ctx, "abc", 0, kHeaderNone).value();
  // Not flushed: the marker and nothing readable for a second connection.
  EXPECT_EQ(blobIds(blobs, "s").size(), 1u);
  EXPECT_TRUE(blobIds(blobs, "xn").empty());
  ASSERT_TRUE(c->flush(ctx));
  std::int64_t t0 = c->info(a)->timestamp;
  ASSERT_TRUE(c->markDeleted(ctx, a));
  EXPECT_EQ(c->info(a)->timestamp, t0 + 1);
  EXPECT_TRUE(c->info(a)->deleted);
  ASSERT_TRUE(c->write(ctx, "abc", 0, kHeaderNone));
  EXPECT_EQ(c->info(a)->timestamp, t0 + 2);
  EXPECT_FALSE(c->info(a)->deleted);
  ASSERT_TRUE(c->flush(ctx));
  auto d = Contents::open(ctx, blobs, repository(), clock).value();
  EXPECT_EQ(d->read(ctx, a).value(), "abc");
  EXPECT_EQ(blobIds(blobs, "xn").size(), 2u);
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
