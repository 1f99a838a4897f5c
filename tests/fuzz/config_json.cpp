// The server configuration's settings whose values are JSON objects
// (KELVO_GITHUB_APP, the inference upstreams, KELVO_POOLS, the live-test
// janitor, the Workspace edge and its account), each read from the input
// and, when it reads, checked as the loader checks it.
#include "internal/platform/config/integrations.h"
#include "internal/platform/config/platform.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;
using namespace kelvo::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  if (GitHubApp app; decodeGitHubAppSpec(text, app)) (void)app.Validate();
  if (Inference in; decodeInferenceUpstreamsSpec(text, in.Upstreams)) (void)in.Validate();
  if (Pools pools; decodePoolsSpec(text, pools)) (void)pools.Validate();
  if (LiveTests live; decodeLiveTests(text, live)) (void)live.Validate();
  if (WorkspaceEdge edge; decodeWorkspaceEdgeSpec(text, edge.Edge)) (void)edge.Validate();
  if (WorkspaceEdgeAccount account; decodeWorkspaceEdgeAccountSpec(text, account.Account)) {
    (void)account.Validate();
  }
  return 0;
}
