// tl::expected with every value of it to be used: a result of this tree
// (Result<T>, codec::Decoded) dropped by mistake does not compile. Drop one
// on purpose with a cast to void and the reason beside it. Include this
// header, never <tl/expected.hpp> itself: the attribute counts only when it
// comes before the class's definition (a compiler warns when it comes after).
#pragma once

namespace tl {
template <class T, class E>
class [[nodiscard]] expected;
}  // namespace tl

#include <tl/expected.hpp>
