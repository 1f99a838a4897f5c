// Detached contexts: clean-up work that must still run after the command's
// run has been cancelled (a delete after Ctrl+C), bounded by its own limits
// only. The run-context binding of the transport leaves requests made under
// such a context unbound.
#pragma once

#include "internal/base/context.h"

namespace kelvo {

// A context that never ends with parent (Go's WithoutCancel; contexts here
// carry no values to keep) and is detached, as every child of it is. A time
// limit put on it bounds what runs under it.
Context withoutCancel(const Context& parent);

// True for a context made by withoutCancel and for its children.
bool isDetached(const Context& ctx);

}  // namespace kelvo
