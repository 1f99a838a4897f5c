// The errors of the resource store's list queries.
#pragma once

#include "internal/base/error.h"

namespace kelvo::store {

// "field selector on an undeclared field".
const Error& ErrFieldSelector();
// "field selector on an undeclared field: malformed continue token"; it wraps
// ErrFieldSelector, so a test for that error matches it too.
const Error& ErrMalformedContinue();

Status init();

}  // namespace kelvo::store
