#include "internal/archive/libarchive.h"

namespace kelvo::archive {

// Windows' C library here (msvcrt) has no UTF-8 locale to put in place, and
// libarchive built on it handles names outside ASCII only as bytes of the C
// locale: until the readers and writers of archives are ported, such names
// are not read or written as UTF-8 on Windows.
Utf8Names::Utf8Names() {}

Utf8Names::~Utf8Names() {}

}  // namespace kelvo::archive
