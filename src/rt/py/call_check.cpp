/*
 * Finds the first thing wrong with a call and words it as the interpreter does. `misfit` sorts the
 * parameters into positional and keyword-only entries, marks those the call fills, first by
 * position and then by keyword, and reads the marks again for the count and the missing names. It
 * returns at the first fault, so the order of its steps decides which error is reported. The
 * result owns its strings, while the entries only view the caller's names.
 */
#include "rt/py/call_check.h"

#include <algorithm>
#include <vector>

#include "rt/py/once.h"

namespace rt::py {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::string plural(size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// The nearest of `candidates` to `word`, as difflib.get_close_matches finds it, or empty.
std::string nearest(std::string_view word, const std::vector<std::string_view>& candidates) {
  // Without candidates there is nothing to suggest, and difflib need not be looked up.
  if (candidates.empty()) return {};
  static constinit Once close{[] { return lookup("difflib.get_close_matches"); }};
  nb::list names;
  for (std::string_view c : candidates) names.append(nb::str(c.data(), c.size()));
  nb::object found = close(nb::str(word.data(), word.size()), names, nb::arg("n") = 1);
  return nb::len(found) ? nb::cast<std::string>(found[0]) : std::string();
}

}  // namespace

Misfit misfit(std::span<const Parameter> params, std::string_view qualname, size_t nargs,
              std::span<const std::string_view> keywords) {
  struct P {
    std::string_view name;
    bool has_default;
    bool given = false;
  };
  std::vector<P> positional, keyword_only;
  // Counts the leading entries of `positional` that no keyword may fill; this relies on
  // positional-only parameters coming first in `params`.
  size_t positional_only = 0;
  bool var_positional = false, var_keyword = false;
  for (const Parameter& p : params) {
    P entry{p.name, p.has_default};
    switch (p.kind) {
      case Parameter::PositionalOnly: ++positional_only; [[fallthrough]];
      case Parameter::PositionalOrKeyword: positional.push_back(entry); break;
      case Parameter::VarPositional: var_positional = true; break;
      case Parameter::KeywordOnly: keyword_only.push_back(entry); break;
      case Parameter::VarKeyword: var_keyword = true; break;
    }
  }
  std::string prefix = std::string(qualname) + "() ";

  // Surplus arguments have no entry to mark; they are reported only after the keywords have been
  // checked.
  for (size_t i = 0; i < std::min(nargs, positional.size()); ++i) positional[i].given = true;
  for (std::string_view key : keywords) {
    P* target = nullptr;
    for (size_t i = positional_only; i < positional.size() && !target; ++i)
      if (positional[i].name == key) target = &positional[i];
    for (P& p : keyword_only)
      if (!target && p.name == key) target = &p;
    if (!target) {
      // With **kwargs, a keyword that names a positional-only parameter is simply one more extra
      // keyword, so this comes before the check below.
      if (var_keyword) continue;
      std::string passed;  // positional-only names given by keyword, in parameter order
      // Looks through all the keywords, not just `key`, because the message lists every
      // positional-only name passed this way. It also takes precedence over calling `key`
      // unexpected.
      for (size_t i = 0; i < positional_only; ++i)
        if (std::find(keywords.begin(), keywords.end(), positional[i].name) != keywords.end())
          passed += (passed.empty() ? "" : ", ") + std::string(positional[i].name);
      if (!passed.empty())
        return {prefix + "got some positional-only arguments passed as keyword arguments: '" + passed + "'", {},
                {}};
      // Positional-only names are left out of the suggestions, since they could not be given by
      // keyword either.
      std::vector<std::string_view> names;
      for (size_t i = positional_only; i < positional.size(); ++i) names.push_back(positional[i].name);
      for (const P& p : keyword_only) names.push_back(p.name);
      std::string out = prefix + "got an unexpected keyword argument '" + std::string(key) + "'";
      if (std::string near = nearest(key, names); !near.empty()) out += ". Did you mean '" + near + "'?";
      return {std::move(out), std::string(key), {}};
    }
    // The mark may come from a positional argument or from an earlier keyword of the same name.
    if (target->given) return {prefix + "got multiple values for argument '" + std::string(key) + "'", {}, {}};
    target->given = true;
  }

  // For f(a, b=1) called with three arguments, one of two parameters has a default, giving "takes
  // from 1 to 2 positional arguments but 3 were given".
  if (nargs > positional.size() && !var_positional) {
    size_t defaults = 0, keyword_only_given = 0;
    for (const P& p : positional) defaults += p.has_default;
    for (const P& p : keyword_only) keyword_only_given += p.given;
    std::string takes = defaults ? "from " + std::to_string(positional.size() - defaults) + " to " +
                                       std::to_string(positional.size()) + " positional arguments"
                                 : plural(positional.size(), "positional argument");
    std::string given = std::to_string(nargs);
    // Keyword-only arguments change the wording: f(a, *, k) called as f(1, 2, k=3) "takes 1
    // positional argument but 2 positional arguments (and 1 keyword-only argument) were given".
    // The singular "was" is left for one argument with none of these.
    if (keyword_only_given)
      given += std::string(nargs == 1 ? " positional argument" : " positional arguments") + " (and " +
               plural(keyword_only_given, "keyword-only argument") + ")";
    return {prefix + "takes " + takes + " but " + given + (nargs == 1 && !keyword_only_given ? " was" : " were") +
                " given",
            {},
            {}};
  }

  // Positional names come first and end the search: f(a, b, *, k) called with nothing reports 'a'
  // and 'b' and does not mention k. Only the keyword-only group fills in `missing`, with its first
  // name, though the message lists them all.
  for (const std::vector<P>* group : {&positional, &keyword_only}) {
    std::vector<std::string_view> missing;
    for (const P& p : *group)
      if (!p.given && !p.has_default) missing.push_back(p.name);
    if (!missing.empty())
      return {prefix + "missing " + std::to_string(missing.size()) + " required " +
                  (group == &positional ? "positional" : "keyword-only") + " argument" +
                  (missing.size() == 1 ? "" : "s") + ": " + name_list(missing),
              {},
              group == &keyword_only ? std::string(missing[0]) : std::string()};
  }
  return {};
}

}  // namespace rt::py
