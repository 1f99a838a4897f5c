// Shared libraries opened when first needed instead of at start. Most runs of
// a command line never use the large libraries (HTTP, credential store,
// archive readers), and the dynamic loader's work for their trees would be
// most of a quick command's run time. A library is opened once per process
// and never closed: the ones loaded this way keep global state.
//
// On Windows the libraries the POSIX build loads so are linked into the
// program (no DLL of them is shipped), and the program exports the entry
// points their users bind (cmake/windows.cmake): a library named by its POSIX
// soname ("libcurl.so.4") opens as the program itself; any other name is a
// DLL of the program's folder or the system's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo {

class SharedLibrary {
 public:
  // Opens soname. what names the library for people: a failure reads
  // "the WHAT library is not available: <the loader's reason>".
  static Result<SharedLibrary> open(const std::string& soname, std::string_view what);

  // Binds slot to the symbol name, unless an earlier bind failed; status()
  // reports the first symbol that was missing.
  template <class F>
  SharedLibrary& bind(const char* name, F& slot) {
    if (missing_ == nullptr) {
      void* p = symbol(name);
      if (p == nullptr) missing_ = name;
      slot = reinterpret_cast<F>(p);
    }
    return *this;
  }
  // "the WHAT library is not available: SONAME has no NAME" after a failed
  // bind, else success.
  Status status() const;
  // "the WHAT library " + text, for failures of the library's own set-up.
  Error failure(std::string_view text) const;

 private:
  SharedLibrary(void* handle, std::string soname, std::string what)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string soname_, what_;
  const char* missing_ = nullptr;
};

// The entry points of a library as a table T (a struct of function
// pointers), made once per process and soname: bindAll binds its members and
// may start the library. The outcome, a failure included, is kept for every
// later call.
template <class T>
Result<const T*> loadLibrary(const std::string& soname, std::string_view what, Status (*bindAll)(SharedLibrary&, T&)) {
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, Result<const T*>>();
  std::lock_guard lk(mu);
  auto it = loaded->find(soname);
  if (it != loaded->end()) return it->second;
  Result<const T*> outcome = [&]() -> Result<const T*> {
    auto lib = SharedLibrary::open(soname, what);
    if (!lib) return fail(lib.error());
    auto table = std::make_unique<T>();
    if (auto st = bindAll(*lib, *table); !st) return fail(st.error());
    return table.release();
  }();
  return loaded->emplace(soname, std::move(outcome)).first->second;
}

}  // namespace kelvo
