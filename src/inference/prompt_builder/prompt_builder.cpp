// ravu_inference.prompt_builder.prompt_builder: templates, variables, history and extra
// contents turned into the message list of one model call.
#include <algorithm>
#include <string>
#include <vector>

#include "inference/companion.h"
#include "inference/prompt_builder/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_builder {
namespace {

// Turns templates and variables into an ordered message list: system, then history, then user.
// Construction picks one formatting strategy and stores the union of the keys it finds in both
// templates. Each `format` call checks its keywords against that stored set before it renders
// anything, and checks a non-empty history before formatting it. The state lives in Python
// attributes of the instance and the checks are called through them, so a subclass can override a
// step. Assigning a new template later does not recompute `prompt_key_set`.
constexpr const char* kModule = "ravu_inference.prompt_builder.prompt_builder";
constexpr const char* kStrategies = "ravu_inference.prompt_builder.format_strategy.";
// Histories quoted in error messages are cut to this many characters.
constexpr Py_ssize_t kHistoryTextLimit = 1000;

// The data model's records, looked up when first needed.
nb::handle message_type() {
  static constinit rt::py::Once type{
      [] { return rt::py::lookup("ravu_inference.schema.Message"); }};
  return *type;
}
nb::handle history_formatter_type() {
  static constinit rt::py::Once type{
      [] { return rt::py::lookup("ravu_inference.schema.HistoryFormatter"); }};
  return *type;
}

// `args` must be a tuple and `kwargs` a dict, as `PyObject_Call` requires. A null result means a
// Python error is pending, which is rethrown as a C++ exception; otherwise the new reference is
// taken over.
nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
  PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// {'a', 'b'}: the names in their quoted forms, sorted so messages are stable.
std::string set_notation(nb::handle names) {
  std::vector<std::string> quoted;
  for (nb::handle name : names) quoted.push_back(rt::py::repr(name));
  std::sort(quoted.begin(), quoted.end());
  std::string out = "{";
  // `out` starts as the lone brace, so its size is 1 for the first name and no comma is written
  // before it. An empty set gives `{}`.
  for (const auto& name : quoted) out += (out.size() > 1 ? ", " : "") + name;
  return out + "}";
}

// The text form of a history, cut so that one huge history cannot flood a message.
std::string history_text(nb::handle history) {
  nb::str text = nb::str(history);
  // Counted in characters, not UTF-8 bytes, so the cut below cannot split a character.
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length <= kHistoryTextLimit) return nb::cast<std::string>(text);
  // A text of 1500 characters becomes its first 1000 plus three dots; one of exactly 1000 is
  // returned whole by the test above.
  nb::object cut = nb::steal(PyUnicode_Substring(text.ptr(), 0, kHistoryTextLimit));
  if (!cut.is_valid()) throw nb::python_error();
  return nb::cast<std::string>(cut) + "...";
}

void init(nb::handle self, nb::object system_template, nb::object user_template,
          nb::object key_defaults, nb::object history_formatter, nb::object use_jinja,
          nb::object jinja_env) {
  // The name comes from the instance's own class, so a subclass passes its own name to the logger
  // lookup.
  nb::setattr(self, "_logger", companion_logger(class_name_of(self)).object());
  // None and the empty string both count as not provided. One template is enough, and `format`
  // later leaves out the message of the other.
  if (!truthy(system_template) && !truthy(user_template))
    rt::py::raise_value_error(
        "At least one of `system_template` or `user_template` must be provided.");
  // None becomes an empty dict, so the key check can iterate over the defaults without testing for
  // None. A non-empty mapping is stored as given, not copied.
  if (!truthy(key_defaults)) key_defaults = nb::dict();
  nb::setattr(self, "key_defaults", key_defaults);
  nb::setattr(self, "system_template", system_template);
  nb::setattr(self, "user_template", user_template);

  static constinit rt::py::Once mapping{[] { return rt::py::lookup("collections.abc.Mapping"); }};
  // A mapping is read as the keyword arguments of a new history formatter. It is first converted
  // to a real dict, since `PyObject_Call` does not accept other mapping types for keywords. An
  // object that is neither a mapping nor None is kept as it is.
  if (nb::isinstance(history_formatter, *mapping))
    history_formatter =
        call(history_formatter_type(), nb::tuple(),
             nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(history_formatter));
  if (history_formatter.is_none()) history_formatter = history_formatter_type()();
  nb::setattr(self, "history_formatter", history_formatter);

  // Only the chosen strategy class is looked up, and `jinja_env` has no effect unless `use_jinja`
  // is truthy. Both strategies receive the same `key_defaults` object that is stored on the
  // instance.
  nb::object strategy =
      truthy(use_jinja)
          ? rt::py::lookup(std::string(kStrategies) + "JinjaFormatStrategy")(
                nb::arg("key_defaults") = key_defaults, nb::arg("environment") = jinja_env)
          : rt::py::lookup(std::string(kStrategies) +
                           "StringFormatStrategy")(nb::arg("key_defaults") = key_defaults);
  nb::setattr(self, "strategy", strategy);

  // The strategy itself extracts the keys, so it has to be built first. With the keys `{a, b}` in
  // the system template and `{b, c}` in the user template, the stored set is `{a, b, c}`.
  nb::set keys(strategy.attr("extract_keys")(system_template));
  for (nb::handle key : strategy.attr("extract_keys")(user_template)) keys.add(key);
  nb::setattr(self, "prompt_key_set", keys);
}

// _validate_kwargs(prompt_key_set, /, **kwargs): the key set is positional only, so a
// template key of any name can arrive as a keyword.
void validate_kwargs(nb::args args, nb::kwargs kwargs) {
  // `args` holds the instance as well as the key set, hence two entries; everything else must come
  // as a keyword.
  if (args.size() != 2)
    rt::py::raise_type_error("_validate_kwargs() takes the key set and keywords");
  nb::handle self = args[0], prompt_keys = args[1];
  // Iterating over a dict yields its keys, so this is the set of the keyword names without their
  // values.
  nb::set available(kwargs);
  for (nb::handle key : self.attr("key_defaults")) available.add(key);
  // With the prompt keys `{a, b}`, the keywords `{a, c}` and a default for `d`, the available set
  // is `{a, c, d}` and `{b}` is missing, which raises.
  nb::object missing = nb::steal(PyNumber_Subtract(prompt_keys.ptr(), available.ptr()));
  if (!missing.is_valid()) throw nb::python_error();
  if (truthy(missing)) rt::py::raise_value_error("Missing required keys: " + set_notation(missing));
  // The defaults are part of the available set, so a default that no template uses is reported
  // here along with unused keywords. This only warns, and the call goes on.
  nb::object extra = nb::steal(PyNumber_Subtract(available.ptr(), prompt_keys.ptr()));
  if (!extra.is_valid()) throw nb::python_error();
  if (truthy(extra))
    self.attr("_logger").attr("warning")("Ignoring extra keys: " + set_notation(extra));
}

void validate_history(nb::handle, nb::object history) {
  // A list subclass passes, but a tuple or another sequence is refused. The unchecked list macros
  // below depend on this test.
  if (!PyList_Check(history.ptr()))
    rt::py::raise_value_error("History must be a list. Invalid history: " + history_text(history));
  Py_ssize_t size = PyList_GET_SIZE(history.ptr());
  // An empty list is even and passes, as the loop below then has nothing to check.
  if (size % 2 != 0)
    rt::py::raise_value_error("History must contain an even number of messages. Invalid history: " +
                              history_text(history));
  static constinit rt::py::Once role{
      [] { return rt::py::lookup("ravu_inference.schema.enums.MessageRole"); }};
  nb::object user = role.attr("USER"), assistant = role.attr("ASSISTANT");
  auto has_role = [](nb::handle message, nb::handle expected) {
    // Roles are compared by Python equality, which can itself raise: -1 signals an error and must
    // not be taken for a match.
    int same = PyObject_RichCompareBool(message.attr("role").ptr(), expected.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same != 0;
  };
  // Goes pair by pair: for four messages it checks 0 with 1, then 2 with 3. The first of each pair
  // must be the user's and the second the assistant's, so a history that starts with the assistant
  // fails at once.
  for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
    // The macro returns a borrowed reference. Taking an own one keeps the message alive while
    // reading its role runs Python code.
    nb::object first = nb::borrow(PyList_GET_ITEM(history.ptr(), i));
    nb::object second = nb::borrow(PyList_GET_ITEM(history.ptr(), i + 1));
    if (!has_role(first, user) || !has_role(second, assistant))
      rt::py::raise_value_error(
          "History roles must alternate between user and assistant messages. Invalid history: " +
          history_text(history));
  }
}

// (self, prompt_key_set, /, **kwargs)
nb::object validate_kwargs_signature() {
  // The native function takes only a bare tuple and dict, so the parameter names and kinds that
  // introspection shows are spelled out here.
  nb::object inspect = rt::py::import("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::list params;
  params.append(parameter("self", parameter.attr("POSITIONAL_ONLY")));
  params.append(parameter("prompt_key_set", parameter.attr("POSITIONAL_ONLY")));
  params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
  return inspect.attr("Signature")(params);
}

nb::list format(nb::handle self, nb::object history, nb::object extra_contents, nb::kwargs kwargs) {
  // Runs before any rendering, so a missing key fails before a message is built. The names
  // `history` and `extra_contents` bind to the parameters of this method and never reach `kwargs`;
  // a template key of that name can only be met by a default.
  call(self.attr("_validate_kwargs"), nb::make_tuple(self.attr("prompt_key_set")), kwargs);
  // Both templates are rendered from this one shallow copy, so the strategy is not handed `kwargs`
  // itself.
  nb::object variables = nb::steal(PyDict_Copy(kwargs.ptr()));
  if (!variables.is_valid()) throw nb::python_error();
  nb::object strategy = self.attr("strategy");
  nb::list messages;

  nb::object system_template = self.attr("system_template");
  if (truthy(system_template))
    messages.append(message_type().attr("system")(
        strategy.attr("format")(system_template, nb::arg("variables_map") = variables)));

  // None and an empty history skip both the check and the formatter.
  if (truthy(history)) {
    self.attr("_validate_history")(history);
    // The formatter decides how many messages come back; the pairing rule applies to its input,
    // not to what is appended here.
    for (nb::handle message : self.attr("history_formatter").attr("format_history")(history))
      messages.append(message);
  }

  nb::object user_template = self.attr("user_template");
  // The extra contents travel with the user template only, so without that template they do not
  // appear in the result.
  if (truthy(user_template))
    messages.append(message_type().attr("user")(
        strategy.attr("format")(user_template, nb::arg("variables_map") = variables,
                                nb::arg("extra_contents") = extra_contents)));
  return messages;
}

}  // namespace

void init_prompt_builder() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the prompt builder.");
  // Serves as the default of `jinja_env` and is therefore resolved while the module is set up, not
  // when a builder is constructed.
  nb::object restricted = rt::py::lookup("ravu_inference.schema.enums.JinjaEnvType.RESTRICTED");
  rt::py::ClassBuilder b("PromptBuilder", kModule);
  b.doc(
      "Builds the message list of one model call: the system message, the formatted "
      "history, then the user message with the extra contents.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("system_template").none() = "",
           nb::arg("user_template").none() = "", nb::arg("key_defaults").none() = nb::none(),
           nb::arg("history_formatter").none() = nb::none(), nb::arg("use_jinja").none() = false,
           nb::arg("jinja_env").none() = restricted,
           nb::sig("def __init__(self, system_template: str = '', user_template: str = '', "
                   "key_defaults: Mapping[str, Any] | None = None, history_formatter: "
                   "HistoryFormatter | None = None, use_jinja: bool = False, jinja_env: "
                   "JinjaEnvType | Any = JinjaEnvType.RESTRICTED) -> None"));
  b.method("format", &format, nb::arg("self"), nb::arg("history").none() = nb::none(),
           nb::arg("extra_contents").none() = nb::none(), nb::arg("kwargs"),
           nb::sig("def format(self, history: list[Message] | None = None, extra_contents: "
                   "Sequence[str | Attachment] | None = None, **kwargs: Any) -> list[Message]"),
           "Renders the templates with the keyword arguments as prompt variables.");
  // Bound through `make_function` rather than `method`, so that the raw argument function gets its
  // name, qualified name, module, doc text and hand-built signature.
  b.function("_validate_kwargs",
             rt::py::make_function(
                 nb::cpp_function(&validate_kwargs),
                 {"_validate_kwargs", b.qualname("_validate_kwargs"), kModule,
                  "Raises on missing keys; warns about extra ones.", validate_kwargs_signature()}));
  b.method("_validate_history", &validate_history, nb::arg("self"), nb::arg("history").none(),
           "Raises unless the history is a list of user and assistant pairs.");
  m.attr("PromptBuilder") = b.build();
}

}  // namespace inference::prompt_builder
