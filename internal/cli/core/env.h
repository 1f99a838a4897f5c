// Reading the KELVO_ environment variables, and the operating-system
// defaults of the App's hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cli/core/app.h"

namespace kelvo::cli::core {

// The process environment's lookup.
std::optional<std::string> getEnv(const std::string& name);

// A fresh Env, each field from "KELVO_" plus its tag, and lookup as its
// Lookup; unset variables leave fields empty. Fails with the reason when a
// value cannot be taken.
Result<Env> readEnv(const EnvLookup& lookup = getEnv);

// The operating system's home directory: $HOME (as Go's os.UserHomeDir,
// without the password file); on Windows USERPROFILE, then the profile
// folder the system knows. "" when there is none.
std::string systemHome();

// The default terminal test: fd is an interactive terminal (on Windows, the
// console-mode query succeeds on its handle).
bool isTerminal(int fd);

// True for an http or https URL with a host: the only kind of link handed
// to a browser, whatever a server or a flag named.
bool isWebURL(std::string_view url);

// The default browser opener: starts the desktop's URL opener (xdg-open)
// with the URL and does not wait for it; on Windows the system's "rundll32"
// with "url.dll,FileProtocolHandler" and the URL, in which every character
// a URL does not hold as it is (blanks and quotes among them) is
// percent-encoded, so it stays one argument. Only http and https URLs are
// opened; others fail without starting anything.
Status openBrowser(const std::string& url);

// Go's exec.LookPath: a name with "/" is checked as given; otherwise the
// first regular executable file of that name in a PATH directory. Results
// from relative PATH entries (".", "") are refused as Go refuses them.
// Errors read `exec: "NAME": executable file not found in $PATH`. (On
// Windows proc::findProgram's rules: a name with "/", "\" or ":" is
// checked as given, others with each PATHEXT extension.)
Result<std::string> lookPath(const std::string& name);

// True when lookPath takes name as a path of its own rather than a name to
// look for in the PATH: it holds a "/" (on Windows also a "\" or a ":").
bool namesAPath(std::string_view name);

}  // namespace kelvo::cli::core
