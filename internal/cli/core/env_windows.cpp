#include <windows.h>
#include <io.h>

#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/win32.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/env_impl.h"
#include "internal/cli/core/env_windows.h"

namespace kelvo::cli::core {

std::string systemHome() {
  if (auto h = kelvo::getEnv("USERPROFILE"); h && !h->empty()) return *h;
  return win32::profileFolder();
}

bool isTerminal(int fd) {
  if (fd < 0) return false;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// As proc::findProgram reads a name: "C:x" is relative to the drive's
// folder, "x\..\y" and "x/y" to the working folder.
bool namesAPath(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

namespace {

// What a URL holds as it is: the unreserved and reserved characters and
// the "%" of an escape. Everything else (blanks, quotes, controls, "\",
// bytes outside ASCII) would let the command line, rundll32 or the
// browser's own command template read the URL as more than one word.
bool keptInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<detail::startLine> detail::browserLine(const std::string& url) {
  if (auto st = refuseOtherSchemes(url); !st) return fail(st.error());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : url) {
    if (keptInURL(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  // The system's own, never one found on PATH or in the working folder.
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return fail(win32::pathError("fork/exec", "rundll32", GetLastError()));
  dir.resize(n);
  startLine s;
  s.program = dir + L"\\rundll32.exe";
  // rundll32 hands the rest of its command line after the entry point's
  // name to it as one text: the URL, which holds neither blanks nor quotes.
  s.line = L"\"" + s.program + L"\" url.dll,FileProtocolHandler " + win32::widen(encoded);
  return s;
}

Status detail::startDetached(const startLine& s) {
  std::vector<wchar_t> line(s.line.begin(), s.line.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The opener outlives us: it inherits none of our handles (the return
  // page's listener, the API connection) and is not of our console, so
  // our Ctrl+C never reaches it.
  if (!CreateProcessW(s.program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &si, &pi)) {
    return fail(win32::pathError("fork/exec", win32::narrow(s.program), GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Status openBrowser(const std::string& url) {
  auto s = detail::browserLine(url);
  if (!s) return fail(s.error());
  return detail::startDetached(*s);
}

}  // namespace kelvo::cli::core
