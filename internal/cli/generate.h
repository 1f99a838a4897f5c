// The typed generators: a row of data per kind whose flags map one to one
// onto dotted paths of the object's manifest, and the machinery that turns
// a row into a command, its flags into the manifest and the manifest into a
// created object. `create`, `secret create` and `shell` build on the same
// pieces; none of them keeps state of its own, so a command can register a
// row's fields on its own flag set and create the row's object itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/kube/builder.h"

namespace kelvo::command {
class Command;
class FlagSet;
}  // namespace kelvo::command

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// How a field's flag is read and what value it writes.
enum fieldKind : int {
  fieldString = 0,     // string flag; written whenever its text is not empty
  fieldInt = 1,        // integer flag; written only when given (0 included)
  fieldList = 2,       // repeatable, one element per occurrence
  fieldCommaList = 3,  // repeatable, values also split at commas
  fieldKV = 4,         // repeatable KEY=VALUE items, written as a map
};

// Turns the text of a string flag into the value written at its path.
using fieldConv = std::function<Result<json::Value>(core::App& a, const std::string& text)>;

// One flag of a generator and the place of its value in the manifest.
struct field {
  std::string flag;  // long name, no short form
  std::string path;  // dotted, from the manifest's top: "spec.resources.gpu"
  std::string usage;
  fieldKind kind = fieldString;
  std::string def;  // default of a string flag
  fieldConv conv;   // none: the text itself
};

// A value the server returns once, in its answer to the create only.
struct genSecret {
  std::vector<std::string> path;  // keys leading to the value in the created object
  std::string what;               // its name in the error text
  std::function<std::string(const json::Value& created)> notice;  // the line after the value
};

// The options of `create -f` and of one generator command.
struct createOptions {
  std::vector<std::string> files;
  bool rec = false;
  std::string dryRun = "none";
  std::string output;
  std::optional<genSecret> secret;  // from the row; never for create -f
};

// Called with the command's final error (none on success) when it ends.
using afterFunc = std::function<void(const Status& result)>;
// May change the manifest before it is sent; may return an after-function.
using prepareFunc = std::function<Result<afterFunc>(core::App& a, command::Command& cmd, core::getter& g,
                                                    json::Value& manifest, const createOptions& o)>;

// The optional extension of a generator.
struct genExt {
  bool optionalName = false;
  // Called once after the field flags are registered: more flags, aliases,
  // pre-run checks.
  std::function<void(command::Command& cmd)> flags;
  prepareFunc prepare;
  std::optional<genSecret> secret;
};

// One row of the generator table.
struct generator {
  std::string kind;     // the subcommand word, resolved by the REST mapper
  std::string example;  // without the two leading blanks
  std::string short_;   // empty: "Create a " + kind
  std::vector<field> fields;
  std::optional<genExt> ext;
};

// The value of one field's flag: a text, an integer or a list.
using fieldHolder = std::variant<std::string, int, std::vector<std::string>>;
// Flag name to its holder; the flags are bound to these, so the map must
// outlive the flag set's parsing.
using fieldHolders = std::map<std::string, std::shared_ptr<fieldHolder>>;

// Registers one flag per field, in order, without short forms: integers
// with default 0, lists and maps as repeatable texts, comma lists as
// comma-list flags, strings with their default.
fieldHolders registerFields(command::FlagSet& fs, const std::vector<field>& fields);

// The value a field writes, or none: a text when not empty (through conv
// when the field has one), a list when not empty (a map of kvPairs for
// fieldKV), an integer when the user gave it.
Result<std::optional<json::Value>> fieldValue(core::App& a, const fieldHolder& h, bool changed, const field& f);

// The map of KEY=VALUE items; the flag "from-env-file" names files of such
// lines (blank and "#" lines skipped, each trimmed). A later key wins. An
// item without "=" or with an empty key is the usage error
// "--FLAG %q is not KEY=VALUE".
Result<std::map<std::string, std::string>> kvPairs(std::string_view flag, const std::vector<std::string>& values);

// Writes value at the dotted path of m, making (or replacing with) maps on
// the way; a map written onto a map is merged into it, its keys winning.
void mergeAt(json::Value& m, std::string_view path, json::Value value);

// The manifest of kind named name (no name when empty) from the fields'
// flags in fs: apiVersion and kind from the REST mapping, metadata, then
// the field values merged in table order. Errors of the values and of the
// mapping come back unchanged.
Result<json::Value> manifestFor(core::App& a, core::getter& g, std::string_view kind, std::string_view name,
                                const std::vector<field>& fields, const fieldHolders& holders,
                                const command::FlagSet& fs);

// The manifest read back through g's resource builder (source names the
// stream in errors): its one resource info.
Result<kube::Info> infoOf(core::getter& g, const Context& ctx, std::string_view source, const json::Value& manifest);

// POSTs the info's object (field manager "kelvo", dryRun=All when asked)
// with a fresh Idempotency-Key "kelvo-create-UUID"; the server's answer.
// A create without an answer names its key on standard error.
Result<json::Value> createOne(core::App& a, const Context& ctx, core::getter& g, const kube::Info& info,
                              bool serverDryRun);

// Creates the infos one by one and reports each ("KIND/NAME created", or
// the -o format, or the shown-once value); a client dry run only prints
// them. The first failure ends it; objects created before stay.
Status createInfos(core::App& a, const Context& ctx, core::getter& g, const std::vector<kube::Info>& infos,
                   const createOptions& o);

// Prints the shown-once value of created alone on standard output and the
// row's notice on standard error; fails when the answer lacks the value.
Status revealSecret(core::App& a, const json::Value& created, const genSecret& s);

// The command of one generator row; the row must outlive the command (the
// rows of the generator table do).
std::unique_ptr<command::Command> newGeneratorCmd(core::App& a, const generator& row);

}  // namespace kelvo::cli
