/*
 * Reads one e-mail address, bare or in angle brackets after an optional display name, and returns
 * only the address. The parser works by eating the front of one shared view, s_, so what a method
 * leaves there is what the next one reads. address() first tries a bare address; if that fails,
 * addrSpec() has put s_ back and the same text is read again as a name and a bracketed address.
 * single() then accepts nothing but blanks and comments up to the end.
 */
#include <string>

#include "internal/gotext/gotext.h"
#include "internal/netaddr/netaddr.h"

namespace kelvo::netaddr {

namespace {

// net/mail's address reader, for one address without groups.
class AddrParser {
 public:
  explicit AddrParser(std::string_view s) : s_(s) {}

  Result<std::string> single() {
    auto addr = address();
    if (!addr) return addr;
    if (!skipCFWS()) return fail(newError("mail: misformatted parenthetical comment"));
    if (!s_.empty()) return fail(newError("mail: expected single address"));
    return addr;
  }

 private:
  // Every code point from 0x80 up counts as visible, which lets non-ASCII names and domains
  // through.
  static bool isVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
  static bool isAtext(char32_t r, bool dot) {
    switch (r) {
      case '.': return dot;
      case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@':
      case '\\': case ',': case '"':
        return false;
      default:
        return isVchar(r);
    }
  }
  static bool isQtext(char32_t r) { return r != '\\' && r != '"' && isVchar(r); }
  static bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }
  static bool isDtext(char32_t r) { return r != '[' && r != ']' && r != '\\' && isVchar(r); }

  void skipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }
  bool consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // On success s_ starts just past the matching ")"; on failure it is unchanged. For "(a(b)c)"
  // depth goes 1, 2, 1, 0 and seven bytes are removed.
  bool skipComment() {
    // s_ starts with "("; nested comments and quoted pairs allowed.
    int depth = 1;
    std::size_t i = 1;
    for (; i < s_.size() && depth > 0; ++i) {
      if (s_[i] == '\\') {
        // Steps over the escaped character, so "\)" does not close the comment.
        ++i;
      } else if (s_[i] == '(') {
        ++depth;
      } else if (s_[i] == ')') {
        --depth;
      }
    }
    if (depth > 0) return false;
    s_.remove_prefix(i);
    return true;
  }
  bool skipCFWS() {
    skipSpace();
    while (!s_.empty() && s_[0] == '(') {
      if (!skipComment()) return false;
      skipSpace();
    }
    return true;
  }

  Result<std::string> atom(bool dot, bool permissive) {
    std::size_t i = 0;
    while (i < s_.size()) {
      auto r = gotext::decodeRune(s_.substr(i));
      // A size of 1 marks a broken byte; a U+FFFD really present in the text takes three bytes and
      // is let through.
      if (r.size == 1 && r.rune == 0xFFFD) return fail(newError("mail: invalid utf-8 in address"));
      if (!isAtext(r.rune, dot)) break;
      i += r.size;
    }
    if (i == 0) return fail(newError("mail: invalid string"));
    std::string a(s_.substr(0, i));
    s_.remove_prefix(i);
    // The dot rules hold for addresses only; phrase() passes permissive so that a display name may
    // contain "J." or "...". By now s_ has moved on, so a caller that wants to retry after a
    // failure must put it back itself.
    if (!permissive) {
      if (a.front() == '.') return fail(newError("mail: leading dot in atom"));
      if (a.find("..") != std::string::npos) return fail(newError("mail: double dot in atom"));
      if (a.back() == '.') return fail(newError("mail: trailing dot in atom"));
    }
    return a;
  }

  // Expects s_ to start with a quote. The result has the outer quotes and the escaping backslashes
  // removed, so "a\"b" in quotes gives a"b; s_ moves only on success.
  Result<std::string> quotedString() {
    std::string out;
    std::size_t i = 1;
    bool escaped = false;
    for (;;) {
      if (i >= s_.size()) return fail(newError("mail: unclosed quoted-string"));
      auto r = gotext::decodeRune(s_.substr(i));
      if (r.size == 1 && r.rune == 0xFFFD) return fail(newError("mail: invalid utf-8 in quoted-string"));
      if (escaped) {
        if (!isVchar(r.rune) && !isWSP(r.rune)) return fail(newError("mail: bad character in quoted-string"));
        out.append(s_.substr(i, r.size));
        escaped = false;
      } else if (r.rune == '"') {
        // The break skips the step at the loop's end, so the closing quote is passed here.
        ++i;
        break;
      } else if (r.rune == '\\') {
        escaped = true;
      } else if (isQtext(r.rune) || isWSP(r.rune)) {
        out.append(s_.substr(i, r.size));
      } else {
        return fail(newError("mail: bad character in quoted-string"));
      }
      i += r.size;
    }
    s_.remove_prefix(i);
    return out;
  }

  Result<std::string> addrSpec() {
    std::string_view orig = s_;
    // Failures go through here because address() rereads the same text as a display name.
    auto restore = [&](Error e) {
      s_ = orig;
      return fail(std::move(e));
    };
    skipSpace();
    if (s_.empty()) return restore(newError("mail: no addr-spec"));
    bool quoted = s_[0] == '"';
    Result<std::string> local = quoted ? quotedString() : atom(true, false);
    if (!local) return restore(local.error());
    if (quoted && local->empty()) return restore(newError("mail: empty quoted-string in addr-spec"));
    if (!consume('@')) return restore(newError("mail: missing @ in addr-spec"));
    skipSpace();
    if (s_.empty()) return restore(newError("mail: no domain in addr-spec"));
    std::string domain;
    if (s_[0] == '[') {
      std::size_t i = 1;
      while (i < s_.size() && s_[i] != ']') {
        auto r = gotext::decodeRune(s_.substr(i));
        if (!isDtext(r.rune)) return restore(newError("mail: bad character in domain-literal"));
        i += r.size;
      }
      if (i >= s_.size()) return restore(newError("mail: unclosed domain-literal"));
      domain = std::string(s_.substr(0, i + 1));
      s_.remove_prefix(i + 1);
    } else {
      auto d = atom(true, false);
      if (!d) return restore(d.error());
      domain = std::move(*d);
    }
    return *local + "@" + domain;
  }

  Result<std::string> phrase() {
    int words = 0;
    Error last = newError("mail: invalid string");
    for (;;) {
      if (words > 0 && !skipCFWS()) return fail(newError("mail: misformatted parenthetical comment"));
      skipSpace();
      if (s_.empty()) break;
      auto w = s_[0] == '"' ? quotedString() : atom(true, true);
      if (!w) {
        last = w.error();
        break;
      }
      ++words;
    }
    if (words == 0) return fail(newError("mail: missing word in phrase: " + last.what()));
    return std::string();
  }

  Result<std::string> address() {
    skipSpace();
    if (s_.empty()) return fail(newError("mail: no address"));
    if (auto spec = addrSpec()) {
      skipSpace();
      if (!s_.empty() && s_[0] == '(' && !skipComment()) return fail(newError("mail: misformatted parenthetical comment"));
      return spec;
    }
    std::string_view nameStart = s_;
    // s_[0] is valid because s_ was not empty before addrSpec(), which restored it.
    if (s_[0] != '<') {
      auto name = phrase();
      if (!name) return fail(name.error());
    }
    std::string_view displayName = nameStart.substr(0, nameStart.size() - s_.size());
    skipSpace();
    if (!consume('<')) {
      // Picks the message only. "ann" alone looks like an address cut short and reports the
      // missing @; "Ann Lee" has a space, so it reports the missing angle brackets.
      bool atext = true;
      for (std::size_t i = 0; i < displayName.size();) {
        auto r = gotext::decodeRune(displayName.substr(i));
        if (!isAtext(r.rune, true)) {
          atext = false;
          break;
        }
        i += r.size;
      }
      if (atext) return fail(newError("mail: missing @ in addr-spec"));
      return fail(newError("mail: no angle-addr"));
    }
    auto spec = addrSpec();
    if (!spec) return spec;
    if (!consume('>')) return fail(newError("mail: unclosed angle-addr"));
    return spec;
  }

  // The unread rest of the caller's text, which must stay alive while the parser is in use.
  std::string_view s_;
};

}  // namespace

Result<std::string> parseMailAddress(std::string_view s) { return AddrParser(s).single(); }

}  // namespace kelvo::netaddr
