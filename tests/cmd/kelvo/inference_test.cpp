// inference as the real binary against the emulator's data plane: the
// answer on standard output and the charge on standard error, answers
// streamed in pieces or cut mid-stream, and the exit codes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_support.h"
#include "tests/platform/emulator.h"
#include "tests/platform/inference.h"

namespace kelvo::testing {
namespace {

class InferenceProcess : public ::testing::Test {
 protected:
  // Over HTTPS, as the data plane is served: the streamed answer pauses
  // between pieces, and each piece must reach the reader over TLS.
  void SetUp() override { ASSERT_TRUE(peer.start()); }
  std::map<std::string, std::string> env() { return peer.env(); }
  PeerPlatform peer;
  emulator::Server* server = nullptr;
};

TEST_F(InferenceProcess, ChatStreamsAndCuts) {
  server = peer.server.get();
  auto& plane = emulator::inference(*server);
  emulator::ChatScript s;
  s.content = "The answer \x1b]0;title\x07 arrives\r in pieces.";
  s.pieces = 5;
  plane.script(s);
  // To a pipe the answer keeps its bytes; a terminal sees its controls.
  auto r = runKelvo({"inference", "chat", "-", "--max-tokens", "32"}, env(), "Tell me\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "The answer \x1b]0;title\x07 arrives\r in pieces.\n");
  EXPECT_EQ(r.err, "request ireq_emu00000001 \u00b7 kelvo/gpt-oss-20b \u00b7 2 input + 6 output tokens \u00b7 $0.000014\n");
  auto posts = [&] {
    int n = 0;
    for (auto& q : server->journal()) n += q.path == "/v1/chat/completions";
    return n;
  };
  EXPECT_EQ(posts(), 1);
  plane.script(s);
  {
    Terminal t({"inference", "chat", "Tell me", "--max-tokens", "32"}, env(), "");
    EXPECT_EQ(t.wait(), 0) << t.screen();
    EXPECT_NE(t.screen().find("The answer ^[]0;title^G arrives\\r in pieces.\r\n"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find('\x1b'), std::string::npos) << t.screen();
  }

  s.cutAfter = 30;
  plane.script(s);
  r = runKelvo({"inference", "chat", "Tell me again"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.err.find("request ireq"), std::string::npos) << r.err;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"inference", "chat"}, 2, "give a prompt as the argument or on standard input"},
      {{"inference", "chat", "hi", "--max-tokens", "-1"}, 2, "--max-tokens: must be at least 1"},
      {{"inference", "chat", "hi", "--model", "nope/x"}, 1,
       "Error from server (ModelNotFound): model \"nope/x\" is not in the catalog"},
      {{"inference", "receipt", "ireq_missing"}, 1, "Error from server (NotFound): request ireq_missing has no receipt"},
      // Bytes that are no UTF-8 come back as U+FFFD, as the platform writes them.
      {{"inference", "receipt", "ireq_\x80"}, 1, "Error from server (NotFound): request ireq_\xef\xbf\xbd has no receipt"},
      {{"inference", "models", "--base-url", "ftp://x"}, 2, "--base-url: \"ftp://x\" is not an http(s) origin"},
  };
  for (const auto& c : cases) {
    r = runKelvo(c.args, env());
    EXPECT_EQ(r.exitCode, c.code) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  plane.setModels(R"({"data":[]})");
  r = runKelvo({"inference", "models"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No model can serve requests right now.\n");
}

}  // namespace
}  // namespace kelvo::testing
