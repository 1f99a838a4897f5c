// The command tree: lookup of subcommands as cobra's Find does it, the
// execution order of cobra (flags, help, argument checks, persistent
// pre-run, required flags, run) and cobra's help layout.
#include "internal/command/command.h"

#include <algorithm>
#include <cctype>

#include "internal/gotext/gotext.h"

namespace kelvo::command {
namespace {

// Returned inside the framework when a command's help must be printed instead of running it.
const Error& helpRequested() {
  // A single static value, so that executeC can recognise it with is() and print the help in its
  // place.
  static const Error e = newError("pflag: help requested");
  return e;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string rpad(std::string_view s, std::size_t n) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

// Edit distance ignoring case, with one row of the table kept: diag holds the value up and to the
// left, which row[j - 1] no longer has once overwritten. "lst" and "list" are 1 apart.
std::size_t levenshtein(std::string a, std::string b) {
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// A flag word that takes the next word as its value (cobra's stripFlags test).
bool takesValue(std::string_view s, const std::vector<Flag*>& flags) {
  // "--name=value" brings its own value, so the next word stands for itself.
  if (s.find('=') != std::string_view::npos) return false;
  // A flag that is not in the list gives false, so an unknown flag counts as taking the next word.
  auto noOpt = [&](auto match) {
    for (Flag* f : flags)
      if (match(f)) return !f->noOptDefVal.empty();
    return false;
  };
  // Callers must stop at "--" before asking: being two characters long, it would be taken for a
  // shorthand below.
  if (s.size() > 2 && s.substr(0, 2) == "--")
    return !noOpt([&](Flag* f) { return f->name == s.substr(2); });
  // Only a single letter is looked up; a longer word such as "-xv" is never said to take the next
  // one.
  if (s.size() == 2 && s[0] == '-')
    return !noOpt([&](Flag* f) { return f->shorthand == s.substr(1); });
  return false;
}

// cobra's "%#q" of a word list: [`a` `b`].
std::string backquoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    // Backquotes cannot enclose a backquote, and a line break would split the message, so such
    // words are quoted with escapes.
    bool plain = words[i].find_first_of("`\n\r") == std::string::npos;
    out += plain ? "`" + words[i] + "`" : gotext::quote(words[i]);
  }
  return out + "]";
}

}  // namespace

// The scans behind find: stripFlags tells which words may name a subcommand, argsMinusFirstX takes
// the chosen one out. Both must skip flag values by the same test, or the word removed would not
// be the word that was matched.
struct Internal {
  static std::string suggestions(Command& c, std::string_view word) { return c.suggestions(word); }
  // With -o taking a value, "-o json get x" gives "get" and "x". Empty words are dropped, and
  // nothing after "--" is looked at.
  static std::vector<std::string> stripFlags(Command& c, const std::vector<std::string>& args) {
    std::vector<std::string> commands;
    if (args.empty()) return commands;
    std::vector<Flag*> flags = c.mergedFlags();
    for (std::size_t i = 0; i < args.size();) {
      const std::string& s = args[i++];
      if (s == "--") break;
      if (takesValue(s, flags)) {
        // i is already past the flag. With at most one word left, that word is the flag's value
        // and no command can follow.
        if (args.size() - i <= 1) break;
        ++i;
        continue;
      }
      if (!s.empty() && s[0] != '-') commands.push_back(s);
    }
    return commands;
  }

  // Removes x by its place, not by its text alone: with -n taking a value, "-n get get" loses the
  // second "get" and keeps the first as the value. If x is not found, the words come back
  // unchanged.
  static std::vector<std::string> argsMinusFirstX(Command& c, const std::vector<std::string>& args,
                                                  const std::string& x) {
    std::vector<Flag*> flags = c.mergedFlags();
    for (std::size_t pos = 0; pos < args.size(); ++pos) {
      const std::string& s = args[pos];
      if (s == "--") break;
      if (takesValue(s, flags)) {
        // Together with the loop's own step this passes over the flag and its value.
        ++pos;
        continue;
      }
      if (!s.empty() && s[0] == '-') continue;
      if (s == x) {
        std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
        return out;
      }
    }
    return args;
  }
};

PositionalArgs noArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty())
      return fail(errorf("unknown command {} for {}", gotext::quote(args[0]), gotext::quote(cmd.commandPath())));
    return {};
  };
}

PositionalArgs arbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> Status { return {}; };
}

PositionalArgs exactArgs(int n) {
  // n is captured by value, since the check runs after exactArgs has returned.
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n)
      return fail(errorf("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

PositionalArgs maximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) > n)
      return fail(errorf("accepts at most {} arg(s), received {}", n, args.size()));
    return {};
  };
}

PositionalArgs minimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) < n)
      return fail(errorf("requires at least {} arg(s), only received {}", n, args.size()));
    return {};
  };
}

PositionalArgs rangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Status {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) return fail(errorf("accepts between {} and {} arg(s), received {}", min, max, n));
    return {};
  };
}

PositionalArgs onlyValidArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // A command that lists no valid arguments accepts whatever it gets.
    if (cmd.validArgs.empty()) return {};
    for (const std::string& a : args) {
      bool ok = false;
      // An entry may carry a description after a tab; only the part before it is compared, so
      // "json\tJSON output" accepts "json".
      for (const std::string& v : cmd.validArgs)
        if (std::string_view(v).substr(0, v.find('\t')) == a) ok = true;
      if (!ok)
        return fail(errorf("invalid argument {} for {}{}", gotext::quote(a), gotext::quote(cmd.commandPath()),
                           Internal::suggestions(cmd, args[0])));
    }
    return {};
  };
}

Command::Command(std::string use_, std::string shortHelp_) : use(std::move(use_)), shortHelp(std::move(shortHelp_)) {}
Command::~Command() = default;

// Takes ownership of the child and links it to this command. The reference returned stays good
// when more children are added, because the vector holds pointers and the Command itself does not
// move.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::addCommand(std::string use_, std::string shortHelp_) {
  return addCommand(std::make_unique<Command>(std::move(use_), std::move(shortHelp_)));
}

std::vector<Command*> Command::commandsAsAdded() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Command*> Command::commands() const {
  std::vector<Command*> out = commandsAsAdded();
  // Sorts a list of its own, so children_ keeps the order of adding; children of equal name keep
  // that order here too.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// The first word of use: "help [command]" gives "help". The view points into use and must not
// outlive a change to it.
std::string_view Command::name() const {
  std::string_view u = use;
  std::size_t sp = u.find(' ');
  return sp == std::string_view::npos ? u : u.substr(0, sp);
}

std::string Command::commandPath() const {
  if (!parent_) return std::string(name());
  return parent_->commandPath() + " " + std::string(name());
}

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use : use;
  if (disableFlagParsing_) return line;
  bool anyFlag = false;
  // mergedFlags is not const, hence the cast. Only a flag that help would show, neither hidden nor
  // deprecated, earns the "[flags]" suffix.
  for (Flag* f : const_cast<Command*>(this)->mergedFlags())
    if (!f->hidden && f->deprecated.empty()) anyFlag = true;
  if (anyFlag && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::hasAlias(std::string_view word) const {
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// The command's own flags come first, then persistent ones from this command up to the root, so
// the nearest definition of a name wins.
Flag* Command::lookupFlag(std::string_view n) {
  if (Flag* f = flags_.lookup(n)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistentFlags_.lookup(n)) return f;
  return nullptr;
}

// An unknown name gives false, just like a flag that was not set.
bool Command::flagChanged(std::string_view n) {
  Flag* f = lookupFlag(n);
  return f && f->changed;
}

Status Command::markFlagRequired(std::string_view n) {
  Flag* f = lookupFlag(n);
  if (!f) return fail(errorf("no such flag -{}", n));
  // The mark is on the Flag object itself. If the name was found on a parent, the flag becomes
  // required for the other commands that inherit it as well.
  f->required = true;
  return {};
}

Status Command::registerFlagCompletionFunc(std::string_view n, CompletionFunc fn) {
  Flag* f = lookupFlag(n);
  if (!f) return fail(errorf("no such flag -{}", n));
  f->completion = std::move(fn);
  return {};
}

// The nearest context on the way up wins. executeC sets one on the root, so a command sees that
// unless it or a group above it has its own.
Context Command::context() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  return Context::background();
}

void Command::setContext(Context ctx) { ctx_ = std::move(ctx); }

// The nearest writer on the way up wins, else descriptor 1. The fallback is static so that the
// reference outlives the call; err and in work the same way.
Writer& Command::out() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  static FdWriter stdoutWriter(1);
  return stdoutWriter;
}

Writer& Command::err() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  static FdWriter stderrWriter(2);
  return stderrWriter;
}

Reader& Command::in() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->in_) return *c->in_;
  static FdReader stdinReader(0);
  return stdinReader;
}

Command* Command::findNext(std::string_view word) {
  for (const auto& c : children_) {
    if (c->name() == word || c->hasAlias(word)) {
      // Keeps the word as typed, which may be an alias. Every lookup that matches writes this, not
      // only the one that leads to a run.
      c->calledAs_ = std::string(word);
      return c.get();
    }
  }
  return nullptr;
}

// Offers the available children within two edits of word or starting with it, in either case:
// "lst" finds "list". The text begins with a blank line because callers append it to a one-line
// error; without a match it is empty.
std::string Command::suggestions(std::string_view word) {
  std::string out;
  for (Command* c : commands()) {
    if (!c->availableCommand()) continue;
    std::string lowerName(c->name()), lowerWord(word);
    for (char& ch : lowerName) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : lowerWord) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (levenshtein(std::string(word), std::string(c->name())) <= 2 || lowerName.rfind(lowerWord, 0) == 0)
      out += "\t" + std::string(c->name()) + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

Result<Command::Found> Command::find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  while (true) {
    // Each turn goes down one level and reads the words with the flags known there. With -o taking
    // a value, "volume -o json list x" loses "volume", then "list", and leaves "-o json x": flags
    // typed before a subcommand still reach it.
    std::vector<std::string> words = Internal::stripFlags(*c, rest);
    if (words.empty()) break;
    Command* next = c->findNext(words[0]);
    if (!next) break;
    rest = Internal::argsMinusFirstX(*c, rest, words[0]);
    c = next;
  }
  // Only a root with children and no argument check of its own refuses a leftover word here. For
  // groups further down, executeSelf does so after parsing the flags.
  if (!c->args && !c->children_.empty() && !c->parent_) {
    std::vector<std::string> words = Internal::stripFlags(*c, rest);
    if (!words.empty())
      return fail(errorf("unknown command {} for {}{}", gotext::quote(words[0]), gotext::quote(c->commandPath()),
                         c->suggestions(words[0])));
  }
  return Found{c, std::move(rest)};
}

bool Command::availableCommand() const {
  if (hidden) return false;
  // The help command does not count as available, so it alone never makes its parent look like a
  // group with commands. The usage text and the completion let it in by comparing with
  // helpCommand_.
  if (parent_ && parent_->helpCommand_ == this) return false;
  // A group counts when something below it, at whatever depth, can run.
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  for (const auto& c : children_)
    if (c->availableCommand()) return true;
  return false;
}

// True for a command that exists for its text alone: it has no run, is not hidden and has no
// available child.
bool Command::additionalHelpTopic() const {
  if (runnable() || hidden) return false;
  for (const auto& c : children_)
    if (c->availableCommand()) return false;
  return true;
}

void Command::addHelpFlag() {
  // Makes repeated calls harmless, as executeSelf and usageText both make one. It also leaves a
  // "help" flag alone that the command or a parent has defined.
  if (lookupFlag("help")) return;
  // "-h" may already belong to another flag; then help is offered by its long name only.
  bool hTaken = false;
  for (Flag* f : mergedFlags())
    if (f->shorthand == "h") hTaken = true;
  std::string usage = "help for " + (name().empty() ? std::string("this command") : std::string(name()));
  flags_.boolVar(helpFlagValue_, "help", hTaken ? "" : "h", false, usage);
}

std::vector<const Flag*> Command::localFlags() {
  std::vector<const Flag*> out;
  for (const auto& f : flags_.all()) out.push_back(f.get());
  for (const auto& f : persistentFlags_.all())
    if (!flags_.lookup(f->name)) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() {
  std::vector<const Flag*> out;
  for (Flag* f : mergedFlags()) {
    // Compares the objects, not just the names, to tell this command's flags from those that come
    // from above.
    if (flags_.lookup(f->name) == f || persistentFlags_.lookup(f->name) == f) continue;
    out.push_back(f);
  }
  return out;
}

// words is what find left over: flags and arguments without the command names. The first step that
// fails ends the call, so run starts only when the steps before it have passed.
Status Command::executeSelf(const std::vector<std::string>& words) {
  // Must come before the parsing, or "--help" would be an unknown flag.
  addHelpFlag();
  if (auto st = parseFlags(words); !st) {
    // The nearest flagErrorFunc on the way up words the error, and is given the command that
    // failed rather than the one that defines it.
    for (Command* c = this; c; c = c->parent_)
      if (c->flagErrorFunc) return fail(c->flagErrorFunc(*this, st.error()));
    return st;
  }
  // The kind is tested first because std::get throws when the target is of another type. Coming
  // before the argument and required-flag checks, "--help" works on an otherwise incomplete
  // command line.
  if (Flag* h = lookupFlag("help"); h && h->kind == FlagKind::Bool && *std::get<bool*>(h->target))
    return fail(helpRequested());
  // cobra refuses a word that names no subcommand only at the root, so a
  // group below it printed its help and succeeded for a typo ("volume
  // lst"); here every group without a run of its own refuses it, as the
  // root does. A group that runs takes its words as arguments.
  if (!runnable() && !children_.empty() && !parsedArgs_.empty()) {
    return fail(errorf("unknown command {} for {}{}", gotext::quote(parsedArgs_[0]), gotext::quote(commandPath()),
                       suggestions(parsedArgs_[0])));
  }
  // A group called without any word, or a command that has neither run nor children, shows its
  // help.
  if (!runnable()) return fail(helpRequested());
  if (auto st = this->args ? this->args(*this, parsedArgs_) : Status{}; !st) return st;
  // Only the nearest persistentPreRun runs; one further up is not called as well, so a command
  // that sets its own replaces it. It receives the command being run, not its owner.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistentPreRun) {
      if (auto st = c->persistentPreRun(*this, parsedArgs_); !st) return st;
      break;
    }
  }
  if (preRun) {
    if (auto st = preRun(*this, parsedArgs_); !st) return st;
  }
  std::vector<Flag*> flags = mergedFlags();
  // Sorted so that the message names the missing flags in a fixed order.
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::string missing;
  for (Flag* f : flags) {
    // Read after the pre-runs, so a flag that one of them marks as changed counts as set.
    if (!f->required || f->changed) continue;
    // The message supplies the outer quotes, so this joins the inner ones: a and b give "a", "b".
    if (!missing.empty()) missing += "\", \"";
    missing += f->name;
  }
  if (!missing.empty()) return fail(errorf("required flag(s) \"{}\" not set", missing));
  return run(*this, parsedArgs_);
}

// Starts at the root whichever command it is called on, and returns the command reached with its
// status, or the root when the lookup fails.
Command::Executed Command::executeC(Context ctx, const std::vector<std::string>& args) {
  Command& r = root();
  // Must precede find, which could not otherwise reach the built-in help command.
  r.addDefaultCommands();
  r.setContext(std::move(ctx));
  auto found = r.find(args);
  if (!found) return {&r, fail(found.error())};
  Command* cmd = found->command;
  // findNext fills this for commands found by a word; the root is reached without one and takes
  // its own name.
  if (cmd->calledAs_.empty()) cmd->calledAs_ = std::string(cmd->name());
  Status st = cmd->executeSelf(found->args);
  // Asking for help is no failure: the status becomes that of writing the text.
  if (!st && st.error().is(helpRequested())) st = cmd->help();
  return {cmd, std::move(st)};
}

Status Command::execute(Context ctx, const std::vector<std::string>& args) {
  return executeC(std::move(ctx), args).status;
}

std::string Command::usageText() {
  // Lists the help flag even for a command that has not been executed, such as the target of the
  // help command.
  addHelpFlag();
  std::string s = "Usage:";
  bool subs = hasAvailableSubCommands();
  if (runnable()) s += "\n  " + useLine();
  if (subs) s += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + std::string(name());
    for (const std::string& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  std::vector<Command*> cmds = commands();
  if (subs) {
    std::size_t pad = 11;
    // The width is taken over all children, hidden ones included, and is never below the starting
    // value.
    for (Command* c : cmds) pad = std::max(pad, c->name().size());
    s += "\n\nAvailable Commands:";
    for (Command* c : cmds)
      if (c->availableCommand() || c == helpCommand_) s += "\n  " + rpad(c->name(), pad) + " " + c->shortHelp;
  }
  std::vector<const Flag*> local = localFlags(), inherited = inheritedFlags();
  // A section whose flags are all hidden or deprecated is left out, heading included.
  auto visible = [](const std::vector<const Flag*>& v) {
    return std::any_of(v.begin(), v.end(), [](const Flag* f) { return !f->hidden && f->deprecated.empty(); });
  };
  // Trailing blanks are cut because each section brings its own blank line before it.
  if (visible(local)) s += "\n\nFlags:\n" + std::string(trimRight(flagUsages(local)));
  if (visible(inherited)) s += "\n\nGlobal Flags:\n" + std::string(trimRight(flagUsages(inherited)));
  bool topics = std::any_of(cmds.begin(), cmds.end(), [](Command* c) { return c->additionalHelpTopic(); });
  if (topics) {
    // Topics are listed by their full path, so the column is measured anew.
    std::size_t pad = 11;
    for (Command* c : cmds) pad = std::max(pad, c->commandPath().size());
    s += "\n\nAdditional help topics:";
    for (Command* c : cmds)
      if (c->additionalHelpTopic()) s += "\n  " + rpad(c->commandPath(), pad) + " " + c->shortHelp;
  }
  if (subs) s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::helpText() {
  std::string s;
  std::string_view desc = trimRight(longHelp.empty() ? shortHelp : longHelp);
  if (!desc.empty()) s += std::string(desc) + "\n\n";
  // A command with neither run nor children shows its description only.
  if (runnable() || !children_.empty()) s += usageText();
  return s;
}

Status Command::help() { return out().write(helpText()); }

// Declared in completion.cpp.
void addCompletionCommands(Command& root);

void Command::addDefaultCommands() {
  if (defaultsAdded_ || parent_) return;
  // Set before the test for children, so the first call decides: a root that has none at that
  // point gets no default commands later.
  defaultsAdded_ = true;
  if (children_.empty()) return;
  // A program's own "help" command, or an alias of that name, is kept; helpCommand_ then stays
  // unset.
  if (!findNext("help")) {
    Command& h = addCommand("help [command]", "Help about any command");
    h.longHelp = "Help provides help for any command in the application.\nSimply type " + std::string(name()) +
                 " help [path to command] for full details.";
    h.validArgsFunction = [](Command& cmd, const std::vector<std::string>& args, std::string_view toComplete) {
      Completions out{{}, ShellCompDirectiveNoFileComp};
      // The words already typed are resolved like a command line, and the children of the command
      // they reach are offered: after "help volume" those of volume.
      auto found = cmd.root().find(args);
      if (!found) return out;
      Command* target = found->command;
      for (Command* c : target->commands()) {
        if (!c->availableCommand() && c != target->helpCommand_) continue;
        if (c->name().substr(0, toComplete.size()) == toComplete)
          out.candidates.push_back(std::string(c->name()) + "\t" + c->shortHelp);
      }
      return out;
    };
    h.run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
      auto found = cmd.root().find(args);
      // find returns an error only for a root without an argument check, so words left over at the
      // root are tested as well. Words left over below it are ignored, and the help of the command
      // reached is shown.
      if (!found || (found->command == &cmd.root() && !found->args.empty())) {
        if (auto st = cmd.err().write("Unknown help topic " + backquoteList(args) + "\n"); !st) return st;
        // An unknown topic goes to the error stream with the root's usage, and the command still
        // succeeds if both writes do.
        return cmd.err().write(cmd.root().usageText());
      }
      return found->command->help();
    };
    // h lives in children_ behind a pointer, so this address holds while the root does.
    helpCommand_ = &h;
  }
  addCompletionCommands(*this);
}

}  // namespace kelvo::command
