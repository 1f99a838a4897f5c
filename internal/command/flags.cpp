// Flag values and the flag parser, with pflag's syntax and messages.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "internal/command/command.h"
#include "internal/gotext/gotext.h"

namespace kelvo::command {
namespace {

// gotext::quote puts the text in quotes, so parseBool("yes") fails with: strconv.ParseBool:
// parsing "yes": invalid syntax.
Error syntaxError(std::string_view fn, std::string_view text) {
  return errorf("strconv.{}: parsing {}: invalid syntax", fn, gotext::quote(text));
}
Error rangeError(std::string_view fn, std::string_view text) {
  return errorf("strconv.{}: parsing {}: value out of range", fn, gotext::quote(text));
}

// Accepts just the spellings listed; mixed case such as "tRUE", "yes" and the empty string are
// errors.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return fail(syntaxError("ParseBool", s));
}

// encoding/csv's Read of the first record of s.
Result<std::vector<std::string>> readCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text is a record of no fields, not of one empty field, so an empty value gives a string
  // slice no items. Text of line breaks alone fails with EOF below.
  if (s.empty()) return out;
  std::size_t i = 0;
  // Blank lines before the record are skipped. A "\r" counts as a line break only with "\n" right
  // after it.
  while (i < s.size() && (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')))
    i += s[i] == '\r' ? 2 : 1;
  if (i >= s.size()) return fail(newError("EOF"));
  int line = 1;
  std::size_t lineStart = i;
  // Columns are counted in bytes from 1 at the start of the current line: in a"b the quote has
  // index 1 and is reported at column 2.
  auto parseError = [&](std::size_t at, std::string_view what) {
    return fail(errorf("parse error on line {}, column {}: {}", line, at - lineStart + 1, what));
  };
  // One field per round. After a comma the loop always reads another field, even at the end of the
  // text, so "a," gives "a" and "".
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) return parseError(i, "extraneous or missing \" in quoted-field");
        char c = s[i];
        if (c == '"') {
          // A doubled quote inside a quoted field stands for one quote: "a""b" is read as a"b.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        // Drops the "\r" of a "\r\n" inside quotes; the next round adds the "\n" and counts the
        // line.
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
          ++i;
          continue;
        }
        if (c == '\n') ++line, lineStart = i + 1;
        field += c;
        ++i;
      }
      // After the closing quote only a comma, a line break or the end of the text may follow: "a"b
      // fails at column 4.
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && !(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
        return parseError(i, "extraneous or missing \" in quoted-field");
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"') return parseError(i, "bare \" in non-quoted-field");
        field += s[i++];
      }
      // The loop above stops at "\n" and so has already taken the "\r" of a "\r\n" into the field.
      // A "\r" at the very end of the text is dropped in the same way.
      if (i < s.size() && s[i] == '\n' && !field.empty() && field.back() == '\r') field.pop_back();
      if (i >= s.size() && !field.empty() && field.back() == '\r') field.pop_back();
    }
    out.push_back(std::move(field));
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    // Reached at a line break or the end of the text; whatever follows the first record is
    // ignored.
    return out;
  }
}

// encoding/csv's Writer of one record, trimmed as pflag trims it.
std::string writeCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k) out += ',';
    const std::string& f = fields[k];
    // Quotes are needed for a field with a comma, quote or line break, one that starts with a
    // space character, and one that is exactly \. and nothing else. An empty field stays bare.
    bool quote = !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                                std::isspace(static_cast<unsigned char>(f[0])) ||
                                gotext::decodeRune(f).rune == 0x85 || gotext::decodeRune(f).rune == 0xA0);
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  // Only trailing space can be lost here, because a field with leading space was quoted above:
  // {"a", "b "} becomes a,b.
  std::size_t b = 0, e = out.size();
  while (b < e && std::isspace(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

// Works on a separate map and touches m only once every pair has been read, so a bad value leaves
// m as it was.
Status setStringToString(std::map<std::string, std::string>& m, bool changed, std::string_view val) {
  std::vector<std::string> pairs;
  std::size_t n = std::count(val.begin(), val.end(), '=');
  if (n == 0) return fail(errorf("{} must be formatted as key=value", val));
  // With a single "=" the whole text is one pair, commas included: a=1,b sets a to "1,b". With
  // more, the text is split as CSV, so a=1,b=2 sets two keys.
  if (n == 1) {
    std::size_t b = 0, e = val.size();
    while (b < e && val[b] == '"') ++b;
    while (e > b && val[e - 1] == '"') --e;
    pairs.emplace_back(val.substr(b, e - b));
  } else {
    auto r = readCSV(val);
    if (!r) return fail(r.error());
    pairs = std::move(*r);
  }
  std::map<std::string, std::string> out;
  for (const std::string& p : pairs) {
    // The key ends at the first "=", and the value may hold more: a=b=c sets a to "b=c". For a key
    // given twice in one value, the last one wins.
    std::size_t eq = p.find('=');
    if (eq == std::string::npos) return fail(errorf("{} must be formatted as key=value", p));
    out[p.substr(0, eq)] = p.substr(eq + 1);
  }
  // The first use on the command line replaces the default map; later uses add to it and overwrite
  // equal keys.
  if (!changed) {
    m = std::move(out);
  } else {
    for (auto& [k, v] : out) m[k] = v;
  }
  return {};
}

// The pairs come in key order, whatever order they were set in, for example [a=1,b=2].
std::string mapString(const std::map<std::string, std::string>& m) {
  std::vector<std::string> records;
  for (const auto& [k, v] : m) records.push_back(k + "=" + v);
  return "[" + writeCSV(records) + "]";
}

// Tells flagUsages when to leave out the "(default ...)" note. It compares text, so each case must
// match what valueString gives for that kind's zero value.
bool defaultIsZero(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool: return f.defValue == "false";
    case FlagKind::Duration: return f.defValue == "0" || f.defValue == "0s";
    case FlagKind::Int:
    case FlagKind::Int64:
    case FlagKind::Float64: return f.defValue == "0";
    case FlagKind::String: return f.defValue.empty();
    case FlagKind::StringSlice:
    case FlagKind::StringArray: return f.defValue == "[]";
    // Looks at the present value, not at defValue. mapString always adds brackets, so even an
    // empty map gets a note, (default []).
    case FlagKind::StringToString: {
      std::string v = f.valueString();
      return v == "false" || v == "<nil>" || v.empty() || v == "0";
    }
  }
  return false;
}

// "'x'" as Go's %q prints a byte.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // The double quote is printed here as it is; gotext::quote below would escape it.
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  std::string q = gotext::quote(std::string(1, static_cast<char>(c)));
  // Swaps the double quotes that gotext::quote put around the escape for single ones.
  if (c < 0x80) return "'" + q.substr(1, q.size() - 2) + "'";
  std::string s = "'";
  if (c < 0xa0) return fmt::format("'\\u{:04x}'", c);
  // From 0xa0 up the byte is taken as the code point of the same number, so 0xe9 prints as 'é'.
  gotext::appendRune(s, c);
  return s + "'";
}

}  // namespace

// The type behind target picks the parser. Each value is parsed in full before the variable is
// written, so a failed set changes nothing. This reads changed but does not set it; setFlag does
// that afterwards.
Status Flag::set(std::string_view text) {
  return std::visit(
      [&](auto* p) -> Status {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          auto v = parseBool(text);
          if (!v) return fail(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          *p = std::string(text);
        } else if constexpr (std::is_same_v<T, int>) {
          auto v = gotext::parseInt(text, 64);
          if (!v) return fail(v.error());
          // The text is parsed as 64 bits and then checked against int, so with a 32-bit int
          // 3000000000 is out of range rather than cut short.
          if (*v > INT_MAX || *v < INT_MIN) return fail(rangeError("ParseInt", text));
          *p = static_cast<int>(*v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto v = gotext::parseInt(text, 64);
          if (!v) return fail(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, double>) {
          auto v = gotext::parseFloat(text);
          if (!v) return fail(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, Duration>) {
          auto v = gotext::parseDuration(text);
          if (!v) return fail(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::vector<std::string> items;
          // Both list kinds share one target type, and only kind tells them apart: "a,b" is one
          // item for a StringArray and two for a StringSlice.
          if (kind == FlagKind::StringArray) {
            items.emplace_back(text);
          } else {
            auto v = readCSV(text);
            if (!v) return fail(v.error());
            items = std::move(*v);
          }
          // The first value given drops the default list and later ones append: with default [x],
          // the values a and then b leave [a, b].
          if (!changed) p->clear();
          p->insert(p->end(), items.begin(), items.end());
        } else {
          return setStringToString(*p, changed, text);
        }
        return {};
      },
      target);
}

// Gives the variable's present value as text. add calls it once to record defValue, so defaults in
// the help have the same format.
std::string Flag::valueString() const {
  return std::visit(
      [&](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) return *p ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return *p;
        else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) return std::to_string(*p);
        else if constexpr (std::is_same_v<T, double>) return gotext::formatFloat(*p, 'g', -1);
        else if constexpr (std::is_same_v<T, Duration>) return gotext::formatDuration(*p);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "[" + writeCSV(*p) + "]";
        else return mapString(*p);
      },
      target);
}

std::string_view Flag::typeName() const {
  switch (kind) {
    case FlagKind::Bool: return "bool";
    case FlagKind::String: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::Int64: return "int64";
    case FlagKind::Float64: return "float64";
    case FlagKind::Duration: return "duration";
    case FlagKind::StringSlice: return "stringSlice";
    case FlagKind::StringArray: return "stringArray";
    case FlagKind::StringToString: return "stringToString";
  }
  return "";
}

// The target must already hold the default, since defValue is read back through it, and kind must
// fit the type it points to. The flag keeps only the pointer, so the variable has to outlive the
// flag.
Flag& FlagSet::add(std::string_view name, std::string_view shorthand, std::string_view usage, FlagKind kind,
                   Flag::Target target) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->usage = usage;
  f->kind = kind;
  f->target = target;
  f->defValue = f->valueString();
  // Lets a bare --name mean true, and keeps parseFlags from taking the next argument as the value.
  if (kind == FlagKind::Bool) f->noOptDefVal = "true";
  flags_.push_back(std::move(f));
  // The list holds pointers to the flags, so this reference stays good when later flags make the
  // list grow.
  return *flags_.back();
}

Flag& FlagSet::boolVar(bool& t, std::string_view n, std::string_view s, bool def, std::string_view u) {
  // The default is stored before add reads it back; the other typed methods below keep the same
  // order.
  t = def;
  return add(n, s, u, FlagKind::Bool, &t);
}
Flag& FlagSet::stringVar(std::string& t, std::string_view n, std::string_view s, std::string_view def,
                         std::string_view u) {
  t = def;
  return add(n, s, u, FlagKind::String, &t);
}
Flag& FlagSet::intVar(int& t, std::string_view n, std::string_view s, int def, std::string_view u) {
  t = def;
  return add(n, s, u, FlagKind::Int, &t);
}
Flag& FlagSet::int64Var(std::int64_t& t, std::string_view n, std::string_view s, std::int64_t def,
                        std::string_view u) {
  t = def;
  return add(n, s, u, FlagKind::Int64, &t);
}
Flag& FlagSet::float64Var(double& t, std::string_view n, std::string_view s, double def, std::string_view u) {
  t = def;
  return add(n, s, u, FlagKind::Float64, &t);
}
Flag& FlagSet::durationVar(Duration& t, std::string_view n, std::string_view s, Duration def, std::string_view u) {
  t = def;
  return add(n, s, u, FlagKind::Duration, &t);
}
Flag& FlagSet::stringSliceVar(std::vector<std::string>& t, std::string_view n, std::string_view s,
                              std::vector<std::string> def, std::string_view u) {
  t = std::move(def);
  return add(n, s, u, FlagKind::StringSlice, &t);
}
Flag& FlagSet::stringArrayVar(std::vector<std::string>& t, std::string_view n, std::string_view s,
                              std::vector<std::string> def, std::string_view u) {
  t = std::move(def);
  return add(n, s, u, FlagKind::StringArray, &t);
}
Flag& FlagSet::stringToStringVar(std::map<std::string, std::string>& t, std::string_view n, std::string_view s,
                                 std::map<std::string, std::string> def, std::string_view u) {
  t = std::move(def);
  return add(n, s, u, FlagKind::StringToString, &t);
}

// The function is applied to the names asked for, not to those stored by add, so it must return
// names in the form they were added in.
void FlagSet::setNormalizeFunc(std::function<std::string(std::string_view)> fn) { normalize_ = std::move(fn); }

std::string FlagSet::normalizedName(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

// Only the name asked for is normalized. If two flags share a name, the one added first is found.
Flag* FlagSet::lookup(std::string_view name) const {
  std::string n = normalizedName(name);
  for (const auto& f : flags_)
    if (f->name == n) return f.get();
  return nullptr;
}

Flag* FlagSet::shorthandLookup(std::string_view shorthand) const {
  // Without this test an empty shorthand would match the first flag that has none.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

// Applies one value the way pflag's FlagSet.Set does, with its error text.
static Status setFlag(Flag& f, std::string_view value, Writer* warnings) {
  if (auto st = f.set(value); !st) {
    // The error names both forms where there are two, as in: invalid argument "x" for "-p, --port"
    // flag.
    std::string name = !f.shorthand.empty() ? "-" + f.shorthand + ", --" + f.name : "--" + f.name;
    return fail(errorf("invalid argument {} for {} flag: {}", gotext::quote(value), gotext::quote(name),
                       st.error().what()));
  }
  // Must come after f.set, which takes a false value here as the sign to replace the default
  // instead of adding to it.
  f.changed = true;
  // The notice appears each time a deprecated flag is set, and a failed write of it does not fail
  // the flag.
  if (!f.deprecated.empty() && warnings)
    (void)warnings->write(fmt::format("Flag --{} has been deprecated, {}\n", f.name, f.deprecated));
  return {};
}

Status FlagSet::set(std::string_view name, std::string_view value) {
  Flag* f = lookup(name);
  if (!f) return fail(errorf("no such flag -{}", name));
  // The flag counts as changed just as if it had been parsed, but with no writer passed there is
  // no deprecation notice.
  return setFlag(*f, value, nullptr);
}

// An unknown name gives false, the same as a flag that was not set.
bool FlagSet::changed(std::string_view name) const {
  Flag* f = lookup(name);
  return f && f->changed;
}

std::string FlagSet::flagUsages() const {
  std::vector<const Flag*> v;
  for (const auto& f : flags_) v.push_back(f.get());
  // The qualifier is needed because the member function hides the free one of the same name.
  return command::flagUsages(std::move(v));
}

// Works in two passes: the first builds each flag's head and finds the widest, the second pads
// them so the usage texts line up. The list is a copy, so sorting it leaves the caller's order
// alone.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden || !f->deprecated.empty()) continue;
    // Six spaces stand in for "  -p, ", so the long names line up with or without a letter.
    std::string line = !f->shorthand.empty() ? "  -" + f->shorthand + ", --" + f->name : "      --" + f->name;
    std::string varname, usage = f->usage;
    std::size_t q1 = usage.find('`');
    std::size_t q2 = q1 == std::string::npos ? q1 : usage.find('`', q1 + 1);
    // A word in backquotes names the value: "write to `file`" shows file after the flag and "write
    // to file" as the text. With fewer than two backquotes the text stays as it is and the type
    // name is used.
    if (q2 != std::string::npos) {
      varname = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + varname + usage.substr(q2 + 1);
    } else {
      varname = f->typeName();
      if (varname == "bool") varname.clear();
      else if (varname == "float64") varname = "float";
      else if (varname == "int64") varname = "int";
      else if (varname == "stringSlice") varname = "strings";
    }
    if (!varname.empty()) line += " " + varname;
    // The value a bare flag stands for is shown as [=value], except for a bool's usual "true".
    if (!f->noOptDefVal.empty()) {
      if (f->kind == FlagKind::String) line += "[=\"" + f->noOptDefVal + "\"]";
      else if (f->kind != FlagKind::Bool || f->noOptDefVal != "true") line += "[=" + f->noOptDefVal + "]";
    }
    maxlen = std::max(maxlen, line.size() + 1);
    if (!defaultIsZero(*f)) {
      usage += f->kind == FlagKind::String ? " (default " + gotext::quote(f->defValue) + ")"
                                           : " (default " + f->defValue + ")";
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (auto& [head, usage] : lines) {
    out += head;
    // Usage starts after maxlen + 2 characters: if the longest head has 20, maxlen is 21, that
    // head gets 3 spaces and one of 12 gets 11.
    out.append(maxlen - head.size() + 2, ' ');
    for (char c : usage) {
      out += c;
      // Continuation lines are indented to the same column as the first.
      if (c == '\n') out.append(maxlen + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

// Flags are gathered from nearest to farthest: this command's own, its persistent ones, then each
// ancestor's persistent ones. The first flag with a given name wins, so a command can shadow its
// parents.
std::vector<Flag*> Command::mergedFlags() {
  std::vector<Flag*> out;
  auto byName = [&](std::string_view n) -> Flag* {
    for (Flag* f : out)
      if (f->name == n) return f;
    return nullptr;
  };
  auto byShort = [&](std::string_view s) -> Flag* {
    for (Flag* f : out)
      if (!s.empty() && f->shorthand == s) return f;
    return nullptr;
  };
  for (const auto& f : flags_.all()) out.push_back(f.get());
  for (const auto& f : persistentFlags_.all())
    if (!byName(f->name)) out.push_back(f.get());
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistentFlags_.all()) {
      // A letter handed over here is written to the flag itself, so it remains after this call and
      // shows in the help.
      if (Flag* local = byName(f->name)) {
        // A local flag that shadows an inherited one keeps its letter, so
        // `-p` still reaches the flag this command reads.
        if (local != f.get() && local->shorthand.empty() && !f->shorthand.empty() && !byShort(f->shorthand))
          local->shorthand = f->shorthand;
        continue;
      }
      out.push_back(f.get());
    }
  }
  return out;
}

// Flags and plain arguments may be mixed; the plain ones go to parsedArgs_ in order. Flags are set
// as they are met, so those before an error keep their new values.
Status Command::parseFlags(const std::vector<std::string>& args) {
  parsedArgs_.clear();
  // -1 means that no "--" was seen; 0 means that it came before any plain argument.
  argsLenAtDash_ = -1;
  if (disableFlagParsing_) {
    // Everything is passed on untouched, "--" and flags included.
    parsedArgs_ = args;
    return {};
  }
  std::vector<Flag*> flags = mergedFlags();
  auto byName = [&](std::string_view n) -> Flag* {
    for (Flag* f : flags)
      if (f->name == n) return f;
    return nullptr;
  };
  auto byShort = [&](char c) -> Flag* {
    for (Flag* f : flags)
      if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
    return nullptr;
  };
  Writer* warnings = &err();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // An empty string and a lone "-" are plain arguments.
    if (s.size() < 2 || s[0] != '-') {
      parsedArgs_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Counts the plain arguments before "--": a -- b c stores 1 and leaves a, b, c in
        // parsedArgs_.
        argsLenAtDash_ = static_cast<int>(parsedArgs_.size());
        parsedArgs_.insert(parsedArgs_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      // Rejects ---x and --=x. The name has at least one character here, since a bare "--" was
      // dealt with above.
      if (name[0] == '-' || name[0] == '=') return fail(errorf("bad flag syntax: {}", s));
      std::size_t eq = name.find('=');
      std::string_view value;
      bool hasValue = eq != std::string_view::npos;
      // The value must be cut out before name is shortened. Only the first "=" splits, so --a=b=c
      // gives "b=c", and --a= gives an explicit empty value, which hasValue tells apart from none.
      if (hasValue) value = name.substr(eq + 1), name = name.substr(0, eq);
      Flag* f = byName(flags_.normalizedName(name));
      if (!f) return fail(errorf("unknown flag: --{}", name));
      if (!hasValue) {
        // A flag with a bare value never takes the next argument: in --v false, with v a bool,
        // "false" stays a plain argument. Other flags take it even if it starts with "-".
        if (!f->noOptDefVal.empty()) value = f->noOptDefVal;
        else if (i < args.size()) value = args[i++];
        else return fail(errorf("flag needs an argument: {}", s));
      }
      if (auto st = setFlag(*f, value, warnings); !st) return st;
      continue;
    }
    std::string_view shorthands = std::string_view(s).substr(1);
    // Reads a group of letters from the left until a flag takes the rest as its value: with v a
    // bool and p an int, -vp80 sets v to true and p to 80.
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Flag* f = byShort(c);
      // The message shows the group from the unknown letter on, so -vx with only v known reports
      // 'x' in -x.
      if (!f) return fail(errorf("unknown shorthand flag: {} in -{}", quoteByte(static_cast<unsigned char>(c)), shorthands));
      std::string_view value;
      std::string_view rest = shorthands.substr(1);
      // Handles -p=80. At least one character must follow the "="; for -p=, a flag that needs a
      // value gets "=" itself from the branch further down.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        rest = {};
      } else if (!f->noOptDefVal.empty()) {
        // Leaves rest alone, so the letters after this one are read as further flags.
        value = f->noOptDefVal;
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        rest = {};
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return fail(errorf("flag needs an argument: {} in -{}", quoteByte(static_cast<unsigned char>(c)), shorthands));
      }
      if (auto st = setFlag(*f, value, warnings); !st) return st;
      shorthands = rest;
    }
  }
  return {};
}

}  // namespace kelvo::command
