// The contexts file (a kubeconfig, in YAML or JSON): what reads is written
// so that it reads back as the same configuration, every entry the same,
// and the text written then is written again unchanged.
#include <string>

#include "internal/kube/kubeconfig.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

// Without exec settings on both sides the answer is whether both lack them, so the dereferences
// below only reach values that are present.
bool sameExec(const std::optional<kube::ExecConfig>& a, const std::optional<kube::ExecConfig>& b) {
  if (!a || !b) return !a && !b;
  return a->apiVersion == b->apiVersion && a->command == b->command && a->args == b->args &&
         a->interactiveMode == b->interactiveMode;
}

// Extensions are compared by position, name and raw text alike, so the same ones in another order
// count as a change. The size test comes first to keep index i within b's list.
bool sameContext(const kube::ContextEntry& a, const kube::ContextEntry& b) {
  if (a.cluster != b.cluster || a.user != b.user || a.namespace_ != b.namespace_) return false;
  if (a.extensions.size() != b.extensions.size()) return false;
  for (std::size_t i = 0; i < a.extensions.size(); ++i) {
    if (a.extensions[i].name != b.extensions[i].name || a.extensions[i].raw != b.extensions[i].raw) return false;
  }
  return true;
}

// The name lists are compared ahead of the loops because those take each name from a and
// dereference what b holds under it.
void sameConfig(const kube::Config& a, const kube::Config& b, const std::string& written) {
  fuzz::check(a.currentContext() == b.currentContext(), "the current context changed", written);
  fuzz::check(a.clusterNames() == b.clusterNames() && a.contextNames() == b.contextNames() &&
                  a.userNames() == b.userNames(),
              "the entries changed", written);
  for (const std::string& n : a.clusterNames()) {
    // Of a cluster, only its name and server are compared.
    fuzz::check(a.cluster(n)->server == b.cluster(n)->server, "a cluster changed", written);
  }
  for (const std::string& n : a.contextNames()) {
    fuzz::check(sameContext(*a.context(n), *b.context(n)), "a context changed", written);
  }
  for (const std::string& n : a.userNames()) {
    fuzz::check(sameExec(a.user(n)->exec, b.user(n)->exec), "a user changed", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = kube::Config::parse(fuzz::text(data, size));
  // Text that the parser refuses ends the run without a failure; the checks below concern only
  // what was read.
  if (!c) return 0;
  std::string written = c->write();
  auto back = kube::Config::parse(written);
  fuzz::check(static_cast<bool>(back), "a written contexts file does not read back", written);
  sameConfig(*c, *back, written);
  // The comparison is with the first written text, not with the input, whose layout may differ
  // from the writer's.
  fuzz::check(back->write() == written, "a contexts file read back is written differently", written);
  // The redacted copy only has to parse; its entries are not compared with those of c.
  fuzz::check(static_cast<bool>(kube::Config::parse(c->redacted().write())), "a redacted file does not read back",
              written);
  return 0;
}
