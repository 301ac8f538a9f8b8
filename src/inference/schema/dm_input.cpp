// ravu_inference.schema.dm_input: decision-model requests: a state and named, typed
// questions about it.
#include <string>
#include <unordered_set>
#include <vector>

#include "inference/modules.h"
#include "inference/schema/dm_value.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds the request records of a decision-model call and the checks their values must pass.
// build_dm_input first stores the question-kind enum in the shared state, then builds DMQuestion,
// then DMInput, whose questions field needs the finished question class. When a record is made,
// check_dm_value_depth walks the raw content before field validation, and validate_criteria
// compares the criteria with the question's kind afterwards. The class methods noul, choice and
// score only fill in the kind and call the class, so they pass through the same checks.
constexpr const char* kModule = "ravu_inference.schema.dm_input";

struct State {
  rt::py::Immortal question_type;
};

State& state() {
  static State s;
  return s;
}

// Text and byte types satisfy PySequence_Check but count as leaves: the item of a one-character
// string is a string again, so walking into text would only run up to the depth bound.
bool is_container(PyObject* o) {
  if (PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o)) return true;
  return PySequence_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o);
}

// Children that are containers themselves, one level down.
void push_children(nb::handle container, std::vector<nb::object>& next,
                   std::unordered_set<PyObject*>& seen) {
  // `seen` keeps a container held twice on one level from being queued twice. nb::borrow makes
  // `next` own a reference, so a child outlives the temporary list made below.
  auto push = [&](PyObject* child) {
    if (is_container(child) && seen.insert(child).second) next.push_back(nb::borrow(child));
  };
  PyObject* o = container.ptr();
  // The values of a dict are walked, its keys are not.
  if (PyDict_Check(o)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) push(value);
    return;
  }
  // A list or tuple comes back as itself, any other sequence as a new list that keeps the items
  // alive while the loop reads them.
  nb::object items = nb::steal(PySequence_Fast(o, "a decision-model sequence"));
  if (!items.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** data = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) push(data[i]);
}

// Identity settles the usual case; equality also accepts a kind that equals the member without
// being the same object.
bool is_member(nb::handle value, const char* member) {
  return value.ptr() == state().question_type.attr(member).ptr() ||
         value.equal(state().question_type.attr(member));
}

// NOUL accepts None, an empty mapping, or keys limited to `true` and `false`. CHOICE needs a
// non-empty mapping, so None fails there. SCORE needs something non-empty that is not a mapping.
nb::object validate_criteria(nb::handle self) {
  nb::object type = self.attr("type");
  nb::object criteria = self.attr("criteria");
  bool mapping = PyDict_Check(criteria.ptr());
  if (is_member(type, "NOUL")) {
    if (criteria.is_none()) return nb::borrow(self);
    bool ok = mapping;
    if (ok)
      for (nb::handle key : nb::borrow<nb::dict>(criteria).keys())
        if (!key.equal(nb::str("true")) && !key.equal(nb::str("false"))) ok = false;
    if (!ok) rt::py::raise_value_error("Noul criteria keys must be `true` or `false`.");
  } else if (is_member(type, "CHOICE")) {
    if (!mapping || nb::len(criteria) == 0)
      rt::py::raise_value_error("Choice questions must have at least one criterion.");
  } else if (is_member(type, "SCORE")) {
    // None is ruled out before nb::len, which would raise a TypeError on it instead of this
    // ValueError.
    if (criteria.is_none() || mapping || nb::len(criteria) == 0)
      rt::py::raise_value_error("Score questions must have at least one criterion.");
  }
  return nb::borrow(self);
}

template <const char* Member>
nb::object question(nb::handle cls, nb::handle instructions, nb::handle criteria) {
  return cls(nb::arg("type") = state().question_type.attr(Member),
             nb::arg("instructions") = instructions, nb::arg("criteria") = criteria);
}

// Named arrays, because a string literal cannot be a template argument. Each text is the member
// name looked up on the enum.
constexpr char kNoul[] = "NOUL";
constexpr char kChoice[] = "CHOICE";
constexpr char kScore[] = "SCORE";

}  // namespace

nb::object check_dm_value_depth(nb::handle, nb::handle value) {
  // Level by level, each container once per level: shared sub-values cost no more than
  // once, and a value that holds itself reaches the bound.
  std::vector<nb::object> level;
  if (is_container(value.ptr())) level.push_back(nb::borrow(value));
  // The value itself is level 1: {"a": [1]} has the dict on level 1 and the list on level 2, then
  // the next level is empty and the loop ends. A hundred nested lists pass; one more puts a list
  // on level 101 and raises. A scalar never enters the loop.
  for (int depth = 1; !level.empty(); ++depth) {
    if (depth > kMaxDMValueDepth)
      rt::py::raise_value_error("Decision-model values must not nest mappings and sequences more "
                                "than " + std::to_string(kMaxDMValueDepth) + " levels deep.");
    std::vector<nb::object> next;
    // The set is new for each level. One set for the whole walk would drop a self-holding list on
    // level 2 and let it pass, and would miss a deeper path to a container already met higher up.
    std::unordered_set<PyObject*> seen;
    for (const nb::object& container : level) push_children(container, next, seen);
    level = std::move(next);
  }
  return nb::borrow(value);
}

namespace {

void build_dm_input(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  s.question_type = rt::py::lookup("ravu_inference.schema.enums.DMQuestionType");
  nb::object str_t = ty::builtin("str");
  nb::object value = rt::py::lookup("ravu_inference.schema.type_alias.DMValue");
  nb::object content =
      ty::union_of({str_t, rt::py::lookup("ravu_inference.schema.attachment.Attachment"),
                    ty::dict_of(str_t, value), ty::sequence_of(value)});
  m.attr("DMContent") = content;
  nb::object any_dict = ty::optional(ty::dict_of(str_t, ty::any()));

  rt::records::RecordBuilder q("DMQuestion", kModule);
  q.doc("A typed decision-model question: its kind, its instructions and the kind's criteria.");
  nb::kwargs lax;
  lax["strict"] = false;  // a kind is also given by its value text
  q.field_info("type", s.question_type.get(), rt::records::field_info(lax))
      .field("instructions", content)
      .field("criteria",
             ty::optional(ty::union_of({ty::dict_of(str_t, ty::optional(content)),
                                        ty::sequence_of(content)})),
             nb::none());
  q.config("strict", nb::bool_(true)).config("extra", nb::str("forbid"));
  // The criteria container is level 1 of its own walk, so a value inside it has 99 levels left.
  q.before("instructions", &check_dm_value_depth).before("criteria", &check_dm_value_depth);
  q.model_after(&validate_criteria, "validate_criteria");
  q.classmethod("noul", &question<kNoul>, nb::arg("cls"), nb::arg("instructions"),
                nb::arg("criteria").none() = nb::none());
  // Criteria must be passed here but may be None, which validate_criteria then rejects with its
  // own message.
  q.classmethod("choice", &question<kChoice>, nb::arg("cls"), nb::arg("instructions"),
                nb::arg("criteria").none());
  q.classmethod("score", &question<kScore>, nb::arg("cls"), nb::arg("instructions"),
                nb::arg("criteria").none());
  rt::py::method_types(q, "noul",
                          {{"instructions", "DMContent"},
                           {"criteria", "dict[str, DMContent | None] | None"},
                           {"return", "Self"}});
  rt::py::method_types(q, "choice",
                          {{"instructions", "DMContent"},
                           {"criteria", "dict[str, DMContent | None]"},
                           {"return", "Self"}});
  rt::py::method_types(q, "score",
                          {{"instructions", "DMContent"},
                           {"criteria", "Sequence[DMContent]"},
                           {"return", "Self"}});
  q.str_as_repr();
  nb::object question_cls = q.build();
  m.attr("DMQuestion") = question_cls;

  rt::records::RecordBuilder b("DMInput", kModule);
  b.doc("A decision-model request: the state, the named questions about it, and the call's "
        "hyperparameters and trace attributes.");
  b.field("state", content)
      .field("questions", ty::dict_of(str_t, question_cls))
      .field("hyperparameters", any_dict, nb::none())
      .field("trace_attributes", any_dict, nb::none());
  b.config("strict", nb::bool_(true)).config("extra", nb::str("forbid"));
  // Instructions and criteria inside the questions are walked by DMQuestion's own validators.
  b.before("state", &check_dm_value_depth);
  b.str_as_repr();
  m.attr("DMInput") = b.build();
  rt::py::set_all(m, {"DMContent", "DMInput", "DMQuestion"});
}

}  // namespace

void init_dm_input() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the decision-model input schemas.");
  rt::py::defer_module(m, &build_dm_input);
}

}  // namespace inference::schema
