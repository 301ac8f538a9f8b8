/*
 * Turns the items of an embeddings reply into Python vectors and hands them out in the order of
 * the inputs. A reader adds items one by one; an add converts or checks the vector first and only
 * then stores it beside its index, so the two arrays stay parallel. An index is merely classified
 * on the way in: take() judges the indices together, since a gap or a repeat shows only across the
 * whole list, and then moves the vectors into one Python list. What breaks a rule is raised as a
 * provider error whose text says what was found.
 */
#include "inference/_providers/reply_vectors.h"

#include <algorithm>
#include <limits>

#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers {
namespace {

using simdjson::dom::element_type;

// `kind` brings its own article from kind_of, and positions count from 0: a null first element
// gives "a list holding null at position 0".
std::string holding(std::string_view kind, size_t at) {
  return "a list holding " + std::string(kind) + " at position " + std::to_string(at);
}

// The list of numbers of a JSON array, or an invalid object with `fault` said.
nb::object numbers(rt::json::Element e, std::string& fault) {
  if (!e.is_array()) {
    fault = kind_of(e);
    return nb::object();
  }
  simdjson::dom::array a = e.get_array().value_unsafe();
  // The new list's slots are empty until PyList_SET_ITEM fills them. Returning or throwing halfway
  // is fine, because freeing a list skips empty slots.
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t i = 0;
  for (rt::json::Element x : a) {
    PyObject* number;
    // Integers stay Python ints. The parser reports UINT64 only for those above the signed 64-bit
    // range, so both integer cases are needed; null, booleans, texts and nested values fall to the
    // default.
    switch (x.type()) {
      case element_type::DOUBLE: number = PyFloat_FromDouble(x.get_double().value_unsafe()); break;
      case element_type::INT64: number = PyLong_FromLongLong(x.get_int64().value_unsafe()); break;
      case element_type::UINT64: number = PyLong_FromUnsignedLongLong(x.get_uint64().value_unsafe()); break;
      default:
        fault = holding(kind_of(x), static_cast<size_t>(i));
        return nb::object();
    }
    if (!number) throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), i++, number);
  }
  return out;
}

// A list of vectors (one per token), each a list of numbers.
nb::object rows_of(rt::json::Element e, std::string& fault) {
  simdjson::dom::array a = e.get_array().value_unsafe();
  nb::list out;
  size_t i = 0;
  for (rt::json::Element row : a) {
    nb::object v = numbers(row, fault);
    if (!v.is_valid()) {
      // Wraps the row's own fault: [[1, 2], [3, null]] gives "a list whose item 1 is a list
      // holding null at position 1".
      fault = "a list whose item " + std::to_string(i) + " is " + fault;
      return v;
    }
    out.append(v);
    ++i;
  }
  return out;
}

// Appended piece by piece: GCC 12 at -O3 misreads `"`" + std::string(name)` as an
// overlapping copy.
std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

[[noreturn]] void raise_text(const std::string& text) {
  rt::py::raise_instance(exceptions::providers::unusable_reply(text));
}

}  // namespace

ItemIndex ItemIndex::of(const std::optional<rt::json::Element>& index) {
  if (!index) return {};
  // 1.0 is a double and so Invalid, as is an integer beyond 64 signed bits. Nothing is raised
  // here; input_order() does that, where the item's position is known.
  if (!index->is_int64()) return {Invalid, 0};
  return {Given, index->get_int64().value_unsafe()};
}

ItemIndex ItemIndex::of(nb::handle index) {
  if (index.is_none()) return {};
  // A Python bool is a subclass of int, so without the second test True would be read as index 1.
  if (!PyLong_Check(index.ptr()) || PyBool_Check(index.ptr())) return {Invalid, 0};
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // On overflow the call returns -1 with no exception set, so `v` means nothing until this flag is
  // checked.
  if (overflow) return {Invalid, 0};
  return {Given, v};
}

// order[p] is the position of the item that belongs to input p. Indices 2, 0, 1 put item 0 in slot
// 2, item 1 in slot 0 and item 2 in slot 1, giving {1, 2, 0}.
std::vector<size_t> input_order(const std::vector<ItemIndex>& indices, std::string_view list) {
  const size_t n = indices.size();
  std::vector<size_t> order(n);
  // `n` stands for "none found". An Invalid index counts as given here, so beside an item without
  // one it is reported as a mixed list.
  size_t first_given = n, first_absent = n;
  for (size_t i = 0; i < n; ++i) {
    if (indices[i].state == ItemIndex::Absent) {
      if (first_absent == n) first_absent = i;
    } else if (first_given == n) {
      first_given = i;
    }
  }
  // An empty list also leaves here, with an empty order.
  if (first_given == n) {  // no item has one: the reply's order
    for (size_t i = 0; i < n; ++i) order[i] = i;
    return order;
  }
  const std::string prefix = "The provider's embeddings cannot be matched to the inputs: ";
  const std::string of = " of " + quoted_name(list);
  if (first_absent != n)
    raise_text(prefix + "item " + std::to_string(first_absent) + of + " has no `index` while item " +
               std::to_string(first_given) + " has one");
  // Marks a slot no item has claimed. No final search for free slots is needed: n indices, all in
  // range and all different, fill n slots.
  constexpr size_t kFree = std::numeric_limits<size_t>::max();
  std::fill(order.begin(), order.end(), kFree);
  for (size_t i = 0; i < n; ++i) {
    const ItemIndex& x = indices[i];
    if (x.state == ItemIndex::Invalid)
      raise_text(prefix + "item " + std::to_string(i) + of + " has an `index` that is not a whole number");
    // The sign is tested before the cast, which would turn a negative value into a huge one. With
    // 2 items, index 2 is already out of range.
    if (x.value < 0 || static_cast<unsigned long long>(x.value) >= n)
      raise_text(prefix + "item " + std::to_string(i) + of + " has `index` " + std::to_string(x.value) + ", but " +
                 std::to_string(n) + (n == 1 ? " item is" : " items are") + " listed");
    size_t& slot = order[static_cast<size_t>(x.value)];
    if (slot != kFree)
      raise_text(prefix + "items " + std::to_string(slot) + " and " + std::to_string(i) + of +
                 " both have `index` " + std::to_string(x.value));
    slot = i;
  }
  return order;
}

ReplyVectors::ReplyVectors(std::string_view list, std::string_view vector, std::optional<VectorType> base64,
                           bool keep_text)
    : list_(list), vector_(vector), base64_(base64), keep_text_(base64 && keep_text) {}

void ReplyVectors::reserve(size_t n) {
  indices_.reserve(n);
  vectors_.reserve(n);
}

void ReplyVectors::refuse(std::string_view member, std::string_view what) const {
  std::string text = "The provider sent no vector of numbers";
  // The number of stored vectors is the position of the item being read, which holds only while
  // refuse() is called before that item is stored.
  if (!list_.empty()) text += " for item " + std::to_string(vectors_.size()) + " of " + quoted_name(list_);
  text += ": ";
  if (member.empty())
    text += "it is ";
  else
    text += "its " + quoted_name(member) + " is ";
  text += what;
  raise_text(text);
}

std::optional<rt::json::Element> ReplyVectors::member(rt::json::Element item, std::string_view name) const {
  if (!item.is_object()) refuse({}, kind_of(item));
  return any_member(item, name, name);
}

nb::handle ReplyVectors::item(nb::handle item) const {
  const char* kind = kind_of(item);
  // The view makes this a comparison of text; two `const char*` would compare addresses.
  if (std::string_view(kind) != "an object") refuse({}, kind);
  return item;
}

void ReplyVectors::add(rt::json::Element item) { add(member(item, "index"), member(item, vector_)); }

void ReplyVectors::add(const std::optional<rt::json::Element>& index, const std::optional<rt::json::Element>& vector,
                       bool rows, std::string_view member) {
  std::string_view name = member.empty() ? std::string_view(vector_) : member;
  nb::object v;
  // An absent vector and a null one both arrive as no value, and this text then describes them.
  std::string fault = "null";
  if (vector) {
    // Tested before the decoding branch: keep_text_ is set only along with base64_, so the other
    // order would decode text that is to be kept.
    if (keep_text_ && vector->is_string()) {
      v = rt::json::to_python(*vector);
    } else if (base64_ && vector->is_string()) {
      std::string_view text = vector->get_string().value_unsafe();
      try {
        v = decode_base64_vector(text, *base64_);
      } catch (nb::python_error& e) {
        // Only a ValueError says the text is bad. Other errors, such as running out of memory, are
        // not the provider's fault and pass through.
        if (!e.matches(PyExc_ValueError)) throw;
        refuse(name, "a text that is not a base64 vector (" + rt::py::str(e.value()) + ")");
      }
    } else if (rows && vector->is_array() && vector->get_array().value_unsafe().size() > 0 &&
               vector->get_array().value_unsafe().at(0).value_unsafe().is_array()) {
      // The first element alone decides. An empty list goes to numbers() and gives an empty
      // vector; a plain number after a first row is refused by rows_of().
      v = rows_of(*vector, fault);
    } else {
      v = numbers(*vector, fault);
    }
  }
  if (!v.is_valid()) refuse(name, fault);
  indices_.push_back(ItemIndex::of(index));
  vectors_.push_back(std::move(v));
}

void ReplyVectors::add(nb::handle index, nb::handle vector) {
  // A list that passes the check is stored as this same object, not as a copy.
  nb::object v = nb::borrow(vector);
  if (keep_text_ && PyUnicode_Check(vector.ptr())) {
    // passed on as received
  } else if (base64_ && PyUnicode_Check(vector.ptr())) {
    try {
      v = decode_base64_vector(vector, *base64_);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      refuse(vector_, "a text that is not a base64 vector (" + rt::py::str(e.value()) + ")");
    }
  } else if (std::optional<std::string> fault = vector_fault(vector)) {
    refuse(vector_, *fault);
  }
  indices_.push_back(ItemIndex::of(index));
  vectors_.push_back(std::move(v));
}

nb::list ReplyVectors::take() {
  // Comes before anything is moved, because it can raise; the stored vectors are then still whole.
  std::vector<size_t> order = input_order(indices_, list_);
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(order.size())));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < order.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), vectors_[order[i]].release().ptr());
  // The handles were emptied by release() above, so they are dropped and the object starts again
  // with no items.
  vectors_.clear();
  indices_.clear();
  return out;
}

std::optional<std::string> vector_fault(nb::handle value) {
  // A tuple is refused too, even one that holds only numbers.
  if (!PyList_Check(value.ptr())) return kind_of(value);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    PyObject* x = PyList_GET_ITEM(value.ptr(), i);
    if (PyBool_Check(x) || (!PyFloat_Check(x) && !PyLong_Check(x)))
      return holding(kind_of(nb::handle(x)), static_cast<size_t>(i));
  }
  return std::nullopt;
}

namespace {

[[noreturn]] void no_vectors(std::string_view member, std::string_view came, bool empty) {
  std::string what = empty            ? "The provider's reply holds no embedding in " + quoted_name(member)
                     : member.empty() ? "The provider's reply is not the list of its embeddings"
                                      : "The provider's reply holds no " + quoted_name(member) +
                                            ", the list of its embeddings";
  rt::py::raise_instance(exceptions::providers::foreign_reply(what, came));
}

}  // namespace

void raise_no_vectors(std::string_view member, rt::json::Element reply, bool empty) {
  std::string came;
  rt::json::append(came, reply);
  no_vectors(member, came, empty);
}

void raise_no_vectors(std::string_view member, nb::handle reply, bool empty) {
  // The overload called here does not return, so the code below sees only replies that are not
  // native wire values.
  if (rt::json::WireValue* wire = rt::json::as_wire(reply); wire && wire->native())
    raise_no_vectors(member, wire->element(), empty);
  std::string came;
  try {
    came = rt::json::dumps(reply);
  } catch (nb::python_error&) {  // a library's record, not plain JSON values
    came = rt::py::repr(reply);
  }
  no_vectors(member, came, empty);
}

}  // namespace inference::providers
