// ravu_inference.schema.message: one turn of a conversation.
#include "inference/modules.h"
#include "inference/schema/values.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds the Message record with its system, user and assistant constructors. Each of these is an
// instantiation of factory, which picks the role and goes on to create_message, either directly or
// through a subclass's own _create_message. They share State: build_message sets the role enum and
// content kinds before it describes the record, and the override check's two members once the
// class exists.
constexpr const char* kModule = "ravu_inference.schema.message";

struct State {
  rt::py::Immortal role, content_kinds;
  rt::py::Immortal own_create;  // the classmethod object of Message._create_message
  PyObject* create_name = nullptr;
};

State& state() {
  static State s;
  return s;
}

// Calls cls rather than a fixed type, so a subclass gets instances of itself. Contents that are
// not a single content pass through untouched, leaving the record to validate them.
nb::object create_message(nb::handle cls, nb::handle role, nb::handle contents,
                          nb::handle metadata) {
  nb::object items = nb::borrow(contents);
  // One content becomes a one-item list; a text is one content, never split.
  if (is_instance(contents, state().content_kinds.get())) {
    nb::list one;
    one.append(contents);
    items = one;
  }
  // Empty metadata is replaced by a new dict, so a caller's empty dict is not the object passed
  // on; a non-empty one is passed as it is.
  nb::object meta = is_empty(metadata) ? nb::dict() : nb::borrow(metadata);
  return cls(nb::arg("role") = role, nb::arg("contents") = items, nb::arg("metadata") = meta);
}

template <const char* Member>
nb::object factory(nb::handle cls, nb::handle contents, nb::handle metadata) {
  State& s = state();
  // Each instantiation has its own Once, which keeps the three roles apart. The lambda reads
  // state().role, so it must not run before build_message has set it.
  static constinit rt::py::Once role{[] { return state().role.attr(Member); }};
  // A subclass may replace _create_message; the class's own one is called directly.
  PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), s.create_name);
  if (found == s.own_create.ptr()) return create_message(cls, role.get(), contents, metadata);
  return cls.attr("_create_message")(role.get(), contents, metadata);
}

// Named arrays, because a string literal cannot be a template argument; factory<kUser>, for
// example, reads the role enum's USER member.
constexpr char kSystem[] = "SYSTEM";
constexpr char kUser[] = "USER";
constexpr char kAssistant[] = "ASSISTANT";

void build_message(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  s.role = rt::py::lookup("ravu_inference.schema.enums.MessageRole");
  nb::object content = rt::py::lookup("ravu_inference.schema.type_alias.MessageContent");
  s.content_kinds = content.attr("__args__");

  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("Message", kModule);
  b.doc("One turn of a conversation: who speaks, the contents in order and free metadata.");
  b.field("role", s.role.get())
      .field("contents", ty::list_of(content))
      .field_factory("metadata", ty::dict_of(str_t, ty::any()), ty::builtin("dict"));
  b.classmethod("system", &factory<kSystem>, nb::arg("cls"), nb::arg("contents").none(),
                nb::arg("metadata").none() = nb::none(),
                nb::sig("def system(cls, contents: MessageContent | Sequence[MessageContent], "
                        "metadata: Mapping[str, Any] | None = None) -> Message"));
  b.classmethod("user", &factory<kUser>, nb::arg("cls"), nb::arg("contents").none(),
                nb::arg("metadata").none() = nb::none(),
                nb::sig("def user(cls, contents: MessageContent | Sequence[MessageContent], "
                        "metadata: Mapping[str, Any] | None = None) -> Message"));
  b.classmethod("assistant", &factory<kAssistant>, nb::arg("cls"), nb::arg("contents").none(),
                nb::arg("metadata").none() = nb::none(),
                nb::sig("def assistant(cls, contents: MessageContent | Sequence[MessageContent], "
                        "metadata: Mapping[str, Any] | None = None) -> Message"));
  b.classmethod("_create_message", &create_message, nb::arg("cls"), nb::arg("role"),
                nb::arg("contents").none(), nb::arg("metadata").none() = nb::none());
  rt::py::method_types(b, "_create_message",
                          {{"role", "MessageRole"},
                           {"contents", "MessageContent | Sequence[MessageContent]"},
                           {"metadata", "Mapping[str, Any] | None"},
                           {"return", "Self"}});
  b.str_as_repr();
  nb::object cls = b.build();
  // Must follow build(), since the classmethod object is found in the finished class. The interned
  // name is kept for the life of the process.
  s.create_name = PyUnicode_InternFromString("_create_message");
  s.own_create = nb::handle(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), s.create_name));
  m.attr("Message") = cls;
  rt::py::set_all(m, {"Message"});
}

}  // namespace

void init_message() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the message schema.");
  rt::py::defer_module(m, &build_message);
}

}  // namespace inference::schema
