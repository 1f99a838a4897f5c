/*
 * Checks SHA-256 and HMAC-SHA-256 against known answers, compared as lower-case hex. Each digest
 * is computed in one call and again through the incremental hasher, which takes its updates first
 * and finish last. The keyed codes are computed in one call only.
 */
#include "internal/digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codec/hex.h"

namespace kelvo::digest {
namespace {

// FIPS 180-2's examples and the empty input; the stream gives the same
// digest however the input is cut.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec::hex(sha256(c.in)), c.want) << c.in.size();
    // The sizes fall just below, on and far above SHA-256's 64-byte block. Empty input makes no
    // update, so finish must also work on a fresh hasher.
    for (std::size_t cut : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096}}) {
      Sha256 h;
      // substr shortens the last piece: a million bytes cut by 4096 end with one of 576.
      for (std::size_t at = 0; at < c.in.size(); at += cut) h.update(std::string_view(c.in).substr(at, cut));
      EXPECT_EQ(codec::hex(h.finish()), c.want) << c.in.size() << " in pieces of " << cut;
    }
  }
}

// RFC 4231's test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, KnownCodes) {
  struct Case {
    std::string key, data, want;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::hex(hmacSha256(c.key, c.data)), c.want) << c.data;
}

}  // namespace
}  // namespace kelvo::digest
