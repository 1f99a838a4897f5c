/*
 * Builds a cmd.exe command that only exits with the given code.
 */
#include "tests/internal/cli/core/plugin_support.h"

#include <windows.h>

#include "internal/base/win32.h"

namespace kelvo::cli::testing {

PluginStandIn exitingPlugin(int code) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // On success n is the length without the terminator; 0 means failure and a larger value a buffer
  // too small.
  std::string dir = n > 0 && n < MAX_PATH ? win32::narrow(std::wstring(system, n)) : "C:\\Windows\\System32";
  return {dir + "\\cmd.exe", {"/d", "/c", "exit " + std::to_string(code)}};
}

}  // namespace kelvo::cli::testing
