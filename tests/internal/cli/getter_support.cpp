#include "tests/internal/cli/getter_support.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cli/root.h"
#include "internal/command/command.h"
#include "internal/platform/ids/ids.h"

namespace kelvo::cli::testing {

using core::session, core::MemoryKeyring;

EmulatedApp::EmulatedApp() : EmulatedApp(nullptr) {}

EmulatedApp::EmulatedApp(const std::function<void(emulator::Options&)>& configure) {
  // The program builds the identifier tables at start; sign-in's Workspace
  // SSH set-up reads them (host labels, node identifiers).
  if (auto st = ids::init(); !st) ADD_FAILURE() << "ids: " << st.error().what();
  a.NewCommandTree = newCommandTree;
  emulator::Options o;
  o.tokens = {{"k-alice", "alice"}};
  if (configure) {
    o.clock = clock;
    configure(o);
  }
  auto s = emulator::Server::start(o);
  if (!s) {
    ADD_FAILURE() << "emulator: " << s.error().what();
    return;
  }
  server = std::move(*s);
  std::string t = (std::filesystem::temp_directory_path() / "kelvo-getter-XXXXXX").string();
  home = ::mkdtemp(t.data());
  a.Streams.In = std::make_shared<StringReader>("");
  a.Streams.Out = out;
  a.Streams.ErrOut = err;
  a.Home = home;
  a.Clock = clock;
  a.Keyring = std::make_shared<MemoryKeyring>();
  a.Env.APIURL = server->baseURL();
  a.Env.APIKey = "k-alice";
}

EmulatedApp::~EmulatedApp() {
  if (server) server->stop();
  std::error_code ec;
  if (!home.empty()) std::filesystem::remove_all(home, ec);
}

session EmulatedApp::sess() const {
  session s;
  s.Server = server->baseURL();
  s.Token = "k-alice";
  s.Project = "default";
  return s;
}

int EmulatedApp::run(const std::vector<std::string>& args) {
  auto root = newRoot(a);
  root->setIn(*a.Streams.In);
  root->setOut(*out);
  root->setErr(*err);
  auto [ctx, stop] = a.interruptible(Context::background());
  int code = a.exitCode(ctx, root->execute(ctx, args));
  stop();
  return code;
}

std::vector<emulator::Request> requestsTo(const emulator::Server& s, std::string_view method, std::string_view path) {
  std::vector<emulator::Request> out;
  for (auto& r : s.journal()) {
    if (r.method == method && (path.empty() || r.path == path)) out.push_back(r);
  }
  return out;
}

bool watchOpened(const emulator::Server& s, std::string_view path) {
  for (const auto& r : s.journal()) {
    if ((path.empty() || r.path == path) && r.queryValue("watch") == "true") return true;
  }
  return false;
}

std::string withoutRequestId(std::string text) {
  auto at = text.rfind("request-id: ");
  return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace kelvo::cli::testing
