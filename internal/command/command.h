// A command tree with cobra's behaviour and pflag's flag syntax: the texts of
// its errors, help and completion protocol are the ones users of those tools
// (and the shells' completion scripts) already know. The framework never
// prints errors; it returns them and leaves the reporting to the caller.
#pragma once

#include <cstdint>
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
#include "internal/base/io.h"

namespace kelvo::command {

class Command;

enum class FlagKind { Bool, String, Int, Int64, Float64, Duration, StringSlice, StringArray, StringToString };

// Bits of the completion answer's last line (":<directive>"), as cobra's shells read them.
enum ShellCompDirective : unsigned {
  ShellCompDirectiveDefault = 0,
  ShellCompDirectiveError = 1,
  ShellCompDirectiveNoSpace = 2,
  ShellCompDirectiveNoFileComp = 4,
  ShellCompDirectiveFilterFileExt = 8,
  ShellCompDirectiveFilterDirs = 16,
  ShellCompDirectiveKeepOrder = 32,
};

// What a completion function offers: candidates ("value" or "value\tdescription")
// and the directive bits for the shell.
struct Completions {
  std::vector<std::string> candidates;
  unsigned directive = ShellCompDirectiveDefault;
};
// args are the positionals typed so far, toComplete the word under the cursor.
using CompletionFunc =
    std::function<Completions(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete)>;

// One flag bound to a variable the caller owns (the variable must outlive the tree).
class Flag {
 public:
  std::string name;
  std::string shorthand;    // one letter, or empty
  std::string usage;        // help text; a `word` in backquotes names the value in help
  std::string defValue;     // the default as help prints it
  std::string noOptDefVal;  // value taken when given without "=" (bools: "true")
  std::string deprecated;   // non-empty: hidden from help and completion, warns when used
  bool hidden = false;
  bool required = false;
  bool changed = false;     // set on the command line (or through FlagSet::set)
  FlagKind kind = FlagKind::String;
  CompletionFunc completion;  // completes this flag's value

  // Applies one occurrence. The error is the value type's own text
  // (e.g. `strconv.ParseInt: parsing "v": invalid syntax`); parsers wrap it.
  Status set(std::string_view text);
  // The current value in pflag's String() form ("[a,b]" for lists).
  std::string valueString() const;
  // pflag's type name: "bool", "string", "int", "int64", "float64",
  // "duration", "stringSlice", "stringArray", "stringToString".
  std::string_view typeName() const;

  using Target = std::variant<bool*, std::string*, int*, std::int64_t*, double*, Duration*,
                              std::vector<std::string>*, std::map<std::string, std::string>*>;
  Target target;
};

// An ordered set of flags (pflag's FlagSet without its parser, which lives in Command).
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag bound to `target`, sets target to the default and
  // returns the flag for further settings (noOptDefVal, hidden, required...).
  Flag& boolVar(bool& target, std::string_view name, std::string_view shorthand, bool def, std::string_view usage);
  Flag& stringVar(std::string& target, std::string_view name, std::string_view shorthand, std::string_view def,
                  std::string_view usage);
  Flag& intVar(int& target, std::string_view name, std::string_view shorthand, int def, std::string_view usage);
  Flag& int64Var(std::int64_t& target, std::string_view name, std::string_view shorthand, std::int64_t def,
                 std::string_view usage);
  Flag& float64Var(double& target, std::string_view name, std::string_view shorthand, double def,
                   std::string_view usage);
  Flag& durationVar(Duration& target, std::string_view name, std::string_view shorthand, Duration def,
                    std::string_view usage);
  // Comma lists read like one CSV line; each occurrence appends.
  Flag& stringSliceVar(std::vector<std::string>& target, std::string_view name, std::string_view shorthand,
                       std::vector<std::string> def, std::string_view usage);
  // Each occurrence is one element, never split.
  Flag& stringArrayVar(std::vector<std::string>& target, std::string_view name, std::string_view shorthand,
                       std::vector<std::string> def, std::string_view usage);
  // key=value pairs; each occurrence adds to the map.
  Flag& stringToStringVar(std::map<std::string, std::string>& target, std::string_view name,
                          std::string_view shorthand, std::map<std::string, std::string> def,
                          std::string_view usage);

  // pflag's name normaliser: every name given on the command line or to
  // lookup passes through fn first (aliases of a flag map to its name).
  void setNormalizeFunc(std::function<std::string(std::string_view)> fn);
  std::string normalizedName(std::string_view name) const;
  // The flag of that long name (after the normaliser), or null.
  Flag* lookup(std::string_view name) const;
  // The flag with that one-letter shorthand, or null.
  Flag* shorthandLookup(std::string_view shorthand) const;
  // Sets a flag by name as the command line would (marks it changed).
  // Errors: "no such flag -name", or pflag's "invalid argument ..." text.
  Status set(std::string_view name, std::string_view value);
  // True when the flag exists and was changed.
  bool changed(std::string_view name) const;
  // Flags in definition order.
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  // The help lines of the visible flags, sorted by name, in pflag's layout.
  std::string flagUsages() const;
  bool empty() const { return flags_.empty(); }

 private:
  Flag& add(std::string_view name, std::string_view shorthand, std::string_view usage, FlagKind kind,
            Flag::Target target);
  std::vector<std::unique_ptr<Flag>> flags_;
  std::function<std::string(std::string_view)> normalize_;
};

// pflag-style help lines for a list of flags (sorted by name, hidden and deprecated left out).
std::string flagUsages(std::vector<const Flag*> flags);

// Argument-count validators, with cobra's messages.
using PositionalArgs = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
// `unknown command "x" for "kelvo get"` when any argument is given.
PositionalArgs noArgs();
PositionalArgs arbitraryArgs();
// "accepts %d arg(s), received %d"
PositionalArgs exactArgs(int n);
// "accepts at most %d arg(s), received %d"
PositionalArgs maximumNArgs(int n);
// "requires at least %d arg(s), only received %d"
PositionalArgs minimumNArgs(int n);
// "accepts between %d and %d arg(s), received %d"
PositionalArgs rangeArgs(int min, int max);
// `invalid argument "x" for "kelvo init"` for words outside validArgs.
PositionalArgs onlyValidArgs();

using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
// Turns a flag-parsing error into the error execute returns.
using FlagErrorFunc = std::function<Error(Command& cmd, const Error& err)>;

class Command {
 public:
  // use: "name [args]"; the name is its first word.
  explicit Command(std::string use, std::string shortHelp = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  std::string use;
  std::vector<std::string> aliases;
  std::string shortHelp;  // one line, shown in the parent's command list
  std::string longHelp;   // shown by help instead of shortHelp when set
  std::string example;    // printed verbatim under "Examples:"
  bool hidden = false;
  std::vector<std::string> validArgs;  // completion (and onlyValidArgs) candidates
  CompletionFunc validArgsFunction;
  PositionalArgs args;  // none: cobra's legacy rule (only the root refuses unknown words)
  // None: the command prints its help; with subcommands, a word that names
  // none of them is `unknown command "x" for "kelvo volume"` plus
  // suggestions, at every level (cobra refuses it only at the root).
  RunFunc run;
  RunFunc persistentPreRun;  // the nearest one up the tree runs before run
  RunFunc preRun;            // this command's own check, after the persistent one
  FlagErrorFunc flagErrorFunc;  // inherited by children that set none
  // Values the command's flags are bound to that nothing else owns.
  std::vector<std::shared_ptr<void>> storage;

  // Adds a child and returns it.
  Command& addCommand(std::unique_ptr<Command> child);
  Command& addCommand(std::string use, std::string shortHelp = {});
  // Children sorted by name.
  std::vector<Command*> commands() const;
  // Children in the order they were added.
  std::vector<Command*> commandsAsAdded() const;
  Command* parent() const { return parent_; }
  Command& root();
  std::string_view name() const;
  // "kelvo config view".
  std::string commandPath() const;
  // "kelvo config view [flags]" (the use line under the parent's path).
  std::string useLine() const;
  bool runnable() const { return static_cast<bool>(run); }
  bool hasAlias(std::string_view word) const;

  // Flags of this command only, and flags this command passes to its subtree.
  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }
  // A flag visible to this command: its own, then the nearest parent's persistent one.
  Flag* lookupFlag(std::string_view name);
  // True when that visible flag was given.
  bool flagChanged(std::string_view name);
  // Marks a visible flag required. Error: "no such flag -name".
  Status markFlagRequired(std::string_view name);
  // Attaches a value completion to a visible flag. Error: "no such flag -name".
  Status registerFlagCompletionFunc(std::string_view name, CompletionFunc fn);

  // The context given to execute (background before that).
  Context context() const;
  void setContext(Context ctx);
  // Streams; each falls back to the parent's, then to the process's.
  Writer& out() const;
  Writer& err() const;
  Reader& in() const;
  void setOut(Writer& w) { out_ = &w; }
  void setErr(Writer& w) { err_ = &w; }
  void setIn(Reader& r) { in_ = &r; }

  // After parsing: the positionals, and how many of them stood before "--" (-1: no "--").
  const std::vector<std::string>& positionalArgs() const { return parsedArgs_; }
  int argsLenAtDash() const { return argsLenAtDash_; }
  // The name or alias the command was invoked by.
  std::string_view calledAs() const { return calledAs_; }

  // cobra's Find: walks subcommand names (skipping flags and their values)
  // from this command. Returns the command and the words left for it.
  // Error: `unknown command "foo" for "kelvo"` plus suggestions, when the
  // root has subcommands, no args validator, and the first word names none.
  struct Found {
    Command* command;
    std::vector<std::string> args;
  };
  Result<Found> find(const std::vector<std::string>& args);

  // Adds the `help`, `completion` and hidden `__complete` commands and the
  // help flag to the root (once; execute calls it).
  void addDefaultCommands();

  // Runs the tree from this (root) command with the words after the program
  // name. On error `command` is the command that was found (may be the root).
  struct Executed {
    Command* command;
    Status status;
  };
  Executed executeC(Context ctx, const std::vector<std::string>& args);
  Status execute(Context ctx, const std::vector<std::string>& args);

  // Parses words as this command's flags (own, own persistent and inherited)
  // and keeps the positionals. Errors are pflag's, before flagErrorFunc.
  Status parseFlags(const std::vector<std::string>& args);

  // The help text (Long or Short, then the usage) and the usage text alone.
  std::string helpText();
  std::string usageText();
  // Writes helpText() to out().
  Status help();

  // Completion answers (one candidate per line, then ":<directive>") for
  // the words after the program name, the last being the one to complete.
  // Writes the candidates to out() and cobra's directive note to err().
  Status complete(const std::vector<std::string>& words, bool withDescriptions);
  // The scripts of `completion bash|zsh|fish|powershell` for this root.
  std::string bashCompletion(bool withDescriptions) const;
  std::string zshCompletion(bool withDescriptions) const;
  std::string fishCompletion(bool withDescriptions) const;
  std::string powershellCompletion(bool withDescriptions) const;

  // Flags of this command (own and own persistent) and flags it inherits.
  std::vector<const Flag*> localFlags();
  std::vector<const Flag*> inheritedFlags();

 private:
  friend struct Internal;
  friend struct CompletionInternal;
  Command* findNext(std::string_view word);
  std::vector<Flag*> mergedFlags();
  void addHelpFlag();
  Status executeSelf(const std::vector<std::string>& args);
  std::string suggestions(std::string_view word);
  bool availableCommand() const;
  bool hasAvailableSubCommands() const;
  bool additionalHelpTopic() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::optional<Context> ctx_;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  Reader* in_ = nullptr;
  std::vector<std::string> parsedArgs_;
  int argsLenAtDash_ = -1;
  std::string calledAs_;
  Command* helpCommand_ = nullptr;  // the root's `help`, listed but not "available"
  bool defaultsAdded_ = false;
  bool disableFlagParsing_ = false;
  bool helpFlagValue_ = false;
  bool noDescriptions_ = false;
};

}  // namespace kelvo::command
