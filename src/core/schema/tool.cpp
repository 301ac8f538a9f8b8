// ravu_core.schema.tool: a function tool a model may call.
//
// A tool built from a Python function takes its input schema from the function's
// signature and type hints, through a pydantic model of the parameters; that model
// also validates the arguments of each call.
#include <string>

#include "core/awaitable.h"
#include "core/modules.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace core::schema {
namespace {

constexpr const char* kModule = "ravu_core.schema.tool";

nb::object empty_schema() {
  nb::dict schema;
  schema["type"] = "object";
  schema["properties"] = nb::dict();
  return schema;
}

// The parameters model of `func`. Fields get neutral names with the parameter names
// as aliases, so parameters such as `json` or `_private` cannot clash with pydantic's
// own attributes.
nb::object parameters_model(nb::handle func, const std::string& name) {
  static constinit rt::py::Once inspect{[] { return rt::py::import("inspect"); }};
  static constinit rt::py::Once get_type_hints{
      [] { return rt::py::lookup("typing.get_type_hints"); }};
  static constinit rt::py::Once annotated{[] { return rt::py::lookup("typing.Annotated"); }};
  static constinit rt::py::Once field{[] { return rt::py::lookup("pydantic.Field"); }};
  static constinit rt::py::Once create_model{
      [] { return rt::py::lookup("pydantic.create_model"); }};
  nb::object parameter = inspect.attr("Parameter");
  nb::object sig = inspect.attr("signature")(func);
  nb::object hints;
  try {
    hints = get_type_hints(func, nb::arg("include_extras") = true);
  } catch (nb::python_error&) {
    hints = nb::dict();  // unresolvable annotations: the raw ones are used below
  }
  nb::dict fields;
  int index = 0;
  bool var_keyword = false;
  for (nb::handle p : sig.attr("parameters").attr("values")()) {
    nb::object kind = p.attr("kind");
    if (kind.equal(parameter.attr("VAR_KEYWORD"))) var_keyword = true;
    if (kind.equal(parameter.attr("VAR_POSITIONAL")) || kind.equal(parameter.attr("VAR_KEYWORD")))
      continue;
    nb::object pname = p.attr("name");
    nb::object annotation = hints.attr("get")(pname, p.attr("annotation"));
    if (annotation.is(parameter.attr("empty"))) annotation = rt::py::typing::any();
    nb::object info = field(nb::arg("alias") = pname);
    nb::object typed = annotated.get()[nb::make_tuple(annotation, info)];
    nb::object default_ = p.attr("default");
    if (default_.is(parameter.attr("empty"))) default_ = nb::ellipsis();
    std::string key = "p";
    key += std::to_string(index++);
    fields[nb::str(key.c_str(), key.size())] = nb::make_tuple(typed, default_);
  }
  // A function with **kwargs also receives the arguments it does not name.
  if (var_keyword)
    fields["__config__"] = rt::py::lookup("pydantic.ConfigDict")(nb::arg("extra") = "allow");
  nb::dict kwargs = fields;
  return create_model(nb::str(name.c_str()), **nb::borrow<nb::kwargs>(kwargs));
}

// The JSON schema users of tool-calling APIs expect: an object schema of the
// parameters, without pydantic's generated titles.
nb::object input_schema_of(nb::handle model) {
  nb::dict schema = nb::borrow<nb::dict>(model.attr("model_json_schema")());
  if (schema.contains("title")) PyDict_DelItemString(schema.ptr(), "title");
  if (schema.contains("properties")) {
    for (auto [_, prop] : nb::borrow<nb::dict>(schema["properties"]))
      if (PyDict_Check(prop.ptr()) && nb::borrow<nb::dict>(prop).contains("title"))
        PyDict_DelItemString(prop.ptr(), "title");
  }
  return schema;
}

nb::object from_function(nb::handle cls, nb::object func, nb::object name, nb::object description) {
  static constinit rt::py::Once getdoc{[] { return rt::py::lookup("inspect.getdoc"); }};
  if (!PyCallable_Check(func.ptr())) rt::py::raise_type_error("A tool needs a callable.");
  nb::object tool_name =
      name.is_none() ? nb::getattr(func, "__name__", nb::none()) : name;
  if (tool_name.is_none()) rt::py::raise_value_error("The callable has no name; give `name`.");
  nb::object text = description.is_none() ? getdoc(func) : description;
  nb::object model = parameters_model(func, nb::cast<std::string>(tool_name));
  nb::object tool = cls(nb::arg("name") = tool_name, nb::arg("description") = text,
                        nb::arg("input_schema") = input_schema_of(model), nb::arg("func") = func);
  tool.attr("_parameters") = model;
  return tool;
}

// Validates the arguments against the parameters model, then runs the function: a
// coroutine function is awaited, a blocking one runs on a worker thread.
rt::coro::Task<nb::object> invoke(nb::object self, nb::kwargs kwargs) {
  nb::object func = self.attr("func");
  if (func.is_none())
    throw nb::type_error(("Tool " + rt::py::quoted(nb::cast<std::string>(self.attr("name"))) +
                          " has no function to run; give it `func` or build it with Tool.from_function.")
                             .c_str());
  nb::dict arguments;
  nb::object model = self.attr("_parameters");
  if (model.is_none()) {
    arguments = nb::dict(kwargs);
  } else {
    nb::object validated = model.attr("model_validate")(kwargs);
    for (auto [field, info] : nb::borrow<nb::dict>(model.attr("model_fields")))
      arguments[info.attr("alias")] = nb::getattr(validated, field);
    nb::object extra = validated.attr("model_extra");
    if (!extra.is_none()) arguments.update(nb::borrow<nb::dict>(extra));
  }
  if (rt::py::is_coroutine_function(func)) co_return co_await resolve(func(**arguments));
  co_return co_await resolve(co_await in_worker_thread(func, nb::tuple(), arguments));
}

void build_tool(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object private_attr = rt::py::lookup("pydantic.PrivateAttr");
  rt::records::RecordBuilder b("Tool", kModule);
  b.doc("A function tool: its name, description and JSON input schema, and the function "
        "`func` that runs it (set by `from_function`, or given).");
  b.field("name", ty::builtin("str"))
      .field("description", ty::optional(ty::builtin("str")), nb::none())
      .field_factory("input_schema", ty::dict_of(ty::builtin("str"), ty::any()),
                     nb::cpp_function(&empty_schema));
  // The function is no data: left out of dumps, the JSON schema and the text form.
  nb::object skip_schema = rt::py::lookup("pydantic.json_schema.SkipJsonSchema");
  nb::object callable = rt::py::lookup("collections.abc.Callable");
  nb::kwargs hidden;
  hidden["default"] = nb::none();
  hidden["exclude"] = true;
  hidden["repr"] = false;
  b.field_info("func", skip_schema[ty::optional(callable)], rt::records::field_info(hidden));
  b.attr("_parameters", private_attr(nb::none()));
  b.classmethod("from_function", &from_function, nb::arg("cls"), nb::arg("func"), nb::kw_only(),
                nb::arg("name") = nb::none(), nb::arg("description") = nb::none(),
                nb::sig("def from_function(cls, func: Callable[..., Any], *, name: str | None = "
                        "None, description: str | None = None) -> Tool"),
                "A tool from a function, sync or async: the input schema comes from its "
                "signature and type hints, the description from its docstring.");
  b.method("invoke", rt::coro::async_fn(b.qualname("invoke"), &invoke), nb::arg("self"),
           nb::arg("kwargs"), nb::sig("def invoke(self, **kwargs: Any) -> Any"), "Runs the tool with the call's arguments and returns its result.");
  m.attr("Tool") = b.build();
  rt::py::set_all(m, {"Tool"});
}

}  // namespace

void init_tool() {
  nb::module_ m = rt::py::define_module(kModule, "The function tool record.");
  rt::py::defer_module(m, &build_tool);
}

}  // namespace core::schema
