// Golden encodings of records: what an empty record writes, and what the
// golden text writes again once decoded. Each should equal the golden.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "internal/records/fields.h"

namespace kelvo::api::v1 {

struct Golden {
  const char* name;
  std::string encoded;    // of the empty record
  std::string reencoded;  // of the golden decoded again
  const char* want;
};

template <class T>
Golden row(const char* name, const char* want) {
  T decoded;
  auto st = records::fromJSON(want, decoded);
  return {name, records::toJSON(T{}), st ? records::toJSON(decoded) : st.error().what(), want};
}

template <std::size_t N>
void expectGoldens(const Golden (&goldens)[N]) {
  for (const auto& g : goldens) {
    EXPECT_EQ(g.encoded, g.want) << g.name;
    EXPECT_EQ(g.reencoded, g.want) << g.name;
  }
}

}  // namespace kelvo::api::v1
