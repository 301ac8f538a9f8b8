// ravu_inference.model: the model-name tables of every provider under one name.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "inference/model/modules.h"
#include "inference/providers.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::model {

// One per table module: init_<module>() makes ravu_inference.model.lm.<module> or
// ravu_inference.model.em.<module> (the `lm_models` and `em_models` facets of the provider
// table).
#define MODELS(M, module, Class) void init_##module();
// Each provider's model names become a Python module with one class of constants, and the package
// exports all those classes. `providers.def` is expanded once here to declare the init functions
// and twice in `init_package` to list them, embeddings first. `init_package` sets up the parent
// modules, runs every init and then collects the classes, while `define_table` builds one table
// from a spec.
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, ...) \
  RAVU_FACET(MODELS, lm_models, M) RAVU_FACET(MODELS, em_models, M)
#include "inference/providers.def"
#undef PROVIDER
#undef MODELS


void define_table(const TableSpec& table, std::initializer_list<Constant> constants) {
  std::string module = table.module;
  // The module path alone decides the kind: one containing ".lm." is a language table, any other
  // an embedding table. The docstring's wording, import and variable name follow from it.
  bool language = module.find(".lm.") != std::string::npos;
  std::string kind = language ? "language" : "embedding";
  std::string line =
      "Defines " + std::string(table.provider) + " " + kind + " model names constants.";
  nb::module_ m = rt::py::define_module(table.module, line.c_str());

  // Looked up once and shared by all tables.
  static constinit rt::py::Once deprecated{
      [] { return rt::py::lookup("ravu_inference.model.deprecated.Deprecated"); }};
  static constinit rt::py::Once date{[] { return rt::py::lookup("datetime.date"); }};
  std::string var = language ? "lm_invoker" : "em_invoker";
  std::string invoker_package =
      language ? "ravu_inference.lm_invoker" : "ravu_inference.em_invoker";
  rt::py::ClassBuilder b(table.cls, table.module);
  b.doc(line + "\n\nExample:\n    ```python\n    from " + invoker_package + " import " +
        table.invoker + "\n    from ravu_inference.model import " + table.cls + "\n\n    " + var +
        " = " + table.invoker + "(" + table.cls + "." + table.example + ")\n    result = await " +
        var + ".invoke(\"Hello, world!\")\n    ```");
  for (const Constant& c : constants) {
    nb::str value(c.value);
    // A plain constant is a bare string; the other kinds are wrapped with their replacement or
    // retirement date.
    switch (c.kind) {
      case Constant::PLAIN:
        b.attr(c.attr, value);
        break;
      case Constant::SUPERSEDED:
        b.attr(c.attr, deprecated.attr("superseded")(value, nb::str(c.replacement)));
        break;
      case Constant::RETIRED:
        b.attr(c.attr, deprecated.attr("retired")(value, date(c.year, c.month, c.day)));
        break;
    }
  }
  m.attr(table.cls) = b.build();
}

void init_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.model", "Defines the model names constants.", true);
  // Has to come before the tables, because `define_table` looks up `Deprecated` for constants that
  // are superseded or retired.
  init_deprecated();
  rt::py::define_module("ravu_inference.model.em", "Defines embedding model names constants.",
                        true);
  rt::py::define_module("ravu_inference.model.lm", "Defines language model names constants.", true);
  struct Table {
    void (*init)();
    const char* module;  // ravu_inference.model.<kind>.<name>
    const char* cls;
  };
  // The embedding tables, then the language tables.
  const Table tables[] = {
#define MODELS(kind, module, Class) {&init_##module, "ravu_inference.model." #kind "." #module, #Class},
#define PROVIDER(M, V, id, lm_, chat, em_, lm_models, em_models, ...) RAVU_FACET(MODELS, em_models, em)
#include "inference/providers.def"
#undef PROVIDER
#define PROVIDER(M, V, id, lm_, chat, em_, lm_models, em_models, ...) RAVU_FACET(MODELS, lm_models, lm)
#include "inference/providers.def"
#undef PROVIDER
#undef MODELS
  };
  // All tables are built before the next loop looks up their classes by path.
  for (const Table& t : tables) t.init();
  std::vector<std::string_view> names;
  for (const Table& t : tables) {
    pkg.attr(t.cls) = rt::py::lookup(std::string(t.module) + "." + t.cls);
    // The views stay valid because they point to string literals made by the macro.
    names.push_back(t.cls);
  }
  // Sorting makes the export list independent of the provider order.
  std::sort(names.begin(), names.end());
  rt::py::set_all(pkg, names);
}

}  // namespace inference::model
