// ravu_inference.schema.dm_output: decision-model answers, one typed answer (or a
// refusal) per question, and the output of one call.
#include "inference/modules.h"
#include "inference/schema/dm_value.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds the answer records and the record that holds one call's results. The local helper
// `answer` starts each answer class with a fixed `type` tag and common settings, and its caller
// adds the fields of that kind before building the class. The four finished classes are joined in
// a union that selects by `type`, and DMOutput maps question names to that union, so the answer
// classes have to be built first.
constexpr const char* kModule = "ravu_inference.schema.dm_output";

rt::records::RecordBuilder answer(const char* name, const char* doc, nb::handle tag) {
  rt::records::RecordBuilder b(name, kModule);
  b.doc(doc);
  // The tag is both the one allowed value and the default, so a caller can leave it out and the
  // union can still tell the classes apart.
  b.field("type", rt::py::typing::literal({tag}), tag);
  b.config("strict", nb::bool_(true)).config("extra", nb::str("forbid"));
  b.str_as_repr();
  return b;
}

void build_dm_output(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object kinds = rt::py::lookup("ravu_inference.schema.enums.DMQuestionType");
  nb::object str_t = ty::builtin("str"), int_t = ty::builtin("int");
  nb::object value = rt::py::lookup("ravu_inference.schema.type_alias.DMValue");
  // Both ends are included: 0 and 1 pass, 1.2 fails.
  nb::kwargs bounds;
  bounds["ge"] = 0;
  bounds["le"] = 1;
  nb::object probability = ty::annotated(ty::builtin("float"), {rt::records::field_info(bounds)});
  m.attr("Probability") = probability;

  auto noul = answer("NoulAnswer", "A yes/no answer: the probability of the positive outcome.",
                     kinds.attr("NOUL"));
  noul.field("noul", probability);
  nb::object noul_cls = noul.build();

  auto choice = answer("ChoiceAnswer", "A labelled choice, with its confidence and the "
                       "probability of each label.", kinds.attr("CHOICE"));
  // Confidence may be missing, while probabilities default to an empty dict made by the factory,
  // so records do not share one mutable default.
  choice.field("choice", str_t)
      .field("confidence", ty::optional(probability), nb::none())
      .field_factory("probabilities", ty::dict_of(str_t, probability), ty::builtin("dict"));
  nb::object choice_cls = choice.build();

  auto score = answer("ScoreAnswer", "A score on an ordered scale, with its confidence, a legend "
                      "and the probability of each score value.", kinds.attr("SCORE"));
  score.field("score", ty::builtin("float"))
      .field("confidence", ty::optional(probability), nb::none())
      .field_factory("legend", ty::dict_of(int_t, value), ty::builtin("dict"))
      .field_factory("probabilities", ty::dict_of(int_t, probability), ty::builtin("dict"));
  // The legend mapping is level 1 of the depth count, so a value inside it may nest 99 levels
  // more.
  score.before("legend", &check_dm_value_depth);
  nb::object score_cls = score.build();

  // A refusal adds no field to its tag, which is plain text because DMQuestionType has no member
  // for it.
  nb::object refusal_cls =
      answer("RefusalAnswer", "The decision model refused to answer the question.",
             nb::str("refusal"))
          .build();

  // The member classes must keep distinct `type` tags, since the tag alone picks the class to
  // validate against.
  nb::object answer_union = rt::records::discriminated(
      ty::union_of({noul_cls, choice_cls, score_cls, refusal_cls}), "type");
  m.attr("NoulAnswer") = noul_cls;
  m.attr("ChoiceAnswer") = choice_cls;
  m.attr("ScoreAnswer") = score_cls;
  m.attr("RefusalAnswer") = refusal_cls;
  m.attr("DMAnswer") = answer_union;

  // The default sits in the field info beside the bound: None means no duration is given, and a
  // number must be at least 0.
  nb::kwargs duration;
  duration["default"] = nb::none();
  duration["ge"] = 0;
  rt::records::RecordBuilder b("DMOutput", kModule);
  b.doc("The output of one decision-model call: the answers by question name, token usage, "
        "duration and provider metadata.");
  b.field("answers", ty::dict_of(str_t, answer_union))
      .field("token_usage",
             ty::optional(rt::py::lookup("ravu_inference.schema.token_usage.TokenUsage")),
             nb::none())
      .field_info("duration", ty::optional(ty::builtin("float")), rt::records::field_info(duration))
      .field_factory("metadata", ty::dict_of(str_t, ty::any()), ty::builtin("dict"));
  b.config("strict", nb::bool_(true)).config("extra", nb::str("forbid"));
  b.str_as_repr();
  m.attr("DMOutput") = b.build();
  rt::py::set_all(m, {"ChoiceAnswer", "DMAnswer", "DMOutput", "NoulAnswer", "Probability",
                      "RefusalAnswer", "ScoreAnswer"});
}

}  // namespace

void init_dm_output() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the decision-model output schemas.");
  rt::py::defer_module(m, &build_dm_output);
}

}  // namespace inference::schema
