// ravu_core.schema.context_config: which fields of an object are stated as context text.
#include <map>
#include <string>
#include <string_view>

#include "core/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace core::schema {
namespace {

// Builds the ContextConfig record, whose render method turns a mapping of values into context
// text. render narrows the metadata, prepares one replacement text per placeholder through to_json
// and text_of, then copies the template while substituting them. init_context_config defines the
// module and leaves building the type to defer_module.
constexpr const char* kModule = "ravu_core.schema.context_config";

// Values JSON cannot express, such as a UUID, are written as their str() text instead of raising;
// this does not extend to dict keys. Non-ASCII characters stay as they are.
nb::object to_json(nb::handle value) {
  static constinit rt::py::Once dumps{[] { return rt::py::lookup("json.dumps"); }};
  return dumps(value, nb::arg("ensure_ascii") = false, nb::arg("default") = nb::handle(
                                                           reinterpret_cast<PyObject*>(&PyUnicode_Type)));
}

// None becomes an empty text and a str passes unchanged. Dicts and lists become JSON, while a
// tuple takes Python's str() form.
nb::object text_of(nb::handle value) {
  if (value.is_none()) return nb::str("");
  if (nb::isinstance<nb::str>(value)) return nb::borrow(value);
  if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) return to_json(value);
  return nb::str(value);
}

// Fills the template from `values` (selected field name -> value). "{context_json}"
// holds every selected value as JSON, "{<field>}" one value as text and
// "{<field>_json}" one value as JSON; the metadata is narrowed to `metadata_keys`.
// The template is scanned once, so braces in it or in the values are left alone.
nb::object render(nb::handle self, nb::handle values) {
  nb::object fields = self.attr("fields");
  // With no fields the result is None, even if the template holds fixed text.
  if (nb::len(fields) == 0) return nb::none();
  nb::object keys = self.attr("metadata_keys");
  nb::object as_dict = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(values);
  nb::dict selected;
  for (auto [name, value] : nb::borrow<nb::dict>(as_dict)) {
    nb::object v = nb::borrow(value);
    // A `metadata_keys` of None keeps the metadata whole, and an empty list leaves an empty dict.
    // Strings also pass PyMapping_Check, hence the separate test. The narrowed copy leaves the
    // caller's mapping unchanged.
    if (!keys.is_none() && nb::isinstance<nb::str>(name) &&
        nb::cast<std::string>(name) == "metadata" && PyMapping_Check(value.ptr()) &&
        !nb::isinstance<nb::str>(value)) {
      nb::dict narrowed;
      for (nb::handle key : keys)
        if (PyMapping_HasKey(value.ptr(), key.ptr())) narrowed[key] = value[key];
      v = narrowed;
    }
    selected[name] = v;
  }
  std::map<std::string, std::string, std::less<>> fills;
  fills["context_json"] = nb::cast<std::string>(to_json(selected));
  for (nb::handle name : fields) {
    nb::str key = nb::str(name);
    nb::object value = selected.contains(key) ? nb::object(selected[key]) : nb::object(nb::none());
    std::string n = nb::cast<std::string>(key);
    // try_emplace keeps the first entry: with fields `a` and `a_json` in that order, "{a_json}" is
    // the JSON of `a`. A missing or None value fills both forms with an empty text, not "null".
    fills.try_emplace(n + "_json", value.is_none() ? "" : nb::cast<std::string>(to_json(value)));
    fills.try_emplace(n, nb::cast<std::string>(text_of(value)));
  }
  std::string tpl = nb::cast<std::string>(self.attr("template"));
  std::string out;
  out.reserve(tpl.size());
  for (size_t i = 0; i < tpl.size();) {
    if (tpl[i] == '{') {
      // An unknown name emits just its opening brace, and scanning resumes at the next character.
      // With `a` = 1, "{x{a}}" first looks up "x{a", then replaces "{a}", giving "{x1}".
      size_t close = tpl.find('}', i + 1);
      if (close != std::string::npos) {
        auto it = fills.find(std::string_view(tpl).substr(i + 1, close - i - 1));
        if (it != fills.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += tpl[i++];
  }
  return nb::str(out.data(), out.size());
}

void build_context_config(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_type = ty::builtin("str");
  rt::records::RecordBuilder b("ContextConfig", kModule);
  b.doc("Which fields of an object, and which metadata keys, are stated as context text.");
  b.field_factory("fields", ty::list_of(str_type), ty::builtin("list"))
      .field("metadata_keys", ty::optional(ty::list_of(str_type)), nb::none())
      .field("template", str_type, nb::str("{context_json}"));
  b.method("render", &render, nb::arg("self"), nb::arg("values"),
           nb::sig("def render(self, values: Mapping[str, Any]) -> str | None"),
           "The template filled from the selected values, or None when no field is selected.");
  m.attr("ContextConfig") = b.build();
  rt::py::set_all(m, {"ContextConfig"});
}

}  // namespace

void init_context_config() {
  nb::module_ m = rt::py::define_module(kModule, "Configuration of context text.");
  rt::py::defer_module(m, &build_context_config);
}

}  // namespace core::schema
