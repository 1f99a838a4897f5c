/*
 * Turns wake-ups into distinct sizes: the first call reports at once, later ones wait and skip
 * repeats.
 */
#include "internal/term/term.h"

namespace kelvo::term {

std::optional<Size> SizeMonitor::next() {
  for (;;) {
    if (!first_ && !awaitChange()) return std::nullopt;
    first_ = false;
    auto s = getSize(fd_);
    if (!s) return std::nullopt;
    if (last_ && *last_ == *s) continue;
    last_ = *s;
    return *s;
  }
}

}  // namespace kelvo::term
