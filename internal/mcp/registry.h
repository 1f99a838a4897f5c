// The MCP tools: what each is made of, the registry of one server process,
// the rule that decides which tools a caller's scopes show, and the call
// from a tool name and JSON arguments to a JSON result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mcp/api.h"

namespace kelvo {
class Clock;
}

namespace kelvo::mcp {

class Registry;

// The protocol's tool hints. Read-only and idempotent are always written;
// destructive and open-world only when set; the title only when not empty.
struct Annotations {
  std::optional<bool> destructive;
  bool idempotent = false;
  std::optional<bool> openWorld;
  bool readOnly = false;
  std::string title;
  // {"destructiveHint":…,"idempotentHint":…,"openWorldHint":…,"readOnlyHint":…}
  std::string json() const;
};

// A tool's input schema: an object of these properties, in the record's
// order, without others.
struct Schema {
  struct Property {
    std::string name;
    std::string type;  // string, integer, boolean, array (of strings, or null) or object
    std::string description;
    std::vector<std::string> enumeration;
  };
  std::vector<Property> properties;
  std::vector<std::string> required;

  Property* find(std::string_view name);
  // {"type":"object","properties":{…},"required":[…],"additionalProperties":false}
  // ("required" left out when empty).
  std::string json() const;
};

// (context, registry, raw JSON arguments) → the result as compact JSON in
// Go's encoding, or the call's error.
using RunFunc = std::function<Result<std::string>(const CallContext&, const Registry&, std::string_view)>;

struct Tool {
  std::string Name;
  std::string Description;
  mcp::Annotations Annotations;
  mcp::Schema Schema;
  bool Write = false;      // selects the ":write" scope instead of ":read"
  bool StdioOnly = false;  // offered only by the server over standard input and output
  std::string Kinds;       // the gate word; empty: not tied to a kind
  RunFunc run;
};

// The scopes of a caller: an absent list means no restriction.
class Scopes {
 public:
  Scopes() = default;
  explicit Scopes(std::vector<std::string> list) : list_(std::move(list)) {}
  // True for an absent list, or a list holding the scope exactly
  // (case-sensitive) or "*".
  bool Has(std::string_view scope) const;

 private:
  std::optional<std::vector<std::string>> list_;
};

// "mcp: invalid arguments", the cause of every failure of a call's
// arguments (compared by identity).
const kelvo::Error& errInvalidArguments();

// The tools of one server process; read-only once built.
class Registry {
 public:
  std::shared_ptr<mcp::API> API;
  mcp::Catalog Catalog;
  std::shared_ptr<kelvo::Clock> Clock;
  bool Stdio = false;
  // The user's home directory, whose .kelvo (contexts and credentials) and
  // .ssh (keys) the local-file tools never read or write; empty: $HOME.
  std::string Home;

  // The tools visible under the scopes, in registry order: a tool without a
  // gate word always; the events tool with "events:read"; any other when
  // some kind supports its gate word and the scopes hold that kind's
  // read or write scope (allowed).
  std::vector<const Tool*> Tools(const Scopes& scopes) const;
  bool allowed(const Scopes& scopes, const Tool& t) const;
  // The first visible tool of that name, or null.
  const Tool* Lookup(std::string_view name, const Scopes& scopes) const;
  // Runs the visible tool of that name ("unknown tool %q" when there is
  // none) on the arguments ("{}" when empty) and returns its result or its
  // error unchanged.
  Result<std::string> Call(const CallContext& c, std::string_view name, const Scopes& scopes,
                           std::string_view args) const;

 private:
  friend Result<Registry> NewRegistry(std::shared_ptr<mcp::API>, mcp::Catalog, std::shared_ptr<kelvo::Clock>, bool);
  std::vector<Tool> tools;
};

// Every tool, in the order of the table: the read tools first.
Result<std::vector<Tool>> allTools();

// The registry of one server: every tool of allTools (the stdio-only ones
// only with stdio), each "kind" property given the catalogue's Names as its
// enumeration when the catalogue is not empty. Fails with "mcp: schema of
// %s: %v" when a tool's schema cannot be derived.
Result<Registry> NewRegistry(std::shared_ptr<mcp::API> api, mcp::Catalog catalog, std::shared_ptr<kelvo::Clock> clock,
                             bool stdio);

}  // namespace kelvo::mcp
