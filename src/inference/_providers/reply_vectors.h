// The vectors of an embeddings reply, read by one set of rules for every provider: the
// member that lists them is there; each vector is a list of numbers (base64 text decoded
// first, where the reply was asked for it); and the items' "index", when the reply gives
// one, is on every item and places each at its own input. A reply that breaks a rule is
// the provider's fault: an UnusableReplyError names what was wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/_providers/base64_vectors.h"
#include "rt/json/document.h"

namespace inference::providers {

// An item's "index" as the reply gives it: none, a whole number, or something else.
struct ItemIndex {
  enum State : unsigned char { Absent, Given, Invalid };
  State state = Absent;
  long long value = 0;

  static ItemIndex of(const std::optional<rt::json::Element>& index);
  static ItemIndex of(nb::handle index);  // None: absent
};

// The places of `indices` (one per item of the list `list`) in input order: item
// positions ordered by index when the items have one, else as listed. Indices on some
// items only, or not a permutation of 0..n-1, raise.
std::vector<size_t> input_order(const std::vector<ItemIndex>& indices, std::string_view list);

// The reply's vectors, added item by item and taken in input order.
class ReplyVectors {
 public:
  // `list` names the member that lists the items ("data", "embeddings.float"; empty when
  // the reply holds one vector), `vector` the item's member that holds its vector (empty
  // when the items are the vectors);
  // `base64` the element type of vectors sent as base64 text, when they were asked so;
  // `keep_text` passes such text on as received (the caller asked for it), undecoded.
  ReplyVectors(std::string_view list, std::string_view vector, std::optional<VectorType> base64 = std::nullopt,
               bool keep_text = false);

  void reserve(size_t n);
  // The member `name` of the next item, when it is present and not null, of whatever type
  // (add() reads it); an item that is not an object is refused naming what it is.
  std::optional<rt::json::Element> member(rt::json::Element item, std::string_view name) const;
  // The next item read as Python (a mapping or a record), refused the same way when it is
  // not an object.
  nb::handle item(nb::handle item) const;
  // The next item, a JSON object with "index" and the vector member.
  void add(rt::json::Element item);
  // The next item read from JSON: its index and its vector, each when present and not
  // null. `rows` also takes a list of vectors (one per token) as the item's vector;
  // `member`, when given, is the name the vector was read under.
  void add(const std::optional<rt::json::Element>& index, const std::optional<rt::json::Element>& vector,
           bool rows = false, std::string_view member = {});
  // The next item as Python values (None: absent).
  void add(nb::handle index, nb::handle vector);

  // The vectors in input order.
  nb::list take();

 private:
  [[noreturn]] void refuse(std::string_view member, std::string_view what) const;

  std::string list_, vector_;
  std::optional<VectorType> base64_;
  bool keep_text_;
  std::vector<ItemIndex> indices_;
  std::vector<nb::object> vectors_;
};

// What is wrong with `value` as a vector ("null", "a list holding a text at position 2"),
// or nothing for a list of numbers.
std::optional<std::string> vector_fault(nb::handle value);

// The UnusableReplyError of a reply without `member`, the list of its embeddings (empty:
// the reply itself should be that list), or with that list `empty` where a vector was
// due: it names the member and shows the start of the reply, credentials masked.
[[noreturn]] void raise_no_vectors(std::string_view member, rt::json::Element reply, bool empty = false);
[[noreturn]] void raise_no_vectors(std::string_view member, nb::handle reply, bool empty = false);

}  // namespace inference::providers
