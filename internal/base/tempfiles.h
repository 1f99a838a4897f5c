// Temporary files that must not outlive the process, not even when a signal
// ends it: a fixed table of paths that a signal handler may read without
// allocating or locking.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kelvo {

// Adds path to the files removed when one of the signals of
// removeTempFilesOnSignals ends the process. Returns the slot to give to
// unregisterTempFile, or -1 when the table is full or the path too long (the
// file is then only removed by its owner).
int registerTempFile(std::string_view path);

// Takes the slot's file off the table; the owner removes the file itself.
// A slot of -1 is ignored.
void unregisterTempFile(int slot);

// Makes each of the signals remove the registered files of this process and
// then end it as the default action would (the process dies of the signal).
// A signal that the process inherited as ignored stays ignored. For the
// entry point: libraries never change signal dispositions. On Windows the
// console's events stand for the signals: Ctrl+C for SIGINT, Ctrl+Break for
// SIGBREAK, closing the console (or logging off) for SIGTERM.
void removeTempFilesOnSignals(std::initializer_list<int> signals);

}  // namespace kelvo
