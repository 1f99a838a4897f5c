/*
 * Turns the first failed bind, remembered as its symbol name, into an error; null there means
 * success.
 */
#include "internal/base/dynlib.h"

namespace kelvo {

Status SharedLibrary::status() const {
  if (missing_ == nullptr) return {};
  return fail(errorf("the {} library is not available: {} has no {}", what_, soname_, missing_));
}

Error SharedLibrary::failure(std::string_view text) const { return errorf("the {} library {}", what_, text); }

}  // namespace kelvo
