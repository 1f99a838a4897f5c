#include "internal/base/dynlib.h"

#include <dlfcn.h>

namespace kelvo {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname, std::string_view what) {
  void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return fail(errorf("the {} library is not available: {}", what, why != nullptr ? why : soname));
  }
  return SharedLibrary(h, soname, std::string(what));
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

Status SharedLibrary::status() const {
  if (missing_ == nullptr) return {};
  return fail(errorf("the {} library is not available: {} has no {}", what_, soname_, missing_));
}

Error SharedLibrary::failure(std::string_view text) const { return errorf("the {} library {}", what_, text); }

}  // namespace kelvo
