/*
 * Opens system libraries and binds their functions to typed pointers, with libm and libc as the
 * subjects. Calls to bind are chained and status() gives the first failure. loadLibrary keeps one
 * outcome per library for the process, and the set-up functions count their runs in a shared
 * counter to show when a kept outcome was used.
 */
#include "internal/base/dynlib.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace kelvo {
namespace {

struct Math {
  double (*cos)(double);
  double (*hypot)(double, double);
};

TEST(SharedLibrary, BindsEntryPointsAndNamesTheFirstMissingOne) {
  auto m = SharedLibrary::open("libm.so.6", "maths");
  ASSERT_TRUE(m) << m.error().what();
  Math t{};
  ASSERT_TRUE(m->bind("cos", t.cos).bind("hypot", t.hypot).status());
  EXPECT_EQ(t.hypot(3, 4), 5);

  std::size_t (*strlen)(const char*) = nullptr;
  double (*never)(double) = nullptr;
  // Two absent names come before a present one: the error names only the first, and cos is no
  // longer bound.
  auto st = m->bind("kelvo_absent_entry", t.cos).bind("kelvo_absent_too", t.cos).bind("cos", never).status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "the maths library is not available: libm.so.6 has no kelvo_absent_entry");
  EXPECT_EQ(never, nullptr) << "binding stops at the first missing entry point";
  auto c = SharedLibrary::open("libc.so.6", "C");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->bind("strlen", strlen).status());
  EXPECT_EQ(strlen("kelvo"), 5u);
}

int made = 0;

Status bindMath(SharedLibrary& so, Math& t) {
  ++made;
  if (auto st = so.bind("cos", t.cos).bind("hypot", t.hypot).status(); !st) return st;
  // The cosine of 0 is exactly 1, so an exact comparison will do.
  if (t.cos(0) != 1) return fail(so.failure("did not start"));
  return {};
}

Status refuse(SharedLibrary& so, Math&) {
  ++made;
  return fail(so.failure("did not start: refused"));
}

TEST(SharedLibrary, EachTableIsMadeOncePerProcessAndSonameWithItsOutcomeKept) {
  made = 0;
  auto a = loadLibrary<Math>("libm.so.6", "maths", bindMath);
  auto b = loadLibrary<Math>("libm.so.6", "maths", bindMath);
  ASSERT_TRUE(a && b);
  // Math has no equality operator; what is compared are handles to one and the same table.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(made, 1);

  for (int i = 0; i < 2; ++i) {
    auto gone = loadLibrary<Math>("libkelvo-absent-maths.so.1", "maths", bindMath);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().what(),
              "the maths library is not available: libkelvo-absent-maths.so.1: cannot open shared object file: No "
              "such file or directory");
  }
  EXPECT_EQ(made, 1) << "no table is made for a library that does not open";

  // A set-up that fails is not tried again.
  for (int i = 0; i < 2; ++i) {
    // libc.so.6 does open, so refuse runs, but only in the first round: made goes from 1 to 2 over
    // both calls.
    auto r = loadLibrary<Math>("libc.so.6", "maths", refuse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "the maths library did not start: refused");
  }
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace kelvo
