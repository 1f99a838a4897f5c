// An in-memory REST interface for the MCP tests: answers by path from a
// table (or a function) and records every request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/mcp/api.h"

namespace kelvo::mcp::testing {

inline Response reply(int status, std::string body) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

class FakeAPI final : public API {
 public:
  // Answers of GET requests by path; any other request: 404.
  std::map<std::string, Response> byPath;
  // When set, answers every request instead of the table.
  std::function<Result<Response>(const Request&)> answer;
  // The same with the call's context (for calls that wait on it).
  std::function<Result<Response>(const CallContext&, const Request&)> answerInContext;

  Result<Response> Do(const CallContext& c, const Request& req) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    if (answerInContext) return answerInContext(c, req);
    if (answer) return answer(req);
    auto it = byPath.find(req.Path);
    if (it == byPath.end()) return reply(404, R"({"kind":"Status","reason":"NotFound","message":"not found"})");
    return it->second;
  }
  std::vector<Request> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> seen_;
};

// A discovery document of Job (tools logs, team-less), AgentRun (team) and
// the cluster-scoped Pool, with the jobs/log subresource.
inline constexpr const char* kDiscovery = R"({"kind":"APIResourceList","groupVersion":"kelvo.dev/v1","resources":[
  {"name":"jobs","singularName":"job","namespaced":true,"kind":"Job","verbs":["get","list"],"shortNames":["kj"],
   "categories":["all","work"],"x-kelvo-mcp-tools":["logs","wait"],"x-kelvo-mcp-states":["Suspended"]},
  {"name":"jobs/log","singularName":"","namespaced":true,"kind":"Job","verbs":["get"]},
  {"name":"agentruns","singularName":"agentrun","namespaced":true,"kind":"AgentRun","verbs":["get"],"shortNames":["ar"],
   "categories":["work"],"x-kelvo-mcp-tools":["team","logs"],"x-kelvo-mcp-records":["messages"]},
  {"name":"pools","singularName":"pool","namespaced":false,"kind":"Pool","verbs":["get","list"]}
]})";

}  // namespace kelvo::mcp::testing
