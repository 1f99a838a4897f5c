/*
 * Has the real kubectl use a kubeconfig that ParseKubeconfig and Minimal have cut down, against a
 * TLS emulator. The emulator supplies the base URL, CA and token for a larger file with two
 * contexts, and the reduced form is written to a temporary directory. kubectl first prints the
 * fields it understood, then calls the server, which has to recognise the token. The server must
 * be started before the file is composed, because its address and CA go into it.
 */
#include "internal/json/nlohmann.h"
#include "internal/providers/kubernetes/kubeconfig.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/codec/base64.h"
#include "tests/internal/providers/kubernetes/tokens.h"
#include "tests/platform/emulator.h"
#include "tests/support/support.h"

namespace kelvo::providers::kubernetes {
namespace {

using namespace tokens;

// --- kubectl reads the minimal form ---

struct Shell {
  // Stays -1 when popen fails or the command does not exit normally, so it cannot be mistaken for
  // an exit code.
  int status = -1;
  std::string output;
};

// Standard error is merged into the output, so a failing command's message appears in the
// assertion text.
Shell run(const std::string& cmd) {
  Shell s;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return s;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) s.output.append(buf.data(), n);
  int st = ::pclose(p);
  s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

using kelvo::testsupport::slurp;

TEST(KubectlPeer, ReadsMinimalAndReachesTheServerWithTheToken) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("kubectl missing");
  emulator::Options o;
  o.tls = true;
  o.tokens = {{kToken, "system:serviceaccount:kelvo:kelvo-agent"}};
  auto srv = emulator::Server::start(o);
  ASSERT_TRUE(srv) << srv.error().what();
  (*srv)->route("GET", "/version", [](const emulator::Request& r) -> std::optional<emulator::Reply> {
    // Echoing the principal shows which identity the presented token was matched to.
    emulator::Reply rep;
    rep.body = nlohmann::json{{"gitVersion", "v1.30.0"}, {"principal", r.principal}}.dump();
    return rep;
  });

  // The user's file holds more than the platform needs; only the current
  // server, CA and token survive.
  std::string user = "current-context: c\n"
                     "contexts:\n- name: c\n  context: {cluster: k, user: u}\n- name: o\n  context: {cluster: o, user: o}\n"
                     "clusters:\n- name: k\n  cluster: {server: '" + (*srv)->baseURL() + "/', certificate-authority-data: " +
                     codec::base64(slurp((*srv)->caFile())) + "}\n- name: o\n  cluster: {server: 'https://other', certificate-authority: /x}\n"
                     "users:\n- name: u\n  user: {token: " + kToken + "}\n- name: o\n  user: {exec: {command: aws}}\n";
  auto k = ParseKubeconfig(user);
  ASSERT_TRUE(k) << k.error().what();

  std::string dir = std::filesystem::temp_directory_path() / ("kubeconfig-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/config";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before kubectl opens it.
  std::ofstream(path) << k->Minimal();

  // Without --raw kubectl would redact the token. Listing clusters[*] would show a second name if
  // the unused cluster had survived.
  Shell view = run("kubectl config view --raw --kubeconfig " + path +
                   " -o jsonpath='{.current-context} {.clusters[0].cluster.server} {.users[0].user.token} {.clusters[*].name}'");
  EXPECT_EQ(view.status, 0) << view.output;
  EXPECT_EQ(view.output, "kelvo " + (*srv)->baseURL() + " " + kToken + " kelvo");

  Shell version = run("kubectl --kubeconfig " + path + " get --raw /version");
  EXPECT_EQ(version.status, 0) << version.output;
  // With exceptions off, unreadable text yields a discarded value, which the next check reports
  // together with the raw output.
  auto answer = nlohmann::json::parse(version.output, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << version.output;
  EXPECT_EQ(answer["principal"], "system:serviceaccount:kelvo:kelvo-agent");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::providers::kubernetes
