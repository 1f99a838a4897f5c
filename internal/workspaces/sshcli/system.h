// What this folder takes from the system (system_posix.cpp,
// system_windows.cpp): the null device, the quoting of ProxyCommand's words,
// and the identity's files, opened without following a link and kept
// private.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::sshcli::sys {

// The system's null device: "/dev/null"; "NUL" on Windows.
extern const char* const kNullDevice;

// The null device open for reading and writing: a descriptor of the C
// library, inherited by no program, closed by the caller. Error: "open
// DEVICE: cause".
Result<int> openNullDevice();

// One word of the account-bound ProxyCommand line: shellQuote where the
// user's shell reads the line, proxyQuote (Windows' command-line rules) on
// Windows.
std::string proxyCommandWord(std::string_view s);

// Whether nothing is at path, not even a link. Error: "lstat PATH: cause".
Result<bool> nothingAt(const std::string& path);

// Whether path is a regular file itself (a link to one is not).
bool isRegularFile(const std::string& path);

// path open for reading (a descriptor of the C library, closed by the
// caller), never through a final link (on Windows a reparse point) and
// without blocking on a FIFO: that and anything but a regular file give
// notRegular. With makePrivate the open file is made 0600 (on Windows its
// owner's alone). Errors: notRegular, "open PATH: cause", "stat PATH:
// cause", "chmod PATH: cause".
Result<int> openRegular(const std::string& path, bool makePrivate, const Error& notRegular);

// publishIdentity (workspace.h): path made with text, private and synced,
// only when nothing is there.
Status publishFile(const std::string& path, std::string_view text);

}  // namespace kelvo::sshcli::sys
