// Patterns of the start-up tables. Building an RE2 costs hundreds of
// thousands of instructions per pattern (counted repetitions most of all),
// and every run of the program builds ~50 of them. The tables use a small
// part of the syntax: anchors, literals, classes, groups, alternation and
// repetition. For that part a pattern compiles into a short program run by a
// Pike VM (linear in the input, leftmost-first like RE2, with UTF-8 handled
// as RE2 does); anything else is handed to RE2 whole.
#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <vector>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::refdata {

namespace {

// The two runes outside ASCII that case-folding reaches from ASCII letters.
constexpr std::uint32_t kLongS = 0x17F;    // folds with s and S
constexpr std::uint32_t kKelvin = 0x212A;  // folds with k and K

// A character class. Runes beyond ASCII belong when listed in `wide`, or,
// when `wideNegated`, when not listed.
struct CharSet {
  std::bitset<128> ascii;
  bool wideNegated = false;
  std::vector<std::uint32_t> wide;

  void add(unsigned char c) { ascii.set(c); }
  void addRange(unsigned char lo, unsigned char hi) {
    for (unsigned c = lo; c <= hi; ++c) ascii.set(c);
  }
  void addWide(std::uint32_t r) {
    for (std::uint32_t w : wide)
      if (w == r) return;
    wide.push_back(r);
  }
  // Adds the other case of every letter, and the two wide runes that fold
  // with k and s.
  void fold() {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
      unsigned upper = c - 'a' + 'A';
      if (ascii[c] || ascii[upper]) {
        ascii.set(c);
        ascii.set(upper);
      }
    }
    if (ascii['k']) addWide(kKelvin);
    if (ascii['s']) addWide(kLongS);
  }
  void negate() {
    ascii.flip();
    wideNegated = !wideNegated;
  }

  // The length of the character at s[i] when it belongs, else 0.
  std::size_t match(std::string_view s, std::size_t i) const {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return ascii[b] ? 1 : 0;
    if (!wideNegated && wide.empty()) return 0;
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      if (i + k >= s.size()) return false;
      auto c = static_cast<unsigned char>(s[i + k]);
      return c >= lo && c <= hi;
    };
    if (wideNegated && wide.empty()) {
      // RE2 reads the whole range beyond ASCII loosely: any lead byte with
      // the right count of continuation bytes, overlong forms included.
      std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
      for (std::size_t k = 1; k < n; ++k)
        if (!cont(k)) return 0;
      return n;
    }
    // Otherwise a rune is decoded exactly (surrogates pass, as in RE2).
    std::uint32_t r = 0;
    std::size_t n = 0;
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      n = 2;
      r = b & 0x1F;
    } else if (b == 0xE0 ? cont(1, 0xA0) && cont(2) : b >= 0xE1 && b <= 0xEF && cont(1) && cont(2)) {
      n = 3;
      r = b & 0x0F;
    } else if (b == 0xF0   ? cont(1, 0x90) && cont(2) && cont(3)
               : b == 0xF4 ? cont(1, 0x80, 0x8F) && cont(2) && cont(3)
                           : b >= 0xF1 && b <= 0xF3 && cont(1) && cont(2) && cont(3)) {
      n = 4;
      r = b & 0x07;
    }
    if (n == 0) return 0;
    for (std::size_t k = 1; k < n; ++k) r = r << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    bool listed = false;
    for (std::uint32_t w : wide) listed = listed || w == r;
    return listed != wideNegated ? n : 0;
  }
};

// A position in the input, or -1 for a group that took no part.
using Cap = std::ptrdiff_t;

enum class Op : std::uint8_t { Char, Split, Jmp, Save, Begin, End, Match };

struct Inst {
  Op op;
  int x = 0;  // Char: the class; Split/Jmp: the first target; Save: the slot
  int y = 0;  // Split: the second target
};

// The parsed form.
struct Node {
  enum Kind { Empty, Char, Begin, End, Concat, Alt, Repeat, Capture } kind = Empty;
  int set = 0;          // Char
  int min = 0;          // Repeat
  int max = 0;          // Repeat; -1 for no bound
  bool greedy = true;   // Repeat
  int group = 0;        // Capture
  std::vector<Node> kids;
};

constexpr int kMaxRepeat = 1000;   // RE2's bound on a counted repetition
constexpr std::size_t kMaxInsts = 4000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The copies a node expands into, nested counts multiplied; RE2 refuses
// nests beyond its bound.
long weight(const Node& n) {
  long w = 1;
  for (const Node& k : n.kids) w = std::max(w, weight(k));
  if (n.kind == Node::Repeat) w *= std::max(n.max < 0 ? n.min : n.max, 1);
  return std::min(w, long{1} << 30);
}

// A recursive-descent parser of the covered syntax; `ok` turns false at the
// first construct outside it (RE2 then decides, errors included).
class Parser {
 public:
  explicit Parser(std::string_view expr) : s_(expr) {}

  bool parse(Node& out, std::vector<CharSet>& sets, int& groups) {
    sets_ = &sets;
    out = alternation();
    groups = groups_;
    return ok_ && pos_ == s_.size();
  }

 private:
  bool more() const { return pos_ < s_.size(); }
  char peek() const { return s_[pos_]; }
  void refuse() { ok_ = false; }

  Node alternation() {
    Node first = concatenation();
    if (!more() || peek() != '|') return first;
    Node alt;
    alt.kind = Node::Alt;
    alt.kids.push_back(std::move(first));
    while (ok_ && more() && peek() == '|') {
      ++pos_;
      alt.kids.push_back(concatenation());
    }
    return alt;
  }

  Node concatenation() {
    Node cat;
    cat.kind = Node::Concat;
    while (ok_ && more() && peek() != '|' && peek() != ')') {
      if (flagGroup()) continue;
      Node atom = this->atom();
      if (!ok_) break;
      repetition(atom);
      cat.kids.push_back(std::move(atom));
    }
    return cat;
  }

  // "(?i)": case-folding for the rest of the enclosing group.
  bool flagGroup() {
    if (s_.substr(pos_, 4) != "(?i)") return false;
    pos_ += 4;
    fold_ = true;
    return true;
  }

  Node atom() {
    Node n;
    char c = peek();
    switch (c) {
      case '^': ++pos_; n.kind = Node::Begin; return n;
      case '$': ++pos_; n.kind = Node::End; return n;
      case '(': return group();
      case '[': return charClass();
      case '\\': return escape();
      case '.': case '*': case '+': case '?': refuse(); return n;
      case '{':
        if (countedAhead()) refuse();  // a repetition of nothing
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) refuse();
        break;
    }
    ++pos_;
    CharSet set;
    set.add(static_cast<unsigned char>(c));
    return charNode(std::move(set));
  }

  Node group() {
    ++pos_;
    bool capture = true;
    if (s_.substr(pos_, 2) == "?:") {
      capture = false;
      pos_ += 2;
    } else if (more() && peek() == '?') {
      refuse();
      return {};
    }
    int index = capture ? ++groups_ : 0;
    bool savedFold = fold_;
    Node body = alternation();
    fold_ = savedFold;
    if (!more() || peek() != ')') {
      refuse();
      return {};
    }
    ++pos_;
    if (!capture) return body;
    Node n;
    n.kind = Node::Capture;
    n.group = index;
    n.kids.push_back(std::move(body));
    return n;
  }

  // The escapes of literal punctuation, \d and \s.
  bool escapeInto(CharSet& set) {
    if (pos_ + 1 >= s_.size()) return false;
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'd': set.addRange('0', '9'); return true;
      case 's':
        for (char w : {'\t', '\n', '\f', '\r', ' '}) set.add(static_cast<unsigned char>(w));
        return true;
      default: break;
    }
    if (std::string_view(".\\{}*+?()[]|^$-").find(e) == std::string_view::npos) return false;
    set.add(static_cast<unsigned char>(e));
    return true;
  }

  Node escape() {
    CharSet set;
    if (!escapeInto(set)) {
      refuse();
      return {};
    }
    return charNode(std::move(set));
  }

  Node charClass() {
    ++pos_;
    CharSet set;
    bool negated = more() && peek() == '^';
    if (negated) ++pos_;
    bool first = true;
    while (ok_) {
      if (!more()) return refuse(), Node{};
      char c = peek();
      if (c == ']' && !first) break;
      first = false;
      if (c == '[' || static_cast<unsigned char>(c) >= 0x80) return refuse(), Node{};
      if (c == '\\') {
        CharSet escaped;
        std::size_t at = pos_;
        if (!escapeInto(escaped)) return refuse(), Node{};
        bool single = escaped.ascii.count() == 1 && s_[at + 1] != 'd' && s_[at + 1] != 's';
        if (!single) {
          set.ascii |= escaped.ascii;
          continue;
        }
        // A single escaped character may start a range.
        unsigned char lo = 0;
        while (!escaped.ascii[lo]) ++lo;
        if (!rangeFrom(set, lo)) return refuse(), Node{};
        continue;
      }
      ++pos_;
      if (!rangeFrom(set, static_cast<unsigned char>(c))) return refuse(), Node{};
    }
    ++pos_;  // ']'
    if (fold_) set.fold();
    if (negated) set.negate();
    Node n;
    n.kind = Node::Char;
    n.set = static_cast<int>(sets_->size());
    sets_->push_back(std::move(set));
    return n;
  }

  // After lo inside a class: "-hi" makes a range, unless '-' ends the class.
  bool rangeFrom(CharSet& set, unsigned char lo) {
    if (pos_ + 1 < s_.size() && peek() == '-' && s_[pos_ + 1] != ']') {
      char hi = s_[pos_ + 1];
      if (hi == '\\' || hi == '[' || static_cast<unsigned char>(hi) >= 0x80 ||
          static_cast<unsigned char>(hi) < lo)
        return false;
      pos_ += 2;
      set.addRange(lo, static_cast<unsigned char>(hi));
      return true;
    }
    set.add(lo);
    return true;
  }

  Node charNode(CharSet set) {
    if (fold_) set.fold();
    Node n;
    n.kind = Node::Char;
    n.set = static_cast<int>(sets_->size());
    sets_->push_back(std::move(set));
    return n;
  }

  // Whether "{n}", "{n,}" or "{n,m}" starts at pos_; RE2 reads any other
  // '{' as a literal.
  bool countedAhead(int* min = nullptr, int* max = nullptr, std::size_t* end = nullptr) const {
    std::size_t i = pos_ + 1;
    auto number = [&](int& v) {
      std::size_t start = i;
      long n = 0;
      while (i < s_.size() && isDigit(s_[i])) {
        n = n * 10 + (s_[i] - '0');
        if (n > 100000) n = 100000;
        ++i;
      }
      v = static_cast<int>(n);
      return i > start;
    };
    int lo = 0, hi = 0;
    if (!number(lo)) return false;
    if (i < s_.size() && s_[i] == '}') {
      hi = lo;
    } else if (i < s_.size() && s_[i] == ',') {
      ++i;
      if (i < s_.size() && s_[i] == '}') {
        hi = -1;
      } else if (!number(hi) || i >= s_.size() || s_[i] != '}') {
        return false;
      }
    } else {
      return false;
    }
    if (min) *min = lo;
    if (max) *max = hi;
    if (end) *end = i + 1;
    return true;
  }

  void repetition(Node& atom) {
    if (!more()) return;
    int min = 0, max = 0;
    std::size_t end = 0;
    char c = peek();
    if (c == '*') {
      max = -1, end = pos_ + 1;
    } else if (c == '+') {
      min = 1, max = -1, end = pos_ + 1;
    } else if (c == '?') {
      max = 1, end = pos_ + 1;
    } else if (c != '{' || !countedAhead(&min, &max, &end)) {
      return;
    }
    if (atom.kind == Node::Begin || atom.kind == Node::End || min > kMaxRepeat || max > kMaxRepeat ||
        (max >= 0 && max < min)) {
      refuse();
      return;
    }
    pos_ = end;
    bool greedy = true;
    if (more() && peek() == '?') {
      greedy = false;
      ++pos_;
    }
    // A second operator ("a**") is an error RE2 names.
    if (more() && (peek() == '*' || peek() == '+' || peek() == '?' || (peek() == '{' && countedAhead()))) {
      refuse();
      return;
    }
    Node rep;
    rep.kind = Node::Repeat;
    rep.min = min;
    rep.max = max;
    rep.greedy = greedy;
    rep.kids.push_back(std::move(atom));
    if (weight(rep) > kMaxRepeat) refuse();
    atom = std::move(rep);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  bool fold_ = false;
  int groups_ = 0;
  std::vector<CharSet>* sets_ = nullptr;
};

}  // namespace

// The compiled program and what a run needs to know about it.
struct Pattern::Program {
  std::vector<Inst> insts;
  std::vector<CharSet> sets;
  int groups = 0;
  bool anchored = false;  // starts with ^ on every path: one start position

  // The instructions emit() writes for n.
  static std::size_t size(const Node& n) {
    std::size_t kids = 0;
    for (const Node& k : n.kids) kids += size(k);
    switch (n.kind) {
      case Node::Empty: return 0;
      case Node::Char: case Node::Begin: case Node::End: return 1;
      case Node::Concat: return kids;
      case Node::Capture: return kids + 2;
      case Node::Alt: return kids + 2 * (n.kids.size() - 1);
      case Node::Repeat:
        if (n.max < 0) return kids * static_cast<std::size_t>(n.min) + kids + 2;
        return kids * static_cast<std::size_t>(n.max) + static_cast<std::size_t>(n.max - n.min);
    }
    return 0;
  }

  void emit(const Node& n) {
    switch (n.kind) {
      case Node::Empty: return;
      case Node::Char: insts.push_back({Op::Char, n.set}); return;
      case Node::Begin: insts.push_back({Op::Begin}); return;
      case Node::End: insts.push_back({Op::End}); return;
      case Node::Concat:
        for (const Node& k : n.kids) emit(k);
        return;
      case Node::Capture:
        insts.push_back({Op::Save, 2 * n.group});
        emit(n.kids[0]);
        insts.push_back({Op::Save, 2 * n.group + 1});
        return;
      case Node::Alt: {
        std::vector<std::size_t> jumps;
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          std::size_t split = insts.size();
          bool last = i + 1 == n.kids.size();
          if (!last) insts.push_back({Op::Split});
          emit(n.kids[i]);
          if (last) break;
          jumps.push_back(insts.size());
          insts.push_back({Op::Jmp});
          insts[split].x = static_cast<int>(split + 1);
          insts[split].y = static_cast<int>(insts.size());
        }
        for (std::size_t j : jumps) insts[j].x = static_cast<int>(insts.size());
        return;
      }
      case Node::Repeat: {
        const Node& body = n.kids[0];
        for (int i = 0; i < n.min; ++i) emit(body);
        if (n.max < 0) {  // body*
          std::size_t split = insts.size();
          insts.push_back({Op::Split});
          emit(body);
          insts.push_back({Op::Jmp, static_cast<int>(split)});
          branch(split, split + 1, insts.size(), n.greedy);
          return;
        }
        // (body(body(...)?)?)?, as RE2 expands a counted repetition.
        std::vector<std::size_t> splits;
        for (int i = n.min; i < n.max; ++i) {
          splits.push_back(insts.size());
          insts.push_back({Op::Split});
          emit(body);
        }
        for (std::size_t sp : splits) branch(sp, sp + 1, insts.size(), n.greedy);
        return;
      }
    }
  }

  void branch(std::size_t at, std::size_t body, std::size_t out, bool greedy) {
    insts[at].x = static_cast<int>(greedy ? body : out);
    insts[at].y = static_cast<int>(greedy ? out : body);
  }

  static bool startsAnchored(const Node& n) {
    switch (n.kind) {
      case Node::Begin: return true;
      case Node::Concat: return !n.kids.empty() && startsAnchored(n.kids[0]);
      case Node::Capture: return startsAnchored(n.kids[0]);
      case Node::Alt:
        for (const Node& k : n.kids)
          if (!startsAnchored(k)) return false;
        return true;
      default: return false;
    }
  }

  // A list of threads at one position, in priority order. A thread that is
  // inside a multi-byte character waits with the bytes still to pass, so
  // threads keep the order they would have in a byte-wise machine.
  struct Threads {
    std::vector<int> sparse, dense;  // keys: pc * 4 + bytes still to pass
    std::vector<Cap> caps;           // ncap slots per dense entry
    int ncap = 0;

    void reset(std::size_t keys, int n) {
      sparse.assign(keys, 0);
      dense.clear();
      dense.reserve(keys);
      caps.assign(keys * static_cast<std::size_t>(n), -1);
      ncap = n;
    }
    bool has(int key) const {
      int i = sparse[static_cast<std::size_t>(key)];
      return i < static_cast<int>(dense.size()) && dense[static_cast<std::size_t>(i)] == key;
    }
    Cap* add(int key) {
      sparse[static_cast<std::size_t>(key)] = static_cast<int>(dense.size());
      dense.push_back(key);
      return capsOf(dense.size() - 1);
    }
    // By pointer arithmetic, not indexing: a pattern without captures has
    // no slots at all.
    Cap* capsOf(std::size_t i) { return caps.data() + i * static_cast<std::size_t>(ncap); }
  };

  // Follows the empty moves from pc at position pos, adding the threads
  // that wait for a character (or match) to list, in priority order.
  void follow(Threads& list, int pc, std::vector<Cap>& caps, std::size_t pos, std::size_t size) const {
    int key = pc * 4;
    if (list.has(key)) return;
    Cap* slot = list.add(key);
    const Inst& in = insts[static_cast<std::size_t>(pc)];
    switch (in.op) {
      case Op::Jmp: follow(list, in.x, caps, pos, size); return;
      case Op::Split:
        follow(list, in.x, caps, pos, size);
        follow(list, in.y, caps, pos, size);
        return;
      case Op::Save:
        if (in.x < list.ncap) {
          Cap old = caps[static_cast<std::size_t>(in.x)];
          caps[static_cast<std::size_t>(in.x)] = static_cast<Cap>(pos);
          follow(list, pc + 1, caps, pos, size);
          caps[static_cast<std::size_t>(in.x)] = old;
        } else {
          follow(list, pc + 1, caps, pos, size);
        }
        return;
      case Op::Begin:
        if (pos == 0) follow(list, pc + 1, caps, pos, size);
        return;
      case Op::End:
        if (pos == size) follow(list, pc + 1, caps, pos, size);
        return;
      case Op::Char:
      case Op::Match:
        std::copy(caps.begin(), caps.end(), slot);
        return;
    }
  }

  // Runs the program over s; fills caps (ncap entries) from the leftmost
  // match and returns whether there is one. ncap 0 stops at the first match.
  bool run(std::string_view s, int ncap, std::vector<Cap>& out) const {
    std::size_t keys = insts.size() * 4;
    Threads cur, next;
    cur.reset(keys, ncap);
    next.reset(keys, ncap);
    std::vector<Cap> caps(static_cast<std::size_t>(ncap), -1);
    bool matched = false;
    for (std::size_t pos = 0;; ++pos) {
      if (!matched && (pos == 0 || !anchored)) {
        std::fill(caps.begin(), caps.end(), -1);
        follow(cur, 0, caps, pos, s.size());
      }
      if (cur.dense.empty()) break;
      next.dense.clear();
      for (std::size_t i = 0; i < cur.dense.size(); ++i) {
        int key = cur.dense[i];
        int pc = key / 4;
        int waiting = key % 4;
        Cap* tc = cur.capsOf(i);
        if (waiting > 0) {
          if (waiting == 1) {
            caps.assign(tc, tc + ncap);
            follow(next, pc + 1, caps, pos + 1, s.size());
          } else if (!next.has(key - 1)) {
            std::copy(tc, tc + ncap, next.add(key - 1));
          }
          continue;
        }
        const Inst& in = insts[static_cast<std::size_t>(pc)];
        if (in.op == Op::Match) {
          matched = true;
          out.assign(tc, tc + ncap);
          if (ncap == 0) return true;
          break;  // threads after this one have lower priority
        }
        if (in.op != Op::Char || pos >= s.size()) continue;
        std::size_t n = sets[static_cast<std::size_t>(in.x)].match(s, pos);
        if (n == 1) {
          caps.assign(tc, tc + ncap);
          follow(next, pc + 1, caps, pos + 1, s.size());
        } else if (n > 1) {
          int wait = pc * 4 + static_cast<int>(n) - 1;
          if (!next.has(wait)) std::copy(tc, tc + ncap, next.add(wait));
        }
      }
      std::swap(cur, next);
      if (pos >= s.size()) break;
    }
    return matched;
  }
};

Pattern::Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::compile(std::string_view name, std::string_view expr) {
  Pattern p;
  p.expr_ = std::string(expr);
  auto prog = std::make_unique<Program>();
  Node tree;
  if (Parser(p.expr_).parse(tree, prog->sets, prog->groups) && Program::size(tree) <= kMaxInsts) {
    prog->insts.reserve(Program::size(tree) + 3);
    prog->insts.push_back({Op::Save, 0});
    prog->emit(tree);
    prog->insts.push_back({Op::Save, 1});
    prog->insts.push_back({Op::Match});
    prog->anchored = Program::startsAnchored(tree);
    p.prog_ = std::move(prog);
    return p;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  p.re_ = std::make_unique<RE2>(p.expr_, opts);
  if (!p.re_->ok()) return fail(errorf("pattern {}: {}", name, p.re_->error()));
  return p;
}

bool Pattern::onRE2() const { return re_ != nullptr; }

bool Pattern::matches(std::string_view s) const {
  if (prog_) {
    std::vector<Cap> caps;
    return prog_->run(s, 0, caps);
  }
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

std::optional<std::string_view> Pattern::find(std::string_view s) const {
  auto m = submatches(s, 0);
  if (!m) return std::nullopt;
  return (*m)[0];
}

std::optional<std::vector<std::string_view>> Pattern::submatches(std::string_view s) const {
  return submatches(s, prog_ ? prog_->groups : re_->NumberOfCapturingGroups());
}

std::optional<std::vector<std::string_view>> Pattern::submatches(std::string_view s, int groups) const {
  std::vector<std::string_view> out(static_cast<std::size_t>(groups) + 1);
  if (prog_) {
    std::vector<Cap> caps;
    if (!prog_->run(s, 2 * (groups + 1), caps)) return std::nullopt;
    for (std::size_t g = 0; g < out.size(); ++g) {
      Cap from = caps[2 * g], to = caps[2 * g + 1];
      if (from >= 0 && to >= from) out[g] = s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
    return out;
  }
  std::vector<re2::StringPiece> m(out.size());
  if (!re_->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, m.data(),
                  static_cast<int>(m.size())))
    return std::nullopt;
  for (std::size_t g = 0; g < out.size(); ++g)
    if (m[g].data() != nullptr) out[g] = std::string_view(m[g].data(), m[g].size());
  return out;
}

}  // namespace kelvo::refdata
