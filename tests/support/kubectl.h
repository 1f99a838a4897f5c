// kubectl as a black-box peer for the tests of the printers, the text
// engines and the kubeconfig: the same object or template run through both
// must print the same bytes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::testsupport {

// Runs kubectl with args (no shell), KUBECONFIG=/dev/null unless env
// overrides it, stderr discarded; returns stdout, or nullopt when kubectl
// is missing or exits non-zero.
std::optional<std::string> kubectl(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env = {});

// Whether a kubectl client can be run at all (tests skip when not).
bool haveKubectl();

// One run of kubectl with both of its streams and its exit code (-1 when it
// could not run).
struct KubectlRun {
  int code = -1;
  std::string out, err;
};
KubectlRun kubectlRun(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
// Many runs at once (a few in parallel), results in the order of the runs.
std::vector<KubectlRun> kubectlRunAll(const std::vector<std::vector<std::string>>& runs);

// The arguments of kubectlPrintLocal (label --local -f file … -o output).
std::vector<std::string> printLocalArgs(const std::string& file, const std::string& output);

// kubectl's printing of the object in file (which must carry the label
// peer=yes, so the local label command leaves it unchanged) with -o output;
// nullopt as for kubectl.
std::optional<std::string> kubectlPrintLocal(const std::string& file, const std::string& output);

}  // namespace kelvo::testsupport
