#include "internal/text/deepstack.h"

#include <process.h>
#include <windows.h>

namespace kelvo::text {

namespace {

constexpr unsigned kStackBytes = 1u << 30;

unsigned __stdcall trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

// The size is a reservation, not a commitment: Windows commits the stack a
// page at a time behind its own guard page, so the gigabyte costs address
// space alone. _beginthreadex rather than CreateThread, as f uses the C
// library.
void onDeepStack(const std::function<void()>& f) {
  auto handle = _beginthreadex(nullptr, kStackBytes, trampoline, const_cast<std::function<void()>*>(&f),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    f();
    return;
  }
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace kelvo::text
