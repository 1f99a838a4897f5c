// What extraction takes from the system (system_posix.cpp,
// system_windows.cpp): the archive file opened for reading.
#pragma once

#include <string>

namespace kelvo::volumes::sys {

// The file at path (UTF-8) open for reading as a descriptor of the C
// library, in binary mode on Windows, not inherited by children; -1 with
// errno set when it fails.
int openArchive(const std::string& path);

}  // namespace kelvo::volumes::sys
