// Deep recursion off the caller's stack. The template engines recurse once
// per nested action or parenthesis, and Go (whose goroutine stacks grow to
// a gigabyte) accepts templates nested tens of thousands deep; a thread's
// stack of 8 MiB does not hold that.
#pragma once

#include <functional>

namespace kelvo::text {

// Runs f to completion on a thread with a stack of 1 GiB of address space
// (reserved, committed only as it is used) and returns when it is done.
// When no such thread can be made, f runs on the caller's thread.
void onDeepStack(const std::function<void()>& f);

}  // namespace kelvo::text
