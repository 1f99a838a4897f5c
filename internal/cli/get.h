// `kelvo get`: lists or shows objects of any kind the server offers, in the
// server's tables or through the object printers, once or followed by a
// watch; and the printers the other commands share with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/kube/builder.h"
#include "internal/printers/printers.h"

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The filters of `get gpus`.
struct offeringFilter {
  std::string gpu;      // accelerator family
  std::string region;   // region class
  int count = 0;        // accelerators per offering
  bool interruptible = false;

  // The field selector of the filters that were set on cmd's command line
  // ("" when none was); with any set, args must be exactly one offering
  // word, else the usage error "--gpu, --count, --region and
  // --interruptible filter offerings: use `kelvo get gpus`".
  Result<std::string> selector(command::Command& cmd, const std::vector<std::string>& args) const;
};

// The options of one `get`.
struct getOptions {
  std::string output;  // empty or "wide": the server's tables
  std::string selector;
  std::string fieldSelector;
  bool allProjects = false;
  bool watch = false;
  bool noHeaders = false;
  bool showLabels = false;
  bool mine = false;
  std::vector<std::string> filenames;
  offeringFilter offering;
};

// The Accept header of every listing request in table mode.
inline constexpr std::string_view kTableAccept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";

// "get KIND[/NAME]... [flags]".
std::unique_ptr<command::Command> newGetCmd(core::App& a);

// Lists the objects that args name (a kind, kind/name pairs, a kind and
// names, kinds joined by commas) and prints them; then follows them with
// --watch until ctx ends or the server closes the watch. Fails with a usage
// error without arguments or files, with the session, whoami, builder or
// listing error before anything is printed, with a printer's usage error,
// or with "watch: %v" on an error event.
Status runGet(core::App& a, const Context& ctx, getOptions o, const std::vector<std::string>& args);

// The infos in the server's table form on standard output: a table of the
// kind and columns of the one before continues it (one aligned block, one
// header); other tables follow a blank line when headers are wanted.
// "No resources found." on standard error when nothing was found and
// headers are wanted.
Status printTables(core::App& a, const std::vector<kube::Info>& infos, const getOptions& o, bool headers);

// The lower-case kind, "/" and name of an object; "" for a value that is
// not an object.
std::string nameOf(const nlohmann::json& obj);

// The printer of an output format other than table mode, for the App's
// standard output; an unknown format or a malformed template or column list
// is a usage error (exit code 2).
Result<std::unique_ptr<printers::ResourcePrinter>> objectPrinter(core::App& a, std::string_view format);

// The infos in format on standard output: one object alone, several as one
// List (printers::printInfos). The printer's usage errors as objectPrinter.
Status printObjects(core::App& a, const std::vector<kube::Info>& infos, std::string_view format);

}  // namespace kelvo::cli
