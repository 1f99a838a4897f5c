// The tables a program builds as it starts (the identifier prefixes, the
// API model's registries), built the same way for a test program: a suite
// whose code reads them names the steps in a *_support.cpp of its own,
//
//   const bool kStarted = kelvo::testsupport::atTestStart({kelvo::ids::init});
//
// and they run in that order, once, before the program's first test. A step
// that fails fails the run with its error.
#pragma once

#include <initializer_list>

#include "internal/base/error.h"

namespace kelvo::testsupport {

using StartStep = Status (*)();

// Registers steps to run before the first test; returns true, for a
// namespace-scope constant whose initialisation registers them.
bool atTestStart(std::initializer_list<StartStep> steps);

}  // namespace kelvo::testsupport
