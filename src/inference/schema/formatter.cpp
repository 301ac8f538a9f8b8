// ravu_inference.schema.formatter: wraps the texts of a conversation history in per-role
// markers before the history goes into a prompt.
#include "inference/modules.h"
#include "inference/records.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds HistoryFormatter, a record of four marker texts with methods that apply them to a
// conversation. format_history looks at each message's role and sends user and assistant contents
// through the matching format method, which wraps the texts and makes a new message. The role
// members it compares with are stored in the shared state by build_formatter, so that must run
// before any history is formatted.
constexpr const char* kModule = "ravu_inference.schema.formatter";

struct State {
  rt::py::Immortal user, assistant;  // MessageRole members
};

State& state() {
  static State s;
  return s;
}

// Each text content wrapped in `prefix` and `suffix`; other contents kept as they are.
nb::list wrap_texts(nb::handle contents, nb::handle prefix, nb::handle suffix) {
  // The result is a new list, so the message's own contents are not changed. With prefix "<u>" and
  // suffix "</u>", the text "hi" becomes "<u>hi</u>".
  nb::list out;
  for (nb::handle item : contents) {
    if (PyUnicode_Check(item.ptr())) {
      // Two joins are needed, each checked at once, because PyUnicode_Concat reports failure by
      // returning null with the Python error set.
      nb::object head = nb::steal(PyUnicode_Concat(prefix.ptr(), item.ptr()));
      if (!head.is_valid()) throw nb::python_error();
      nb::object text = nb::steal(PyUnicode_Concat(head.ptr(), suffix.ptr()));
      if (!text.is_valid()) throw nb::python_error();
      out.append(text);
    } else {
      out.append(item);
    }
  }
  return out;
}

nb::object format_user(nb::handle self, nb::handle contents) {
  return records::message.attr("user")(
      wrap_texts(contents, self.attr("prefix_user_message"), self.attr("suffix_user_message")));
}

nb::object format_assistant(nb::handle self, nb::handle contents) {
  return records::message.attr("assistant")(wrap_texts(
      contents, self.attr("prefix_assistant_message"), self.attr("suffix_assistant_message")));
}

// Tries identity before equality, so a role that is equal text and not the member object still
// matches. A negative result means the comparison itself raised, and that error is passed on.
bool role_is(nb::handle role, const rt::py::Immortal& member) {
  if (role.ptr() == member.ptr()) return true;
  int r = PyObject_RichCompareBool(role.ptr(), member.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The format methods are called through `self`, so a subclass that overrides one of them changes
// the result. An empty history gives an empty list.
nb::list format_history(nb::handle self, nb::handle history) {
  State& s = state();
  nb::list out;
  for (nb::handle message : history) {
    nb::object role = message.attr("role");
    if (role_is(role, s.user))
      out.append(self.attr("_format_user_message")(message.attr("contents")));
    else if (role_is(role, s.assistant))
      out.append(self.attr("_format_assistant_message")(message.attr("contents")));
    else
      out.append(message);  // system messages pass as the same object
  }
  return out;
}

void build_formatter(nb::module_& m) {
  State& s = state();
  nb::object role = rt::py::lookup("ravu_inference.schema.enums.MessageRole");
  s.user = role.attr("USER");
  s.assistant = role.attr("ASSISTANT");

  nb::object str_t = rt::py::typing::builtin("str");
  rt::records::RecordBuilder b("HistoryFormatter", kModule);
  b.doc("Configuration for history formatting.");
  // With the empty defaults the texts keep their wording, though user and assistant messages are
  // still rebuilt as new objects.
  for (const char* name : {"prefix_user_message", "suffix_user_message", "prefix_assistant_message",
                           "suffix_assistant_message"})
    b.field(name, str_t, nb::str(""));
  b.method("format_history", &format_history, nb::arg("self"), nb::arg("history"),
           "A new list with one message per history message, in order: the texts of user and "
           "assistant messages wrapped in their role's prefix and suffix, system messages "
           "unchanged.");
  // Registered under these exact names because format_history looks them up as attributes.
  b.method("_format_user_message", &format_user, nb::arg("self"), nb::arg("contents"));
  b.method("_format_assistant_message", &format_assistant, nb::arg("self"), nb::arg("contents"));
  rt::py::method_types(b, "format_history",
                          {{"history", "Sequence[Message]"}, {"return", "list[Message]"}});
  b.str_as_repr();
  m.attr("HistoryFormatter") = b.build();
  rt::py::set_all(m, {"HistoryFormatter"});
}

}  // namespace

void init_formatter() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the history formatter.");
  rt::py::defer_module(m, &build_formatter);
}

}  // namespace inference::schema
