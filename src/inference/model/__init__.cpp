// ravu_inference.model: the model-name tables of every provider under one name.
#include <string>
#include <tuple>

#include "inference/model/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::model {

void define_table(const TableSpec& table, std::initializer_list<Constant> constants) {
  std::string module = table.module;
  bool language = module.find(".lm.") != std::string::npos;
  std::string kind = language ? "language" : "embedding";
  std::string line =
      "Defines " + std::string(table.provider) + " " + kind + " model names constants.";
  nb::module_ m = rt::py::define_module(table.module, line.c_str());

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
  init_deprecated();
  rt::py::define_module("ravu_inference.model.em", "Defines embedding model names constants.",
                        true);
  rt::py::define_module("ravu_inference.model.lm", "Defines language model names constants.", true);
  for (auto init : {init_cohere_em, init_google_em, init_jina_em, init_openai_em,
                    init_twelvelabs_em, init_voyage_em, init_anthropic_lm, init_deepseek_lm,
                    init_google_lm, init_openai_lm, init_sea_lion_lm, init_xai_lm})
    init();
  const char* em = "ravu_inference.model.em.";
  const char* lm = "ravu_inference.model.lm.";
  for (auto [prefix, module, cls] : {std::tuple{em, "cohere_em", "CohereEM"},
                                     {em, "google_em", "GoogleEM"},
                                     {em, "jina_em", "JinaEM"},
                                     {em, "openai_em", "OpenAIEM"},
                                     {em, "twelvelabs_em", "TwelveLabsEM"},
                                     {em, "voyage_em", "VoyageEM"},
                                     {lm, "anthropic_lm", "AnthropicLM"},
                                     {lm, "deepseek_lm", "DeepSeekLM"},
                                     {lm, "google_lm", "GoogleLM"},
                                     {lm, "openai_lm", "OpenAILM"},
                                     {lm, "sea_lion_lm", "SeaLionLM"},
                                     {lm, "xai_lm", "XAILM"}})
    pkg.attr(cls) = rt::py::lookup(std::string(prefix) + module + "." + cls);
  rt::py::set_all(pkg, {"AnthropicLM", "CohereEM", "DeepSeekLM", "GoogleEM", "GoogleLM", "JinaEM",
                        "OpenAIEM", "OpenAILM", "SeaLionLM", "TwelveLabsEM", "VoyageEM", "XAILM"});
}

}  // namespace inference::model
