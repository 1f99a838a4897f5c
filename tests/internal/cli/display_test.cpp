// The core's display helpers through a getter on the platform emulator.
#include "internal/cli/core/display.h"
#include "internal/json/nlohmann.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/getter.h"
#include "tests/platform/emulator.h"

namespace kelvo::cli::core {
namespace {

using nlohmann::json;

json j(const char* text) { return json::parse(text); }

// An empty optional turns into a text, so a failed comparison prints something readable. A value
// that is there must have metadata.name: operator[] on a const json does not create missing keys
// and may not be used for them.
std::string nameOf(const std::optional<json>& v) {
  if (!v) return "<none>";
  return (*v)["metadata"]["name"].get<std::string>();
}

// The second and third item share the latest creation time, which makes this list a test of the
// tie as well as of the order.
const char* kAttempts = R"({"kind":"AttemptList","apiVersion":"kelvo.dev/v1","metadata":{},"items":[
    {"metadata":{"name":"train-1-a","creationTimestamp":"2026-01-01T00:00:00Z"},"status":{"exitCode":1}},
    {"metadata":{"name":"train-1-b","creationTimestamp":"2026-01-01T00:10:00Z"},"status":{"exitCode":137}},
    {"metadata":{"name":"train-1-c","creationTimestamp":"2026-01-01T00:10:00Z"},"status":{"exitCode":0}}]})";

// A getter of a session on the platform emulator, with a private home
// for the discovery cache.
class EmulatorSession {
 public:
  EmulatorSession() {
    // mkdtemp writes the final name over the X characters in place, so it needs this writable
    // string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-display-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    auto started = emulator::Server::start({});
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is thrown.
    if (!started) throw std::runtime_error(started.error().what());
    server = std::move(*started);
    a.Home = home_;
    a.Clock = std::make_shared<FakeClock>();
    a.Streams.Out = out;
    a.Streams.ErrOut = errOut;
    // Comes last because the session needs the base URL of a running server, and the App should
    // have its home, clock and streams by then.
    g = newGetter(a, session{"", server->baseURL(), "", "acme", "research"});
  }
  // The server stops before its client's files go. The error_code form of remove_all reports a
  // failure without throwing, since an exception leaving a destructor would end the test program.
  ~EmulatorSession() {
    server->stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Returns copies in journal order. The path is compared whole and without the query, which is
  // kept apart from it.
  std::vector<emulator::Request> requestsTo(std::string_view path) const {
    std::vector<emulator::Request> out;
    for (auto& r : server->journal()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<emulator::Server> server;
  App a;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> errOut = std::make_shared<StringWriter>();
  // Declared after server and a, so it is destroyed before both.
  std::shared_ptr<getter> g;

 private:
  std::string home_;
};

TEST(DisplayGetterTest, NewestAttemptThroughTheGetter) {
  EmulatorSession e;
  // The canned list answers this exact path, so no Attempts need to be stored in the server.
  e.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/namespaces/research/attempts", 200, kAttempts));
  auto got = newestAttempt(e.a, Context::background(), *e.g,
                           j(R"({"kind":"Job","metadata":{"name":"train-1","namespace":"research"}})"));
  // Items b and c are both from 00:10; the earlier one in the list wins, so a later item must be
  // strictly newer to replace it.
  EXPECT_EQ(nameOf(got), "train-1-b");
  auto lists = e.requestsTo("/apis/kelvo.dev/v1/namespaces/research/attempts");
  // Must be an ASSERT, because the lines below index the first element.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].method, "GET");
  EXPECT_EQ(lists[0].queryValue("labelSelector"), "kelvo.dev/job=train-1");
}

TEST(DisplayGetterTest, NewestAttemptOfAKindWithoutAttemptsAsksNothing) {
  EmulatorSession e;
  EXPECT_FALSE(newestAttempt(e.a, Context::background(), *e.g, j(R"({"kind":"Pool","metadata":{"name":"p"}})")));
  // The kind is ruled out before any traffic: not even a discovery request may show up in the
  // journal.
  EXPECT_TRUE(e.server->journal().empty());
}

TEST(DisplayGetterTest, MemberEmailsThroughTheGetter) {
  EmulatorSession e;
  e.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/members", 200, R"({"kind":"MemberList","items":[
      {"status":{"user":{"id":"0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b","email":"ada@example.com"}}},
      {"status":{"user":{"id":"usr_typed","email":"bob@example.com"}}}]})"));
  auto got = memberEmails(Context::background(), *e.g);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  // The keys are the labels that userLabel makes, not the raw ids, so a caller must look up by
  // label. The id "usr_typed" is its own key.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{userLabel("0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b"), "ada@example.com"},
                                                      {"usr_typed", "bob@example.com"}}));
  auto calls = e.requestsTo("/apis/kelvo.dev/v1/members");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].query, "");
  EXPECT_EQ(calls[0].body, "");
}

TEST(DisplayGetterTest, MemberEmailsReturnsTheServersRefusal) {
  EmulatorSession e;
  e.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/members", 403,
                                              emulator::statusBody(403, "Forbidden", "members are hidden")));
  auto got = memberEmails(Context::background(), *e.g);
  ASSERT_FALSE(got.has_value());
  // The refusal has to arrive as an error with the server's own message; an empty map would look
  // like an organisation without members.
  EXPECT_NE(got.error().what().find("members are hidden"), std::string::npos) << got.error().what();
}

}  // namespace
}  // namespace kelvo::cli::core
