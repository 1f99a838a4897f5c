#include "internal/text/deepstack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kelvo::text {

namespace {

constexpr std::size_t kStackBytes = std::size_t{1} << 30;

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

// std::thread cannot be given a stack size, so this one thread is a POSIX
// thread on a stack of our own: reserved without swap, with a guard page
// below it so an overflow faults instead of writing past the mapping.
void onDeepStack(const std::function<void()>& f) {
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    f();
    return;
  }
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mprotect(stack, page, PROT_NONE);
  pthread_attr_t attr;
  bool ran = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    if (pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, kStackBytes - page) == 0 &&
        pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&f)) == 0) {
      pthread_join(thread, nullptr);
      ran = true;
    }
    pthread_attr_destroy(&attr);
  }
  munmap(stack, kStackBytes);
  if (!ran) f();
}

}  // namespace kelvo::text
