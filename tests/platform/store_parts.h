// The pieces of the store's answers that its files share (store.cpp keeps
// the state, store_requests.cpp answers the requests): selectors, tables,
// times, the error answers and the rules of writes. Only the store's files
// include it.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator::detail {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

inline constexpr const char* kCreatedBy = "kelvo.dev/created-by";

// JSON text with each byte that is no UTF-8 as U+FFFD, as Go writes it.
std::string dump(const json& j);
std::string dump(const ojson& j);
// RFC 3339 in UTC with whole seconds, and back (nothing for other text).
std::string formatTime(std::time_t t);
std::optional<std::time_t> parseTime(const std::string& s);
// The short age form of server-side tables ("45s", "5m3s", "3h", "12d").
std::string humanDuration(long long s);
std::string randomUID();
// Five characters for a generateName.
std::string randomSuffix();
std::string trim(std::string_view s);

// One requirement of a label selector.
struct Requirement {
  enum class Op { Eq, Ne, In, NotIn, Exists, NotExists };
  std::string key;
  Op op;
  std::vector<std::string> values;
};
Result<std::vector<Requirement>> parseLabelSelector(std::string_view text);
bool matchesLabels(const std::vector<Requirement>& reqs, const json& obj);

// One term of a field selector.
struct FieldTerm {
  std::vector<std::string> path;
  bool negate;
  std::string value;
};
Result<std::vector<FieldTerm>> parseFieldSelector(std::string_view text);
bool matchesFields(const std::vector<FieldTerm>& terms, const json& obj);

// A text of the object's metadata, or empty.
std::string metaString(const json& obj, const char* key);
bool truthy(const std::string& v);
std::string groupVersion(const ResourceInfo& i);
// "jobs.kelvo.dev".
std::string qualified(const ResourceInfo& i);

Reply errorReply(int code, std::string_view reason, std::string_view message, const std::string& rid,
                 StatusExtras extras = {}, const json* details = nullptr);
Reply notFound(const ResourceInfo& info, const std::string& name, const std::string& rid);
Reply pathNotFound(const std::string& rid);
Reply conflict(const ResourceInfo& info, const std::string& name, const std::string& rid);
Reply badRequest(std::string_view message, const std::string& rid);
Reply methodNotAllowed(const Request& req, const std::string& rid);

// What a dry run of a create evaluated, as the ETag of its answer.
std::string evaluationTag(const json& sent, const std::string& ns);
// The dryRun query: absent, or "All"; anything else is refused.
Result<bool> dryRun(const Request& req);
// The field manager of a write: the fieldManager query, else the first word
// of the User-Agent.
Result<std::string> fieldManager(const Request& req);
// Records that manager wrote obj (one managedFields entry per manager and
// operation, its time now).
void recordManager(json& obj, const std::string& manager, const std::string& operation, const std::string& now);
bool hasFinalizers(const json& obj);
bool beingDeleted(const json& obj);
// The request asks for server-side tables (Accept "as=Table").
bool wantsTable(const Request& req);
// The Table of items (name and age at now).
json tableOf(const ResourceInfo& info, const std::vector<const json*>& items, const std::string& rv, std::time_t now);
// One line of a watch stream.
std::string eventLine(const std::string& type, const json& object);
// Top-level keys of spec whose values differ, as "spec.KEY", sorted.
std::vector<std::string> specDiff(const json& a, const json& b);

}  // namespace kelvo::emulator::detail
