// Readers, credentials and usage recording shared by every provider invoker family.
#include "inference/lm_invoker/provider.h"

#include <array>
#include <cstdlib>
#include <string>

#include "inference/lm_invoker/shared_params.h"
#include "inference/observability/vocabulary.h"
#include "rt/py/annotate.h"

namespace inference::lm_invoker {

namespace {

// The types of constructor parameters several invokers have beyond the shared ones
// (params::kTypes), then those.
constexpr auto kInitTypes = [] {
  // These eight entries take indexes 0 to 7 of the combined table and the shared ones start at
  // index 8. The array size is computed from both lists, so adding an entry to either needs no
  // count changed by hand.
  constexpr rt::py::Annotation own[] = {
      {"model_id", "ModelId"},
      {"model_name", "str"},
      {"api_key", "str | None"},
      {"base_url", "str"},
      {"model_kwargs", "Mapping[str, Any] | None"},
      {"image_generation", "bool"},
      {"data_stores", "list[AttachmentStore] | None"},
      {"include_raw_response", "bool"},
  };
  std::array<rt::py::Annotation, std::size(own) + params::kTypes.size()> all{};
  size_t n = 0;
  for (const auto& a : own) all[n++] = a;
  for (const auto& a : params::kTypes) all[n++] = a;
  return all;
}();

}  // namespace

void invoke_types(rt::py::ClassBuilder& b) {
  rt::py::method_types(b, "invoke",
                          {{"messages", kMessagesType},
                           {"hyperparameters", "Mapping[str, Any] | None"},
                           {"event_emitter", "EventEmitter | None"},
                           {"max_calls", "int"},
                           {"trace_attributes", "Mapping[str, Any] | None"},
                           {"trace_config", "Mapping[str, Any] | None"},
                           {"return", "LMOutput"}});
}

void invoker_types(rt::py::ClassBuilder& b, const char* method,
                   rt::py::TypeList own) {
  rt::py::method_types(b, method, own, kInitTypes);
}

using client_management::interned;

// A dict is read by key alone. Anything else is tried as an attribute first, and its `get` is
// called only when the attribute is missing and the object is a mapping. So on a mapping that is
// not a dict, an attribute wins over a key of the same name.
nb::object field(nb::handle obj, nb::handle name) {
  if (obj.is_none()) return nb::none();
  PyObject* v;
  if (PyDict_Check(obj.ptr())) {
    // A null result means either a missing key or a failed lookup, and the pending Python error is
    // what tells them apart. The value found is a borrowed reference, so it is borrowed into an
    // owning object before it leaves.
    v = PyDict_GetItemWithError(obj.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  // Unlike the dict lookup above, this returns a new reference, hence `steal`; borrowing it would
  // leak one count per read.
  v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return nb::steal(v);
  // Only AttributeError counts as an absent member. Any other exception, such as one raised inside
  // a property, goes on to the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  // The error must be cleared before `get` is called or None is returned, since Python calls must
  // not run with an exception pending.
  PyErr_Clear();
  if (is_mapping(obj)) return nb::borrow(obj).attr("get")(name);
  return nb::none();
}

nb::object resolve_api_key(nb::handle api_key, const char* env) {
  // None, an empty text and a value that is not a text all fall through to the environment. The
  // type test comes first because the length macro is valid only on a str.
  if (PyUnicode_Check(api_key.ptr()) && PyUnicode_GET_LENGTH(api_key.ptr()) > 0)
    return nb::borrow(api_key);
  // A variable set to an empty text is treated like an unset one. It is read on each call that
  // gets here, so a changed environment takes effect at the next call.
  const char* value = std::getenv(env);
  if (!value || !*value)
    rt::py::raise_value_error(std::string("If `api_key` is not provided, the `") + env +
                              "` environment variable must be set.");
  return nb::str(value);
}

nb::object provider_model_id(const char* member, nb::handle name) {
  // `constinit` rules out run-time initialization of the static, so the Python lookup cannot run
  // while the library is being loaded.
  static constinit rt::py::Once model_id{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once providers{
      [] { return rt::py::lookup("ravu_inference.schema.ModelProvider"); }};
  return model_id(nb::arg("provider") = providers.attr(member), nb::arg("name") = name);
}

nb::object module_setting(const char* module, const char* name) {
  return rt::py::import(module).attr(name);
}

void record_token_usage(nb::handle self, nb::handle output, nb::handle counts) {
  namespace attr = observability::span_attribute;
  static constinit rt::py::Once from_details{
      [] { return rt::py::lookup("ravu_inference.schema.TokenUsage.from_token_details"); }};
  static constinit rt::py::Once invalid{[] { return text("invalid"); }};
  nb::object metadata = output.attr("metadata");
  nb::object status = metadata.attr("get")(attr::kUsageStatus);
  // This return comes before anything is written, so the first invalid report keeps its reason and
  // its None. For example, a good report sets the usage, a second that raises ValueError resets it
  // to None, and a third stops here.
  if (!status.is_none() && status.equal(invalid.get())) return;
  nb::object usage;
  std::string reason;
  try {
    // `counts` is passed as the keyword arguments themselves, so it must be a dict with text keys.
    PyObject* r = PyObject_Call(from_details.ptr(), nb::tuple().ptr(), counts.ptr());
    if (!r) throw nb::python_error();
    usage = nb::steal(r);
  } catch (nb::python_error& e) {
    // A ValueError is the one failure turned into invalid usage; a TypeError from an unexpected
    // keyword, for instance, still fails the call.
    if (!e.matches(PyExc_ValueError)) throw;
    reason = rt::py::str(e.value());
  }
  // `usage` stays unset only when the ValueError was caught, so this test separates the two
  // outcomes. The marking below then runs outside the catch block, with the reason already copied
  // into a C++ string.
  if (usage.is_valid()) {
    output.attr("token_usage") = usage;
    return;
  }
  // Clears what an earlier successful report may have stored, so that usage marked invalid does
  // not sit beside old counts.
  output.attr("token_usage") = nb::none();
  metadata[attr::kUsageStatus] = invalid.get();
  metadata[attr::kUsageInvalidReason] = text(reason);
  std::string model = nb::cast<std::string>(nb::getattr(self, interned("model_id")));
  nb::getattr(self, interned("_logger"))
      .attr("warning")(text("Invalid token usage from " + rt::py::quoted(model) + ": " + reason +
                            "; returning the response without usage analytics."));
}

void pass_over(nb::handle self, std::string_view what, std::string_view why) {
  // `nb::str` converts the id first, so the cast also works for an id that is not a text.
  std::string model = nb::cast<std::string>(nb::str(nb::getattr(self, interned("model_id"))));
  // `what` and `why` are sentence fragments without a closing full stop. With "an image" and "it
  // is too large" the text reads: Passed over an image in the response of, the quoted model id,
  // then ": it is too large."
  std::string message = "Passed over ";
  message.append(what).append(" in the response of ").append(rt::py::quoted(model));
  message.append(": ").append(why).append(".");
  nb::getattr(self, interned("_logger")).attr("warning")(text(message));
}

bool equal(nb::handle a, nb::handle b) {
  // The same object on both sides counts as equal without its `__eq__` being called, so a NaN
  // equals itself here. A result of -1 means that the comparison raised.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object native_tool_type(const char* member) {
  static constinit rt::py::Once types{
      [] { return rt::py::lookup("ravu_inference.schema.NativeToolType"); }};
  return types.attr(member);
}

nb::object mapping_value(nb::handle mapping, std::string_view name) {
  if (mapping.is_none()) return nb::none();
  if (PyDict_Check(mapping.ptr())) {
    // Same null handling as in `field`, but there is no attribute step here: a value that is not a
    // dict must have a `get` method.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), text(name).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  return nb::borrow(mapping).attr("get")(text(name));
}

nb::object new_provider_client(nb::handle self, nb::handle cls) {
  nb::dict kwargs;
  kwargs["http_client"] = nb::getattr(self, interned("client_config")).attr("http_client");
  // The update comes second so that an "http_client" in `client_kwargs` replaces the default. It
  // writes into the new dict, leaving the invoker's own `client_kwargs` unchanged.
  kwargs.update(nb::getattr(self, interned("client_kwargs")));
  PyObject* client = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!client) throw nb::python_error();
  return nb::steal(client);
}

nb::set attachment_types(std::initializer_list<const char*> members) {
  static constinit rt::py::Once types{
      [] { return rt::py::lookup("ravu_inference.schema.AttachmentType"); }};
  nb::set s;
  for (const char* m : members) s.add(types.attr(m));
  return s;
}

// Stops at the first match; an empty `tools` gives false, while None raises because it cannot be
// iterated.
bool has_tool_type(nb::handle tools, nb::handle type) {
  for (nb::handle tool : tools)
    if (nb::object(tool.attr("type")).equal(type)) return true;
  return false;
}

nb::tuple system_text_config(nb::handle self, nb::handle messages, std::string_view key) {
  nb::object separated = nb::getattr(self, interned("_separate_system_message"))(messages);
  nb::object system = separated[1];
  nb::dict config;
  // The key is left out rather than set to an empty value. With key "system", the text "Be brief"
  // gives {"system": "Be brief"}, and an empty text gives {}.
  if (!empty(system)) config[text(key)] = system;
  return nb::make_tuple(separated[0], config);
}

void replace_data_stores(nb::handle self, nb::object data_stores) {
  // The previous values are held by reference, not copied. That is enough for the rollback because
  // the tools are filtered into a new list instead of being removed from the old one.
  nb::object previous_stores = nb::getattr(self, interned("data_stores"));
  nb::object previous_tools = nb::getattr(self, interned("native_tools"));
  nb::object data_store = native_tool_type("DATA_STORE");
  nb::list kept;
  for (nb::handle tool : previous_tools)
    if (!nb::object(tool.attr("type")).equal(data_store)) kept.append(tool);
  // Both attributes are set before the rebuild because `_build_config` takes no arguments and can
  // see the new values only through `self`.
  self.attr("data_stores") = data_stores;
  self.attr("native_tools") = kept;
  try {
    nb::getattr(self, interned("_build_config"))();
  } catch (nb::python_error&) {
    // The caught exception object already holds the Python error, so these assignments run with
    // none pending and the rethrow still reports the original failure.
    self.attr("data_stores") = previous_stores;
    self.attr("native_tools") = previous_tools;
    throw;
  }
}

}  // namespace inference::lm_invoker
