/*
 * Sorts a call's arguments into one slot per positional parameter and leaves the remaining
 * keywords in the dict. The usual path only compares names and builds no message; at the first
 * sign of a misfit it hands the whole call to a slower path, which restates the table as a
 * signature, has `misfit` word the error and raises it. Keyword-only arguments that stay in the
 * dict can then be picked out by name with `keyword_values`.
 */
#include "rt/py/bind.h"

#include <algorithm>
#include <string>

#include "rt/py/call_check.h"

namespace rt::py {
namespace {

// `name` is `n`; the first letters are compared before any length is counted, as most
// names of a table differ there.
bool is(std::string_view name, const char* n) { return !name.empty() && n[0] == name[0] && name == n; }

bool among(Names names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return is(name, n); });
}

bool among(std::span<const Names> groups, std::string_view name) {
  return std::any_of(groups.begin(), groups.end(), [&](Names g) { return among(g, name); });
}

// Judges the call afresh, so the error raised follows the order of checks in `misfit`, not the
// check that led here. With one surplus positional argument and an unknown keyword, the keyword is
// what gets reported.
[[noreturn]] void refuse(const Parameters& p, size_t nargs, nb::handle kwargs) {
  std::vector<Parameter> params;
  if (p.receiver) params.push_back({"self", Parameter::PositionalOrKeyword, false});
  for (size_t i = 0; i < p.positional.size(); ++i)
    params.push_back({p.positional[i], Parameter::PositionalOrKeyword, i >= p.required_positional});
  for (Names group : p.keyword_only)
    for (const char* name : group) params.push_back({name, Parameter::KeywordOnly, !among(p.required, name)});
  if (p.any_keyword) params.push_back({"kwargs", Parameter::VarKeyword, false});
  std::vector<std::string_view> keywords;
  for (nb::handle key : nb::borrow<nb::dict>(kwargs).keys()) keywords.push_back(nb::cast<std::string_view>(key));
  // The receiver is counted on both sides: a method with one positional parameter, called with two
  // arguments, "takes 2 positional arguments but 3 were given".
  Misfit m = misfit(params, p.qualname, nargs + p.receiver, keywords);
  if (m.message.empty()) raise_type_error(std::string(p.qualname) + "() was given arguments it cannot bind");
  // A hook that returns without raising falls through to the plain TypeError below.
  if (!m.unexpected.empty() && p.unexpected) p.unexpected(p.qualname, nb::str(m.unexpected.c_str()));
  if (!m.missing.empty() && p.missing) p.missing(p.qualname, m.missing);
  raise_type_error(m.message);
}

}  // namespace

std::vector<nb::object> bind(const Parameters& p, nb::handle args, nb::dict& kwargs) {
  size_t nargs = args.is_valid() ? static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())) : 0;
  if (nargs > p.positional.size()) refuse(p, nargs, kwargs);
  // An invalid object marks a slot not yet filled; a None passed by the caller is a valid one.
  std::vector<nb::object> values(p.positional.size());
  for (size_t i = 0; i < nargs; ++i) values[i] = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
  bool by_name = false;  // a positional parameter given by keyword
  for (auto [key, value] : kwargs) {
    if (!PyUnicode_Check(key.ptr())) raise_type_error(std::string(p.qualname) + "() keywords must be strings");
    std::string_view name = nb::cast<std::string_view>(key);
    auto at = std::find_if(p.positional.begin(), p.positional.end(), [&](const char* n) { return is(name, n); });
    if (at != p.positional.end()) {
      size_t i = static_cast<size_t>(at - p.positional.begin());
      // The slot was filled from `args`, so the same parameter is given twice.
      if (values[i].is_valid()) refuse(p, nargs, kwargs);
      values[i] = nb::borrow(value);
      by_name = true;
    } else if (!p.any_keyword && !among(p.keyword_only, name)) {
      refuse(p, nargs, kwargs);
    }
  }
  for (size_t i = 0; i < p.required_positional; ++i)
    if (!values[i].is_valid()) refuse(p, nargs, kwargs);
  for (Names group : p.required)
    for (const char* name : group)
      if (!PyDict_GetItemString(kwargs.ptr(), name)) refuse(p, nargs, kwargs);
  // Removal waits until every check has passed, which keeps `kwargs` whole for a refused call and
  // avoids changing the dict while the loop above iterates over it. Slots below `nargs` came from
  // `args`; a filled one from there on can only have come by keyword.
  if (by_name)
    for (size_t i = nargs; i < p.positional.size(); ++i)
      if (values[i].is_valid() && PyDict_DelItemString(kwargs.ptr(), p.positional[i]) < 0) throw nb::python_error();
  return values;
}

std::vector<nb::object> keyword_values(nb::handle kwargs, Names names) {
  std::vector<nb::object> values(names.size());
  for (auto [key, value] : nb::borrow<nb::dict>(kwargs)) {
    // Keys that are not strings, like names not asked for, are skipped rather than refused.
    if (!PyUnicode_Check(key.ptr())) continue;
    std::string_view name = nb::cast<std::string_view>(key);
    auto at = std::find_if(names.begin(), names.end(), [&](const char* n) { return is(name, n); });
    if (at != names.end()) values[static_cast<size_t>(at - names.begin())] = nb::borrow(value);
  }
  return values;
}

void raise_repeated_keyword(std::string_view callee, nb::handle key) {
  raise_type_error(std::string(callee) + "() got multiple values for keyword argument " + rt::py::repr(key));
}

}  // namespace rt::py
