#include "internal/base/env.h"

#include <stdlib.h>

#include "internal/base/win32.h"

namespace kelvo {

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring w = win32::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(w.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);
  }
}

// The C library's copy first (its putenv sets the system's too), then the
// system's alone: the C library removes a variable set to the empty text,
// the system keeps it.
void setEnv(const std::string& name, const std::string& value) {
  const std::wstring w = win32::widen(name), v = win32::widen(value);
  _wputenv_s(w.c_str(), v.c_str());
  SetEnvironmentVariableW(w.c_str(), v.c_str());
}

void unsetEnv(const std::string& name) {
  const std::wstring w = win32::widen(name);
  _wputenv_s(w.c_str(), L"");
  SetEnvironmentVariableW(w.c_str(), nullptr);
}

}  // namespace kelvo
