#include "inference/exceptions/extractor_strategy/pattern.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "inference/companion.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// ---- symbols -----------------------------------------------------------------------------
//
// Every table pattern is case-insensitive, and Python's engine compares a character with a
// letter by its lowercase form (and a few more equivalents: dotless i with i, long s with
// s). A character is therefore reduced to one of 136 symbols: its lowercase form, or its
// equivalent, when that is ASCII; otherwise one of eight symbols for what `\s`, `\d` and
// `\w` say of it. Patterns whose literals and ranges are ASCII tell nothing more apart.

constexpr int kSymbols = 136;
constexpr uint8_t kOther = 128, kSpace = 1, kDigit = 2, kWord = 4;
using SymbolSet = std::bitset<kSymbols>;

struct Reduction {
  uint8_t below_256[256];
  std::unordered_map<Py_UCS4, uint8_t> equivalents;  // non-ASCII lowercase -> its ASCII equivalent
  bool word[kSymbols];
  SymbolSet space, digit, words;
};

Reduction& reduction() {
  static Reduction r;
  return r;
}

bool is_word(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }

uint8_t reduce(Py_UCS4 c) {
  Reduction& r = reduction();
  Py_UCS4 lower = Py_UNICODE_TOLOWER(c);
  if (lower < 128) return static_cast<uint8_t>(lower);
  if (auto it = r.equivalents.find(lower); it != r.equivalents.end()) return it->second;
  return static_cast<uint8_t>(kOther | (Py_UNICODE_ISSPACE(c) ? kSpace : 0) |
                              (Py_UNICODE_ISDECIMAL(c) ? kDigit : 0) | (is_word(c) ? kWord : 0));
}

// ---- syntax ------------------------------------------------------------------------------

struct Unsupported {};  // a form left to Python's engine

struct Node {
  enum class Kind : uint8_t { Set, Concat, Alt, Repeat, Boundary, Look };
  Kind kind = Kind::Concat;
  SymbolSet set;
  std::vector<Node> kids;
  int min = 0, max = -1;  // Repeat; -1: no bound
  bool negated = false;   // Boundary: \B; Look: (?!...)
};

constexpr int kMaxRepeat = 100;
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::u32string text) : p_(std::move(text)) {}

  Node parse() {
    leading_flags();
    Node n = alternation(0);
    if (i_ != p_.size()) throw Unsupported{};
    return n;
  }

 private:
  bool at(char32_t c) const { return i_ < p_.size() && p_[i_] == c; }
  char32_t take() {
    if (i_ >= p_.size()) throw Unsupported{};
    return p_[i_++];
  }

  // (?i), (?s), (?m), (?u) and their combinations at the start; `m` bears only on ^ and
  // $, which are not read here.
  void leading_flags() {
    while (p_.compare(i_, 2, U"(?") == 0) {
      size_t j = i_ + 2;
      bool dotall = dotall_;
      for (; j < p_.size() && p_[j] != ')'; ++j) {
        if (p_[j] == 's') dotall = true;
        else if (p_[j] != 'i' && p_[j] != 'm' && p_[j] != 'u') return;  // not flags alone
      }
      if (j >= p_.size() || j == i_ + 2) return;
      dotall_ = dotall;
      i_ = j + 1;
    }
  }

  Node alternation(int depth) {
    if (depth > kMaxDepth) throw Unsupported{};
    Node alt;
    alt.kind = Node::Kind::Alt;
    alt.kids.push_back(sequence(depth));
    while (at('|')) {
      ++i_;
      alt.kids.push_back(sequence(depth));
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  Node sequence(int depth) {
    Node seq;
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      Node item = atom(depth);
      quantified(item);
      seq.kids.push_back(std::move(item));
    }
    return seq;
  }

  static int number(const std::u32string& digits) {
    if (digits.size() > 4) throw Unsupported{};
    int n = 0;
    for (char32_t d : digits) n = n * 10 + static_cast<int>(d - '0');
    return n;
  }

  void quantified(Node& item) {
    int min, max;
    if (at('*')) min = 0, max = -1;
    else if (at('+')) min = 1, max = -1;
    else if (at('?')) min = 0, max = 1;
    else if (at('{')) {
      size_t j = i_ + 1;
      std::u32string lo, hi;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') lo += p_[j++];
      bool comma = j < p_.size() && p_[j] == ',';
      if (comma)
        for (++j; j < p_.size() && p_[j] >= '0' && p_[j] <= '9';) hi += p_[j++];
      if (j >= p_.size() || p_[j] != '}' || (lo.empty() && !comma)) throw Unsupported{};  // a literal {
      min = lo.empty() ? 0 : number(lo);
      max = comma ? (hi.empty() ? -1 : number(hi)) : min;
      if (min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && max < min)) throw Unsupported{};
      i_ = j;
    } else {
      return;
    }
    ++i_;
    if (at('+')) throw Unsupported{};  // possessive
    if (at('?')) ++i_;               // lazy: the same texts match
    if (item.kind == Node::Kind::Boundary || item.kind == Node::Kind::Look) throw Unsupported{};
    Node repeat;
    repeat.kind = Node::Kind::Repeat;
    repeat.min = min;
    repeat.max = max;
    repeat.kids.push_back(std::move(item));
    item = std::move(repeat);
  }

  Node atom(int depth) {
    char32_t c = take();
    switch (c) {
      case '(': {
        Node inner;
        if (at('?')) {
          ++i_;
          char32_t kind = take();
          if (kind == '=' || kind == '!') {
            inner.kind = Node::Kind::Look;
            inner.negated = kind == '!';
            inner.kids.push_back(alternation(depth + 1));
          } else if (kind == ':') {
            inner = alternation(depth + 1);
          } else if (kind == 'P' && at('<')) {
            while (take() != '>') {}
            inner = alternation(depth + 1);
          } else {
            throw Unsupported{};
          }
        } else {
          inner = alternation(depth + 1);
        }
        if (take() != ')') throw Unsupported{};
        return inner;
      }
      case '[':
        return set_node(char_class());
      case '.': {
        SymbolSet all;
        all.set();
        if (!dotall_) all.reset('\n');
        return set_node(all);
      }
      case '\\':
        return escape();
      case '^': case '$': case '*': case '+': case '?': case '{': case ')': case '|':
        throw Unsupported{};
      default:
        return set_node(literal(c));
    }
  }

  static Node set_node(const SymbolSet& s) {
    Node n;
    n.kind = Node::Kind::Set;
    n.set = s;
    return n;
  }

  static SymbolSet literal(char32_t c) {
    uint8_t s = reduce(c);
    if (s >= kOther) throw Unsupported{};  // a non-ASCII letter: its case partners are not kept apart
    SymbolSet set;
    set.set(s);
    return set;
  }

  static SymbolSet category(char32_t e) {
    Reduction& r = reduction();
    switch (e) {
      case 'd': return r.digit;
      case 'D': return ~r.digit;
      case 's': return r.space;
      case 'S': return ~r.space;
      case 'w': return r.words;
      case 'W': return ~r.words;
      default: throw Unsupported{};
    }
  }

  static bool is_category(char32_t e) { return e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W'; }

  // The character of an escape that stands for one (after the backslash), or throws.
  char32_t escaped_char(char32_t e) {
    switch (e) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'f': return '\f';
      case 'v': return '\v';
      case 'a': return '\a';
      case 'x': return hex(2);
      case 'u': return hex(4);
      case 'U': return hex(8);
      default: break;
    }
    if (e < 128 && (std::isalnum(static_cast<int>(e)) != 0)) throw Unsupported{};  // \A \Z \1 \g \N ...
    return e;
  }

  char32_t hex(int digits) {
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      char32_t d = take();
      int x = d >= '0' && d <= '9' ? static_cast<int>(d - '0')
              : (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? static_cast<int>((d | 0x20) - 'a' + 10)
                                                      : -1;
      if (x < 0) throw Unsupported{};
      v = v * 16 + static_cast<char32_t>(x);
    }
    if (v > 0x10FFFF) throw Unsupported{};
    return v;
  }

  Node escape() {
    char32_t e = take();
    if (is_category(e)) return set_node(category(e));
    if (e == 'b' || e == 'B') {
      Node n;
      n.kind = Node::Kind::Boundary;
      n.negated = e == 'B';
      return n;
    }
    return set_node(literal(escaped_char(e)));
  }

  // One member of a class that stands for a character: a literal or an escape.
  char32_t class_char(char32_t c) {
    if (c != '\\') return c;
    char32_t e = take();
    if (e == 'b') return '\b';
    return escaped_char(e);
  }

  SymbolSet char_class() {
    bool negate = at('^');
    if (negate) ++i_;
    SymbolSet set;
    bool cased = false, categories = false, first = true;
    for (;;) {
      char32_t c = take();
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\' && i_ < p_.size() && is_category(p_[i_])) {
        set |= category(take());
        categories = true;
        continue;
      }
      char32_t lo = class_char(c), hi = lo;
      if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        char32_t end = take();
        if (end == '\\' && i_ < p_.size() && is_category(p_[i_])) throw Unsupported{};
        hi = class_char(end);
        if (hi < lo) throw Unsupported{};
      }
      if (hi >= 128) throw Unsupported{};
      for (char32_t x = lo; x <= hi; ++x) {
        set |= literal(x);
        cased = cased || Py_UNICODE_TOLOWER(x) != Py_UNICODE_TOUPPER(x);
      }
    }
    // Python's engine reads a class holding letters through the lowercase form of the
    // character, categories included: not followed here.
    if (cased && categories) throw Unsupported{};
    return negate ? ~set : set;
  }

  std::u32string p_;
  size_t i_ = 0;
  bool dotall_ = false;
};

// ---- automata ----------------------------------------------------------------------------

struct State {
  enum class Op : uint8_t { Char, Split, Boundary, Match };
  Op op;
  bool negated = false;
  int set = -1;
  int out = -1, out1 = -1;
};

constexpr size_t kMaxStates = 4096;      // of the program built from one pattern
constexpr size_t kMaxDfaStates = 2048;   // kept per pattern; past it the cache starts again
constexpr int32_t kUnknown = -3, kMatched = -2, kDead = -1;

// Reads a text once, keeping the set of program states alive at each position: a
// deterministic automaton built as the texts need its states, and kept.
class Automaton {
 public:
  explicit Automaton(const Node& root) {
    int match = add({State::Op::Match});
    start_ = build(root, match);
    mark_.assign(states_.size(), 0);
  }
  // The same program with none of the other's states built yet.
  struct Fresh {};
  Automaton(const Automaton& other, Fresh)
      : states_(other.states_), sets_(other.sets_), start_(other.start_), mark_(states_.size(), 0) {}

  // Whether a prefix of the text is matched (the positions' word boundaries read as the
  // whole text gives them).
  // Whether the empty text is matched: Python's engine takes neither \b nor \B to hold in it.
  bool matches_empty() {
    std::vector<int> chars;
    return closure({start_}, false, false, chars, true);
  }
  // The row of the state before the first character.
  int32_t start() { return intern({start_}, false); }
  // The transitions, row by row: the next row, or kMatched, kDead or kUnknown (then ask
  // `step`, which may move the table).
  const int32_t* table() const { return next_.data(); }
  // Whether the text is matched when it ends in the state of `row`.
  bool matched_at_end(int32_t row) const { return info_[static_cast<size_t>(row / kSymbols)].accept[0]; }

  // What reading `s` in the state of `row` gives: the next state's row, kMatched when the
  // text is matched before `s`, or kDead when no match can follow.
  int32_t step(int32_t row, uint8_t s) {
    bool after = reduction().word[s];
    std::vector<int> chars, reached;
    {
      const Info& info = info_[static_cast<size_t>(row / kSymbols)];
      if (info.accept[after]) return next_[static_cast<size_t>(row) + s] = kMatched;
      closure(info.pending, info.before_word, after, chars);
    }
    for (int id : chars) {
      const State& st = states_[static_cast<size_t>(id)];
      if (sets_[static_cast<size_t>(st.set)].test(s)) reached.push_back(st.out);
    }
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    uint32_t epoch = epoch_;
    int32_t next = reached.empty() ? kDead : intern(std::move(reached), after);
    // When the cache started again, `row` is gone: only `next` is kept.
    if (epoch == epoch_) next_[static_cast<size_t>(row) + s] = next;
    return next;
  }

 private:
  // A state of the deterministic automaton; its row of `next_` starts at id * kSymbols.
  struct Info {
    std::vector<int> pending;  // states entered by the last character, before any empty step
    bool before_word;
    bool accept[2];            // a match here, when the next character is not / is a word character
  };

  int add(State s) {
    if (states_.size() >= kMaxStates) throw Unsupported{};
    states_.push_back(s);
    return static_cast<int>(states_.size() - 1);
  }

  // The program of `n` followed by the state `next`, built back to front.
  int build(const Node& n, int next) {
    switch (n.kind) {
      case Node::Kind::Set: {
        auto found = std::find(sets_.begin(), sets_.end(), n.set);
        int set = static_cast<int>(found - sets_.begin());
        if (found == sets_.end()) sets_.push_back(n.set);
        return add({State::Op::Char, false, set, next});
      }
      case Node::Kind::Concat:
        for (auto k = n.kids.rbegin(); k != n.kids.rend(); ++k) next = build(*k, next);
        return next;
      case Node::Kind::Alt: {
        int first = build(n.kids.back(), next);
        for (auto k = n.kids.rbegin() + 1; k != n.kids.rend(); ++k)
          first = add({State::Op::Split, false, -1, build(*k, next), first});
        return first;
      }
      case Node::Kind::Boundary:
        return add({State::Op::Boundary, n.negated, -1, next});
      case Node::Kind::Repeat: {
        const Node& kid = n.kids[0];
        int from = next;
        if (n.max < 0) {
          int loop = add({State::Op::Split, false, -1, -1, next});
          states_[static_cast<size_t>(loop)].out = build(kid, loop);
          from = loop;
        } else {
          for (int k = n.min; k < n.max; ++k) from = add({State::Op::Split, false, -1, build(kid, from), next});
        }
        for (int k = 0; k < n.min; ++k) from = build(kid, from);
        return from;
      }
      case Node::Kind::Look:
        break;
    }
    throw Unsupported{};  // a lookahead anywhere but at the start
  }

  // The character states reached from `pending` by empty steps between a character that
  // is (`before`) or is not a word character and one that is (`after`) or is not; whether
  // the match state is among them.
  bool closure(const std::vector<int>& pending, bool before, bool after, std::vector<int>& chars,
               bool no_boundaries = false) {
    if (++generation_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      generation_ = 1;
    }
    bool matched = false;
    stack_.assign(pending.rbegin(), pending.rend());
    while (!stack_.empty()) {
      int id = stack_.back();
      stack_.pop_back();
      if (id < 0 || mark_[static_cast<size_t>(id)] == generation_) continue;
      mark_[static_cast<size_t>(id)] = generation_;
      const State& s = states_[static_cast<size_t>(id)];
      switch (s.op) {
        case State::Op::Char:
          chars.push_back(id);
          break;
        case State::Op::Match:
          matched = true;
          break;
        case State::Op::Split:
          stack_.push_back(s.out1);
          stack_.push_back(s.out);
          break;
        case State::Op::Boundary:
          if (!no_boundaries && (before != after) != s.negated) stack_.push_back(s.out);
          break;
      }
    }
    return matched;
  }

  // The row of the state (`pending`, `before_word`), made when new.
  int32_t intern(std::vector<int> pending, bool before_word) {
    std::string key(reinterpret_cast<const char*>(pending.data()), pending.size() * sizeof(int));
    key += before_word ? '1' : '0';
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    if (info_.size() >= kMaxDfaStates) {
      info_.clear();
      next_.clear();
      ids_.clear();
      ++epoch_;
    }
    Info info{std::move(pending), before_word, {false, false}};
    std::vector<int> chars;
    for (int after = 0; after < 2; ++after) info.accept[after] = closure(info.pending, before_word, after == 1, chars);
    auto row = static_cast<int32_t>(info_.size() * kSymbols);
    info_.push_back(std::move(info));
    next_.resize(next_.size() + kSymbols, kUnknown);
    ids_.emplace(std::move(key), row);
    return row;
  }

  std::vector<State> states_;
  std::vector<SymbolSet> sets_;
  int start_ = -1;
  std::vector<Info> info_;
  std::vector<int32_t> next_;
  std::unordered_map<std::string, int32_t> ids_;
  std::vector<uint32_t> mark_;
  uint32_t generation_ = 0;
  uint32_t epoch_ = 0;
  std::vector<int> stack_;
};

// A pattern: the lookaheads it starts with, each read from the start of the text, then
// the automaton of the rest.
class Compiled {
 public:
  explicit Compiled(Node root) {
    if (root.kind == Node::Kind::Look) {
      Node seq;
      seq.kids.push_back(std::move(root));
      root = std::move(seq);
    }
    if (root.kind == Node::Kind::Concat) {
      size_t k = 0;
      for (; k < root.kids.size() && root.kids[k].kind == Node::Kind::Look; ++k)
        looks_.emplace_back(root.kids[k].negated, std::make_unique<Compiled>(std::move(root.kids[k].kids[0])));
      root.kids.erase(root.kids.begin(), root.kids.begin() + static_cast<std::ptrdiff_t>(k));
    }
    main_ = std::make_unique<Automaton>(root);
  }

  // A copy whose automata start empty: for a reader that finds this one in use.
  std::unique_ptr<Compiled> fresh() const { return std::unique_ptr<Compiled>(new Compiled(*this)); }

  // Whether the caller now holds the automata, alone: a reading grows and clears their
  // tables, and another reading of them meanwhile (another thread, or one run while this
  // reading waits on Python's engine) would read stale rows. `release` gives them back.
  bool claim() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }

  // Its automata, lookaheads first, in the order `value` reads their verdicts.
  void automata(std::vector<Automaton*>& out) const {
    for (auto& [negated, look] : looks_) look->automata(out);
    out.push_back(main_.get());
  }

  // Whether it matches (1), does not (0) or is not known yet (-1), from the verdicts of its
  // automata from `at` on.
  int8_t value(const std::vector<int8_t>& verdicts, size_t& at) const {
    int8_t v = 1;
    for (auto& [negated, look] : looks_) {
      int8_t l = look->value(verdicts, at);
      v = both(v, l < 0 ? l : static_cast<int8_t>(l != negated));
    }
    return both(v, verdicts[at++]);
  }

 private:
  static int8_t both(int8_t a, int8_t b) { return a == 0 || b == 0 ? 0 : a == 1 && b == 1 ? 1 : -1; }

  Compiled(const Compiled& other) : main_(std::make_unique<Automaton>(*other.main_, Automaton::Fresh{})) {
    for (auto& [negated, look] : other.looks_) looks_.emplace_back(negated, look->fresh());
  }

  std::vector<std::pair<bool, std::unique_ptr<Compiled>>> looks_;
  std::unique_ptr<Automaton> main_;
  std::atomic<bool> busy_{false};
};

// ---- the patterns of the tables ----------------------------------------------------------

constexpr const char* kCapsule = "ravu_inference.compiled_pattern";
constexpr size_t kPatternCacheSize = 1024;

struct Patterns {
  rt::py::Immortal cache;  // pattern text -> (Python's compiled pattern, our automaton or None), or None
  rt::py::Immortal compile;
  rt::py::Immortal ignore_case;
  rt::py::Logger logger;
};

Patterns& patterns() {
  static Patterns p;
  return p;
}

// Our form of a pattern that Python's engine compiled, or None for a form left to it.
nb::object linear_form(nb::handle key) {
  Py_UCS4* text = PyUnicode_AsUCS4Copy(key.ptr());
  if (!text) throw nb::python_error();
  std::u32string pattern(text, text + PyUnicode_GetLength(key.ptr()));
  PyMem_Free(text);
  try {
    auto compiled = std::make_unique<Compiled>(Parser(std::move(pattern)).parse());
    PyObject* capsule = PyCapsule_New(compiled.get(), kCapsule, [](PyObject* c) {
      delete static_cast<Compiled*>(PyCapsule_GetPointer(c, kCapsule));
    });
    if (!capsule) throw nb::python_error();
    compiled.release();
    return nb::steal(capsule);
  } catch (const Unsupported&) {
    return nb::none();
  }
}

// Empty patterns and those that do not compile are skipped with a debug line, so one bad
// row costs only itself.
nb::object entry(nb::handle key) {
  Patterns& s = patterns();
  nb::dict cache = nb::borrow<nb::dict>(*s.cache);
  if (PyUnicode_Check(key.ptr())) {
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  nb::object found = nb::none();
  if (!PyUnicode_Check(key.ptr()) || PyUnicode_GetLength(key.ptr()) == 0) {
    if (s.logger.enabled(rt::py::Logger::DEBUG))
      s.logger.debug("Skipping message pattern " + rt::py::repr(key) + ": not a non-empty text.");
    return found;
  }
  try {
    nb::object python = s.compile(key, *s.ignore_case);
    found = nb::make_tuple(python, linear_form(key));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (s.logger.enabled(rt::py::Logger::DEBUG))
      s.logger.debug("Skipping message pattern " + rt::py::repr(key) + ": " +
                     rt::py::display(rt::py::error_value(e)));
  }
  if (PyDict_Size(cache.ptr()) >= static_cast<Py_ssize_t>(kPatternCacheSize)) PyDict_Clear(cache.ptr());
  cache[key] = found;
  return found;
}

// The equivalents Python's engine adds to the lowercase form that touch ASCII: dotless i
// for i, long s for s. Its own table of them (`re._casefix._EXTRA_CASES`) is private to
// the host and is read too when it is there, but the reading does not hang on it.
constexpr std::pair<Py_UCS4, uint8_t> kAsciiEquivalents[] = {{0x131, 'i'}, {0x17F, 's'}};

// The pairs of the host's table whose group holds an ASCII letter; none when the table is
// missing or not a mapping of code points to code points.
std::vector<std::pair<Py_UCS4, uint8_t>> host_equivalents() {
  std::vector<std::pair<Py_UCS4, uint8_t>> found;
  try {
    nb::object extra = rt::py::lookup("re._casefix._EXTRA_CASES");
    if (!PyDict_Check(extra.ptr())) return {};
    for (auto [lower, others] : nb::borrow<nb::dict>(extra)) {
      std::vector<Py_UCS4> group{nb::cast<Py_UCS4>(lower)};
      for (nb::handle o : others) group.push_back(nb::cast<Py_UCS4>(o));
      Py_UCS4 ascii = *std::min_element(group.begin(), group.end());
      if (ascii >= 128) continue;
      for (Py_UCS4 c : group)
        if (c >= 128) found.emplace_back(c, static_cast<uint8_t>(ascii));
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  } catch (const nb::cast_error&) {
    return {};
  }
  return found;
}

}  // namespace

const std::vector<uint8_t>& Subject::symbols() {
  if (reduced_ || !is_text()) return symbols_;
  reduced_ = true;
  PyObject* t = text_.ptr();
  auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(t));
  symbols_.resize(n);
  int kind = PyUnicode_KIND(t);
  const void* data = PyUnicode_DATA(t);
  const uint8_t* low = reduction().below_256;
  if (kind == PyUnicode_1BYTE_KIND) {
    auto* chars = static_cast<const Py_UCS1*>(data);
    for (size_t i = 0; i < n; ++i) symbols_[i] = low[chars[i]];
  } else {
    for (size_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
      symbols_[i] = c < 256 ? low[c] : reduce(c);
    }
  }
  return symbols_;
}

namespace {

// The table's patterns in order, with what is known of each.
struct Candidate {
  nb::object key;
  nb::object entry;             // None, or (Python's pattern, our automata or None)
  Compiled* linear = nullptr;
  size_t first = 0, count = 0;  // its automata among all the candidates'
  int8_t verdict = -1;          // known for a pattern Python's engine reads, once asked
};

bool python_matches(const Candidate& c, Subject& subject) {
  return !nb::handle(PyTuple_GET_ITEM(c.entry.ptr(), 0)).attr("match")(subject.text()).is_none();
}

// The first candidate known to match, once every one before it is known not to; an invalid
// object while that is not known. Python's engine is asked only when a pattern it reads is
// the next to decide, as when the patterns were tried one after another.
std::optional<nb::object> decided(std::vector<Candidate>& candidates, const std::vector<int8_t>& verdicts,
                                  Subject& subject) {
  for (Candidate& c : candidates) {
    int8_t v = c.verdict;
    if (c.entry.is_none()) {
      v = 0;
    } else if (c.linear) {
      size_t at = c.first;
      v = c.linear->value(verdicts, at);
    } else if (v < 0) {
      v = c.verdict = python_matches(c, subject);
    }
    if (v < 0) return std::nullopt;
    if (v == 1) return c.key;
  }
  return nb::none();
}

// The patterns' automata that one reading holds: each pattern's once, however many rows
// name it (one automaton in two slots of the reading would grow or clear the table the
// other slot reads), and each held by this reading alone (a pattern in use elsewhere is
// read through a fresh copy). Given back at the end.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (auto& [shared, own] : held_)
      if (!own) shared->release();
  }

  // The candidate's automata among `automata`, added when its pattern is new to the reading.
  void take(Candidate& c, Compiled* shared, std::vector<Automaton*>& automata) {
    for (auto& [pattern, copy, first, count] : seen_) {
      if (pattern != shared) continue;
      c.linear = copy;
      c.first = first;
      c.count = count;
      return;
    }
    Compiled* used = shared;
    if (shared->claim()) {
      held_.emplace_back(shared, nullptr);
    } else {
      held_.emplace_back(shared, shared->fresh());
      used = held_.back().second.get();
    }
    c.linear = used;
    c.first = automata.size();
    used->automata(automata);
    c.count = automata.size() - c.first;
    seen_.push_back({shared, used, c.first, c.count});
  }

 private:
  struct Seen {
    Compiled* pattern;
    Compiled* used;
    size_t first, count;
  };
  std::vector<Seen> seen_;
  std::vector<std::pair<Compiled*, std::unique_ptr<Compiled>>> held_;  // a claimed pattern, or its copy
};

}  // namespace

nb::object first_match(nb::handle patterns, Subject& subject) {
  std::vector<Candidate> candidates;
  std::vector<Automaton*> automata;
  Held held;  // given back before the candidates, which keep the patterns alive, are gone
  for (nb::handle key : patterns) {
    Candidate c{nb::borrow(key), entry(key)};
    if (!c.entry.is_none() && subject.is_text()) {
      nb::handle linear = PyTuple_GET_ITEM(c.entry.ptr(), 1);
      if (!linear.is_none())
        held.take(c, static_cast<Compiled*>(PyCapsule_GetPointer(linear.ptr(), kCapsule)), automata);
    }
    candidates.push_back(std::move(c));
  }
  std::vector<int8_t> verdicts(automata.size(), -1);
  if (automata.empty()) return *decided(candidates, verdicts, subject);
  const std::vector<uint8_t>& text = subject.symbols();
  if (text.empty()) {
    for (size_t k = 0; k < automata.size(); ++k) verdicts[k] = automata[k]->matches_empty();
    return *decided(candidates, verdicts, subject);
  }
  // Every automaton reads the text in step with the others: their reads do not wait on
  // one another. An automaton that settles leaves the arrays (the last one takes its place).
  size_t live = automata.size();
  std::vector<int32_t> rows(live);
  std::vector<const int32_t*> tables(live);
  std::vector<size_t> slots(live);
  for (size_t k = 0; k < live; ++k) {
    rows[k] = automata[k]->start();
    slots[k] = k;
  }
  for (size_t k = 0; k < live; ++k) tables[k] = automata[k]->table();
  int32_t* row = rows.data();
  const int32_t** table = tables.data();
  size_t* slot = slots.data();
  for (uint8_t s : text) {
    bool settled = false;
    for (size_t k = 0; k < live;) {
      int32_t to = table[k][row[k] + s];
      if (to >= 0) [[likely]] {
        row[k] = to;
        ++k;
        continue;
      }
      if (to == kUnknown) {
        Automaton* a = automata[slot[k]];
        to = a->step(row[k], s);
        table[k] = a->table();
        if (to >= 0) {
          row[k] = to;
          ++k;
          continue;
        }
      }
      verdicts[slot[k]] = to == kMatched;
      settled = true;
      --live;
      row[k] = row[live];
      table[k] = table[live];
      slot[k] = slot[live];
    }
    if (settled)
      if (std::optional<nb::object> found = decided(candidates, verdicts, subject)) return *found;
  }
  for (size_t k = 0; k < live; ++k) verdicts[slot[k]] = automata[slot[k]]->matched_at_end(row[k]);
  return *decided(candidates, verdicts, subject);
}

bool reads_linearly(nb::handle pattern) {
  nb::object found = entry(pattern);
  return !found.is_none() && !nb::handle(PyTuple_GET_ITEM(found.ptr(), 1)).is_none();
}

void init_patterns() {
  Patterns& s = patterns();
  s.logger = companion_logger("ravu_inference.exceptions.extractor_strategy.extractor_strategy");
  s.cache = nb::dict();
  nb::object re = rt::py::import("re");
  s.compile = re.attr("compile");
  s.ignore_case = re.attr("IGNORECASE");

  Reduction& r = reduction();
  for (auto [c, ascii] : kAsciiEquivalents) r.equivalents[c] = ascii;
  for (auto [c, ascii] : host_equivalents()) r.equivalents[c] = ascii;
  for (Py_UCS4 c = 0; c < 256; ++c) r.below_256[c] = reduce(c);
  for (int s = 0; s < kSymbols; ++s) {
    auto c = static_cast<Py_UCS4>(s);
    bool other = s >= kOther;
    bool space = other ? (s & kSpace) != 0 : Py_UNICODE_ISSPACE(c);
    bool digit = other ? (s & kDigit) != 0 : Py_UNICODE_ISDECIMAL(c);
    bool word = other ? (s & kWord) != 0 : is_word(c);
    r.word[s] = word;
    r.space[static_cast<size_t>(s)] = space;
    r.digit[static_cast<size_t>(s)] = digit;
    r.words[static_cast<size_t>(s)] = word;
  }
}

}  // namespace inference::exceptions::strategy
