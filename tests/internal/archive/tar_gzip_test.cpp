/*
 * Checks the gzip and tar writers byte by byte against in-memory sinks. Sample data goes through
 * GzipWriter with varied thread counts and write sizes, and the single-threaded output is the
 * reference that the other runs must equal. The tar tests write headers and content, then read
 * fields back at their fixed offsets in the 512-byte blocks. Output is complete only after close,
 * and both halves also check how failures come out of write and close.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/archive/gzip.h"
#include "internal/archive/tar.h"
#include "internal/base/io.h"
#include "tests/internal/archive/archive_support.h"
#include "tests/support/support.h"

namespace kelvo::archive {
namespace {

using testing::gunzipOneMember;

// Mixes runs of up to 64 random bytes, about one pick in four, with repeated words, so that the
// data has stretches that compress well and stretches that hardly do. The same n and seed give the
// same bytes, which lets separate runs be compared.
std::string sampleData(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "{\"key\": 1}\n"};
  while (s.size() < n) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 64 && s.size() < n; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      s += words[rng() % 5];
    }
  }
  // The last word may run past n, so the string is cut back to exactly n.
  s.resize(n);
  return s;
}

// Feeds data in pieces of at most step bytes; step must not be zero, or the loop would not end.
// Empty data leads to no write at all, only to close.
std::string compress(const std::string& data, unsigned threads, std::size_t step) {
  StringWriter sink;
  GzipWriter gz(sink, GzipOptions{1, threads, 32 * 1024});
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t n = std::min(step, data.size() - pos);
    EXPECT_TRUE(gz.write(std::string_view(data).substr(pos, n)));
    pos += n;
  }
  EXPECT_TRUE(gz.close());
  // total() counts the bytes taken in, not the compressed bytes that reached the sink.
  EXPECT_EQ(gz.total(), data.size());
  return sink.str();
}

TEST(Gzip, OneMemberWhateverTheThreadsAndWriteSizes) {
  const std::size_t chunk = 32 * 1024;
  // The sizes lie on both sides of the chunk limit; the last, 163847 bytes, is five full chunks
  // and a tail of 7.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 5 * chunk + 7}) {
    std::string data = sampleData(size, static_cast<unsigned>(size));
    // A step of 1048576 is larger than any size here, so the reference comes from a single write.
    std::string reference = compress(data, 1, 1 << 20);
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(reference.size(), 18u);
    // An empty header: no flags, time 0, fastest, unknown system.
    EXPECT_EQ(reference.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
    EXPECT_EQ(gunzipOneMember(reference), data) << size;
    for (unsigned threads : {2u, 5u}) {
      // A step of 1000 does not divide the chunk, so some writes straddle a chunk limit; 100000
      // covers more than three chunks at once.
      for (std::size_t step : {std::size_t{1000}, chunk, std::size_t{100000}}) {
        EXPECT_EQ(compress(data, threads, step), reference)
            << "size " << size << " threads " << threads << " step " << step;
      }
    }
  }
}

TEST(Gzip, GzipToolAcceptsIt) {
  if (!testing::have("gzip")) KELVO_PEER_MISSING("gzip is not installed");
  testing::TempDir dir;
  std::string data = sampleData(300 * 1024, 7);
  testing::writeFile(dir.path(), "x.gz", compress(data, 4, 7777));
  EXPECT_EQ(testing::run("gzip -t " + testing::shq(dir / "x.gz")).status, 0);
  EXPECT_EQ(testing::run("gzip -dc " + testing::shq(dir / "x.gz")).out, data);
}

class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(std::size_t budget) : budget_(budget) {}
  Status write(std::string_view data) override {
    // A write that does not fit is refused whole and leaves the budget as it was.
    if (data.size() > budget_) return fail(newError("disk full"));
    budget_ -= data.size();
    return {};
  }

 private:
  std::size_t budget_;
};

TEST(Gzip, OutputFailureIsReported) {
  for (std::size_t budget : {std::size_t{0}, std::size_t{5000}}) {
    FailingWriter sink(budget);
    GzipWriter gz(sink, GzipOptions{1, 3, 32 * 1024});
    std::string data = sampleData(1 << 20, 3);
    Status st;
    for (std::size_t pos = 0; pos < data.size() && st; pos += 4096) st = gz.write(std::string_view(data).substr(pos, 4096));
    // The failure may show at a later write or only at close, so close is tried only while the
    // writes have succeeded.
    if (st) st = gz.close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "disk full");
  }
}

TEST(Gzip, AbandonedStreamStopsCleanly) {
  StringWriter sink;
  {
    GzipWriter gz(sink, GzipOptions{1, 4, 32 * 1024});
    // The writer is destroyed without close, possibly with chunks still in work; the test passes
    // if the destructor returns.
    ASSERT_TRUE(gz.write(sampleData(500 * 1024, 9)));
  }
  SUCCEED();
}

std::string field(const std::string& block, std::size_t off, std::size_t len) { return block.substr(off, len); }

TEST(Tar, HeaderFields) {
  StringWriter sink;
  TarWriter tw(sink);
  ASSERT_TRUE(tw.writeHeader({"dir/a.txt", 0755, 3}));
  ASSERT_TRUE(tw.write("abc"));
  ASSERT_TRUE(tw.close());
  std::string out = sink.str();
  // One header block, one padded content block and the two zero blocks that end an archive.
  ASSERT_EQ(out.size(), 512u * 4);
  std::string h = out.substr(0, 512);
  EXPECT_EQ(field(h, 0, 10), std::string("dir/a.txt\0", 10));
  EXPECT_EQ(field(h, 100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(field(h, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(h, 116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(h, 124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(field(h, 136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(h[156], '0');
  // The literal is in two parts because "\000" would be read as a single octal escape.
  EXPECT_EQ(field(h, 257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(field(h, 265, 64), std::string(64, '\0'));  // no user or group names
  unsigned sum = 0;
  // The checksum is taken with its own eight bytes counted as spaces, and over unsigned bytes.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  EXPECT_EQ(std::stoul(field(h, 148, 6), nullptr, 8), sum);
  EXPECT_EQ(field(h, 154, 2), std::string("\0 ", 2));
  EXPECT_EQ(out.substr(512, 512), std::string("abc") + std::string(509, '\0'));
  EXPECT_EQ(out.substr(1024), std::string(1024, '\0'));
}

TEST(Tar, PaxRecordsOnlyWhereUstarFallsShort) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string record;  // expected extended records, empty for none
  };
  std::string name100(100, 'n');
  std::string name101(101, 'n');
  // A record's length counts its own digits: 3 digits, a space, "path=", 101 bytes and a newline
  // make 111. The size 8589934592 is 8 to the power 11, one more than eleven octal digits can
  // hold.
  const Case cases[] = {
      {name100, 0, ""},
      {name101, 0, "111 path=" + name101 + "\n"},
      {"caf\xC3\xA9", 0, "14 path=caf\xC3\xA9\n"},
      {"big", 8589934592ULL, "19 size=8589934592\n"},
  };
  for (const Case& c : cases) {
    StringWriter sink;
    TarWriter tw(sink);
    ASSERT_TRUE(tw.writeHeader({c.name, 0644, c.size}));
    std::string out = sink.str();
    if (c.record.empty()) {
      EXPECT_EQ(out.size(), 512u);
      EXPECT_EQ(out[156], '0');
      continue;
    }
    // The extended header, its padded record, then the file's own header, whose type byte is at
    // 1024 + 156.
    ASSERT_EQ(out.size(), 512u * 3) << c.name;
    EXPECT_EQ(out[156], 'x');
    EXPECT_EQ(std::stoull(field(out, 124, 11), nullptr, 8), c.record.size());
    EXPECT_EQ(out.substr(512, c.record.size()), c.record);
    EXPECT_EQ(out[1024 + 156], '0');
  }
}

TEST(Tar, ContentMustMatchTheHeaderSize) {
  {
    StringWriter sink;
    TarWriter tw(sink);
    ASSERT_TRUE(tw.writeHeader({"a", 0644, 2}));
    Status st = tw.write("abc");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "archive/tar: write too long");
  }
  {
    StringWriter sink;
    TarWriter tw(sink);
    ASSERT_TRUE(tw.writeHeader({"a", 0644, 5}));
    ASSERT_TRUE(tw.write("ab"));
    // Five bytes were announced and two written, hence the 3 in the message; the next header is
    // refused with the same error.
    Status st = tw.close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "archive/tar: missed writing 3 bytes");
    st = tw.writeHeader({"b", 0644, 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "archive/tar: missed writing 3 bytes");
  }
}

}  // namespace
}  // namespace kelvo::archive
