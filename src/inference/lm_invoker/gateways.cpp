// The OpenAI-compatible gateway invokers: Datasaur, Portkey and Snowflake Cortex.
#include "inference/lm_invoker/gateways.h"

#include "inference/lm_invoker/schema/datasaur.h"
#include "inference/lm_invoker/schema/portkey.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::gateways {

// Supplies the gateway invokers with shared Python objects and small argument helpers, and
// registers their modules with the package. The class, enum and constant lookups run on first use
// and stay in function-local statics; a lookup that throws leaves its static unset, so the next
// call tries again.
nb::handle chat_completions_class() {
  static rt::py::Immortal cls = rt::py::lookup(
      "ravu_inference.lm_invoker.openai_chat_completions_lm_invoker.OpenAIChatCompletionsLMInvoker");
  return cls.get();
}

nb::object provider(const char* member) {
  static rt::py::Immortal providers = rt::py::lookup("ravu_inference.schema.ModelProvider");
  return providers.attr(member);
}

nb::object attachment_types(std::initializer_list<const char*> members) {
  static rt::py::Immortal types = rt::py::lookup("ravu_inference.schema.AttachmentType");
  nb::set s;
  for (const char* m : members) s.add(types.attr(m));
  return s;
}

nb::handle propagated_max_retries() {
  static rt::py::Immortal retries = rt::py::lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES");
  return retries.get();
}

// Mirrors Python's rule for f(**a, **b): a key present in both raises TypeError naming the callee,
// instead of letting one value win. The result is a new dict, so neither input changes.
nb::dict join_kwargs(nb::handle first, nb::handle second, const char* callee) {
  nb::dict joined;
  joined.update(first);
  for (auto [k, v] : nb::borrow<nb::dict>(second)) {
    if (joined.contains(k))
      rt::py::raise_type_error(std::string(callee) + "() got multiple values for keyword argument " +
                               rt::py::repr(k));
    joined[k] = v;
  }
  return joined;
}

bool is_mapping(nb::handle value) {
  static rt::py::Immortal mapping = rt::py::lookup("collections.abc.Mapping");
  int r = PyObject_IsInstance(value.ptr(), mapping.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The schema modules come first, then the invoker modules. The package attributes are set last
// because each import below reads a finished class from its submodule.
void init_modules() {
  datasaur::init_schema_module();
  portkey::init_schema_module();
  init_datasaur();
  init_portkey();
  init_snowflake();
  nb::module_ pkg = nb::module_::import_("ravu_inference.lm_invoker");
  for (auto [module, name] : {std::pair{"datasaur_lm_invoker", "DatasaurLMInvoker"},
                              std::pair{"portkey_lm_invoker", "PortkeyLMInvoker"},
                              std::pair{"snowflake_lm_invoker", "SnowflakeLMInvoker"}})
    pkg.attr(name) =
        nb::module_::import_((std::string("ravu_inference.lm_invoker.") + module).c_str()).attr(name);
}

}  // namespace inference::lm_invoker::gateways
