/*
 * Opens the archive through open(2), leaving errno as it set it.
 */
#include "internal/volumes/system.h"

#include <fcntl.h>

namespace kelvo::volumes::sys {

int openArchive(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace kelvo::volumes::sys
