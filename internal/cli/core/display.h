// The things several commands show alike: the member of an indexed or gang
// Job a command addresses, the newest attempt of a work object, a Job's
// estimate, a work object's cost, dollar amounts, values as JSON or YAML,
// and the e-mail address behind a user id. One function each, so every
// command prints them in the same words.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kube/dynamic.h"
#include "internal/kube/restconfig.h"

namespace kelvo::command {
class Command;
}
namespace kelvo::json {
class Node;
}

namespace kelvo::cli::core {

class App;
class getter;

// The member of an Indexed or gang Job that a command addresses.
struct target {
  int index = -1;    // -1: not given
  std::string rank;  // empty: not given

  // Adds --index and --rank to cmd's own flags, bound to this selector
  // (which must outlive the command).
  void registerFlags(command::Command& cmd);

  // The query keys "index" (when index >= 0) and "rank" (when not empty)
  // set on q, replacing earlier values of those keys; q is returned.
  kube::QueryValues query(kube::QueryValues q = {}) const;
};

// The kinds whose objects have Attempts (Job, Sandbox, Workspace, Agent,
// Image, Volume).
bool hasAttempts(std::string_view kind);
// "kelvo.dev/" + lower-case kind + "=" + name: the selector of an owner's
// Attempts.
std::string attemptSelector(std::string_view kind, std::string_view name);
// The newest of a list reply's items by metadata.creationTimestamp; a later
// item wins only when strictly newer. Nothing when there are no items.
std::optional<nlohmann::json> newestOf(const nlohmann::json& list);
// The newest Attempt of obj, listed in obj's namespace with attemptSelector
// through the mapping of the attempts resource and a dynamic client, each
// asked for only when obj's kind has attempts. Nothing when the kind has
// none, either one fails, or the list fails or is empty.
std::optional<nlohmann::json> newestAttempt(const Context& ctx, const nlohmann::json& obj,
                                            const std::function<Result<kube::RESTMapping>()>& attempts,
                                            const std::function<Result<kube::DynamicClient>()>& dynamic);
// newestAttempt through g's mapping of the resource "attempts" and g's
// dynamic client.
std::optional<nlohmann::json> newestAttempt(App& a, const Context& ctx, getter& g, const nlohmann::json& obj);

// The one-line estimate of a Job from its status.estimate (null or not an
// object: "no estimate").
std::string estimateLine(const nlohmann::json& estimate);
// The band of two duration texts: "45s–2m0s", "3–7 min", or the texts as
// given when either does not parse.
std::string durationBand(std::string_view p50, std::string_view p90);
// A duration rounded to whole seconds in canonical text ("1m5s"); "0s"
// below one second.
std::string roundDuration(Duration d);

// An RFC 3339 time; the parse error otherwise.
Result<TimePoint> parseTime(std::string_view text);

// A work object's cost from its status.cost: "$12.5 (running $12.5) so far",
// or "cost pending" without a total.
std::string costLine(const nlohmann::json& cost);
// The non-zero segments and the segments Kelvo covers, joined by " · ";
// empty when there is nothing to show.
std::string segmentLine(const nlohmann::json& segments);
// The display form of a decimal dollar string ("$3", "-$0.40", "-" for
// ""); the amount itself is never parsed.
std::string usd(std::string_view amount);

// v as YAML when format is exactly "yaml", else as JSON indented by four
// blanks with a line feed, written to out in one write; the write error.
Status emitTo(Writer& out, std::string_view format, const nlohmann::json& v);
Status emitTo(Writer& out, std::string_view format, const nlohmann::ordered_json& v);
// emitTo the App's standard output.
Status emit(App& a, std::string_view format, const nlohmann::json& v);
Status emit(App& a, std::string_view format, const nlohmann::ordered_json& v);
// The same of a node, or of a JSON text as received, with every digit of
// integers beyond 64 bits kept (an nlohmann tree holds those as floats); a
// text that is no JSON fails with the parser's error.
Status emitNode(App& a, std::string_view format, const kelvo::json::Node& n);
Status emitText(App& a, std::string_view format, std::string_view jsonText);

// The typed "usr_" identifier of a UUID text (hyphenated, "urn:uuid:",
// braced or 32 hex digits); any other text unchanged.
std::string userLabel(std::string_view id);
// userLabel of each member's status.user.id to its status.user.email, from
// a reply of the members collection; later items replace earlier ones.
std::map<std::string, std::string> memberEmailsFrom(const nlohmann::json& reply);

// The organisation's members collection.
inline constexpr std::string_view kMembersPath = "/apis/kelvo.dev/v1/members";
// A GET of a path below the server into reply, without query, headers or
// body (the getter's JSON call); its error on failure.
using getJSON = std::function<Status(std::string_view path, nlohmann::json& reply)>;
// The members by typed user id to e-mail address (memberEmailsFrom of the
// GET of kMembersPath); the call's error unchanged.
Result<std::map<std::string, std::string>> memberEmails(const getJSON& get);
// memberEmails through g's rawJSON.
Result<std::map<std::string, std::string>> memberEmails(const Context& ctx, getter& g);

}  // namespace kelvo::cli::core
