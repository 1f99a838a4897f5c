// The browser opener of env_windows.cpp in its two steps, so that its tests
// see the command line it runs without opening a browser.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvo::cli::core::detail {

// A program and the whole command line it is started with (its first word
// the program), in UTF-16 as CreateProcessW takes them.
struct startLine {
  std::wstring program;
  std::wstring line;
};

// The system folder's rundll32.exe with "url.dll,FileProtocolHandler" and
// url, its characters outside those a URL holds as they are
// percent-encoded; refuseOtherSchemes's error for anything but an http or
// https URL.
Result<startLine> browserLine(const std::string& url);

// Starts the program without waiting for it, without a console of ours
// and without any handle of ours. Fails with "fork/exec PROGRAM: cause".
Status startDetached(const startLine& s);

}  // namespace kelvo::cli::core::detail
