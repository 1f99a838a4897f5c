/*
 * Writes the shared refused and accepted kubeconfig samples to a temporary file and has kubectl
 * load it, checking that the expected error texts are kubectl's own.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/internal/kube/kubeconfig_cases.h"
#include "tests/support/kubectl.h"
#include "tests/support/support.h"

// kubectl as the peer.
namespace kelvo::kube {
namespace {

using namespace kubeconfig_cases;

TEST(Kubeconfig, KubectlRefusesTheSameFilesWithTheSameWords) {
  if (!testsupport::haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  // mkdtemp replaces the X characters in place, so dir stays mutable and the file path is built
  // after it.
  std::string dir = std::filesystem::temp_directory_path() / "kelvo-kubeconfig-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/config";
  auto runKubectl = [&](const std::string& text) {
    // The unnamed stream closes at the end of this statement, so kubectl reads the complete text.
    std::ofstream(file, std::ios::trunc) << text;
    std::string cmd = "KUBECONFIG='" + file + "' kubectl config view 2>&1";
    auto r = testsupport::runShell(cmd);
    return std::make_pair(r.status, std::move(r.out));
  };
  for (const auto& c : kRefused) {
    auto [status, out] = runKubectl(c.text);
    EXPECT_NE(status, 0) << c.name;
    EXPECT_EQ(out, "error: error loading config file \"" + file + "\": " + c.message + "\n") << c.name;
  }
  for (const char* text : kAccepted) EXPECT_EQ(runKubectl(text).first, 0) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::kube
