/*
 * Exercises signing in and out against an emulated App and server, together with the parts
 * beneath: callback handler, loopback server, device polling and the saving of contexts. In a
 * browser sign-in the OpenBrowser hook starts a thread that fetches the console page and then its
 * redirect to the client's loopback port, while the client waits for the code. Sign-in timeouts
 * and device polling follow the emulated clock, so a test waits for the client's timers to be
 * pending before it advances time. Outcomes are read from the in-memory keyring, the contexts
 * file, the captured streams and the server's journal.
 */
#include "internal/cli/login.h"
#include "internal/json/nlohmann.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/login_callback.h"
#include "internal/gotext/gotext.h"
#include "internal/transport/transport.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/auth.h"

namespace kelvo::cli {
namespace {

using core::getter, core::statusFromBody, core::configPath, core::loadConfig, core::contextRef, core::consoleURL,
      core::session, core::MemoryKeyring;

using testing::EmulatedApp;
using namespace std::chrono_literals;

// --- a tiny browser: one GET, no redirects followed ---

struct Page {
  // Stays 0 when the transfer itself fails, which no HTTP answer can produce, so a check for 200,
  // 302 or 400 also catches a dead connection.
  long status = 0;
  std::string location;
  std::string body;
};

// Redirects are not followed: a 302 from the console is handed back with its target in location,
// so a test can alter the callback URL before fetching it.
Page fetchPage(const std::string& url) {
  Page p;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning less than s * n would make libcurl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &p.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &p.status);
    char* loc = nullptr;
    // The string belongs to the curl handle, so it has to be copied before curl_easy_cleanup. It
    // stays null when the answer was not a redirect.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) p.location = loc;
  }
  curl_easy_cleanup(h);
  return p;
}

// The decoded query of a URL, in the order of its keys.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  std::size_t pos = 0;
  // The bound is <= so that an empty last pair is still seen: "a=1&" gives ("a", "1") and then
  // ("", ""). The loop ends at the break, once no further '&' is found.
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    // Without '=' eq is npos, so substr takes the whole pair as the key and the value is empty.
    // Both results are dereferenced unchecked: the URL has to be validly escaped.
    out.emplace_back(*gotext::queryUnescape(pair.substr(0, eq)),
                     eq == std::string::npos ? "" : *gotext::queryUnescape(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Returns the first value of a repeated key. A missing key and an empty value both give "", so
// tests that care about presence look at the key list from queryOf instead.
std::string valueOf(const std::string& url, const std::string& key) {
  for (auto& [k, v] : queryOf(url))
    if (k == key) return v;
  return "";
}

// Replaces the text between "key=" and the next '&', or the end of the URL. With key "code" and
// value "X", "?code=C1&state=S" becomes "?code=X&state=S". The key has to be present, the first
// textual match is taken, and value goes in unescaped.
std::string replaceValue(const std::string& url, const std::string& key, const std::string& value) {
  auto start = url.find(key + "=");
  auto end = url.find('&', start);
  return url.substr(0, start) + key + "=" + value + (end == std::string::npos ? "" : url.substr(end));
}

// Probes the port with a real connection. Whatever makes connect fail counts as refused, so the
// result means only that nobody could be reached there.
bool portRefuses(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return refused;
}

// Connects to port, sends raw, shuts its side for sending and returns every
// byte the server sent until it closed the connection.
std::string exchange(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // send may take only part of the data, so the rest is offered again from the offset reached so
    // far.
    for (std::size_t sent = 0; sent < raw.size();) {
      // MSG_NOSIGNAL turns a write to a connection the server already closed into an error. The
      // SIGPIPE raised otherwise would end the whole test process. After such an error the answer
      // is still read.
      ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Zero means the server closed its side, and a negative result is an error. Both end the loop,
    // so the caller gets whatever arrived before.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// An emulated App with the sign-in side installed and no key of its own.
struct SignIn : ::testing::Test {
  // Holds the server, the clock, the captured streams and the App under test. The hooks installed
  // on it refer back to the fixture.
  EmulatedApp e;
  std::shared_ptr<MemoryKeyring> ring = std::make_shared<MemoryKeyring>();
  std::optional<emulator::Auth> auth;
  // Has to be joined before it is destroyed or assigned again, because std::thread calls
  // std::terminate when a joinable thread is overwritten or destroyed.
  std::thread browser;
  std::string openedURL;
  // Counts calls of the hook from browserDoes, so a test can tell that the sign-in opened exactly
  // one page.
  std::atomic<int> opened{0};

  void SetUp() override {
    // With a key left in the environment the requests could carry it, and a test could not tell it
    // from the key handed out by the sign-in.
    e.a.Env.APIKey.clear();
    e.a.Keyring = ring;
  }
  void TearDown() override { joinBrowser(); }
  // The browser thread may still be storing what it saw when the sign-in
  // returns: join it before reading that.
  void joinBrowser() {
    if (browser.joinable()) browser.join();
  }
  void install(emulator::AuthOptions o = {}) {
    // An empty key list is filled with one default key, so tests can set other options alone. A
    // test that wants a server without keys therefore has to call installAuth itself.
    if (o.keys.empty()) o.keys = {{"org-1", "Acme Corp", "vision", "k-alice", "cli-acme"}};
    auth = emulator::installAuth(*e.server, o);
  }
  // A browser that runs `visit` with the sign-in URL on a thread of its own,
  // as a real one would while the client waits.
  void browserDoes(std::function<void(const std::string& url)> visit) {
    // Returns success at once while visit runs elsewhere. Running visit inline would hold up the
    // client inside the hook before it could go on to its wait.
    e.a.OpenBrowser = [this, visit](const std::string& url) -> Status {
      openedURL = url;
      opened++;
      // visit and url are copied into the thread because the hook's own arguments may be gone
      // before the thread ends. Whatever visit captured by reference must still outlive the
      // thread.
      browser = std::thread([visit, url] { visit(url); });
      return {};
    };
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    // The slash after the base URL is deliberate input: the opened URL is expected to start with
    // the base URL followed by a single "/cli-auth?".
    std::vector<std::string> v = {"login", "--console-url", e.server->baseURL() + "/"};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  }
  bool configWritten() const { return std::filesystem::exists(configPath(e.a)); }
  // Dereferences the loaded result without a check, so call it only where the contexts file is
  // expected to be readable.
  kube::Config config() const { return *loadConfig(e.a); }
  std::size_t requestsTo(const std::string& path) const {
    std::size_t n = 0;
    // The comparison adds 1 or 0. Paths have to match exactly, so a request below the given path
    // is not counted.
    for (const auto& r : e.server->journal()) n += r.path == path;
    return n;
  }
};

// --- random strings, Base64 and the S256 challenge ---

TEST(CodeChallenge, TheStandardsExample) {
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The argument counts random bytes, not characters. Unpadded Base64 carries 6 bits a character, so
// 32 bytes (256 bits) need 43 characters and 16 bytes (128 bits) need 22. The alphabet is the URL
// one, so the strings can stand in a query unescaped.
TEST(RandomString, LengthsAlphabetAndFreshness) {
  std::string a = randomString(32), b = randomString(32);
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(randomString(16).size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// --- the callback handler ---

TEST(LoginCallback, AcceptsOnlyTheCallbackPathWithTheState) {
  // The first state decides when it is repeated, and the path has to match exactly, including case
  // and the lack of a trailing slash. A right state without a code is still accepted and sends an
  // empty string. In the code "%2B" decodes to '+' and a bare '+' to a space. A target in absolute
  // form, with scheme and host, works like the plain path.
  struct Case {
    std::string target;
    int status;
    std::optional<std::string> code;  // what reaches the channel
  } cases[] = {
      {"/callback?state=S123&code=C1", 200, "C1"},
      {"/callback?code=C1&state=S123", 200, "C1"},
      {"/callback?state=S123", 200, ""},
      {"/callback?state=S123&state=other&code=C1", 200, "C1"},
      {"/callback?state=other&state=S123&code=C1", 400, std::nullopt},
      {"/callback?state=S124&code=C1", 400, std::nullopt},
      {"/callback?state=S12&code=C1", 400, std::nullopt},
      {"/callback?code=C1", 400, std::nullopt},
      {"/callback/?state=S123&code=C1", 400, std::nullopt},
      {"/Callback?state=S123&code=C1", 400, std::nullopt},
      {"/other?state=S123&code=C1", 400, std::nullopt},
      {"/callback?state=S123&code=a%2Bb+c", 200, "a+b c"},
      {"http://127.0.0.1:9/callback?state=S123&code=C2", 200, "C2"},
  };
  for (const auto& c : cases) {
    // A fresh channel for each case, since a code left over from the case before would fill its
    // single place and hide the new one.
    auto codes = std::make_shared<Channel<std::string>>(1);
    auto h = loginCallback("S123", codes);
    callbackReply r = h({"GET", c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.status == 200 ? "Signed in to Kelvo. You can close this tab.\n" : "unexpected request")
        << c.target;
    // nullopt means nothing was sent, which differs from an empty code: the refused targets must
    // leave the channel empty.
    EXPECT_EQ(codes->tryRecv(), c.code) << c.target;
  }
}

// The channel holds one code. The second call finds it full and has to drop its code: a handler
// that blocked here would hang, as nobody receives until both calls are done. The browser still
// gets 200, but the arrival hook fires only for the code that was stored.
TEST(LoginCallback, SecondCodeIsDroppedWithoutBlocking) {
  auto codes = std::make_shared<Channel<std::string>>(1);
  int arrivals = 0;
  auto h = loginCallback("S", codes, [&] { arrivals++; });
  EXPECT_EQ(h({"GET", "/callback?state=S&code=first"}).status, 200);
  EXPECT_EQ(h({"POST", "/callback?state=S&code=second"}).status, 200);
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(codes->tryRecv(), "first");
  EXPECT_EQ(codes->tryRecv(), std::nullopt);
}

TEST(LoopbackServer, ListensOnLoopbackOnlyAndRefusesOnceClosed) {
  auto srv = loopbackServer::listen();
  ASSERT_TRUE(srv) << srv.error().what();
  EXPECT_EQ((*srv)->address(), "127.0.0.1");
  int port = (*srv)->port();
  ASSERT_GT(port, 0);
  auto codes = std::make_shared<Channel<std::string>>(1);
  // serve returns at once with a channel that later delivers the reason the server ended. The
  // requests below are answered while the test goes on.
  auto ended = (*srv)->serve(loginCallback("S", codes), 10s);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Page ok = fetchPage(base + "/callback?state=S&code=abc");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "Signed in to Kelvo. You can close this tab.\n");
  Page bad = fetchPage(base + "/favicon.ico");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unexpected request");
  EXPECT_EQ(codes->tryRecv(), "abc");
  (*srv)->close();
  // tryRecv does not wait, so this holds only if close() has let the serving end and post its
  // reason before it returns.
  auto final = ended->tryRecv();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->what(), "http: Server closed");
  EXPECT_TRUE(portRefuses(port));
}

// Compares raw bytes, so the status line, the header order and the framing are all fixed by the
// expected strings. An empty expectation means that the server closes the connection without an
// answer.
TEST(LoopbackServer, FramesRequestsAndAnswersAsHTTP11) {
  const std::string ok = "/callback?state=S&code=c";
  const std::string okBody = "Signed in to Kelvo. You can close this tab.\n";
  // Builds the full expected answer. The Connection header appears only when one is passed in: a
  // default HTTP/1.1 answer has none, and neither has the HTTP/1.0 answer that closes.
  auto answer = [&](std::string version, int status, std::string connection = "") {
    std::string body = status == 200 ? okBody : "unexpected request";
    return version + (status == 200 ? " 200 OK" : " 400 Bad Request") +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
           (connection.empty() ? "" : "Connection: " + connection + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string get = "GET " + ok + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string other = "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Requests after a body show that exactly its bytes were skipped: the 5 bytes "GET /" would
  // otherwise run into the next request line. In the chunked case "A" is hexadecimal for 10 bytes,
  // and a trailer field follows the last chunk. Equal repeated lengths are accepted, while
  // differing ones, or a length together with chunked coding, are refused. The refused length
  // 1048577 is one byte more than 1024 * 1024.
  struct Case {
    std::string name, sent, answered;
  } cases[] = {
      {"pipelined requests on one connection", get + other, answer("HTTP/1.1", 200) + answer("HTTP/1.1", 400)},
      {"close asked for: the next request is not read",
       "GET /x HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n" + get,
       answer("HTTP/1.1", 400, "close")},
      {"HTTP/1.0 closes unless kept alive", "GET " + ok + " HTTP/1.0\r\n\r\n" + get, answer("HTTP/1.0", 200)},
      {"HTTP/1.0 kept alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get,
       answer("HTTP/1.0", 400, "keep-alive") + answer("HTTP/1.1", 200)},
      {"a body by length is skipped", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /" + get,
       answer("HTTP/1.1", 400) + answer("HTTP/1.1", 200)},
      {"a chunked body is skipped",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nGET /\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n" + get,
       answer("HTTP/1.1", 400) + answer("HTTP/1.1", 200)},
      {"a request line without a version", "GET " + ok + "\r\n\r\n", ""},
      {"a field without a colon", "GET " + ok + " HTTP/1.1\r\nHost\r\n\r\n", ""},
      {"a length repeated", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" + get,
       answer("HTTP/1.1", 400) + answer("HTTP/1.1", 200)},
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", ""},
      {"a length and chunked coding", "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"a coding other than chunked last", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ""},
      {"a bad chunk size", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", ""},
      {"a body over 1 MiB", "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", ""},
      {"a head over 64 KiB", "GET " + ok + " HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", ""},
      {"a body cut short", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  auto srv = loopbackServer::listen();
  ASSERT_TRUE(srv) << srv.error().what();
  auto codes = std::make_shared<Channel<std::string>>(16);
  (*srv)->serve(loginCallback("S", codes), 10s);
  // The cases share one server, each on a new connection, so a malformed request may end its own
  // connection but must not stop the server.
  for (const auto& c : cases) EXPECT_EQ(exchange((*srv)->port(), c.sent), c.answered) << c.name;
  (*srv)->close();
}

TEST(LoopbackServer, DropsAConnectionThatStallsInItsHead) {
  auto srv = loopbackServer::listen();
  ASSERT_TRUE(srv) << srv.error().what();
  auto codes = std::make_shared<Channel<std::string>>(1);
  (*srv)->serve(loginCallback("S", codes), 50ms);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{30, 0};  // far beyond the server's limit: only a broken limit reaches it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>((*srv)->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The request line and state are valid but the blank line that ends the head is missing, so the
  // server has to keep waiting for more until its limit.
  std::string partial = "GET /callback?state=S&code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  char buf[64];
  // Zero is an orderly close by the server. Had the 30 second receive timeout run out instead,
  // recv would return -1.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed without an answer
  ::close(fd);
  // A head that never ended must not count as a callback, even though its first line already
  // carried a matching state and a code.
  EXPECT_EQ(codes->tryRecv(), std::nullopt);
  (*srv)->close();
}

// --- the browser sign-in, end to end against the emulator ---

TEST_F(SignIn, BrowserFlowStoresKeysAndWritesContexts) {
  // Both keys are ones the server accepts: sign-in asks who each one is
  // when it sets up Workspace SSH.
  install({.keys = {{"org-1", "Acme Corp", "vision", "k-alice", "cli-acme"}, {"org-2", "", "", "k-alice", ""}}});
  Page callback;
  // First the console page, which answers with a redirect, then its target on the client's
  // loopback port. The assertion leaves just this lambda, not the test.
  browserDoes([&](const std::string& url) {
    Page console = fetchPage(url);
    ASSERT_EQ(console.status, 302);
    callback = fetchPage(console.location);
  });
  ASSERT_EQ(e.run(args()), 0) << e.err->str();
  joinBrowser();
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(callback.body, "Signed in to Kelvo. You can close this tab.\n");

  // The URL: the console origin without its trailing slash, the sorted keys.
  ASSERT_EQ(opened.load(), 1);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same form is used for the other prefix checks.
  EXPECT_EQ(openedURL.rfind(e.server->baseURL() + "/cli-auth?", 0), 0u) << openedURL;
  std::vector<std::string> keys;
  for (auto& [k, v] : queryOf(openedURL)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code_challenge", "host", "port", "state"}));
  // 43 characters are an unpadded Base64 SHA-256 digest, and the 22 characters of the state are 16
  // random bytes.
  EXPECT_EQ(valueOf(openedURL, "code_challenge").size(), 43u);
  EXPECT_EQ(valueOf(openedURL, "state").size(), 22u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(valueOf(openedURL, "host"), host);
  EXPECT_EQ(e.err->str().rfind("Opening " + openedURL + "\n", 0), 0u) << e.err->str();
  // The context name comes from the org's name, lowered and with a dash for the space. The second
  // key has no org name, so its org ID serves for both the message and the context.
  EXPECT_NE(e.err->str().find("Logged in to org Acme Corp (context acme-corp)\n"), std::string::npos);
  EXPECT_NE(e.err->str().find("Logged in to org org-2 (context org-2)\n"), std::string::npos);
  // The hook reported success, so the line asking the user to open the URL by hand must be
  // missing.
  EXPECT_EQ(e.err->str().find("Open that URL"), std::string::npos);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(auth->redeemed(), 1u);
  EXPECT_EQ(requestsTo("/.well-known/kelvo-configuration"), 0u);  // --console-url names it

  // Entries are filed under the context name, not the org ID, so two orgs may hold the same key
  // without colliding.
  EXPECT_EQ(ring->entries(), (std::map<std::string, std::string>{{"acme-corp", "k-alice"}, {"org-2", "k-alice"}}));
  kube::Config c = config();
  // With no org preferred, the first key in the server's answer becomes the current context.
  EXPECT_EQ(c.currentContext(), "acme-corp");
  auto acme = c.context("acme-corp");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->namespace_, "vision");
  EXPECT_EQ(contextRef(&*acme).Org, "acme-corp");
  EXPECT_EQ(contextRef(&*acme).Key, "cli-acme");
  EXPECT_EQ(c.cluster(acme->cluster)->server, e.server->baseURL());
  auto beta = c.context("org-2");
  ASSERT_TRUE(beta);
  // A key that comes without a project gets the namespace "default", and an empty key name stays
  // empty in the context.
  EXPECT_EQ(beta->namespace_, "default");
  EXPECT_EQ(contextRef(&*beta).Key, "");
}

TEST_F(SignIn, OrgIsSentOnlyWhenPreferred) {
  install();
  e.a.Env.Org = "from-env";
  browserDoes([](const std::string& url) { fetchPage(fetchPage(url).location); });
  ASSERT_EQ(e.run(args()), 0) << e.err->str();
  std::vector<std::string> keys;
  for (auto& [k, v] : queryOf(openedURL)) keys.push_back(k);
  // The list has to match in full: org appears here because Env.Org is set, and it takes its
  // sorted place between host and port.
  EXPECT_EQ(keys, (std::vector<std::string>{"code_challenge", "host", "org", "port", "state"}));
  EXPECT_EQ(valueOf(openedURL, "org"), "from-env");
}

TEST_F(SignIn, WrongStateOrPathGets400AndTheWaitGoesOn) {
  install();
  std::vector<Page> pages;
  // The two wrong callbacks come before the right one, so the sign-in can succeed only if neither
  // of them ended the wait.
  browserDoes([&](const std::string& url) {
    std::string back = fetchPage(url).location;
    pages.push_back(fetchPage(replaceValue(back, "state", "not-the-state")));
    std::string wrongPath = back;
    // 9 is the length of "/callback". The state and the code stay right, so the path alone is the
    // reason for the refusal.
    wrongPath.replace(wrongPath.find("/callback"), 9, "/callbackx");
    pages.push_back(fetchPage(wrongPath));
    pages.push_back(fetchPage(back));
  });
  ASSERT_EQ(e.run(args()), 0) << e.err->str();
  // The client may finish as soon as it has the code, before the browser thread has stored the
  // last page.
  joinBrowser();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].status, 400);
  EXPECT_EQ(pages[0].body, "unexpected request");
  EXPECT_EQ(pages[1].status, 400);
  EXPECT_EQ(pages[2].status, 200);
  EXPECT_EQ(ring->entries().size(), 1u);
}

TEST_F(SignIn, SecondCallbackIsDroppedAndTheFirstCodeRedeemed) {
  install();
  // The redemption waits until the browser has called back twice.
  e.server->addFault(emulator::Fault::hold("POST", "/auth/cli-keys/redeem"));
  std::vector<Page> pages;
  browserDoes([&](const std::string& url) {
    std::string back = fetchPage(url).location;
    pages.push_back(fetchPage(back));
    // Goes out while the redemption is held back. The 200 expected for it shows that the callback
    // server still answers after the first code arrived.
    pages.push_back(fetchPage(replaceValue(back, "code", "code-forged")));
    // Releasing before the redemption is held could leave it stuck, so the thread first waits
    // until one request is held.
    e.server->waitForHeld(1, 30s);
    e.server->releaseHeld();
  });
  ASSERT_EQ(e.run(args()), 0) << e.err->str();
  // No join is needed before this read: the client cannot finish until the redemption is released,
  // and both pages were stored before that.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].status, 200);
  EXPECT_EQ(auth->redeemed(), 1u);
}

TEST_F(SignIn, FailuresWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& url)> visit;
    std::string err;
  } cases[] = {
      {"no code",
       [](const std::string& url) {
         std::string back = fetchPage(url).location;
         // Cuts the callback URL at "&code=", which relies on the state coming before the code in
         // the redirect. The state still matches, so the handler passes on an empty code and it is
         // the server that refuses it.
         fetchPage(back.substr(0, back.find("&code=")));
       },
       "Error from server (BadRequest): the sign-in code is invalid or was already used\n"},
      {"verifier does not match",
       [](const std::string& url) {
         // A page that was shown another challenge: its code is not ours.
         fetchPage(fetchPage(replaceValue(url, "code_challenge", codeChallenge("another verifier"))).location);
       },
       "Error from server (BadRequest): the code verifier does not match the code challenge\n"},
  };
  install();
  for (const auto& c : cases) {
    e.err->clear();
    browserDoes(c.visit);
    EXPECT_EQ(e.run(args()), 1) << c.name;
    // The next browserDoes call assigns a new thread to the same member, which would terminate the
    // process if the old one were still joinable.
    if (browser.joinable()) browser.join();
    std::string err = e.err->str();
    EXPECT_NE(err.find(c.err), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(configWritten()) << c.name;
    EXPECT_TRUE(ring->entries().empty()) << c.name;
  }
}

TEST_F(SignIn, TimesOutAfterTenMinutesOnTheAppClock) {
  install();
  int port = 0;
  // Reports success but never visits the page, so the client can end only by its timeout.
  e.a.OpenBrowser = [&](const std::string& url) -> Status {
    port = std::stoi(valueOf(url, "port"));
    return {};
  };
  int code = -1;
  // The client blocks on the emulated clock, so it needs a thread of its own while this one moves
  // the time.
  std::thread run([&] { code = e.run(args()); });
  // Advancing before the timer exists would have no effect on it: the ten minutes would be counted
  // from the later time and never pass.
  ASSERT_TRUE(e.clock->waitForPending(1));
  // One second short of the limit the timer must still be pending. The next second makes exactly
  // ten minutes and fires it.
  e.clock->advance(10min - 1s);
  EXPECT_EQ(e.clock->pending(), 1u);
  e.clock->advance(1s);
  run.join();
  EXPECT_EQ(code, 1);
  EXPECT_NE(e.err->str().find("Error: timed out waiting for the browser sign-in\n"), std::string::npos) << e.err->str();
  EXPECT_FALSE(configWritten());
  EXPECT_TRUE(ring->entries().empty());
  EXPECT_TRUE(portRefuses(port));
}

TEST_F(SignIn, NoHookFailingHookOrNonWebConsoleGiveTheFallbackLine) {
  install();
  // An empty console stands for the emulator's own address. The last two cases have a hook that
  // would succeed, yet it must not be called: a console address that is not http or https is never
  // handed to the browser.
  struct Case {
    std::string name;
    std::function<Status(const std::string&)> hook;
    std::string console;
    bool called;
  } cases[] = {
      {"no hook", nullptr, "", false},
      {"failing hook", [](const std::string&) -> Status { return fail(newError("no display")); }, "", true},
      {"file console", [](const std::string&) -> Status { return {}; }, "file:///etc", false},
      {"javascript console", [](const std::string&) -> Status { return {}; }, "javascript:alert(1)//", false},
  };
  for (const auto& c : cases) {
    e.err->clear();
    int calls = 0;
    if (c.hook) {
      e.a.OpenBrowser = [&](const std::string& url) {
        calls++;
        return c.hook(url);
      };
    } else {
      e.a.OpenBrowser = nullptr;
    }
    std::vector<std::string> a = {"login"};
    a.push_back("--console-url");
    a.push_back(c.console.empty() ? e.server->baseURL() : c.console);
    int code = -1;
    std::thread run([&] { code = e.run(a); });
    ASSERT_TRUE(e.clock->waitForPending(1)) << c.name;
    // None of the cases brings a callback, so the clock has to run out the ten minutes before run
    // returns with 1.
    e.clock->advance(10min);
    run.join();
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(calls, c.called ? 1 : 0) << c.name;
    std::string err = e.err->str();
    // The leading line break checks that the request to open the URL stands on a line of its own,
    // after the line with the URL.
    EXPECT_NE(err.find("\nOpen that URL in a browser to continue.\n"), std::string::npos) << c.name << ": " << err;
    // The hook's own error must not reach the user: the fallback line takes its place.
    EXPECT_EQ(err.find("no display"), std::string::npos) << c.name;
  }
}

TEST_F(SignIn, CancelledContextEndsTheWaitAndClosesTheServer) {
  install();
  auto [ctx, cancel] = withCancel(Context::background());
  int port = 0;
  e.a.OpenBrowser = [&, cancel = cancel](const std::string& url) -> Status {
    port = std::stoi(valueOf(url, "port"));
    // Cancels from inside the hook, so the context has already ended when the client reaches its
    // wait.
    cancel();
    return {};
  };
  // Calls loginLoopback directly, because the test needs to pass in its own context, and sets the
  // console so that no lookup comes first.
  getter g(e.a, e.sess());
  g.console = e.server->baseURL();
  auto keys = loginLoopback(e.a, ctx, g);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().is(canceledError()));
  EXPECT_TRUE(portRefuses(port));
}

// --- the console origin ---

TEST_F(SignIn, ConsoleOriginFromTheWellKnownDocumentOrTheFallback) {
  struct Case {
    std::string name;
    emulator::AuthOptions o;
    std::string want;  // "" : the fallback consoleURL(server)
  } cases[] = {
      {"https", {.consoleURL = "https://console.example.test//"}, "https://console.example.test"},
      {"http with path", {.consoleURL = "http://console.example.test:8080/app/"}, "http://console.example.test:8080/app"},
      {"ftp", {.consoleURL = "ftp://console.example.test"}, ""},
      {"no host", {.consoleURL = "https:///path"}, ""},
      {"not a URL", {.consoleURL = "console.example.test"}, ""},
      {"member missing", {.wellKnownConsole = false}, ""},
      {"404", {.wellKnown = false}, ""},
  };
  for (const auto& c : cases) {
    EmulatedApp fresh;
    emulator::installAuth(*fresh.server, c.o);
    session s = fresh.sess();
    // The session has to name this case's own server, since the document is fetched from it and
    // the fallback is derived from it.
    s.Server = fresh.server->baseURL();
    getter g(fresh.a, s);
    std::string want = c.want.empty() ? consoleURL(s.Server) : c.want;
    EXPECT_EQ(consoleOrigin(g, Context::background()), want) << c.name;
  }
  getter fixed(e.a, e.sess());
  fixed.console = "https://given.example";
  e.server->clearJournal();
  EXPECT_EQ(consoleOrigin(fixed, Context::background()), "https://given.example");
  // A console given beforehand is returned as it stands, without any request to the server.
  EXPECT_TRUE(e.server->journal().empty());
}

TEST_F(SignIn, WellKnownConsoleIsUsedForTheSignInURL) {
  install();
  browserDoes([](const std::string& url) { fetchPage(fetchPage(url).location); });
  ASSERT_EQ(e.run({"login"}), 0) << e.err->str();
  EXPECT_EQ(openedURL.rfind(e.server->baseURL() + "/cli-auth?", 0), 0u);
  // The console was not named on the command line, so the document is fetched, and just once for
  // the whole sign-in.
  EXPECT_EQ(requestsTo("/.well-known/kelvo-configuration"), 1u);
}

// --- --api-url and the session's key ---

TEST_F(SignIn, ApiURLLosesTrailingSlashesAndNeverGetsAnotherServersKey) {
  install();
  e.a.Env.APIURL = "http://127.0.0.1:9";  // the resolved server: not this one
  // Belongs to the server in Env.APIURL. Since --api-url names a different one, the session's key
  // must be dropped for this sign-in.
  e.a.Env.APIKey = "k-other-server";
  browserDoes([](const std::string& url) { fetchPage(fetchPage(url).location); });
  ASSERT_EQ(e.run({"login", "--api-url", e.server->baseURL() + "///"}), 0) << e.err->str();
  // The only key sent is the one this server handed out (Workspace SSH
  // set-up asks who it is); the resolved key never leaves.
  for (const auto& r : e.server->journal()) {
    if (r.path.starts_with("/auth/") || r.path.starts_with("/.well-known/")) {
      // Requests without the header pass. Where a key was sent it has to resolve to the owner of
      // the key just handed out.
      if (!r.header("Authorization").empty()) {
        EXPECT_EQ(r.principal, "alice") << r.path;
      }
    }
  }
  EXPECT_EQ(requestsTo("/.well-known/kelvo-configuration"), 1u);
  kube::Config c = config();
  // The three slashes after --api-url must be gone from the stored address too, not just from the
  // requests.
  EXPECT_EQ(c.cluster(c.context("acme-corp")->cluster)->server, e.server->baseURL());
}

TEST_F(SignIn, SameServerKeepsTheSessionsKey) {
  install();
  e.a.Env.APIKey = "k-alice";
  browserDoes([](const std::string& url) { fetchPage(fetchPage(url).location); });
  // The trailing slash is the only difference from the session's server, so the two must compare
  // as equal and the key is kept.
  ASSERT_EQ(e.run({"login", "--api-url", e.server->baseURL() + "/"}), 0) << e.err->str();
  bool sawKey = false;
  for (const auto& r : e.server->journal())
    if (r.path == "/auth/cli-keys/redeem") sawKey = r.header("Authorization") == "Bearer <redacted>";
  EXPECT_TRUE(sawKey);
}

// --- --with-token ---

TEST_F(SignIn, WithTokenTable) {
  install();
  // Input that holds no key is a usage error with code 2, found without the server. A key that the
  // server refuses ends with code 1. An empty err means that stderr is not compared inside the
  // loop.
  struct Case {
    std::string name, stdinData;
    int code;
    std::string err;  // all of stderr
  } cases[] = {
      {"closed stdin", "", 2, "Error: --with-token reads the API key from stdin\n"},
      {"blank line", "  \t\r\n", 2, "Error: --with-token read an empty key\n"},
      {"unknown key", "k-bogus\n", 1, ""},
  };
  for (const auto& c : cases) {
    e.err->clear();
    e.a.Streams.In = std::make_shared<StringReader>(c.stdinData);
    EXPECT_EQ(e.run({"login", "--with-token"}), c.code) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(e.err->str(), c.err) << c.name;
    }
    EXPECT_FALSE(configWritten()) << c.name;
    EXPECT_TRUE(ring->entries().empty()) << c.name;
  }
  // Reads what the last case left, because stderr is cleared at the start of each round. The
  // unknown key therefore has to stay last in the table.
  EXPECT_NE(e.err->str().find("authentication required: the API key is not valid"), std::string::npos) << e.err->str();
}

TEST_F(SignIn, WithTokenWritesOneContextWithoutKeyName) {
  install({.identities = {{"alice", {.user = "u-alice", .org = "org-7", .orgName = "Yes"}}}});
  // Spaces around the key are dropped and the missing line end does not matter, so the keyring
  // receives just "k-alice".
  e.a.Streams.In = std::make_shared<StringReader>("  k-alice");  // no line end
  ASSERT_EQ(e.run({"login", "--with-token"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "Logged in to org Yes (context yes)\n");
  EXPECT_EQ(ring->entries(), (std::map<std::string, std::string>{{"yes", "k-alice"}}));
  kube::Config c = config();
  EXPECT_EQ(c.currentContext(), "yes");
  auto ctx = c.context("yes");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->namespace_, "default");
  EXPECT_EQ(contextRef(&*ctx).Key, "");
  EXPECT_EQ(contextRef(&*ctx).Org, "yes");
  // The key from stdin is stored as it is. There is no code to redeem, and so no key name to put
  // in the context.
  EXPECT_EQ(requestsTo("/auth/cli-keys/redeem"), 0u);
}

TEST_F(SignIn, DeviceAndWithTokenAreExclusive) {
  install();
  EXPECT_EQ(e.run({"login", "--device", "--with-token"}), 2);
  EXPECT_EQ(e.err->str(), "Error: --device and --with-token are exclusive\n");
  EXPECT_EQ(e.run({"login", "extra"}), 2);
}

// --- the device flow ---

// Runs `login --device` while the App clock moves one second whenever the
// client waits, and records the clock's time of every poll.
struct DeviceRun {
  // Keeps -1 until the command returns, so a run that never finished cannot pass for an exit code.
  int code = -1;
  std::vector<Duration> polls;  // since the first poll
};

// Runs the command on its own thread and drives the clock from this one. The clock moves only
// while the client waits, so it stands still during a request and the recorded times come out as
// whole seconds.
DeviceRun runDevice(EmulatedApp& e) {
  DeviceRun out;
  std::mutex mu;
  std::optional<TimePoint> first;
  auto clock = e.clock;
  // Wraps the App's transport so that requests to the token path are timed before they go on. The
  // wrapper refers to locals of this function and must not outlive it.
  e.a.Transport = [&](transport::RoundTripperPtr next) -> transport::RoundTripperPtr {
    struct Recorder final : transport::RoundTripper {
      transport::RoundTripperPtr next;
      std::function<void(const transport::Request&)> see;
      Result<transport::Response> roundTrip(transport::Request& req) override {
        see(req);
        return next->roundTrip(req);
      }
    };
    auto r = std::make_shared<Recorder>();
    r->next = std::move(next);
    r->see = [&](const transport::Request& req) {
      if (req.url.find("/auth/device/token") == std::string::npos) return;
      std::lock_guard lk(mu);
      TimePoint now = clock->now();
      // The first poll sets the origin, so the list begins with 0 however far the clock stood
      // before.
      if (!first) first = now;
      out.polls.push_back(now - *first);
    };
    return r;
  };
  std::atomic<bool> finished{false};
  std::thread run([&] {
    out.code = e.run({"login", "--device"});
    // Set after the exit code is stored. The loop below ends on it, and the join then makes the
    // code readable here.
    finished = true;
  });
  // Waiting means two timers: the expiry and the next poll.
  while (!finished) {
    // The 20 ms are real time. They let the loop look at finished again when the client is busy
    // with a request or has ended and will not set two timers any more.
    if (clock->waitForPending(2, 20ms)) clock->advance(1s);
  }
  run.join();
  // Removes the hook before the locals it refers to go out of scope.
  e.a.Transport = nullptr;
  return out;
}

std::vector<Duration> secs(std::initializer_list<int> s) {
  std::vector<Duration> v;
  for (int x : s) v.push_back(std::chrono::seconds(x));
  return v;
}

TEST_F(SignIn, DevicePollingIntervals) {
  // Once the script is used up the next poll succeeds, so there is one poll more than script
  // entries. Each slow_down adds 5 seconds for good: from the default 5 the waits are 10, 15 and,
  // after a plain pending, 15 again, which gives polls at 0, 10, 25 and 40. Intervals of zero or
  // less become 1 second.
  struct Case {
    std::string name;
    std::optional<std::int64_t> interval;
    std::vector<std::string> script;
    std::vector<Duration> polls;
  } cases[] = {
      {"no interval: 5 s", std::nullopt, {"authorization_pending", "authorization_pending"}, secs({0, 5, 10})},
      {"slow down twice", std::nullopt, {"slow_down", "slow_down", "authorization_pending"}, secs({0, 10, 25, 40})},
      {"given interval", 2, {"authorization_pending"}, secs({0, 2})},
      {"zero interval counts as 1 s", 0, {"authorization_pending", "authorization_pending"}, secs({0, 1, 2})},
      {"negative interval counts as 1 s", -3, {"authorization_pending"}, secs({0, 1})},
  };
  for (const auto& c : cases) {
    // A new App for each case, so contexts, keys and the scripted answers of one case cannot leak
    // into the next.
    EmulatedApp fresh;
    fresh.a.Env.APIKey.clear();
    auto keys = std::make_shared<MemoryKeyring>();
    fresh.a.Keyring = keys;
    auto au = emulator::installAuth(*fresh.server, {.keys = {{"org-1", "Acme", "", "k-alice", "cli-1"}},
                                                    .interval = c.interval,
                                                    .devicePolls = c.script});
    DeviceRun r = runDevice(fresh);
    EXPECT_EQ(r.code, 0) << c.name << ": " << fresh.err->str();
    EXPECT_EQ(r.polls, c.polls) << c.name;
    EXPECT_EQ(keys->entries().size(), 1u) << c.name;
  }
}

TEST_F(SignIn, DevicePrintsTheCodeAndBothURIs) {
  install({.userCode = "ABCD-EFGH"});
  DeviceRun r = runDevice(e);
  ASSERT_EQ(r.code, 0) << e.err->str();
  std::string base = e.server->baseURL();
  EXPECT_EQ(e.err->str().rfind("Open " + base + "/device and enter the code ABCD-EFGH\nor open " + base +
                                   "/device?user_code=ABCD-EFGH\nLogged in to org Acme Corp (context acme-corp)\n",
                               0),
            0u)
      << e.err->str();
  auto codeReq = e.server->journal();
  bool sawClient = false;
  for (const auto& q : codeReq) {
    // The nested braces make nlohmann build an object with one member, so the request must carry
    // client_id and nothing else.
    if (q.path == "/auth/device/code") sawClient = nlohmann::json::parse(q.body) == nlohmann::json{{"client_id", "kelvo-cli"}};
    if (q.path == "/auth/device/token") {
      auto b = nlohmann::json::parse(q.body);
      EXPECT_EQ(b["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
      // The poll is tied to the sign-in by its device code, and the client_id sent with the first
      // request is not repeated.
      EXPECT_FALSE(b.contains("client_id"));
    }
  }
  EXPECT_TRUE(sawClient);
}

TEST_F(SignIn, DeviceFailuresEndWithTheirMessagesAndWriteNothing) {
  // With a lifetime of 7 seconds and the default interval of 5, polls happen at 0 and 5, and the
  // timer fires before the one due at 10: two polls. A lifetime of 0 counts as one second, which
  // leaves just the poll at 0. The ten pending answers are more than any case uses up, so the
  // server never ends these runs.
  struct Case {
    std::string name;
    std::int64_t expiresIn;
    std::vector<std::string> script;
    std::string err;
    std::size_t polls;
  } cases[] = {
      {"denied", 600, {"authorization_pending", "access_denied"}, "Error: " "sign-in was denied in the console" "\n", 2},
      {"expired by the server", 600, {"expired_token"}, "Error: " "the device code expired; run `kelvo login --device` again" "\n", 1},
      {"expired by the timer", 7, std::vector<std::string>(10, "authorization_pending"),
       "the device code expired; run `kelvo login --device` again", 2},
      {"zero lifetime: one second", 0, std::vector<std::string>(10, "authorization_pending"),
       "the device code expired; run `kelvo login --device` again", 1},
      {"another OAuth error", 600, {"invalid_grant"}, "Error from server (BadRequest): {\"error\":\"invalid_grant\"}\n", 1},
  };
  for (const auto& c : cases) {
    EmulatedApp fresh;
    fresh.a.Env.APIKey.clear();
    auto keys = std::make_shared<MemoryKeyring>();
    fresh.a.Keyring = keys;
    auto au = emulator::installAuth(*fresh.server, {.keys = {{"org-1", "Acme", "", "k-alice", "cli-1"}},
                                                    .expiresIn = c.expiresIn,
                                                    .devicePolls = c.script});
    DeviceRun r = runDevice(fresh);
    EXPECT_EQ(r.code, 1) << c.name;
    std::string err = fresh.err->str();
    EXPECT_NE(err.find(c.err), std::string::npos) << c.name << ": " << err;
    // Counted by the emulator, so a poll sent after the final answer or after the expiry would
    // show up here.
    EXPECT_EQ(au.devicePolls(), c.polls) << c.name;
    EXPECT_FALSE(std::filesystem::exists(configPath(fresh.a))) << c.name;
    EXPECT_TRUE(keys->entries().empty()) << c.name;
  }
}

TEST_F(SignIn, DeviceZeroLifetimeStillTakesAFirstPollSuccess) {
  install({.expiresIn = 0});
  DeviceRun r = runDevice(e);
  EXPECT_EQ(r.code, 0) << e.err->str();
  // The first poll goes out without waiting, before the lifetime of one second can run out.
  EXPECT_EQ(r.polls, secs({0}));
}

// Lifetimes and intervals beyond what nanoseconds hold stay that long: an
// hour on the clock later the code has neither expired nor been polled again.
TEST_F(SignIn, DeviceHugeLifetimeAndIntervalSaturate) {
  // 10'000'000'000 seconds are 10^19 nanoseconds, more than the roughly 9.22 * 10^18 a signed
  // 64-bit count can hold. A wrapped value could turn negative and fire at once.
  install({.expiresIn = 10'000'000'000, .interval = 10'000'000'000, .devicePolls = {"authorization_pending"}});
  auto [ctx, cancel] = withCancel(Context::background());
  getter g(e.a, e.sess());
  std::thread mover([&, cancel = cancel] {
    // Two pending timers mean that the first poll was answered and the client now waits for both
    // the expiry and the next poll.
    ASSERT_TRUE(e.clock->waitForPending(2));
    e.clock->advance(std::chrono::hours(1));
    cancel();
  });
  auto keys = loginDevice(e.a, ctx, g);
  mover.join();
  ASSERT_FALSE(keys);
  // An expiry would give another error, so the cancellation shows that the lifetime had not run
  // out after the hour.
  EXPECT_TRUE(keys.error().is(canceledError())) << keys.error().what();
  std::size_t polls = 0;
  for (const auto& q : e.server->journal()) polls += q.path == "/auth/device/token";
  EXPECT_EQ(polls, 1u);
}

TEST_F(SignIn, DeviceServerThatNeverAnswersEndsWithTheContext) {
  install({.devicePolls = {"authorization_pending"}});
  e.server->addFault(emulator::Fault::hold("POST", "/auth/device/token"));
  auto [ctx, cancel] = withCancel(Context::background());
  getter g(e.a, e.sess());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the poll has reached the server and is held there, so the client is inside a
    // request and not between two polls.
    e.server->waitForHeld(1, 30s);
    cancel();
  });
  auto keys = loginDevice(e.a, ctx, g);
  canceller.join();
  ASSERT_FALSE(keys);
  EXPECT_FALSE(configWritten());
  // Lets the held request go, so that it does not keep the server waiting when the fixture is torn
  // down.
  e.server->releaseHeld();
}

TEST_F(SignIn, DeviceCancelWhileWaiting) {
  install({.devicePolls = {"authorization_pending"}});
  auto [ctx, cancel] = withCancel(Context::background());
  getter g(e.a, e.sess());
  std::thread canceller([&, cancel = cancel] {
    // Two timers are pending only between polls, so the cancellation meets the client while it
    // waits and not during a request.
    e.clock->waitForPending(2);
    cancel();
  });
  auto keys = loginDevice(e.a, ctx, g);
  canceller.join();
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().is(canceledError()));
}

// The code is taken from the "error" member of the answer's body, and only if it is a string: the
// number 7 and a body that is not JSON give "". An error whose message merely reads like a code
// gives "" too, while an API error is still found inside a wrapped one.
TEST(DeviceError, CodeFromTheRawBodyOfAnAPIError) {
  EXPECT_EQ(deviceError(statusFromBody(400, R"({"error":"slow_down","error_description":"x"})")), "slow_down");
  EXPECT_EQ(deviceError(statusFromBody(400, R"({"error":7})")), "");
  EXPECT_EQ(deviceError(statusFromBody(400, "not json")), "");
  EXPECT_EQ(deviceError(newError("slow_down")), "");
  EXPECT_EQ(deviceError(wrap(statusFromBody(400, R"({"error":"access_denied"})"), "poll")), "access_denied");
}

// --- saveLogin ---

TEST_F(SignIn, SaveLoginChoosesTheCurrentContext) {
  std::vector<loginKey> keys = {{"org-1", "Acme", "", "k-1", "n-1"},
                                {"org-2", "Beta Labs", "", "k-2", "n-2"},
                                {"org-3", "Gamma", "", "k-3", "n-3"}};
  // The preferred org matches by its ID or its context name, but not by its display name: "Beta
  // Labs" falls back to the first key. The file is kept between rounds, so the fallback also
  // replaces the current context that an earlier round set.
  struct Case {
    std::string preferred, current;
  } cases[] = {
      {"", "acme"},          {"org-2", "beta-labs"}, {"beta-labs", "beta-labs"}, {"Beta Labs", "acme"},
      {"gamma", "gamma"},    {"org-1", "acme"},      {"nobody", "acme"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(saveLogin(e.a, "https://api.example", keys, c.preferred));
    EXPECT_EQ(config().currentContext(), c.current) << c.preferred;
  }
}

TEST_F(SignIn, SaveLoginSameContextNameOverwrites) {
  // Both names reduce to "acme", so the second key replaces the first in the keyring and in the
  // context. Both are still reported, each with its own org name.
  std::vector<loginKey> keys = {{"org-1", "Acme!", "p1", "k-1", "n-1"}, {"org-2", "acme", "p2", "k-2", "n-2"}};
  ASSERT_TRUE(saveLogin(e.a, "https://api.example", keys, ""));
  EXPECT_EQ(e.err->str(), "Logged in to org Acme! (context acme)\nLogged in to org acme (context acme)\n");
  EXPECT_EQ(ring->entries(), (std::map<std::string, std::string>{{"acme", "k-2"}}));
  kube::Config c = config();
  EXPECT_EQ(c.contextNames(), std::vector<std::string>{"acme"});
  EXPECT_EQ(c.context("acme")->namespace_, "p2");
  auto acme = c.context("acme");
  EXPECT_EQ(contextRef(&*acme).Key, "n-2");
}

TEST_F(SignIn, SaveLoginKeepsOtherContexts) {
  ASSERT_TRUE(saveLogin(e.a, "https://one.example", {{"org-9", "Other", "", "k-9", ""}}, ""));
  ASSERT_TRUE(saveLogin(e.a, "https://two.example", {{"org-1", "Acme", "", "k-1", ""}}, ""));
  kube::Config c = config();
  EXPECT_EQ(c.contextNames().size(), 2u);
  // The second save merges into the existing file and moves the current context to the new login.
  EXPECT_EQ(c.currentContext(), "acme");
  EXPECT_EQ(ring->entries().size(), 2u);
}

TEST_F(SignIn, SaveLoginFailures) {
  auto none = saveLogin(e.a, "https://api.example", {}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "the server returned no API keys");
  // An empty list is refused before anything is written, so an earlier contexts file would not be
  // touched either.
  EXPECT_FALSE(configWritten());

  // The store fails for the second key, and the fallback file cannot be
  // written either: the first key stays, the contexts file is not written.
  ring->fault = [](std::string_view op, const std::string& ctx) -> std::optional<Error> {
    if (op == "Set" && ctx == "beta") return newError("keychain locked");
    return std::nullopt;
  };
  e.a.Env.Config = e.home + "/elsewhere/config";
  std::filesystem::create_directories(e.home);
  // A regular file at that path keeps a directory from being made there, which blocks the
  // fallback. The temporary stream closes at the end of the statement, so the file exists before
  // saveLogin runs.
  std::ofstream(e.a.kelvoDir()) << "a file where the client directory should be";
  auto st = saveLogin(e.a, "https://api.example", {{"org-1", "Acme", "", "k-1", ""}, {"org-2", "Beta", "", "k-2", ""}}, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(ring->entries(), (std::map<std::string, std::string>{{"acme", "k-1"}}));
  // The message may name the context but must not reveal the key that could not be stored.
  EXPECT_EQ(st.error().what().find("k-2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(e.a.Env.Config));
}

TEST_F(SignIn, AnswerWithoutKeys) {
  EmulatedApp fresh;
  fresh.a.Env.APIKey.clear();
  // Goes past the fixture's install, which would replace the empty list with its default key.
  emulator::installAuth(*fresh.server, {.keys = {}});
  // installAuth with no keys hands out none: the redemption says so.
  fresh.a.OpenBrowser = [&](const std::string& url) -> Status {
    browser = std::thread([url] { fetchPage(fetchPage(url).location); });
    return {};
  };
  EXPECT_EQ(fresh.run({"login", "--console-url", fresh.server->baseURL()}), 1);
  EXPECT_NE(fresh.err->str().find("Error: the server returned no API keys\n"), std::string::npos) << fresh.err->str();
  EXPECT_FALSE(std::filesystem::exists(configPath(fresh.a)));
}

// --- logout ---

TEST_F(SignIn, LogoutRevokesTheKeyAndRemovesTheContext) {
  install();
  browserDoes([](const std::string& url) { fetchPage(fetchPage(url).location); });
  ASSERT_EQ(e.run(args()), 0) << e.err->str();
  browser.join();
  ASSERT_TRUE(e.server->get("kelvo.dev/v1", "APIKey", "", "cli-acme"));
  e.err->clear();
  // Drops the sign-in's requests, so the count below covers the logout alone.
  e.server->clearJournal();

  ASSERT_EQ(e.run({"logout"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "Logged out of context acme-corp\n");
  auto j = e.server->journal();
  // Logging out takes a single request, the deletion of the key by its name.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].method, "DELETE");
  EXPECT_EQ(j[0].path, "/apis/kelvo.dev/v1/apikeys/cli-acme");
  EXPECT_EQ(j[0].header("Authorization"), "Bearer <redacted>");
  EXPECT_FALSE(e.server->get("kelvo.dev/v1", "APIKey", "", "cli-acme"));
  EXPECT_TRUE(ring->entries().empty());
  kube::Config c = config();
  EXPECT_TRUE(c.contextNames().empty());
  // The user entry goes with its context, while the cluster remains in the file.
  EXPECT_TRUE(c.userNames().empty());
  EXPECT_EQ(c.clusterNames().size(), 1u);  // the cluster stays
  EXPECT_EQ(c.currentContext(), "");

  e.err->clear();
  // The first logout left no current context, so there is nothing to log out of, and the command
  // fails without a request to revoke.
  EXPECT_EQ(e.run({"logout"}), 1);
  EXPECT_EQ(e.err->str(), "Error: not logged in\n");
}

TEST_F(SignIn, LogoutWarnsWhenRevocationFailsAndStillCleansUp) {
  // The slash and the space in the key name have to be escaped in the URL, or the request would
  // address a different path.
  ASSERT_TRUE(saveLogin(e.a, e.server->baseURL(), {{"org-1", "Acme", "", "k-alice", "key/with slash"},
                                                   {"org-2", "Beta", "", "k-alice", ""}}, ""));
  e.server->addFault(emulator::Fault::respond("DELETE", "/apis/kelvo.dev/v1/apikeys/",
                                              500, emulator::statusBody(500, "InternalError", "store down")));
  e.err->clear();
  ASSERT_EQ(e.run({"logout"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "warning: could not revoke the key: store down\nLogged out of context acme\n");
  auto j = e.server->journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back().path, "/apis/kelvo.dev/v1/apikeys/key/with slash");  // decoded by the emulator
  EXPECT_EQ(ring->entries(), (std::map<std::string, std::string>{{"beta", "k-alice"}}));
  kube::Config c = config();
  EXPECT_EQ(c.contextNames(), std::vector<std::string>{"beta"});
  // The other context is not chosen in its place, so the next logout has to name it with
  // --context.
  EXPECT_EQ(c.currentContext(), "");

  // A context made from a token has no key name: nothing to revoke.
  e.server->clearJournal();
  e.err->clear();
  ASSERT_EQ(e.run({"logout", "--context", "beta"}), 0) << e.err->str();
  EXPECT_TRUE(e.server->journal().empty());
  EXPECT_EQ(e.err->str(), "Logged out of context beta\n");
}

TEST_F(SignIn, LogoutWarnsWhenTheKeyStoreFails) {
  // The key has no name, so nothing is revoked and the failing keyring is the only source of a
  // warning. The fault is set after this save and hits just the removal.
  ASSERT_TRUE(saveLogin(e.a, e.server->baseURL(), {{"org-1", "Acme", "", "k-alice", ""}}, ""));
  ring->fault = [](std::string_view op, const std::string&) -> std::optional<Error> {
    if (op == "Delete") return newError("keychain locked");
    return std::nullopt;
  };
  e.err->clear();
  ASSERT_EQ(e.run({"logout"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "warning: keychain locked\nLogged out of context acme\n");
  // The context is removed even though its key stayed in the keyring, and the command still ends
  // with 0.
  EXPECT_TRUE(config().contextNames().empty());
}

}  // namespace
}  // namespace kelvo::cli
