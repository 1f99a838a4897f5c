// `kelvo get usage` and `kelvo get transactions`: the organisation's metered
// usage (itemised or summed by group keys) and the postings on its wallet,
// as an aligned table, comma-separated values, JSON or YAML. Given object
// names, both hand over to the listing of `get`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kube/restconfig.h"

namespace kelvo::command {
class Command;
class FlagSet;
}  // namespace kelvo::command
namespace kelvo::json {
class Node;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The options of both reports (groupBy and object belong to usage only).
struct usageOptions {
  std::vector<std::string> groupBy;
  std::string since;
  std::string until;
  std::string fieldSelector;
  std::string object;
  std::string output;
  bool noHeaders = false;

  // Registers --since, --until, --field-selector, -o/--output and
  // --no-headers on fs, bound to this.
  void flags(command::FlagSet& fs);
  // The query keys since, until and fieldSelector (each only when not
  // empty; --object joins the field selector), after checking --since,
  // --until, --output and --object in that order: the first malformed one
  // is a usage error.
  Result<kube::QueryValues> query() const;
};

// The group keys and their column titles, in the order the help lists them.
struct groupKey {
  std::string_view key;
  std::string_view title;
};
inline constexpr groupKey groupByTitles[] = {
    {"project", "PROJECT"}, {"kind", "KIND"},         {"meter", "METER"}, {"day", "DAY"},
    {"segment", "SEGMENT"}, {"offering", "OFFERING"}, {"rank", "RANK"},   {"member", "MEMBER"},
};

// The group key sent in place of "member".
inline constexpr std::string_view kCreatedByKey = "label:kelvo.dev/created-by";

// Adds `usage` and `transactions` to root's child named "get"; nothing
// without one.
void addBillingGetCmds(core::App& a, command::Command& root);
// "NAME [--group-by KEY,...] ...": the usage report under the given name.
std::unique_ptr<command::Command> newUsageCmd(core::App& a, std::string_view name);
// "transactions [NAME] ...": the transaction report.
std::unique_ptr<command::Command> newTransactionsCmd(core::App& a);

// The kind a word names in field selectors ("sb" → "Sandbox"); any other
// word as typed.
std::string kindName(std::string_view word);

// The text at a key path of a decoded JSON object: empty when a step is no
// object or the value is absent or null; whole numbers without a decimal
// point (integers beyond 64 bits with every digit), other numbers, booleans
// and texts in their plain form.
std::string attr(const json::Node& obj, std::initializer_list<std::string_view> path);

// The rows of a report on standard output: as comma-separated values
// (header always, "-" cells empty), else as an aligned table (header
// unless noHeaders); a table without rows is emptyRange on standard error
// instead. The write error.
Status printReport(core::App& a, const usageOptions& o, const std::vector<std::string>& header,
                   std::vector<std::vector<std::string>> rows, std::string_view emptyRange);

// header and rows as comma-separated values (RFC 4180 quoting where a cell
// needs it, records ending in a line feed), in one write.
Status writeCSV(Writer& out, const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace kelvo::cli
