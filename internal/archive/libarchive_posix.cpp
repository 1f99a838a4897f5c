/*
 * Switches the calling thread to a UTF-8 character locale and back.
 */
#include <locale.h>

#include "internal/archive/libarchive.h"

namespace kelvo::archive {

Utf8Names::Utf8Names() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // loc_ stays null, so the destructor has nothing to restore.
  if (loc == static_cast<locale_t>(0)) return;
  loc_ = loc;
  prev_ = ::uselocale(loc);
}

Utf8Names::~Utf8Names() {
  if (loc_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(prev_));
  ::freelocale(static_cast<locale_t>(loc_));
}

}  // namespace kelvo::archive
