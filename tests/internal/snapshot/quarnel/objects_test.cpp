// Objects, directory listings and manifests over an in-memory repository.
#include "internal/json/nlohmann.h"
#include "internal/snapshot/quarnel/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

#include "internal/json/json.h"
#include "tests/internal/snapshot/quarnel/memblobs.h"

namespace kelvo::snapshot::quarnel {
namespace {

using testing::MemBlobs;

const Context objectsCtx = Context::background();

const Repository& objectsRepository() { return testing::sharedRepository(); }

// A 64-bit linear congruential generator whose top byte is taken at each step, as the low bits of
// such a generator repeat after short periods. The same seed gives the same bytes on every run, so
// the chunk lengths the tests compare are fixed.
Bytes pseudoRandom(std::size_t n, std::uint64_t seed) {
  Bytes out(n, '\0');
  for (auto& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

// Chunk lengths of data fed in pieces of piece bytes.
std::vector<std::size_t> chunks(std::string_view data, std::size_t piece) {
  Splitter s;
  std::vector<std::size_t> out;
  std::size_t current = 0;
  for (std::size_t at = 0; at < data.size();) {
    std::string_view rest = data.substr(at, std::min(piece, data.size() - at));
    // A result of 0 means no cut inside this piece; otherwise it is the length of the front part
    // that ends the chunk.
    std::size_t cut = s.next(rest);
    if (cut == 0) {
      current += rest.size();
      at += rest.size();
    } else {
      out.push_back(current + cut);
      current = 0;
      // Only the bytes up to the cut are used up, so the rest of the piece is fed again as the
      // start of the next chunk. With pieces of 64 and a cut of 10, the next piece begins 10 bytes
      // on, not 64.
      at += cut;
    }
  }
  // What follows the last cut is a chunk of its own. When a cut falls on the very end, current is
  // 0 and no empty chunk is added.
  if (current > 0) out.push_back(current);
  return out;
}

// Chunk lengths of data from its boundaries found block by block, each
// block with the window's bytes before it, as a save splits a large file.
std::vector<std::size_t> chunksByBlocks(std::string_view data, std::size_t block) {
  // One Cuts serves all the blocks, because a chunk may start in one block and end in a later one,
  // and its minimum and maximum length count from that start.
  Cuts cuts;
  std::vector<std::uint64_t> ends;
  for (std::size_t at = 0; at < data.size(); at += block) {
    // The first block has nothing before it, and a block that starts less than a window into the
    // data gets only what there is: with blocks of 63 bytes the second one has a lead of 63, the
    // third a full 64.
    std::size_t lead = std::min(at, Splitter::kWindow);
    std::size_t len = std::min(block, data.size() - at);
    std::vector<std::uint32_t> found;
    Splitter::boundaries(data.substr(at - lead, lead + len), lead, found);
    std::vector<std::uint64_t> inFile;
    // Boundaries come back as offsets into the bytes passed in, lead included. For the block at
    // 126 with a lead of 64 those bytes start at 62, so an offset of 70 is 132 in the file.
    for (std::uint32_t e : found) inFile.push_back(at - lead + e);
    cuts.advance(inFile, at + len, ends);
  }
  // The open chunk's start is short of the end of the data when a tail is left that no boundary or
  // maximum has closed; the end of the data closes it.
  if (cuts.start() < data.size()) ends.push_back(data.size());
  std::vector<std::size_t> out;
  // Ends are absolute offsets, so each length is the distance from the end before it: ends of 5
  // and 12 give lengths of 5 and 7.
  std::uint64_t from = 0;
  for (std::uint64_t e : ends) {
    out.push_back(static_cast<std::size_t>(e - from));
    from = e;
  }
  return out;
}

TEST(Splitter, BoundariesDoNotDependOnHowDataArrives) {
  Bytes data = pseudoRandom(24 << 20, 7);
  std::vector<std::size_t> whole = chunks(data, data.size());
  EXPECT_EQ(chunks(data, 65536), whole);
  // An odd piece size: 1000003 leaves 3 when divided by 64, so the piece edges do not keep in step
  // with the window.
  EXPECT_EQ(chunks(data, 1000003), whole);
  ASSERT_GE(whole.size(), 3u);
  // The last chunk is left out because the end of the data may close it below the minimum.
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    EXPECT_GE(whole[i], Splitter::kMin);
    EXPECT_LE(whole[i], Splitter::kMax);
  }
  // The window of a chunk holds only its own bytes: an edit in one chunk
  // moves no boundary two chunks later.
  Bytes edited = data;
  // Byte 10 has left the 64-byte window long before the chunk reaches its minimum length, so the
  // hash at the first place a cut is allowed no longer depends on it.
  edited[10] ^= 1;
  std::vector<std::size_t> after = chunks(edited, edited.size());
  EXPECT_EQ(std::vector<std::size_t>(after.begin() + 1, after.end()),
            std::vector<std::size_t>(whole.begin() + 1, whole.end()));
  // A window of zeros hashes to zero: zero bytes cut at the minimum.
  EXPECT_EQ(chunks(Bytes(5 << 20, '\0'), 1 << 20),
            (std::vector<std::size_t>{Splitter::kMin, Splitter::kMin, (5u << 20) - 2 * Splitter::kMin}));
}

// The splitter's table of byte values, by its definition.
std::array<std::uint32_t, 256> referenceTable() {
  // These are the steps of the SplitMix64 generator from a fixed start, keeping the upper 32 bits
  // of each output. The table is computed here and not taken from the splitter, so a changed entry
  // there shows up as moved boundaries.
  std::array<std::uint32_t, 256> table;
  std::uint64_t x = 0x6b656c766f717561ULL;
  for (auto& v : table) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  return table;
}

// The top bit comes back in at the bottom: 0x80000001 becomes 0x00000003. The value must be
// unsigned for both shifts to behave this way.
std::uint32_t rotl1(std::uint32_t v) { return v << 1 | v >> 31; }

// The chunk lengths of data by the splitter's definition, rolled byte by
// byte from each chunk's start over a window that starts as zeros.
std::vector<std::size_t> referenceChunks(std::string_view data) {
  const auto table = referenceTable();
  std::vector<std::size_t> out;
  std::size_t start = 0;
  while (start < data.size()) {
    // The window and the hash start afresh for each chunk, so a chunk's cut depends on its own
    // bytes alone and not on the chunk before it.
    unsigned char window[64] = {};
    std::uint32_t h = 0;
    // A 32-bit value has 32 distinct rotations and 64 steps go through them twice, so the terms
    // cancel in pairs and h ends as 0, whatever table[0] is.
    for (int k = 0; k < 64; ++k) h = rotl1(h) ^ table[0];
    std::size_t len = 0;
    while (start + len < data.size()) {
      auto in = static_cast<unsigned char>(data[start + len]);
      // A byte rotated 64 times is back where it began.
      h = rotl1(h) ^ table[window[len % 64]] ^ table[in];
      // The window is a ring: at length 64 the slot is 0 again and holds the chunk's first byte,
      // the one that now leaves. The hash must be updated before the slot is overwritten.
      window[len % 64] = in;
      ++len;
      // The hash is rolled from the first byte but looked at only from the minimum on. A zero
      // under the mask at an earlier length is passed over, and the maximum cuts whatever the hash
      // is.
      if ((len >= Splitter::kMin && (h & Splitter::kMask) == 0) || len == Splitter::kMax) break;
    }
    out.push_back(len);
    start += len;
  }
  return out;
}

TEST(Splitter, CutsWhereTheDefinitionCutsForEveryWayDataArrives) {
  // Random bytes cut by the hash. A run that repeats every 3 bytes has only
  // three windows, none of them a boundary, so it is cut at the maximum (a
  // period that divides 32, like one byte repeated, hashes to zero).
  Bytes run(20 << 20, '\0');
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = "abc"[i % 3];
  Bytes data = pseudoRandom(12 << 20, 11) + run + pseudoRandom(6 << 20, 12);
  std::vector<std::size_t> want = referenceChunks(data);
  // The two checks make sure the data takes both paths: chunks cut at the maximum within the run,
  // and shorter ones in the random parts or at the end.
  ASSERT_GE(std::count(want.begin(), want.end(), Splitter::kMax), 2);
  ASSERT_GE(std::count_if(want.begin(), want.end(), [](std::size_t l) { return l < Splitter::kMax; }), 3);
  // Sizes of 63, 64 and 65 put piece edges just below, at and just above the window length, and
  // single bytes make every position an edge.
  for (std::size_t piece : {data.size(), std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{100003}}) {
    EXPECT_EQ(chunks(data, piece), want) << "fed in pieces of " << piece;
  }
  // A block one byte longer than the largest chunk means a cut at the maximum can fall inside a
  // block, while the small blocks make each chunk span many of them.
  for (std::size_t block : {data.size(), std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1} << 20,
                            Splitter::kMax + 1}) {
    EXPECT_EQ(chunksByBlocks(data, block), want) << "found in blocks of " << block;
  }
  // A boundary is kept only when the chunk has reached the minimum there.
  Bytes zeros(5 << 20, '\0');
  // Here every offset from 64 on is a boundary, so the lengths come only from the rule about the
  // minimum.
  EXPECT_EQ(chunksByBlocks(zeros, 1 << 20), (std::vector<std::size_t>{Splitter::kMin, Splitter::kMin, (5u << 20) - 2 * Splitter::kMin}));
}

TEST(Splitter, BoundariesAreTheEndsOfEveryWindowThatHashesToZero) {
  // Random stretches between runs of one byte, whose windows hash to zero:
  // boundaries lie all through the data, so every stretch the search splits
  // the data into, and every join between them, has some.
  Bytes data;
  // Both lengths vary with the seed so that the runs fall at irregular offsets. Seed 1 gives 5000
  // + 7919 = 12919 random bytes and a run of 64 + 37 = 101 equal ones, which holds 101 - 63 = 38
  // whole windows; seed 5 gives a run of exactly 64, which holds one.
  for (std::uint64_t seed = 1; data.size() < (3u << 20); ++seed) {
    data += pseudoRandom(5000 + seed * 7919 % 20000, seed);
    data += Bytes(64 + seed % 5 * 37, static_cast<char>(seed));
  }
  const auto table = referenceTable();
  for (auto [from, len] : {std::pair<std::size_t, std::size_t>{0, data.size()}, {64, data.size() - 64},
                           {64, 64}, {10, 300}, {64, 320}, {64, 100003}, {5000, 1 << 20}}) {
    std::string_view part = std::string_view(data).substr(0, from + len);
    std::vector<std::uint32_t> want;
    // A boundary is the offset just past its window. It must lie after from, and a whole window
    // must fit before it: from 0 or 10 the first candidate is 64, from 64 it is 65.
    for (std::size_t e = std::max<std::size_t>(from + 1, Splitter::kWindow); e <= part.size(); ++e) {
      std::uint32_t h = 0;
      // Each window is hashed from nothing instead of rolled, so an error in rolling cannot hide
      // in the expected values.
      for (std::size_t i = e - Splitter::kWindow; i < e; ++i) h = rotl1(h) ^ table[static_cast<unsigned char>(part[i])];
      if ((h & Splitter::kMask) == 0) want.push_back(static_cast<std::uint32_t>(e));
    }
    std::vector<std::uint32_t> got;
    Splitter::boundaries(part, from, got);
    EXPECT_EQ(got, want) << "from " << from << ", " << len << " bytes";
    // The long ranges must hold many boundaries, or two empty lists would pass as equal. The short
    // ones may rightly have none.
    if (len > 100000) {
      EXPECT_GT(want.size(), 100u) << "from " << from << ", " << len << " bytes";
    }
  }
}

TEST(Objects, WriteAndReadOfEmptySmallAndLargeObjects) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  // An empty object has the empty ID and stores nothing, so reading that ID gives empty bytes
  // without a blob behind it.
  EXPECT_EQ(writeObject(objectsCtx, *c, "", 0, kHeaderZstdFastest, kHeaderZstdFastest).value(), "");
  EXPECT_EQ(blobs.raw().size(), 0u);
  EXPECT_EQ(readObject(objectsCtx, *c, "").value(), "");

  Bytes mib = pseudoRandom(1 << 20, 1);
  std::string small = writeObject(objectsCtx, *c, mib, 0, kHeaderZstdFastest, kHeaderZstdFastest).value();
  // 1 MiB is below the smallest chunk, so the object is a single content and its ID is the plain
  // content ID, with no list in between.
  EXPECT_EQ(small, (ContentID{0, c->hash(mib)}.text()));

  Bytes big = pseudoRandom(20 << 20, 2);
  auto written = writeObject(objectsCtx, *c, big, 0, kHeaderZstdFastest, kHeaderZstdFastest);
  ASSERT_TRUE(written) << written.error().what();
  std::string id = *written;
  ASSERT_EQ(id.substr(0, 2), "Ix");
  auto readBack = readObject(objectsCtx, *c, id);
  ASSERT_TRUE(readBack) << readBack.error().what();
  EXPECT_EQ(*readBack, big);
  Bytes list = c->read(objectsCtx, parseContentID(id.substr(1)).value()).value();
  json::Value doc = json::parse(list).value();
  EXPECT_EQ(doc["stream"], "quarnel:indirect");
  EXPECT_GE(doc["entries"].size(), 3u);
  // An entry's start is left out when it is 0, so the first has only a length, and the second
  // starts where the first ends.
  EXPECT_FALSE(doc["entries"][0].contains("s"));
  EXPECT_EQ(doc["entries"][1]["s"], doc["entries"][0]["l"]);

  // Listing objects keep their prefix in the list too.
  std::string k = writeObject(objectsCtx, *c, pseudoRandom(9 << 20, 3), 'k', kHeaderZstdFastest, kHeaderZstdFastest).value();
  EXPECT_EQ(k.substr(0, 2), "Ik");
  ASSERT_TRUE(c->flush(objectsCtx));
}

TEST(Objects, ObjectIDs) {
  std::string h(32, 'a');
  EXPECT_EQ(parseObjectID("IZ" + h).error().what(),
            "malformed object ID - compression and indirection are mutually exclusive");
  EXPECT_EQ(parseObjectID("II" + h).value().indirection, 2);
  EXPECT_TRUE(parseObjectID("Z" + h).value().compressed);
  EXPECT_EQ(parseObjectID("D" + h).value().content->text(), h);
  EXPECT_EQ(parseObjectID("Ixyz").error().what(), "malformed content ID: \"xyz\": invalid content hash");
  EXPECT_EQ(parseObjectID("Ik" + h).value().text(), "Ik" + h);
}

TEST(Directories, DeterministicListing) {
  DirEntry b{"b", 'f', 0644, 3, 1767225600123456789, 0, 0, "ob", {}};
  DirEntry a{"a", 'f', 0644, 0, 0, 0, 0, "", {}};
  DirSummary sub;
  sub.maxTime = 1767225600000000000;
  // The set-group-ID flag is octal 20000000 here, not the 02000 of Unix modes, so together with
  // 0755 it is written as 020000755.
  DirEntry c{"c", 'd', 0755 | kModeSetgid, 0, 1767225600500000000, 0, 0, "kdir", sub};
  DirEntry l{"l", 's', 0777, 0, 0, 0, 0, "target", {}};
  DirSummary top;
  top.size = 3;
  top.files = 2;
  top.dirs = 1;
  top.symlinks = 1;
  top.maxTime = 1767225600123456789;
  // The entries go in unsorted and come out with the directory first and the others by name. A
  // size or time of 0 is left out, but obj is written even when empty.
  std::string text = encodeDirectory({b, l, a, c}, top);
  EXPECT_EQ(text,
            R"({"stream":"quarnel:directory","entries":[)"
            R"({"name":"c","type":"d","mode":"020000755","mtime":"2026-01-01T00:00:00.5Z","obj":"kdir",)"
            R"("summ":{"size":0,"files":0,"symlinks":0,"dirs":0,"maxTime":"2026-01-01T00:00:00Z","numFailed":0}},)"
            R"({"name":"a","type":"f","mode":"0644","obj":""},)"
            R"({"name":"b","type":"f","mode":"0644","size":3,"mtime":"2026-01-01T00:00:00.123456789Z","obj":"ob"},)"
            R"({"name":"l","type":"s","mode":"0777","obj":"target"}],)"
            R"("summary":{"size":3,"files":2,"symlinks":1,"dirs":1,"maxTime":"2026-01-01T00:00:00.123456789Z","numFailed":0}})");
  // The order of the input must not reach the text, as equal directories can share one content
  // only if their bytes are equal.
  EXPECT_EQ(encodeDirectory({a, c, l, b}, top), text);
  auto [entries, summary] = decodeDirectory(text).value();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mode, 0755u | kModeSetgid);
  EXPECT_EQ(entries[2].mtime, b.mtime);
  // Decoding must lose nothing that encoding writes, or a listing read and written again would get
  // another ID.
  EXPECT_EQ(encodeDirectory(entries, summary), text);
}

TEST(Directories, HostileNamesAreRefused) {
  auto listing = [](std::string entries) {
    return R"({"stream":"quarnel:directory","entries":[)" + entries + "]}";
  };
  // These names are no plain child of the directory: they are empty, name the directory itself or
  // its parent, or contain a slash. Joined to a target path, some would lead outside it.
  for (std::string name : {"", ".", "..", "/etc", "a/b", "../x"}) {
    std::string e = R"({"name":)" + json::write(json::Value(name)) + R"(,"type":"f","obj":""})";
    EXPECT_FALSE(decodeDirectory(listing(e))) << name;
  }
  // In a raw string the escape stays as text, so it is the JSON parser that makes the zero byte.
  // Code that takes the name as a C string would see only a.
  std::string nul = R"({"name":"a\u0000b","type":"f","obj":""})";
  EXPECT_FALSE(decodeDirectory(listing(nul)));
  // Two entries clash by name alone, even when one is a file and the other a directory, since both
  // would have the same path.
  std::string twice = R"({"name":"a","type":"f","obj":""},{"name":"a","type":"d","obj":""})";
  EXPECT_EQ(decodeDirectory(listing(twice)).error().what(), "duplicate entry name \"a\" in directory listing");
  EXPECT_EQ(decodeDirectory(R"({"stream":"other"})").error().what(), "invalid directory stream type");
  EXPECT_EQ(decodeDirectory("{").error().what(), "unable to parse directory object");
}

TEST(Directories, FieldsOutOfRangeOrOfTheWrongTypeAreCorrupt) {
  // One entry with the fields given, and the listing's summary.
  auto listing = [](std::string entry, std::string summary = "{}") {
    return R"({"stream":"quarnel:directory","entries":[{)" + entry + R"(}],"summary":)" + summary + "}";
  };
  // The root entry is supplied here, so that the fields under test are the only reason for a
  // manifest to fail.
  auto manifest = [](std::string fields) { return "{" + fields + R"(,"rootEntry":{"name":".","type":"d","obj":""}})"; };
  // Limits come in pairs, the last value that fits and the first that does not. Times differ by
  // one nanosecond; modes are octal text of 32 bits, so 37777777777 is 2^32 - 1 and decodes, while
  // 40000000000 is 2^32 and is refused.
  struct Case {
    std::string text;
    const char* error;  // empty: it decodes
  } cases[] = {
      // Signed nanoseconds hold 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
      {listing(R"("name":"a","mtime":"2262-04-11T23:47:16.854775807Z")"), ""},
      {listing(R"("name":"a","mtime":"1677-09-21T00:12:43.145224192Z")"), ""},
      {listing(R"("name":"a","mtime":"2262-04-11T23:47:16.854775808Z")"),
       "unable to parse directory object: time \"2262-04-11T23:47:16.854775808Z\" out of range"},
      {listing(R"("name":"a","mtime":"1677-09-21T00:12:43.145224191Z")"),
       "unable to parse directory object: time \"1677-09-21T00:12:43.145224191Z\" out of range"},
      {listing(R"("name":"a","mtime":"9999-12-31T23:59:59+14:00")"),
       "unable to parse directory object: time \"9999-12-31T23:59:59+14:00\" out of range"},
      {listing(R"("name":"a")", R"({"maxTime":"3000-01-01T00:00:00Z"})"),
       "unable to parse directory object: time \"3000-01-01T00:00:00Z\" out of range"},
      {listing(R"("name":"a","type":"d","summ":{"maxTime":"2263-01-01T00:00:00Z"})"),
       "unable to parse directory object: time \"2263-01-01T00:00:00Z\" out of range"},
      // Go's decoder leaves a field alone for null and refuses another type.
      {listing(R"("name":"a","type":null,"mode":null,"obj":null)"), ""},
      {listing(R"("name":5)"), "unable to parse directory object: name is not a string"},
      {listing(R"("name":"a","type":7)"), "unable to parse directory object: type is not a string"},
      {listing(R"("name":"a","mode":493)"), "unable to parse directory object: mode is not a string"},
      {listing(R"("name":"a","mode":"37777777777")"), ""},
      {listing(R"("name":"a","mode":"40000000000")"), "unable to parse directory object: invalid mode \"40000000000\""},
      {listing(R"("name":"a","obj":[])"), "unable to parse directory object: obj is not a string"},
      {listing(R"("name":"a")", R"({"errors":[{"path":1,"error":"x"}]})"),
       "unable to parse directory object: path is not a string"},
      {listing(R"("name":"a")", R"({"errors":[{"path":"p","error":{}}]})"),
       "unable to parse directory object: error is not a string"},
      {manifest(R"("startTime":"2262-04-11T23:47:16.854775807Z")"), ""},
      {manifest(R"("startTime":"2300-01-01T00:00:00Z")"),
       "invalid snapshot manifest: time \"2300-01-01T00:00:00Z\" out of range"},
      {manifest(R"("source":{"host":5})"), "invalid snapshot manifest: host is not a string"},
      {manifest(R"("source":{"host":"h","userName":[],"path":"/p"})"),
       "invalid snapshot manifest: userName is not a string"},
  };
  auto decodeError = [](const std::string& text) -> std::string {
    // Directory listings name their stream and the manifests in the table do not, so the text
    // itself picks the decoder.
    if (text.find("quarnel:directory") != std::string::npos) {
      auto d = decodeDirectory(text);
      return d ? "" : d.error().what();
    }
    auto m = decodeSnapshotManifest(text);
    return m ? "" : m.error().what();
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
  // The table shows only that the latest time is accepted; this shows that it decodes to the exact
  // largest value, without rounding or wrapping.
  auto last = decodeDirectory(listing(R"("name":"a","mtime":"2262-04-11T23:47:16.854775807Z")")).value();
  EXPECT_EQ(last.first[0].mtime, std::numeric_limits<std::int64_t>::max());
}

TEST(Manifests, PutFindDeleteAndReload) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  auto m = Manifests::load(objectsCtx, *c, clock, true).value();
  EXPECT_EQ(m->put({{"x", "y"}}, "{}").error().what(), "'type' label is required");

  SnapshotManifest snap;
  snap.startTime = 1767225600250000000;
  snap.stats["fileCount"] = 2;
  snap.rootEntry = DirEntry{"", 'd', 0755, 0, 0, 0, 0, "kroot", DirSummary{}};
  std::string id = saveSnapshot(*m, snap).value();
  EXPECT_EQ(id.size(), 32u);
  std::string other = m->put({{"type", "policy"}}, R"({"keep":[1,2.5,"z"],"a":true})").value();
  // The order matters: the first flush turns the pending manifests into a content of c, and the
  // second stores that content in the blobs. Both puts end up in one content, hence the count of
  // 1.
  ASSERT_TRUE(m->flush(objectsCtx));
  ASSERT_TRUE(c->flush(objectsCtx));
  EXPECT_EQ(c->live('m').size(), 1u);

  // A second Contents over the same blobs sees only what was really stored, not what the first
  // holds in memory.
  auto c2 = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  auto m2 = Manifests::load(objectsCtx, *c2, clock, true).value();
  ManifestEntry e = m2->get(id).value();
  EXPECT_EQ(e.labels, (std::map<std::string, std::string>{
                          {"type", "snapshot"}, {"hostname", "kelvo"}, {"username", "snapshot"}, {"path", "/state"}}));
  SnapshotManifest back = decodeSnapshotManifest(e.data).value();
  EXPECT_EQ(back.startTime, snap.startTime);
  json::Ordered doc = json::parseOrdered(e.data).value();
  // The test sets no end time, and the saved text then carries the start time in both fields. The
  // root's empty name is saved as a dot.
  EXPECT_EQ(doc["startTime"], doc["endTime"]);
  EXPECT_EQ(doc["startTime"], "2026-01-01T00:00:00.25Z");
  EXPECT_EQ(doc["rootEntry"]["name"], ".");
  EXPECT_EQ(doc["id"], "");
  // The data comes back as the same text, with keep still before a, so a policy is not reordered
  // by being stored.
  EXPECT_EQ(m2->get(other)->data, R"({"keep":[1,2.5,"z"],"a":true})");
  EXPECT_EQ(m2->find({{"type", "snapshot"}}).size(), 1u);

  // The clock moves on so that the removal is dated later than the put it cancels.
  clock.advance(std::chrono::seconds(1));
  m2->remove(id);
  // Removing an ID that does not exist must not make the flush fail.
  m2->remove("00000000000000000000000000000000");
  ASSERT_TRUE(m2->flush(objectsCtx));
  ASSERT_TRUE(c2->flush(objectsCtx));
  auto c3 = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  auto m3 = Manifests::load(objectsCtx, *c3, clock, true).value();
  EXPECT_FALSE(m3->get(id));
  EXPECT_TRUE(m3->get(other));

  SnapshotManifest bad = snap;
  bad.host.clear();
  EXPECT_EQ(saveSnapshot(*m3, bad).error().what(), "missing host");
  // The copy is restored first, so that the user name is the only thing missing.
  bad = snap;
  bad.userName.clear();
  EXPECT_EQ(saveSnapshot(*m3, bad).error().what(), "missing username");
}

TEST(Manifests, ABatchWithATimeOutOfRangeIsCorrupt) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  std::string batch = R"({"entries":[{"id":"0123","labels":{"type":"snapshot"},"modified":"2999-01-01T00:00:00Z",)"
                      R"("data":{}}]})";
  // The batch is written as a raw content, past Manifests, since its date is one that int64
  // nanoseconds cannot hold.
  auto id = c->write(objectsCtx, gzipBytes(batch).value(), 'm', kHeaderZstdFastest).value();
  ASSERT_TRUE(c->flush(objectsCtx));
  auto c2 = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  auto m = Manifests::load(objectsCtx, *c2, clock, false);
  // One bad entry fails the whole load, and the error names the content, instead of the entry
  // being skipped.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().what(),
            "unable to parse manifest " + id.text() + ": time \"2999-01-01T00:00:00Z\" out of range");
}

TEST(Manifests, SixteenBatchesAreCompactedWithForeignEntriesKept) {
  MemBlobs blobs;
  FakeClock clock;
  {
    auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
    // A record another writer made, with keys this client does not know.
    std::string foreign =
        R"({"entries":[{"id":"f00d","labels":{"type":"other"},"modified":"2025-01-01T00:00:00Z","data":{"z":1,"a":[true]},"extra":"kept"}]})"
        "\n";
    ASSERT_TRUE(c->write(objectsCtx, gzipBytes(foreign).value(), 'm', kHeaderZstdFastest));
    ASSERT_TRUE(c->flush(objectsCtx));
  }
  // With the foreign one these make 16 batches. The load in the last round still sees only 15, so
  // nothing is compacted before the loop ends.
  for (int i = 0; i < 15; ++i) {
    auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
    auto m = Manifests::load(objectsCtx, *c, clock, true).value();
    ASSERT_TRUE(m->put({{"type", "snapshot"}}, std::to_string(i)));
    ASSERT_TRUE(m->flush(objectsCtx));
    ASSERT_TRUE(c->flush(objectsCtx));
    clock.advance(std::chrono::seconds(1));
  }
  auto reader = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  EXPECT_EQ(reader->live('m').size(), 16u);
  // A read-only load changes nothing.
  ASSERT_TRUE(Manifests::load(objectsCtx, *reader, clock, false));
  EXPECT_EQ(reader->live('m').size(), 16u);

  auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  std::size_t indexBlobs = blobs.list(objectsCtx, "xn").value().size();
  auto m = Manifests::load(objectsCtx, *c, clock, true).value();
  EXPECT_EQ(c->live('m').size(), 1u);
  // One new index blob means that the merged batch and the dropping of the sixteen old ones are
  // recorded together. The test calls no flush here, so the load itself has stored the result.
  EXPECT_EQ(blobs.list(objectsCtx, "xn").value().size(), indexBlobs + 1);
  auto after = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  auto m2 = Manifests::load(objectsCtx, *after, clock, true).value();
  EXPECT_EQ(m2->find({{"type", "snapshot"}}).size(), 15u);
  Bytes batch = gunzipBytes(after->read(objectsCtx, after->live('m').at(0).id).value()).value();
  EXPECT_NE(batch.find(R"({"id":"f00d","labels":{"type":"other"},"modified":"2025-01-01T00:00:00Z","data":{"z":1,"a":[true]},"extra":"kept"})"),
            std::string::npos);
  EXPECT_EQ(batch.back(), '\n');
}

TEST(Manifests, CompactionKeepsABatchThatEqualsTheMergedOne) {
  MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  auto m = Manifests::load(objectsCtx, *c, clock, true).value();
  ASSERT_TRUE(m->put({{"type", "snapshot"}}, "1"));
  ASSERT_TRUE(m->flush(objectsCtx));
  ASSERT_TRUE(c->flush(objectsCtx));
  // Fifteen more batches that hold the same record again, so the merge of
  // all sixteen is byte for byte the first one.
  IndexEntry first = c->live('m').at(0);
  Bytes text = gunzipBytes(c->read(objectsCtx, first.id).value()).value();
  for (int i = 0; i < 15; ++i) {
    Bytes copy = text;
    // The spaces go in before the final newline, one for the first copy and fifteen for the last.
    // JSON ignores them, so the record is the same, but the bytes and so the content IDs all
    // differ.
    copy.insert(copy.size() - 1, std::string(static_cast<std::size_t>(i + 1), ' '));
    ASSERT_TRUE(c->write(objectsCtx, gzipBytes(copy).value(), 'm', kHeaderZstdFastest));
  }
  ASSERT_TRUE(c->flush(objectsCtx));
  auto c2 = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  ASSERT_TRUE(Manifests::load(objectsCtx, *c2, clock, true));
  // Contents are named by their hash, so the merged batch has the ID of one of those it replaces.
  // Dropping all sixteen after writing it would drop the merged one too and lose the record.
  ASSERT_EQ(c2->live('m').size(), 1u);
  auto c3 = Contents::open(objectsCtx, blobs, objectsRepository(), clock).value();
  EXPECT_EQ(Manifests::load(objectsCtx, *c3, clock, false).value()->find({{"type", "snapshot"}}).size(), 1u);
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
