#include "internal/base/dynlib.h"

#include "internal/base/win32.h"

namespace kelvo {
namespace {

// "libcurl.so.4", "libm.so": a library of the POSIX build, named as its
// loader knows it.
bool isPosixSoname(std::string_view name) {
  auto at = name.find(".so");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 3);
  return rest.empty() || rest[0] == '.';
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname, std::string_view what) {
  // A DLL comes from the program's folder or the system's, never from the
  // working directory.
  HMODULE h = isPosixSoname(soname) ? GetModuleHandleW(nullptr)
                                    : LoadLibraryExW(win32::widen(soname).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (h == nullptr) {
    return fail(errorf("the {} library is not available: {}: {}", what, soname, win32::systemMessage(GetLastError())));
  }
  return SharedLibrary(reinterpret_cast<void*>(h), soname, std::string(what));
}

void* SharedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace kelvo
