// Answers the client must not take for success, through the real binary:
// a redirect to another origin, a stray 304, a create answered with an empty
// 204. Each ends as an error that names the status, writes nothing and
// prints no success line.
#include <filesystem>

#include <gtest/gtest.h>

#include "process_support.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Makes the emulator give one chosen answer to one method and path, runs the kelvo binary against
// it, and checks the exit code and the start of stderr. The key is one the emulator accepts, so a
// failure comes from the planted answer and not from authentication.
class UnacceptedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tokens = {{"k-alice", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
  }
  // GoogleTest calls this even when SetUp failed, and then there may be no server to stop.
  void TearDown() override {
    if (server) server->stop();
  }
  // Plants the answer for later requests. Without a location no Location header is set, as in the
  // 204 and 304 cases.
  void answer(const std::string& method, const std::string& path, int status, const std::string& location = "") {
    emulator::Fault f = emulator::Fault::respond(method, path, status, "", "");
    if (!location.empty()) f.headers = {{"Location", location}};
    server->addFault(f);
  }
  // The sign-in test passes false, because there the key has to arrive on stdin.
  std::map<std::string, std::string> env(bool withKey = true) {
    std::map<std::string, std::string> extra{{"KELVO_API_URL", server->baseURL()},
                                             // No session bus: a stored key would land in the file.
                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};
    if (withKey) extra.emplace("KELVO_API_KEY", "k-alice");
    return baseEnv(home.path(), "", extra);
  }

  TempDir home;
  std::unique_ptr<emulator::Server> server;
};

// The first lines of an error; a request-id line of the emulator may follow.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The note of a redirect names scheme, host and port of the target; its path and query are left
// out.
std::string statusLine(int code, const std::string& note = "") {
  return "Error from server (Unknown): the server responded with the status code " + std::to_string(code) +
         " but did not return more information" + note + "\n";
}

TEST_F(UnacceptedAnswers, TokenSignInAgainstARedirectStoresNothing) {
  answer("GET", "/auth/whoami", 302, "https://evil.example:8443/steal?key=1");
  ProcessResult r = runKelvo({"login", "--with-token"}, env(false), "k-alice\n");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(startsWith(r.err, statusLine(302, " (redirect to https://evil.example:8443)"))) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(home.path() + "/.kelvo/config"));
  EXPECT_FALSE(fs::exists(home.path() + "/.kelvo/credentials"));
}

// A redirect and an empty 204 both leave the client without a Job, and run ends with 125 for
// either, where get ends with 1.
TEST_F(UnacceptedAnswers, DetachedRunWithoutACreatedJobFails) {
  const std::string jobs = "/apis/kelvo.dev/v1/namespaces/default/jobs";
  struct Case {
    int status;
    std::string location;
    std::string err;
  } cases[] = {
      {302, "http://127.0.0.2:1/x", statusLine(302, " (redirect to http://127.0.0.2:1)")},
      {204, "", "Error: create job: the server's answer names no Job\n"},
  };
  for (const auto& c : cases) {
    answer("POST", jobs, c.status, c.location);
    ProcessResult r = runKelvo({"run", "-d", "--no-source", "--", "python3", "x.py"}, env());
    EXPECT_EQ(r.exitCode, 125) << c.status << ": " << r.err;
    EXPECT_TRUE(startsWith(r.err, c.err)) << c.status << ": " << r.err;
    // The expected message says "create job", which does not contain "created", so this catches a
    // success line alone.
    EXPECT_EQ(r.err.find("created"), std::string::npos) << r.err;
    // Both cases use the same method and path, so the old answer has to go before the next one is
    // planted.
    server->clearFaults();
  }
}

TEST_F(UnacceptedAnswers, GetOfOneObjectNamesTheStatus) {
  const std::string job = "/apis/kelvo.dev/v1/namespaces/default/jobs/x";
  struct Case {
    int status;
    std::string location;
    std::string err;
  } cases[] = {
      {301, "https://other.example/jobs/x", statusLine(301, " (redirect to https://other.example)")},
      {304, "", statusLine(304)},
  };
  for (const auto& c : cases) {
    answer("GET", job, c.status, c.location);
    ProcessResult r = runKelvo({"get", "jobs", "x"}, env());
    EXPECT_EQ(r.exitCode, 1) << c.status << ": " << r.err;
    EXPECT_TRUE(startsWith(r.err, c.err)) << c.status << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.status;
    server->clearFaults();
  }
}

}  // namespace
}  // namespace kelvo::testing
