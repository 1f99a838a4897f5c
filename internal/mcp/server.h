// The Model Context Protocol server of the tools: JSON-RPC 2.0, one message
// per line, over a pair of streams (the process's standard input and
// output for `kelvo mcp`).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/mcp/registry.h"

namespace kelvo::mcp {

// The identity and instructions that initialize announces.
inline constexpr std::string_view kServerName = "kelvo";
inline constexpr std::string_view kServerTitle = "Kelvo";
inline constexpr std::string_view kServerVersion = "v1";
extern const std::string_view kInstructions;

// The protocol versions the server speaks; a client asking for another
// gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// How many tool calls of one serve run at once.
inline constexpr std::size_t kMaxRunningCalls = 16;

// How long, from its start, a serve that discovers its catalogue lets
// tools/list wait for it; after that the list is that of the registry as
// given (without kinds: whoami, api_resources, explain and events).
inline constexpr std::chrono::seconds kCatalogWait{10};

class Server {
 public:
  // The tools visible under scopes, listed sorted by name.
  Server(const Registry& r, Scopes scopes);

  // Serves until in ends (success) or ctx ends (its cause): initialize,
  // ping, tools/list and tools/call. Calls run on at most kMaxRunningCalls
  // threads, the rest waiting in arrival order, each with its own
  // cancellation (a notifications/cancelled ends it and its answer is not
  // sent). A request whose id is that of a call not yet answered is refused
  // (-32600). When serving ends, every call is cancelled and each one not
  // given up by the client is answered with the error -32000 "the server is
  // shutting down: the call was cancelled" before serve returns. Only whole
  // messages are written to out, one per line.
  Status serve(const Context& ctx, std::shared_ptr<Reader> in, std::shared_ptr<Writer> out);

  // serve, with the registry's catalogue discovered from its API while
  // serving (Discover under a child of ctx on a thread of its own, then
  // NewRegistry with the registry's clock, stdio flag and home), so that
  // only what needs the catalogue waits on the API. initialize and ping are
  // answered at once; tools/list waits for the catalogue until kCatalogWait
  // after the start (on the registry's clock); tools/call waits for it as
  // long as the API's client lets discovery take. A failed discovery answers
  // each waiting tools/call with an error result of its message and each
  // waiting tools/list with the error -32000 and its message, then ends the
  // serve with it. The end of input or of ctx cancels the discovery, and the
  // requests still waiting are answered as the calls are.
  Status serveDiscovering(const Context& ctx, std::shared_ptr<Reader> in, std::shared_ptr<Writer> out);

  // The answer to one tools/call: the result of Call as the one text
  // content, or its error's message marked as an error; or "unknown tool
  // %q" when the server did not register that tool (a protocol error).
  struct CallOutcome {
    bool registered = true;
    std::string result;  // the CallToolResult's JSON
  };
  CallOutcome handle(const CallContext& c, std::string_view name, std::string_view args) const;

 private:
  struct Session;
  // What a registry offers under the scopes.
  struct Offer {
    const Registry* reg = nullptr;
    std::vector<const Tool*> tools;  // by name
    std::string listing;             // the tools/list result
  };
  static Offer offerOf(const Registry& r, const Scopes& scopes);
  CallOutcome handle(const Offer& o, const CallContext& c, std::string_view name, std::string_view args) const;
  Status run(const Context& ctx, std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, bool discover);

  const Registry& reg_;
  Scopes scopes_;
  Offer offer_;  // of reg_
};

// A server of the tools visible under scopes (absent: every tool whose gate
// some kind supports).
std::unique_ptr<Server> NewServer(const Registry& r, const Scopes& scopes);

// Serves the registry without scope restriction over in and out until the
// client ends the input or ctx is cancelled.
Status ServeIO(const Context& ctx, const Registry& r, std::shared_ptr<Reader> in, std::shared_ptr<Writer> out);

// ServeIO with r's catalogue discovered while serving (serveDiscovering): r
// holds the API, clock, stdio flag and home, and an empty catalogue.
Status ServeDiscovering(const Context& ctx, const Registry& r, std::shared_ptr<Reader> in,
                        std::shared_ptr<Writer> out);

}  // namespace kelvo::mcp
