// kubectl as a black-box peer for the printer tests: the same object or
// template run through both must print the same bytes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::kube::testing {

// Runs kubectl with args (no shell), KUBECONFIG=/dev/null unless env
// overrides it, stderr discarded; returns stdout, or nullopt when kubectl
// is missing or exits non-zero.
std::optional<std::string> kubectl(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env = {});

// Whether a kubectl client can be run at all (tests skip when not).
bool haveKubectl();

// kubectl's printing of the object in file (which must carry the label
// peer=yes, so the local label command leaves it unchanged) with -o output;
// nullopt as for kubectl.
std::optional<std::string> kubectlPrintLocal(const std::string& file, const std::string& output);

}  // namespace kelvo::kube::testing
