// Shell completion: the `__complete` request protocol of cobra (candidates,
// then ":<directive>") and the scripts that ask it for candidates. The
// scripts pass the typed words as separate arguments and never evaluate
// them, so a word on the command line cannot run anything while completing.
#include <algorithm>

#include "internal/command/command.h"
#include "internal/gotext/gotext.h"

namespace kelvo::command {
namespace {

// Answers shell completion requests and generates the scripts that send them. A request goes from
// Command::complete to CompletionInternal::get, which finds the command being typed, parses the
// words before the cursor into that command's own flags, and then offers flag names, subcommands,
// fixed arguments or the result of a completion function. The order matters, because the later
// choices read what parsing left in the tree: the changed marks, the positionals and the position
// of "--". The scripts are templates filled with the program name and the request command's name.
// addCommands registers the user-facing `completion` commands and the hidden command that the
// scripts call, so both ends of the protocol must be changed together.
std::string goList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// Names the directive bits for the note on the error stream. Entry i of the table belongs to bit 1
// << i, so the table must stay in the order of the enum's bits. For example, 6 is 2 + 4 and gives
// "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp", while 0 has no bit set and gives the
// default name.
std::string directiveString(unsigned d) {
  // The six known bits add up to 63, so a value from 64 on carries a bit that has no name in the
  // table.
  if (d >= 64) return fmt::format("ERROR: unexpected ShellCompDirective value: {}", d);
  static const char* names[] = {"ShellCompDirectiveError",         "ShellCompDirectiveNoSpace",
                                "ShellCompDirectiveNoFileComp",    "ShellCompDirectiveFilterFileExt",
                                "ShellCompDirectiveFilterDirs",    "ShellCompDirectiveKeepOrder"};
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (d & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(names[i]);
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// substr stops at the end of s, so an s shorter than p simply compares unequal. An empty p matches
// everything, which is how an empty word under the cursor selects all candidates.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A lone "-" and a bare "--" are not flags here: the long form needs at least one character after
// the dashes, the short form one character other than a dash.
bool isFlagArg(std::string_view a) {
  return (a.size() >= 3 && a.substr(0, 2) == "--") || (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

// Adds up to two candidates for one flag, each with its usage after a tab. With "-" typed, a flag
// "output" with shorthand "o" gives both "--output" and "-o"; with "--" typed only the long form
// still matches.
void flagNameCompletions(const Flag& f, std::string_view toComplete, std::vector<std::string>& out) {
  if (f.hidden || !f.deprecated.empty()) return;
  std::string name = "--" + f.name;
  if (startsWith(name, toComplete)) out.push_back(name + "\t" + f.usage);
  if (!f.shorthand.empty() && startsWith("-" + f.shorthand, toComplete)) out.push_back("-" + f.shorthand + "\t" + f.usage);
}

std::vector<const Flag*> sortedByName(std::vector<const Flag*> v) {
  std::sort(v.begin(), v.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return v;
}

}  // namespace

// Must stay outside the unnamed namespaces: command.h befriends
// kelvo::command::CompletionInternal, and a struct of that name inside an unnamed namespace would
// be another type without access to Command's private members.
struct CompletionInternal {
  static void addCommands(Command& root);

  // Returns the required flags not yet given that match the word. It relies on the changed marks,
  // so parseFlags must have run on c first.
  static std::vector<std::string> requiredFlags(Command& c, std::string_view toComplete) {
    std::vector<std::string> out;
    for (const Flag* f : sortedByName(c.inheritedFlags()))
      if (f->required && !f->changed) flagNameCompletions(*f, toComplete, out);
    for (const Flag* f : sortedByName(c.localFlags()))
      if (f->required && !f->changed) flagNameCompletions(*f, toComplete, out);
    return out;
  }

  // Computes the candidates for the last element of args; the elements before it are the words
  // already typed. finalCmd is written only once a command has been found, so the caller must set
  // it beforehand. A failure is reported through err, together with empty candidates and the
  // default directive.
  static Completions get(Command& root, const std::vector<std::string>& args, Command*& finalCmd,
                         std::optional<Error>& err) {
    std::string toComplete = args.empty() ? "" : args.back();
    // The word under the cursor is left out of the search, since it may be half typed and would
    // name no command. With no args at all both iterators are the end, which gives an empty list.
    std::vector<std::string> trimmed(args.begin(), args.empty() ? args.end() : args.end() - 1);
    auto found = root.find(trimmed);
    if (!found) {
      err = errorf("unable to find a command for arguments: {}", goList(trimmed));
      return {};
    }
    Command& c = *found->command;
    finalCmd = &c;
    std::vector<std::string> finalArgs = found->args;
    // The help flag has to exist before the flags are parsed and listed below, so that --help is
    // accepted in the typed words and offered as a candidate.
    if (!c.disableFlagParsing_) c.addHelpFlag();

    // Is the word under the cursor (or the one before it) a flag whose value is wanted?
    Flag* flag = nullptr;
    std::optional<Error> flagErr;
    bool flagCompErr = false;
    if (!c.disableFlagParsing_) {
      std::string flagName;
      bool withEqual = false;
      // A working copy: the flag whose value is being typed may be taken out of it, and it
      // replaces finalArgs only when that flag turns out to exist.
      std::vector<std::string> trimmedArgs = finalArgs;
      std::string lastArg = toComplete;
      bool flagNameCompletion = false;
      if (!lastArg.empty() && lastArg[0] == '-') {
        std::size_t eq = lastArg.find('=');
        if (eq != std::string::npos) {
          // In "--output=js" the name is "output" and the value to complete is "js". In a
          // shorthand group such as "-xo=js" the letter right before "=" owns the value, so the
          // name is "o".
          flagName = startsWith(lastArg, "--") ? lastArg.substr(2, eq - 2) : lastArg.substr(eq - 1, 1);
          lastArg = lastArg.substr(eq + 1);
          withEqual = true;
        } else {
          // A dashed word without "=" is a flag name still being typed, so the word before it is
          // not examined for a flag awaiting a value.
          flagNameCompletion = true;
        }
      }
      if (!flagNameCompletion) {
        if (flagName.empty() && !finalArgs.empty()) {
          const std::string& prev = finalArgs.back();
          if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
            // In a group such as "-abc" only the last letter can take the next word as its value,
            // so the name is "c".
            flagName = startsWith(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
            // The flag is removed along with its unfinished value, because parsing it without one
            // would fail with a missing argument.
            trimmedArgs.pop_back();
          }
        }
        if (!flagName.empty()) {
          // A one-character name is compared with the shorthands, a longer one with the long
          // names.
          for (Flag* f : c.mergedFlags())
            if (flagName.size() == 1 ? f->shorthand == flagName : f->name == flagName) flag = f;
          if (!flag) {
            // The error is only kept for now. Whether a "--" stands earlier on the line, which
            // would make this word a positional, is known after parseFlags has run.
            flagErr = errorf("Subcommand '{}' does not support flag '{}'", c.name(), flagName);
            flagCompErr = true;
          } else {
            // A flag with a noOptDefVal, such as a bool, takes a value only through "=". After
            // "--verbose " the next word is therefore a positional: the flag goes back into the
            // words to parse, and no flag value is completed.
            if (!withEqual && !flag->noOptDefVal.empty()) {
              trimmedArgs = finalArgs;
              flag = nullptr;
            }
            finalArgs = std::move(trimmedArgs);
            // From here toComplete is just the value part, "js" for "--output=js". Completion
            // functions see it without the flag, and the scripts put the "--output=" prefix back
            // in front of the candidates.
            toComplete = lastArg;
          }
        }
      }
    }

    // Parses into the command's real flags, so their bound variables and changed marks reflect the
    // typed line when a completion function runs.
    if (auto st = c.parseFlags(finalArgs); !st) {
      err = errorf("Error while parsing flags from args {}: {}", goList(finalArgs), st.error().what());
      return {};
    }
    // After a "--" every word is positional, so no flag is being completed.
    bool flagCompletion = c.disableFlagParsing_ || c.argsLenAtDash_ < 0;
    // An unknown flag counts as an error only where flags are still recognised. In "-- -x " the
    // "-x" is a positional, and the error noted above is dropped.
    if (flagErr && !(flagCompErr && !flagCompletion)) {
      err = *flagErr;
      return {};
    }
    // Once help is requested, nothing else on the line matters, so neither candidates nor file
    // names are offered.
    if (Flag* h = c.lookupFlag("help"); h && h->changed) return {{}, ShellCompDirectiveNoFileComp};
    // From here finalArgs holds only positionals, which the tests for the first argument and the
    // completion functions depend on. A command with flag parsing disabled keeps the raw words.
    if (!c.disableFlagParsing_) finalArgs = c.parsedArgs_;

    Completions out;
    if (!flag && !toComplete.empty() && toComplete[0] == '-' && toComplete.find('=') == std::string::npos &&
        flagCompletion) {
      // Missing required flags take precedence: the other flags are listed only if no missing
      // required flag matches the word. If --name is required, typing "--" offers just --name
      // until it has been given.
      out.candidates = requiredFlags(c, toComplete);
      if (out.candidates.empty()) {
        auto offer = [&](const Flag* f) {
          // A flag already on the line is not offered again, except for the two list kinds named
          // here, where a further occurrence adds elements.
          if (!f->changed || f->kind == FlagKind::StringSlice || f->kind == FlagKind::StringArray)
            flagNameCompletions(*f, toComplete, out.candidates);
        };
        for (const Flag* f : sortedByName(c.inheritedFlags())) offer(f);
        for (const Flag* f : sortedByName(c.localFlags())) offer(f);
      }
      out.directive = ShellCompDirectiveNoFileComp;
      if (out.candidates.size() == 1 && !out.candidates[0].empty() && out.candidates[0].back() == '=')
        out.directive = ShellCompDirectiveNoSpace;
      // A command that parses its own flags goes on to its completion function, which may know
      // flags that are not registered here.
      if (!c.disableFlagParsing_) return out;
    } else if (!flag) {
      // Only the command's own non-persistent flags count. Giving one of them means this command
      // itself is to run, so its subcommands are no longer offered; a persistent or inherited flag
      // leaves them available.
      bool localFlagGiven = false;
      for (const auto& f : c.flags_.all())
        if (f->changed) localFlagGiven = true;
      if (finalArgs.empty() && !localFlagGiven) {
        for (Command* sub : c.commands()) {
          // The root's help command does not count as available, yet it is listed, hence the
          // separate comparison.
          if (!sub->availableCommand() && sub != c.helpCommand_) continue;
          if (startsWith(sub->name(), toComplete))
            out.candidates.push_back(std::string(sub->name()) + "\t" + sub->shortHelp);
          // Set for every listed subcommand, whether or not it matches the word. An unmatched word
          // such as "xyz" thus gets an empty answer with directive 4 instead of file names.
          out.directive = ShellCompDirectiveNoFileComp;
        }
      }
      // An empty word matches every flag name, so after a space the missing required flags appear
      // beside the subcommands and arguments. A word like "ge" matches none of them.
      for (std::string& r : requiredFlags(c, toComplete)) out.candidates.push_back(std::move(r));
      if (!c.validArgs.empty()) {
        // validArgs describes the first positional only. Later positionals get nothing from it,
        // and the return below keeps validArgsFunction from being asked in this case.
        if (finalArgs.empty()) {
          for (const std::string& v : c.validArgs)
            if (startsWith(v, toComplete)) out.candidates.push_back(v);
          out.directive = ShellCompDirectiveNoFileComp;
        }
        return out;
      }
    }
    // The flag's own completion applies only before a "--"; after it the word is a positional, so
    // the command's function is asked even if a flag was matched earlier.
    const CompletionFunc& fn = flag && flagCompletion ? flag->completion : c.validArgsFunction;
    if (fn) {
      Completions more = fn(c, finalArgs, toComplete);
      for (std::string& s : more.candidates) out.candidates.push_back(std::move(s));
      // The function's directive replaces the one chosen above, while its candidates are appended.
      // If subcommands had set 4 and the function returns 0, the shell may offer files again.
      out.directive = more.directive;
    }
    return out;
  }
};

// Writes the answer to the streams of the command that was found, or to the root's if none was. A
// completion error appears only in the note, followed by the directive; the returned status
// reports write failures alone.
Status Command::complete(const std::vector<std::string>& words, bool withDescriptions) {
  Command* finalCmd = &root();
  std::optional<Error> error;
  Completions comps = CompletionInternal::get(root(), words, finalCmd, error);
  std::string text;
  for (std::string c : comps.candidates) {
    // Without a tab find returns npos, and substr then keeps the whole candidate.
    if (!withDescriptions) c = c.substr(0, c.find('\t'));
    // The protocol has one candidate per line, so a usage text of several lines is cut to its
    // first. Trimming the end also removes the tab left by an empty description: "--name" plus a
    // tab becomes "--name".
    c = c.substr(0, c.find('\n'));
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
    text += c + "\n";
  }
  // The directive has to be the last line, because the scripts look for it there and treat every
  // line before it as a candidate.
  text += fmt::format(":{}\n", comps.directive);
  std::string note;
  if (error) note += "[Error] " + error->what() + "\n";
  note += "Completion ended with directive: " + directiveString(comps.directive) + "\n";
  if (auto st = finalCmd->out().write(text); !st) return st;
  return finalCmd->err().write(note);
}

namespace {

// Shell-safe function names: "kelvo-dev" gives "__kelvo_dev_...".
std::string ident(std::string_view name) {
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes outside ASCII.
  std::string s(name);
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

std::string fill(std::string_view tmpl, std::string_view prog, std::string_view request) {
  std::string out;
  std::string id = ident(prog);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '@' && i + 1 < tmpl.size()) {
      char k = tmpl[i + 1];
      if (k == 'P') { out += prog; ++i; continue; }
      if (k == 'I') { out += id; ++i; continue; }
      if (k == 'R') { out += request; ++i; continue; }
    }
    out += tmpl[i];
  }
  return out;
}

// Bash splits "--output=js" at "=" and replaces only the last piece. The words are therefore
// joined again for the request, and __@I_seg remembers the piece "js". A candidate "json" becomes
// "--output=json" for comparison with the typed word, and the leading "--output=" is removed again
// before it enters COMPREPLY. Descriptions are shown only among several matches; a single match
// loses its description, since it is inserted into the line. The previous extglob setting is
// restored after the extension filter has used it.
constexpr std::string_view kBash = R"SH(# bash completion for @P                                 -*- shell-script -*-
# The candidates come from "@P @R"; the typed words are passed to it as
# separate arguments and never evaluated.

__@I_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Rebuilds the typed words up to the cursor, joining what bash split at
# COMP_WORDBREAKS (as in --flag=value), and sets __@I_seg to the part bash
# will replace.
__@I_get_words()
{
    local line=${COMP_LINE:0:COMP_POINT} i w trimmed glued
    __@I_words=()
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]}
        trimmed=${line#"${line%%[![:space:]]*}"}
        glued=0
        (( i > 0 && ${#trimmed} == ${#line} )) && glued=1
        line=$trimmed
        if [[ $line == "$w"* ]]; then
            line=${line:${#w}}
        else
            w=$line
            line=""
        fi
        if (( glued )); then
            __@I_words[${#__@I_words[@]}-1]+=$w
        else
            __@I_words+=("$w")
        fi
    done
    __@I_seg=$w
    for (( i = 0; i < ${#__@I_words[@]}; i++ )); do
        w=${__@I_words[i]}
        case $w in
            \"*) w=${w#\"}; w=${w%\"} ;;
            \'*) w=${w#\'}; w=${w%\'} ;;
        esac
        __@I_words[i]=$w
    done
}

__@I_complete()
{
    local -a __@I_words=() comps=() matches=()
    local __@I_seg cur prog out lastline directive c name flagprefix typed fcur
    __@I_get_words
    cur=${__@I_words[${#__@I_words[@]}-1]}
    prog=${__@I_words[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog:2}
    out=$("$prog" @R "${__@I_words[@]:1}" 2>/dev/null)
    lastline=${out##*$'\n'}
    if [[ $lastline == :* ]]; then
        directive=${lastline:1}
        out=${out%"$lastline"}
    else
        directive=0
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    __@I_debug "directive: $directive"
    COMPREPLY=()
    (( directive & 1 )) && return 0

    flagprefix=""
    [[ $cur == -*=* ]] && flagprefix="${cur%%=*}="
    fcur=${cur#"$flagprefix"}
    typed=${cur%"$__@I_seg"}
    while IFS= read -r c; do
        [[ -n $c ]] && comps+=("$c")
    done <<< "$out"

    if (( directive & 8 )); then
        local pattern="" ext oldext
        for ext in "${comps[@]}"; do
            ext=${ext%%$'\t'*}
            pattern+="${pattern:+|}*.$ext"
        done
        oldext=$(shopt -p extglob)
        shopt -s extglob
        while IFS= read -r c; do [[ -n $c ]] && matches+=("$flagprefix$c"); done < <(compgen -d -- "$fcur"; compgen -f -X "!@($pattern)" -- "$fcur")
        eval "$oldext"
        compopt -o filenames 2>/dev/null
    elif (( directive & 16 )); then
        local dir=${comps[0]%%$'\t'*}
        if [[ -n $dir ]]; then
            while IFS= read -r c; do [[ -n $c ]] && matches+=("$flagprefix$c"); done < <(cd -- "$dir" 2>/dev/null && compgen -d -- "$fcur")
        else
            while IFS= read -r c; do [[ -n $c ]] && matches+=("$flagprefix$c"); done < <(compgen -d -- "$fcur")
        fi
        compopt -o filenames 2>/dev/null
    else
        local longest=0
        for c in "${comps[@]}"; do
            name="$flagprefix${c%%$'\t'*}"
            [[ $name == "$cur"* ]] || continue
            matches+=("$flagprefix$c")
            (( ${#name} > longest )) && longest=${#name}
        done
        if (( ${#matches[@]} == 0 && (directive & 4) == 0 )); then
            while IFS= read -r c; do [[ -n $c ]] && matches+=("$flagprefix$c"); done < <(compgen -f -- "$fcur")
            compopt -o filenames 2>/dev/null
        elif (( ${#matches[@]} > 1 )); then
            # Several candidates: show descriptions beside them.
            local i desc cols=${COLUMNS:-80} line
            for (( i = 0; i < ${#matches[@]}; i++ )); do
                c=${matches[i]}
                name=${c%%$'\t'*}
                if [[ $c == *$'\t'* ]]; then
                    desc=${c#*$'\t'}
                    printf -v line '%-*s  (%s)' "$longest" "$name" "$desc"
                    (( ${#line} > cols - 1 )) && line="${line:0:cols-5}...)"
                    matches[i]=$line
                fi
            done
        fi
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null
    for c in "${matches[@]}"; do
        (( ${#matches[@]} == 1 )) && c=${c%%$'\t'*}
        COMPREPLY+=("${c#"$typed"}")
    done
    return 0
}

complete -F __@I_complete @P
)SH";

// _describe separates a value from its description with a colon, so colons inside a candidate are
// escaped first and only then is the first tab turned into the separator. The reverse order would
// escape the separator too. Files are offered when _describe adds no match and bit 4 is clear. The
// funcstack test at the end runs the function when zsh autoloads the file; when the script is
// sourced, the compdef line does the registration alone.
constexpr std::string_view kZsh = R"SH(#compdef @P
compdef _@I @P

# zsh completion for @P: the candidates come from "@P @R"; the typed
# words are passed to it as separate arguments and never evaluated.

_@I()
{
    local -a args completions flagPrefix noSpace keepOrder exts lines
    local out lastline directive comp lastParam
    args=("${(@Q)words[2,CURRENT]}")
    lastParam=${args[-1]}
    out=$("${(Q)words[1]}" @R "${args[@]}" 2>/dev/null)
    lines=("${(@f)out}")
    lastline=${lines[-1]}
    if [[ $lastline == :* ]]; then
        directive=${lastline:1}
        out=${out%"$lastline"}
    else
        directive=0
    fi
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1
    [[ $lastParam == -*=* ]] && flagPrefix=(-P "${lastParam%%=*}=")
    (( directive & 2 )) && noSpace=(-S '')
    (( directive & 32 )) && keepOrder=(-V)
    if (( directive & 8 )); then
        for comp in ${(f)out}; do exts+=("${comp%%$'\t'*}"); done
        _files "${flagPrefix[@]}" -g "*.(${(j:|:)exts})"
    elif (( directive & 16 )); then
        lines=("${(@f)out}")
        comp=${lines[1]%%$'\t'*}
        if [[ -n $comp ]]; then
            local oldpwd=$PWD
            builtin cd -q -- "$comp" 2>/dev/null && { _files "${flagPrefix[@]}" -/; builtin cd -q -- "$oldpwd"; }
        else
            _files "${flagPrefix[@]}" -/
        fi
    else
        for comp in ${(f)out}; do
            [[ -z $comp ]] && continue
            comp=${comp//:/\\:}
            comp=${comp/$'\t'/:}
            completions+=("$comp")
        done
        if ! _describe "${keepOrder[@]}" "completions" completions "${flagPrefix[@]}" "${noSpace[@]}"; then
            (( directive & 4 )) && return 1
            _files "${flagPrefix[@]}"
        fi
    fi
}

if [ "$funcstack[1]" = "_@I" ]; then
    _@I "$@"
fi
)SH";

// The prepare function serves as the condition of both complete rules, and its status decides who
// answers. Status 0 means the result list is used, even if it is empty, and status 1 makes both
// rules fail, so fish falls back to its own file completion. With no results, the test of bit 4
// supplies that status. The two rules differ only in -k, which keeps the given order, and the
// keep-order variable lets just one of them apply.
constexpr std::string_view kFish = R"SH(# fish completion for @P: the candidates come from "@P @R"; the typed
# words are passed to it as separate arguments and never evaluated.

function __@I_prepare_completions
    set -g __@I_comp_results
    set -g __@I_comp_keep_order 0
    set -l args (commandline -opc)
    set -l lastArg (commandline -ct)
    set -l out ($args[1] @R $args[2..-1] "$lastArg" 2>/dev/null)
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    set -g __@I_comp_keep_order (math "bitand($directive, 32)")
    if test (math "bitand($directive, 8) + bitand($directive, 16)") -ne 0
        # fish offers files and directories itself.
        return 1
    end
    set -l flagPrefix (string match -r -- '^-[^=]*=' "$lastArg")
    set -l typed (string length -- "$lastArg")
    for c in $out
        test -n "$c"; or continue
        set c "$flagPrefix$c"
        if test (string sub -l $typed -- "$c") = "$lastArg"
            set -a __@I_comp_results "$c"
        end
    end
    if test (count $__@I_comp_results) -eq 0
        test (math "bitand($directive, 4)") -ne 0
        return
    end
    if test (count $__@I_comp_results) -eq 1; and test (math "bitand($directive, 2)") -ne 0
        set -l split (string split --max 1 \t -- $__@I_comp_results[1])
        if not string match -qr '[@=/:.,]$' -- "$split[1]"
            # A second, longer candidate keeps fish from adding a space.
            set -g __@I_comp_results $split[1] $split[1].
        end
    end
    return 0
end

complete -c @P -e
complete -c @P -k -n '__@I_prepare_completions; and test $__@I_comp_keep_order -ne 0' -f -a '$__@I_comp_results'
complete -c @P -n '__@I_prepare_completions; and test $__@I_comp_keep_order -eq 0' -f -a '$__@I_comp_results'
)SH";

// Prefix restores the "--output=" part of the word, so the candidates can be compared with
// everything typed. They are sorted by name unless bit 32 asks for the given order. With no match,
// an empty string instead of null keeps PowerShell from offering file names when bit 4 is set.
constexpr std::string_view kPowershell = R"SH(# powershell completion for @P: the candidates come from "@P @R".

Register-ArgumentCompleter -CommandName '@P' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $Words = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $Program = $Words[0]
    $Rest = @()
    if ($Words.Count -gt 1) { $Rest = $Words[1..($Words.Count - 1)] }
    if ($WordToComplete -eq '') { $Rest += '' }
    elseif ($Rest.Count -gt 0) { $Rest[-1] = $WordToComplete }
    $Out = @(& $Program @R @Rest 2>$null)
    if ($Out.Count -eq 0) { return }
    $Directive = 0
    if ($Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        $Out = @($Out | Select-Object -SkipLast 1)
    }
    if ($Directive -band 1) { return }
    $Prefix = ''
    if ($WordToComplete -match '^(-[^=]*=)') { $Prefix = $Matches[1] }
    $Candidates = @($Out | Where-Object { $_ -ne '' } | ForEach-Object {
        $Name, $Desc = $_ -split "`t", 2
        [pscustomobject]@{ Name = "$Prefix$Name"; Desc = $Desc }
    } | Where-Object { $_.Name -like "$WordToComplete*" })
    if ($Candidates.Count -eq 0) {
        if (($Directive -band 4) -eq 0) { return $null }
        return ''
    }
    if (($Directive -band 32) -eq 0) { $Candidates = $Candidates | Sort-Object Name }
    foreach ($C in $Candidates) {
        $Text = $C.Name
        if (($Directive -band 2) -eq 0 -and $Candidates.Count -eq 1) { $Text = "$Text " }
        $Tip = if ($C.Desc) { $C.Desc } else { $C.Name }
        [System.Management.Automation.CompletionResult]::new($Text, $C.Name, 'ParameterValue', $Tip)
    }
}
)SH";

// The wish for descriptions travels in the command's name rather than in a flag. Both names must
// match the command and the alias registered in addCommands.
std::string_view request(bool withDescriptions) { return withDescriptions ? "__complete" : "__completeNoDesc"; }

}  // namespace

// These four use this command's own name as the program name, not its full path, so they give a
// usable script only when called on the root.
std::string Command::bashCompletion(bool d) const { return fill(kBash, name(), request(d)); }
std::string Command::zshCompletion(bool d) const { return fill(kZsh, name(), request(d)); }
std::string Command::fishCompletion(bool d) const { return fill(kFish, name(), request(d)); }
std::string Command::powershellCompletion(bool d) const { return fill(kPowershell, name(), request(d)); }

// Adds the commands to the given root, whose name must already be set because it is written into
// the help texts here.
void CompletionInternal::addCommands(Command& root) {
  std::string prog(root.name());
  Command& completion = root.addCommand("completion", "Generate the autocompletion script for the specified shell");
  completion.longHelp = "Generate the autocompletion script for " + prog +
                        " for the specified shell.\nSee each sub-command's help for details on how to use the "
                        "generated script.\n";
  completion.args = noArgs();
  completion.validArgsFunction = [](Command&, const std::vector<std::string>&, std::string_view) {
    return Completions{{}, ShellCompDirectiveNoFileComp};
  };
  struct Shell {
    const char* name;
    // A pointer to the generator, so a script is built only when its subcommand runs.
    std::string (Command::*script)(bool) const;
    const char* howTo;
  };
  const Shell shells[] = {
      {"bash", &Command::bashCompletion,
       "To load completions in your current shell session:\n\n\tsource <(@P completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@P completion bash > /etc/bash_completion.d/@P\n"},
      {"zsh", &Command::zshCompletion,
       "To load completions in your current shell session (after compinit):\n\n\tsource <(@P completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@P completion zsh > \"${fpath[1]}/_@P\"\n"},
      {"fish", &Command::fishCompletion,
       "To load completions in your current shell session:\n\n\t@P completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@P completion fish > ~/.config/fish/completions/@P.fish\n"},
      {"powershell", &Command::powershellCompletion,
       "To load completions in your current shell session:\n\n\t@P completion powershell | Out-String | "
       "Invoke-Expression\n\nTo load completions for every new session, add the output of the above command\n"
       "to your powershell profile.\n"},
  };
  // The bound must equal the number of rows in the table above.
  for (int i = 0; i < 4; ++i) {
    const Shell& sh = shells[i];
    Command& c = completion.addCommand(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    c.longHelp = "Generate the autocompletion script for the " + std::string(sh.name) + " shell.\n\n" +
                 fill(sh.howTo, prog, "");
    c.args = noArgs();
    c.validArgsFunction = completion.validArgsFunction;
    c.disableFlagParsing_ = false;
    // The flag writes into a member of the same command. Commands cannot be copied and are held by
    // unique_ptr, so the address stays valid for the flag and for the lambda below.
    c.flags().boolVar(c.noDescriptions_, "no-descriptions", "", false, "disable completion descriptions");
    auto script = sh.script;
    bool* noDesc = &c.noDescriptions_;
    c.run = [script, noDesc](Command& cmd, const std::vector<std::string>&) -> Status {
      // noDesc is read when the command runs, after its flags have been parsed; reading it while
      // the tree is built would always give the default.
      return cmd.out().write((cmd.root().*script)(!*noDesc));
    };
  }

  Command& req = root.addCommand("__complete [command-line]",
                                 "Request shell completion choices for the specified command-line");
  req.longHelp =
      "__complete is a special command that is used by the shell completion logic\nto request completion "
      "choices for the specified command-line.";
  req.aliases = {"__completeNoDesc"};
  req.hidden = true;
  // The words to complete must arrive untouched. With parsing on, a typed "--output=js" would be
  // taken as a flag of the request command itself.
  req.disableFlagParsing_ = true;
  req.run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The last word is the one to complete, so a request without words is turned into one empty
    // word. The name used for the call tells whether descriptions are wanted.
    return cmd.complete(args.empty() ? std::vector<std::string>{""} : args, cmd.calledAs() != "__completeNoDesc");
  };
}

// CompletionInternal is defined in this source file alone, so this plain function is how code
// elsewhere can reach addCommands.
void addCompletionCommands(Command& root) { CompletionInternal::addCommands(root); }

}  // namespace kelvo::command
