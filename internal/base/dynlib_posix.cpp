/*
 * Opens libraries and looks up symbols through the POSIX dynamic loader.
 */
#include "internal/base/dynlib.h"

#include <dlfcn.h>

namespace kelvo {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname, std::string_view what) {
  // RTLD_NOW makes an unresolved function fail here, as an error, instead of at its first call.
  void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return fail(errorf("the {} library is not available: {}", what, why != nullptr ? why : soname));
  }
  return SharedLibrary(h, soname, std::string(what));
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace kelvo
