/*
 * Checks how the outcome of a run becomes an exit code and a text on the error stream. Each case
 * gives an App in-memory streams, passes a Status to exitCode, and reads back the code and the
 * output. An interrupted context decides first; after it an exit error's own code, then usage
 * errors with 2, other errors with 1 and success with 0.
 */
#include "internal/cli/core/exit.h"

#include <gtest/gtest.h>

#include "internal/cli/core/app.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {
namespace {

// Keeps its own pointers to the writers it hands to the App, so a test can read what was printed.
struct ExitCaptured {
  App a;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  ExitCaptured() {
    a.Streams.In = std::make_shared<StringReader>("");
    a.Streams.Out = out;
    a.Streams.ErrOut = err;
  }
};

// Some plain errors count as usage errors by their text alone. The match is case-sensitive and
// includes the blank after "accepts", so "acceptsX" exits with 1. An exit error is found through
// wrapping but prints only its inner error: "timed out", without the "wait" prefix. With no inner
// error it prints nothing.
TEST(ExitCode, MapsEveryOutcome) {
  struct Case {
    std::string name;
    Status result;
    int code;
    std::string printed;
  } cases[] = {
      {"success", {}, 0, ""},
      {"plain error", fail(newError("boom")), 1, "Error: boom\n"},
      {"usage error", fail(usagef("bad {}", "word")), 2, "Error: bad word\n"},
      {"wrapped usage error", fail(usagef("bad").wrap("outer")), 2, "Error: outer: bad\n"},
      {"requires at least", fail(newError("requires at least 2 arg(s), only received 1")), 2,
       "Error: requires at least 2 arg(s), only received 1\n"},
      {"accepts", fail(newError("accepts 1 arg(s), received 0")), 2, "Error: accepts 1 arg(s), received 0\n"},
      {"unknown command", fail(newError("unknown command \"x\" for \"kelvo\"")), 2,
       "Error: unknown command \"x\" for \"kelvo\"\n"},
      {"required flag", fail(newError("required flag(s) \"name\" not set")), 2,
       "Error: required flag(s) \"name\" not set\n"},
      {"case-sensitive fragments", fail(newError("Invalid argument")), 1, "Error: Invalid argument\n"},
      {"accepts without its blank", fail(newError("acceptsX")), 1, "Error: acceptsX\n"},
      {"exit error with inner", fail(exitWith(124, newError("timed out")).wrap("wait")), 124, "Error: timed out\n"},
      {"silent exit error", fail(exitWith(130)), 130, ""},
      {"exit error wins over usage text", fail(exitWith(125, newError("unknown flag: --x"))), 125,
       "Error: unknown flag: --x\n"},
      {"child's own code", fail(exitWith(3)), 3, ""},
  };
  for (auto& c : cases) {
    // A new capture for each row, since the writers accumulate text.
    ExitCaptured t;
    EXPECT_EQ(t.a.exitCode(Context::background(), c.result), c.code) << c.name;
    EXPECT_EQ(t.err->str(), c.printed) << c.name;
    EXPECT_EQ(t.out->str(), "") << c.name;
  }
}

TEST(ExitCode, InterruptedRunIsSilentWhateverTheOutcome) {
  Status outcomes[] = {Status{}, fail(newError("boom")), fail(exitWith(124, newError("late"))), fail(usagef("x"))};
  for (auto& result : outcomes) {
    ExitCaptured t;
    auto [ctx, cancel] = withCancelCause(Context::background());
    // Wrapped on purpose: the interrupt must be recognised through the chain. The code is 128 + 2,
    // SIGINT's number, even for a success or an exit error with 124.
    cancel(errInterrupted().wrap("stopping"));
    EXPECT_EQ(t.a.exitCode(ctx, result), 130);
    EXPECT_EQ(t.err->str(), "");
  }
}

TEST(ExitCode, OtherCancellationIsNotAnInterrupt) {
  ExitCaptured t;
  auto [ctx, cancel] = withCancelCause(Context::background());
  cancel(newError("interrupted"));  // same text, another error
  EXPECT_EQ(t.a.exitCode(ctx, {}), 0);
}

// Without an inner error the text is made from the code, and err() is empty.
TEST(ExitError, TextAndChain) {
  Error inner = newError("inner");
  Error e = exitWith(124, inner);
  EXPECT_EQ(e.what(), "inner");
  EXPECT_TRUE(e.is(inner));
  ASSERT_NE(e.as<exitError>(), nullptr);
  EXPECT_EQ(e.as<exitError>()->code(), 124);
  EXPECT_EQ(exitWith(7).what(), "exit status 7");
  EXPECT_EQ(exitWith(7).as<exitError>()->err(), std::nullopt);
}

TEST(UsageError, MessageIsTheFormattedText) {
  Error e = usagef("{} and {}", "a", 3);
  EXPECT_EQ(e.what(), "a and 3");
  EXPECT_NE(e.as<usageError>(), nullptr);
}

// The arguments are joined by single blanks without quoting, so {"a", "b c"} reads as "a b c".
// Being a usageError, the refusal exits with 2.
TEST(NoArgs, RefusesAnyArgumentWithAllOfThem) {
  command::Command cmd("version");
  EXPECT_TRUE(noArgs(cmd, {}));
  auto st = noArgs(cmd, {"a", "b c"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unexpected arguments: a b c");
  EXPECT_NE(st.error().as<usageError>(), nullptr);
}

}  // namespace
}  // namespace kelvo::cli::core
