// The signals of POSIX systems alone.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/internal/cli/core/interrupt_support.h"

namespace kelvo::cli::core {
namespace {

// A closed terminal ends the run as a kill does.
TEST(Interrupts, HangupEndsTheRunEvenWhenCtrlCIsClaimed) {
  for (bool claimed : {false, true}) testing::expectEndsTheRun(SIGHUP, claimed, "hangup", 129);
}

}  // namespace
}  // namespace kelvo::cli::core
