// What tempfiles.cpp shares with the system's implementation
// (tempfiles_posix.cpp, tempfiles_windows.cpp).
#pragma once

namespace kelvo::detail {

// Removes every file registered by this process, without allocating or
// locking: safe in a signal handler (tempfiles.cpp).
void removeRegisteredTempFiles();

// Removes the file at path: unlink(2), safe in a signal handler, on POSIX
// systems (tempfiles_posix.cpp, tempfiles_windows.cpp).
void removeFileNow(const char* path);

}  // namespace kelvo::detail
