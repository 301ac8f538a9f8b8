// What a reader may take from a provider's reply: the members the provider's published
// reply type requires, and members of the JSON type the reader reads. A reply without a
// required member (a base URL pointing at another JSON service, say) or holding a member
// of another type is the provider's fault, raised as one (ProviderInternalError through
// the error translator) that names the member and shows the start of what came, with
// credential-shaped runs masked. A reader never answers it as an empty success, nor fails
// on it with an error of its own (a KeyError, a TypeError, a record's ValidationError).
//
// Paths name members as the reply spells them: "choices", "output.message",
// "usageMetadata.promptTokenCount"; "" is the reply itself. A member's parent is the object
// at the path without its last name: a parent that is not an object is the provider's fault
// too, named at that path. A reader that may have no parent at all (an optional member's
// members) passes the parent as an optional, absent meaning no members.
#pragma once

#include <optional>
#include <string_view>

#include "rt/json/document.h"

namespace inference::providers {

using rt::json::Element;

// The JSON types a reader expects of a member.
enum class JsonType { Object, Array, Text, Number, Integer, Bool };

// Whether `e` is of `type` (booleans are no numbers; null is of no type).
bool is_of(Element e, JsonType type);

// What a value is, for a message: "null", "a boolean", "a number", "a text", "a list" or
// "an object". A Python value read from a reply (a wire object, a mapping, a record) that is
// none of the others counts as an object; a tuple is "a tuple".
const char* kind_of(Element e);
const char* kind_of(nb::handle v);

// The member `name` of `object`, which its type requires: absent or null raises naming
// `path` and showing `reply` (the reply the object is part of), another type raises naming
// what was found.
Element required_member(Element reply, Element object, std::string_view name, std::string_view path,
                        JsonType type);
// The same for a member of the reply itself (its path is its name).
inline Element required_member(Element reply, std::string_view name, JsonType type) {
  return required_member(reply, reply, name, name, type);
}

// The member `name` of `object` when it is present and not null; present of another type
// than `type` raises naming `path`.
std::optional<Element> typed_member(Element object, std::string_view name, std::string_view path, JsonType type);
std::optional<Element> typed_member(const std::optional<Element>& object, std::string_view name,
                                    std::string_view path, JsonType type);

// The member `name` of `object` when it is present and not null, of whatever type: one the
// reader keeps as it came, or one whose types its Part gives (read by the reader itself).
std::optional<Element> any_member(Element object, std::string_view name, std::string_view path);

// The text member `name` of `object`, "" when it is absent or null; present of another
// type raises naming `path`.
std::string_view text_of(Element object, std::string_view name, std::string_view path);
std::string_view text_of(const std::optional<Element>& object, std::string_view name, std::string_view path);

// Calls f(item) for each item of `list` (the list found at `path`); an item that is not of
// `type` (null included) raises naming `path`: a list item of another type is the
// provider's fault, never skipped.
template <typename F>
void each_item(Element list, std::string_view path, JsonType type, F&& f);
// The same for the list member `name` of `object`, which may be absent or null (no items);
// present and no list raises naming `path`.
template <typename F>
void each_of(Element object, std::string_view name, std::string_view path, JsonType type, F&& f);

// A text member as Python: None when it is absent or null and not `required`.
nb::object text_member(Element reply, Element object, std::string_view name, std::string_view path,
                       bool required = false);
// A count (an integer member) as Python, None when it is absent or null.
nb::object count_member(Element object, std::string_view name, std::string_view path);
nb::object count_member(const std::optional<Element>& object, std::string_view name, std::string_view path);

// Raises for a reply without the member at `path` (absent or null).
[[noreturn]] void raise_missing_member(Element reply, std::string_view path);
// The same for a reply read as Python (a mapping), or for none at hand (None).
[[noreturn]] void raise_missing_member(nb::handle reply, std::string_view path);
// Raises for `got`, found at `path` where the reply's type has a value of `expected`.
[[noreturn]] void raise_wrong_type(std::string_view path, JsonType expected, Element got);
// The same for a value read from the reply as Python (a mapping's item, a record field).
[[noreturn]] void raise_wrong_type(std::string_view path, JsonType expected, nb::handle got);
// Raises for the body `got` of a stream's event named `event`, where the event's type gives
// an object.
[[noreturn]] void raise_wrong_event(std::string_view event, Element got);
// The text of the refusal of `got`, found at `path` where `expected` ("a text or a whole
// number") belongs, for a reader that reports it inside an error of the provider's own.
std::string wrong_type_text(std::string_view path, std::string_view expected, Element got);

// `value` (a reply's member read as Python: a wire object, a mapping, a record field) when
// it is of `type`, or None and not `required`; else the wrong-type error naming `path`. Any
// value other than a text, a number, a boolean or a list counts as an object; booleans are
// no numbers.
nb::object checked(nb::handle value, JsonType type, std::string_view path, bool required = false);
// `value` (a member read as Python) that goes into a request: a text that UTF-8 cannot
// encode (a lone surrogate escape) is the provider's fault naming `path`, and nothing is sent.
nb::object sendable(nb::object value, std::string_view path);

template <typename F>
void each_item(Element list, std::string_view path, JsonType type, F&& f) {
  // The array is held by name: a range-for over value_unsafe() of the temporary result
  // would walk an array already destroyed.
  simdjson::dom::array items = list.get_array().value_unsafe();
  for (Element item : items) {
    if (!is_of(item, type)) raise_wrong_type(path, type, item);
    f(item);
  }
}

template <typename F>
void each_of(Element object, std::string_view name, std::string_view path, JsonType type, F&& f) {
  if (auto list = typed_member(object, name, path, JsonType::Array)) each_item(*list, path, type, f);
}

}  // namespace inference::providers
