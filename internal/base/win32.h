// What the Windows implementations of the platform layer (the *_windows.cpp
// files) share: UTF-16 for the system's wide API, and its error codes as
// the tree reports errors. Included by those files alone.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::win32 {

// UTF-8 to UTF-16 and back; bytes or code units that do not convert become
// U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The errno value of a Windows error code where one fits (ENOENT for a
// missing file or folder, EACCES, EEXIST, ENOTEMPTY...), else 0.
int errnoOf(DWORD code);

// "OP PATH: cause" for a failed call that set code: pathError's text where
// the code has an errno value, else phrase(code).
Error pathError(std::string_view op, std::string_view path, DWORD code);

// The user's profile folder as the system knows it (the known folder
// FOLDERID_Profile), whatever USERPROFILE says; "" when it cannot say.
std::string profileFolder();

// The system's message for code ("The system cannot find the file
// specified."), or "error N" when it has none.
std::string systemMessage(DWORD code);

// The message as our messages word a cause: in lower case, without its
// final full stop ("the system cannot find the file specified").
std::string phrase(DWORD code);

// The security descriptor of a private file as file.h means it (the
// current user alone, nothing inherited), made once per process; null, with
// the code of the failure in error, when the user could not be read.
PSECURITY_DESCRIPTOR privateFileSecurity(DWORD& error);

// Six letters and digits for a temporary name, as mkstemp makes them; the
// caller creates the name exclusively and draws again when it is taken.
std::string tempSuffix();

}  // namespace kelvo::win32
