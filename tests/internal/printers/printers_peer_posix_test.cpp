/*
 * Holds the printers to kubectl's own output, byte for byte. The object tests write JSON to a
 * file, let kubectl print it locally and compare that with print or printNodes for the same text.
 * The table test instead starts the emulator, makes it answer job listings with kTable and runs
 * kubectl get against it through a kubeconfig of its own. A missing kubectl is handled first in
 * each test, through KELVO_PEER_MISSING.
 */
#include "internal/json/nlohmann.h"
#include "internal/printers/printers.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/printers/fixtures.h"
#include "tests/platform/emulator.h"
#include "tests/support/kubectl.h"
#include "tests/support/support.h"

// kubectl as the peer.
namespace kelvo::printers {
namespace {

using namespace fixtures;
using testsupport::haveKubectl;
using testsupport::kubectl;
using testsupport::kubectlPrintLocal;

TEST(PrintersPeer, SingleObjectsMatchKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  int i = 0;
  for (const char* text : kObjects) {
    std::string file = ::testing::TempDir() + "printers_peer_" + std::to_string(i++) + ".json";
    std::ofstream(file) << text;
    json obj = json::parse(text);
    // JSON in capitals is here on purpose: kubectl takes it as json, and so must objectPrinter.
    for (const char* format : {"json", "yaml", "name", "JSON", "jsonpath={.metadata.name}",
                               "go-template={{.kind}}/{{.metadata.name}}"}) {
      auto want = kubectlPrintLocal(file, format);
      ASSERT_TRUE(want.has_value()) << format;
      EXPECT_EQ(print(format, {obj}), *want) << format << " of " << text;
    }
  }
}

TEST(PrintersPeer, NumbersAsKubectlPrintsThem) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  // kubectl's YAML carries numbers as its JSON spells them: whole floats
  // read back as integers there.
  const std::string text =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"n","labels":{"peer":"yes"}},"spec":{)"
      R"("million":1000000.0,"negzero":-0.0,"e21":1e21,"e20":1e20,"tiny":1.5e-7,"small":0.000001,"frac":0.1,)"
      R"("rounded":1152921504606846976.0,"u":1.5e19,"int":-42,"zero":0,"half":-2.5}})";
  std::string file = ::testing::TempDir() + "printers_numbers.json";
  std::ofstream(file) << text;
  // The numbers sit on both sides of the points where Go's JSON changes its spelling: 1e20 is
  // written out in digits but 1e21 keeps an exponent, and 0.000001 stays decimal but 1.5e-7 does
  // not. 1.5e19 is too large for a signed 64-bit integer but fits an unsigned one. Both print and
  // printNodes are compared, since one starts from parsed values and the other from a document.
  for (const char* format : {"json", "yaml"}) {
    auto want = kubectlPrintLocal(file, format);
    ASSERT_TRUE(want.has_value()) << format;
    EXPECT_EQ(print(format, {json::parse(text)}), *want) << format;
    EXPECT_EQ(printNodes(format, {text}), *want) << format;
  }
}

// kubectl reads the same Table from the emulator and must lay it out the same.
TEST(TablePrinterPeer, MatchesKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  auto server = emulator::Server::start({});
  ASSERT_TRUE(server) << server.error().what();
  // kubectl asks for the first path in the default namespace and for the second under -A, so both
  // must give the table.
  for (const char* prefix : {"/apis/kelvo.dev/v1/namespaces/default/jobs", "/apis/kelvo.dev/v1/jobs"}) {
    auto f = emulator::Fault::respond("GET", prefix, 200, kTable);
    // The answer has to last for the whole test: three of the cases below list the default
    // namespace and two list across namespaces.
    f.count = -1;
    (*server)->addFault(f);
  }
  std::string home = ::testing::TempDir() + "printers_peer_home";
  std::filesystem::create_directories(home);
  std::string kubeconfig = home + "/config";
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters:\n- name: e\n  cluster:\n    server: "
                            << (*server)->baseURL()
                            << "\ncontexts:\n- name: e\n  context:\n    cluster: e\n    user: u\n"
                               "current-context: e\nusers:\n- name: u\n  user:\n    token: t\n";
  // A separate HOME and KUBECONFIG keep the user's own clusters, and kubectl's cache under the
  // home directory, out of the test.
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home}, {"KUBECONFIG", kubeconfig}};
  json table = json::parse(kTable);
  // Pairs kubectl's flags with the options that should give the same layout.
  struct Case {
    std::vector<std::string> flags;
    TablePrintOptions opts;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-o", "wide"}, {.wide = true}},
      {{"-A"}, {.withNamespace = true}},
      {{"--show-labels"}, {.showLabels = true}},
      {{"--no-headers", "-A", "-o", "wide", "--show-labels"},
       {.noHeaders = true, .withNamespace = true, .wide = true, .showLabels = true}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"get", "jobs.kelvo.dev"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto want = kubectl(args, env);
    ASSERT_TRUE(want.has_value()) << ::testing::PrintToString(c.flags);
    // kubectl shows controls visibly wherever its table goes; ours does so
    // on a terminal.
    TablePrintOptions o = c.opts;
    o.to = Sink::terminal;
    EXPECT_EQ(printTable(table, o), *want) << ::testing::PrintToString(c.flags);
  }
}

}  // namespace
}  // namespace kelvo::printers
