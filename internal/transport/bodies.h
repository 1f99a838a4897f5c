// Answer bodies that act when their reader is done with them.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/io.h"

namespace kelvo::transport {

// body (empty when null), with release run once the last reference to the
// result goes: a request's context or binding lives as long as its body is
// read.
std::shared_ptr<Reader> releasingBody(std::shared_ptr<Reader> body, std::function<void()> release);

}  // namespace kelvo::transport
