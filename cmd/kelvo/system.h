// What the entry point does with its process before the run, by system
// (system_posix.cpp, system_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace kelvo::program {

// Memory holds the API key, grant credentials and repository keys: a crash
// must not write them into a core file (on Windows: into the dump of the
// system's error reporting), whatever the shell or the system asked for.
void writeNoCoreFiles();

// A standard stream (descriptor 0, 1 or 2) that the parent closed would be
// handed to the next file kelvo opens (the interrupt pipe, a socket, the
// contexts file), and reading "stdin" or writing "stdout" would then touch
// that file: each one that is closed is opened on the null device first.
// On Windows the three pass bytes unchanged (binary mode), as they do on
// POSIX systems.
void reopenClosedStandardStreams();

// A terminal that closes or a kill (on Windows the console closing, a log
// off or a shutdown, and Ctrl+Break) ends the run as Ctrl+C does, and a
// second one ends kelvo at once, still without leaving a temporary source
// archive behind.
void removeTempFilesOnEndingSignals();

// The arguments after the program's name, as UTF-8 (on Windows from the
// command line's UTF-16, not from argv in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace kelvo::program
