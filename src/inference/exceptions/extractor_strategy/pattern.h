// The message patterns of the error tables, matched in time linear in the message.
//
// A table pattern means what `re.match(pattern, text, re.IGNORECASE)` means. Python's
// backtracking engine reads a pattern such as `.*token.*(per\s*min(ute)?|tpm)\b.*` again
// from every occurrence of its first word, so a long error body holding that word many
// times takes seconds. The patterns are compiled instead into automata that read each
// character of the message once (built lazily, kept with the pattern): the common subset
// of the syntax (literals, classes, `.`, `\s \d \w \b` and their negations, groups,
// alternation, greedy and lazy repetition, leading flags and leading lookaheads). A
// pattern outside it is matched by Python's engine, as before.
#pragma once

#include <cstdint>
#include <vector>

#include "rt/py/object.h"

namespace inference::exceptions::strategy {

// A message as the patterns read it: every character reduced once to the symbol that the
// compiled patterns tell apart, shared by all the patterns tried on it.
class Subject {
 public:
  explicit Subject(nb::handle text) : text_(nb::borrow(text)) {}
  nb::handle text() const { return text_; }
  // The reduced characters; empty when the text is not a str (Python's engine then reads it).
  const std::vector<uint8_t>& symbols();
  bool is_text() const { return PyUnicode_Check(text_.ptr()); }

 private:
  nb::object text_;
  std::vector<uint8_t> symbols_;
  bool reduced_ = false;
};

// The first of `patterns` (table patterns, str) that matches at the start of the subject's
// text, as re.match with re.IGNORECASE tells when they are tried in order; None when none
// does. A pattern that is not a non-empty text, or that Python's engine does not compile,
// matches nothing (a debug line says why, once).
nb::object first_match(nb::handle patterns, Subject& subject);

// Whether `pattern` (a table pattern) is read by the automata rather than by Python's engine.
bool reads_linearly(nb::handle pattern);

// Reads what the reduction of characters needs from the host (its case-folding table).
void init_patterns();

}  // namespace inference::exceptions::strategy
