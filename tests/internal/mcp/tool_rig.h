// A registry over the fake REST interface and a fake clock, with a
// catalogue of the kinds the run and write tools act on.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/mcp/registry.h"
#include "tests/internal/mcp/fake_api.h"

namespace kelvo::mcp::testing {

// Job: every gate word, states and a request; AgentRun: records; Sandbox:
// no lists at all; the cluster-scoped Pool.
inline Catalog toolCatalog() {
  Kind job;
  job.KindName = "Job";
  job.Plural = "jobs";
  job.Singular = "job";
  job.ShortNames = {"kj"};
  job.Namespaced = true;
  job.Tools = {"logs", "wait", "outputs", "exec", "files", "estimate", "apply", "delete", "set_state", "request"};
  job.States = {"Suspended", "Running"};
  job.Requests = {"restart"};
  Kind run;
  run.KindName = "AgentRun";
  run.Plural = "agentruns";
  run.Namespaced = true;
  run.Tools = {"record", "apply"};
  run.Records = {"messages", "team-controls"};
  Kind sandbox;
  sandbox.KindName = "Sandbox";
  sandbox.Plural = "sandboxes";
  sandbox.Namespaced = true;
  sandbox.Tools = {"exec", "files", "set_state", "request", "record"};
  Kind pool;
  pool.KindName = "Pool";
  pool.Plural = "pools";
  pool.Tools = {"estimate", "apply"};
  return Catalog({job, run, sandbox, pool});
}

struct ToolRig {
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Registry reg;

  explicit ToolRig(Catalog catalog = toolCatalog()) {
    auto r = NewRegistry(api, std::move(catalog), clock, true);
    EXPECT_TRUE(r) << r.error().what();
    reg = std::move(*r);
  }
  // Every request is answered so.
  void answer(int status, std::string body) {
    api->answer = [status, body](const Request&) -> Result<Response> { return reply(status, body); };
  }
  Result<std::string> call(std::string_view tool, std::string_view args, const CallContext& c = {}) {
    return reg.Call(c, tool, Scopes(), args);
  }
  Request last() { return api->seen().back(); }
  std::size_t sent() { return api->seen().size(); }
};

// The query as "k=v&k=v", keys sorted, values as they are.
inline std::string queryOf(const Request& r) {
  std::string out;
  for (const auto& [k, vs] : r.Query) {
    for (const auto& v : vs) out += (out.empty() ? "" : "&") + k + "=" + v;
  }
  return out;
}

}  // namespace kelvo::mcp::testing
