// ravu_inference.schema.token_usage: token counts of model calls, with breakdowns that
// add up and sums over several calls.
#include <string>

#include "inference/modules.h"
#include "inference/schema/values.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

constexpr const char* kModule = "ravu_inference.schema.token_usage";

// The three record classes, kept so that the C++ functions can construct and type-check records
// without looking the classes up in the module again. build_token_usage fills them. The functions
// below read them at call time, so they depend on that build having finished.
struct State {
  rt::py::Immortal input_details, output_details, usage;
};

// The function-local static is constructed on the first call, so nothing here runs while the
// program is still loading.
State& state() {
  static State s;
  return s;
}

// Counts are Python integers of any size; the sums are made by Python's own addition.
nb::object count(nb::handle record, const char* field) { return record.attr(field); }

// Goes through Python's + operator, so it serves two purposes: it adds plain counts, and for two
// breakdown records it reaches the __add__ methods registered in build_token_usage. A failed
// addition surfaces as the Python exception already set.
nb::object add(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The rich comparison has three outcomes: 1 for true, 0 for false and -1 when the comparison
// itself raised. The -1 must be turned into an exception here, or it would be mistaken for a
// result while an error is pending.
bool differs(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Registered as the check that runs on a constructed TokenUsage. A breakdown of None is skipped,
// since there is nothing to compare. With input_tokens 100, a split of 20 written, 30 cached and
// 50 uncached passes because 20 + 30 + 50 = 100, while 51 uncached gives 101 and raises
// ValueError. The output side works the same way with two parts. It returns the record itself,
// unchanged.
nb::object validate_token_details(nb::handle self) {
  static constinit rt::py::Once input_name{[] { return nb::str("input_token_details"); }};
  static constinit rt::py::Once output_name{[] { return nb::str("output_token_details"); }};
  nb::object input = nb::steal(PyObject_GetAttr(self.ptr(), input_name.ptr()));
  if (!input.is_valid()) throw nb::python_error();
  if (!input.is_none()) {
    nb::object sum = add(add(count(input, "cache_write_tokens"), count(input, "cached_tokens")),
                         count(input, "uncached_tokens"));
    if (differs(sum, self.attr("input_tokens")))
      rt::py::raise_value_error("Input token details must sum to input tokens.");
  }
  nb::object output = nb::steal(PyObject_GetAttr(self.ptr(), output_name.ptr()));
  if (!output.is_valid()) throw nb::python_error();
  if (!output.is_none()) {
    nb::object sum = add(count(output, "thinking_tokens"), count(output, "response_tokens"));
    if (differs(sum, self.attr("output_tokens")))
      rt::py::raise_value_error("Output token details must sum to output tokens.");
  }
  return nb::borrow(self);
}

// Lets from_token_details treat a count that was not reported as zero, so the arithmetic after it
// never meets None.
nb::object or_zero(nb::handle value) { return value.is_none() ? nb::int_(0) : nb::borrow(value); }

bool greater(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Derives the missing part of each split from the totals. With input 100, cached 30, cache write
// 20, output 40 and thinking 15, uncached becomes 100 - 30 - 20 = 50 and response becomes 40 - 15
// = 25. Both breakdowns are created even when the arguments were None, in which case their counts
// are zero. The record is built through cls, so a subclass gets an instance of itself.
nb::object from_token_details(nb::handle cls, nb::handle input_tokens, nb::handle output_tokens,
                              nb::handle cached_tokens, nb::handle cache_write_tokens,
                              nb::handle thinking_tokens) {
  nb::object input = or_zero(input_tokens), output = or_zero(output_tokens);
  nb::object cached = or_zero(cached_tokens), cache_write = or_zero(cache_write_tokens);
  nb::object thinking = or_zero(thinking_tokens);
  // Must come before the subtractions: input 100 with 80 cached and 30 written would leave -10
  // uncached. Stopping here lets the message name the three counts the caller passed. Equality is
  // allowed and leaves zero uncached tokens.
  if (greater(add(cached, cache_write), input))
    rt::py::raise_value_error("Cached tokens (" + rt::py::str(cached) + ") plus cache write tokens (" +
                              rt::py::str(cache_write) + ") cannot be greater than input tokens (" +
                              rt::py::str(input) + ").");
  if (greater(thinking, output))
    rt::py::raise_value_error("Thinking tokens (" + rt::py::str(thinking) +
                              ") cannot be greater than output tokens (" + rt::py::str(output) +
                              ").");
  // Two subtractions, each checked before its result is used, because a null result means that a
  // Python error is pending.
  nb::object uncached = nb::steal(PyNumber_Subtract(input.ptr(), cached.ptr()));
  if (!uncached.is_valid()) throw nb::python_error();
  uncached = nb::steal(PyNumber_Subtract(uncached.ptr(), cache_write.ptr()));
  if (!uncached.is_valid()) throw nb::python_error();
  nb::object response = nb::steal(PyNumber_Subtract(output.ptr(), thinking.ptr()));
  if (!response.is_valid()) throw nb::python_error();
  State& s = state();
  nb::object in_details = s.input_details(nb::arg("cached_tokens") = cached,
                                          nb::arg("uncached_tokens") = uncached,
                                          nb::arg("cache_write_tokens") = cache_write);
  nb::object out_details =
      s.output_details(nb::arg("thinking_tokens") = thinking, nb::arg("response_tokens") = response);
  // The totals passed here are the same objects the parts were derived from, so the sum check in
  // validate_token_details holds by construction.
  return cls(nb::arg("input_tokens") = input, nb::arg("output_tokens") = output,
             nb::arg("input_token_details") = in_details,
             nb::arg("output_token_details") = out_details);
}

// Returning NotImplemented instead of raising follows Python's operator protocol: the interpreter
// may then try the other operand, and raises TypeError itself if neither side can add.
nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// Adds field by field into a new record and leaves both operands untouched. The result is made
// from the class in State and not from the type of self, so adding two subclass instances gives a
// plain InputTokenDetails.
nb::object add_input_details(nb::handle self, nb::handle other) {
  nb::handle cls = state().input_details.get();
  if (!is_instance(other, cls)) return not_implemented();
  nb::kwargs kw;
  for (const char* f : {"cache_write_tokens", "cached_tokens", "uncached_tokens"})
    kw[f] = add(count(self, f), count(other, f));
  return cls(**kw);
}

nb::object add_output_details(nb::handle self, nb::handle other) {
  nb::handle cls = state().output_details.get();
  if (!is_instance(other, cls)) return not_implemented();
  nb::kwargs kw;
  for (const char* f : {"thinking_tokens", "response_tokens"}) kw[f] = add(count(self, f), count(other, f));
  return cls(**kw);
}

// A breakdown present on only one side is dropped: the other side's split is unknown.
nb::object add_details(nb::handle a, nb::handle b) {
  // Checked before add, because None + record has no meaning in Python. Dropping the split also
  // keeps the sum check valid: a breakdown covering one call could not add up to the total of two.
  if (a.is_none() || b.is_none()) return nb::none();
  return add(a, b);
}

// If both sides hold valid splits, their sum is valid too: 100 = 20 + 30 + 50 plus 10 = 0 + 4 + 6
// gives 110 = 20 + 34 + 56. If one side has no input breakdown, the result keeps the total 110
// with a breakdown of None. Input and output are decided separately, so one may survive while the
// other is dropped.
nb::object add_usage(nb::handle self, nb::handle other) {
  nb::handle cls = state().usage.get();
  if (!is_instance(other, cls)) return not_implemented();
  return cls(nb::arg("input_tokens") = add(count(self, "input_tokens"), count(other, "input_tokens")),
             nb::arg("output_tokens") =
                 add(count(self, "output_tokens"), count(other, "output_tokens")),
             nb::arg("input_token_details") = add_details(self.attr("input_token_details"),
                                                          other.attr("input_token_details")),
             nb::arg("output_token_details") = add_details(self.attr("output_token_details"),
                                                           other.attr("output_token_details")));
}

// Shared definition of a count: it defaults to 0 and has an inclusive lower bound of 0, so zero is
// valid and a negative count is not.
nb::object count_field() {
  nb::kwargs kw;
  kw["default"] = 0;
  kw["ge"] = 0;
  return rt::records::field_info(kw);
}

// The order matters. The two breakdown classes are built and stored first, because the TokenUsage
// fields name them as their types.
void build_token_usage(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  nb::object int_t = ty::builtin("int");

  rt::records::RecordBuilder in("InputTokenDetails", kModule);
  in.doc("Breakdown of the input tokens: written to the prompt cache, read from it, and the rest.");
  for (const char* f : {"cache_write_tokens", "cached_tokens", "uncached_tokens"})
    in.field_info(f, int_t, count_field());
  in.method("__add__", &add_input_details, nb::arg("self"), nb::arg("other"),
            nb::sig("def __add__(self, other: InputTokenDetails) -> InputTokenDetails"));
  in.str_as_repr();
  s.input_details = in.build();
  m.attr("InputTokenDetails") = s.input_details.get();

  rt::records::RecordBuilder out("OutputTokenDetails", kModule);
  out.doc("Breakdown of the output tokens: thinking tokens and response tokens.");
  for (const char* f : {"thinking_tokens", "response_tokens"}) out.field_info(f, int_t, count_field());
  out.method("__add__", &add_output_details, nb::arg("self"), nb::arg("other"),
             nb::sig("def __add__(self, other: OutputTokenDetails) -> OutputTokenDetails"));
  out.str_as_repr();
  s.output_details = out.build();
  m.attr("OutputTokenDetails") = s.output_details.get();

  rt::records::RecordBuilder b("TokenUsage", kModule);
  b.doc("Token usage of a model call, with optional input and output breakdowns that must add "
        "up to their totals.");
  b.field_info("input_tokens", int_t, count_field())
      .field_info("output_tokens", int_t, count_field())
      .field("input_token_details", ty::optional(s.input_details.get()), nb::none())
      .field("output_token_details", ty::optional(s.output_details.get()), nb::none());
  // Attached to the model and not to a single field, because the check compares a breakdown with a
  // total held in another field.
  b.model_after(&validate_token_details, "validate_token_details");
  b.classmethod("from_token_details", &from_token_details, nb::arg("cls"),
                nb::arg("input_tokens").none() = nb::none(),
                nb::arg("output_tokens").none() = nb::none(),
                nb::arg("cached_tokens").none() = nb::none(),
                nb::arg("cache_write_tokens").none() = nb::none(),
                nb::arg("thinking_tokens").none() = nb::none());
  rt::py::method_types(b, "from_token_details",
                          {{"input_tokens", "int | None"},
                           {"output_tokens", "int | None"},
                           {"cached_tokens", "int | None"},
                           {"cache_write_tokens", "int | None"},
                           {"thinking_tokens", "int | None"},
                           {"return", "Self"}});
  b.method("__add__", &add_usage, nb::arg("self"), nb::arg("other"),
           nb::sig("def __add__(self, other: TokenUsage) -> TokenUsage"));
  b.str_as_repr();
  s.usage = b.build();
  m.attr("TokenUsage") = s.usage.get();
  rt::py::set_all(m, {"InputTokenDetails", "OutputTokenDetails", "TokenUsage"});
}

}  // namespace

void init_token_usage() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the token usage schema.");
  rt::py::defer_module(m, &build_token_usage);
}

}  // namespace inference::schema
