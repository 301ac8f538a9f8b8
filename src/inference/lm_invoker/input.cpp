// BaseLMInvoker: caller input to validated messages and the layered call configuration.
#include <string>

#include "inference/lm_invoker/invoker.h"

namespace inference::lm_invoker {
namespace {

using rt::py::Immortal;

// Turns what a caller passes to an invoker into validated messages and one layered configuration.
// process_input drives it: it normalises the input, runs the transformers, validates, applies the
// content policy, expands attachments, splits off the system message and then merges the
// configuration layers. The steps are fetched as attributes of self rather than called directly,
// so a subclass can replace any one of them. add_input_members registers the functions under those
// attribute names. The interned names and the looked-up classes are shared by all calls and built
// on first use.
struct Names {
  nb::handle role = interned("role");
  nb::handle contents = interned("contents");
  nb::handle value = interned("value");
  nb::handle input_transformers = interned("input_transformers");
  nb::handle validate_messages = interned("_validate_messages");
  nb::handle validate_message = interned("_validate_message");
  nb::handle validate_message_content = interned("_validate_message_content");
  nb::handle validate_content_role = interned("_validate_content_role");
  nb::handle validate_attachment = interned("_validate_attachment");
  nb::handle apply_content_policy = interned("_apply_content_policy");
  nb::handle apply_attachment_context = interned("_apply_attachment_context");
  nb::handle handle_system_message = interned("_handle_system_message");
  nb::handle get_system_message = interned("_get_system_message");
  nb::handle builtin_config = interned("_builtin_config");
  nb::handle default_config = interned("default_config");
  nb::handle required_config = interned("_required_config");
  nb::handle content_policy = interned("content_policy");
  nb::handle enforce = interned("enforce");
  nb::handle model_copy = interned("model_copy");
  nb::handle to_context_contents = interned("to_context_contents");
  nb::handle supports_assistant_attachments = interned("_supports_assistant_attachments");
};
const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] { return Names{}; }};
  return *n;
}

// Members are initialised in declaration order, so role_type must stay above system, user and
// assistant, which read their values from it.
struct Types {
  Immortal message = rt::py::lookup("ravu_inference.schema.Message");
  Immortal attachment = rt::py::lookup("ravu_inference.schema.Attachment");
  Immortal url_attachment = rt::py::lookup("ravu_inference.schema.URLAttachment");
  Immortal uploaded_attachment = rt::py::lookup("ravu_inference.schema.UploadedAttachment");
  Immortal role_type = rt::py::lookup("ravu_inference.schema.MessageRole");
  Immortal system = role_type.attr("SYSTEM");
  Immortal user = role_type.attr("USER");
  Immortal assistant = role_type.attr("ASSISTANT");
  Immortal document = nb::object(rt::py::lookup("ravu_inference.schema.AttachmentType").attr("DOCUMENT"));
  Immortal document_mime_types = rt::py::lookup("ravu_inference.constants.DOCUMENT_MIME_TYPES");
  Immortal content_roles = rt::py::lookup(std::string(kModule) + "._CONTENT_ROLES");
};
// The lookups wait for the first call instead of running while the library loads, when the schema
// classes may not be importable yet.
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

nb::handle type_of(nb::handle obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())); }

// Identity settles the usual case cheaply; Python equality then accepts a role that is a different
// object but compares equal.
bool same_role(nb::handle role, nb::handle expected) {
  return role.ptr() == expected.ptr() || role.equal(expected);
}

// Gives the text for error messages: an enum member yields its value, and an object without a
// value attribute is converted itself. It also serves providers and attachment types.
nb::str role_value(nb::handle role) {
  nb::object value = member(role, names().value);
  return nb::str(value.is_valid() ? value : nb::borrow(role));
}

// Works on a copy, so the caller's message keeps its own contents while the other fields carry
// over.
nb::object copy_with_contents(nb::handle message, nb::handle contents) {
  nb::dict update;
  update[names().contents] = contents;
  return nb::getattr(message, names().model_copy)(nb::arg("update") = update);
}

// True for an empty list as well, so process_input keeps [] as a list and validate_messages
// rejects it, instead of it being wrapped in a user message.
bool all_messages(nb::handle list) {
  for (nb::handle item : list)
    if (!is_instance(item, types().message.get())) return false;
  return true;
}

// --- input processing ----------------------------------------------------------------

nb::object process_input(nb::handle self, nb::object messages, nb::object config) {
  const Names& n = names();
  nb::object list;
  // Only a list made up entirely of messages is taken as a conversation. Anything else, including
  // a list mixing messages and text, goes whole to Message.user and becomes one message.
  if (PyList_Check(messages.ptr()) && all_messages(messages))
    list = new_list(messages);
  else {
    list = nb::list();
    nb::borrow<nb::list>(list).append(types().message.attr("user")(messages));
  }
  nb::object transformers = nb::getattr(self, n.input_transformers);
  if (truthy(transformers)) {
    static constinit rt::py::Once chain{
        [] { return rt::py::lookup("ravu_inference.input_transformer.InputTransformerChain"); }};
    list = chain.attr("from_configs")(transformers).attr("transform")(list);
  }
  // Runs after the transformers so that their output is checked too, and before the rewrites,
  // which rely on the contents being well formed.
  nb::getattr(self, n.validate_messages)(list);
  // The policy comes before the attachment expansion, so enforce receives each attachment itself
  // and not the parts it expands into.
  list = nb::getattr(self, n.apply_content_policy)(list);
  list = nb::getattr(self, n.apply_attachment_context)(list);
  nb::object handled = nb::getattr(self, n.handle_system_message)(list);
  nb::object runtime_messages = handled[0];
  // This mapping is updated in place below, so a _handle_system_message override has to return one
  // that may be changed.
  nb::object runtime = handled[1];
  runtime.attr("update")(nb::getattr(self, n.builtin_config));

  nb::dict layered;
  layered.update(nb::getattr(type_of(self), n.required_config));
  // A given config replaces the default config as a whole. With required {a: 1} and default {b:
  // 2}, config {c: 3} gives {a: 1, c: 3}, and an empty config drops the defaults too; None is what
  // selects them.
  layered.update(config.is_none() ? nb::getattr(self, n.default_config) : config);

  // The overlap is taken before the merge, since afterwards every layered key would be found in
  // runtime.
  if (PyObject_Length(runtime.ptr()) > 0 && nb::len(layered) > 0) {
    nb::set overlap;
    for (auto [key, value] : layered)
      if (PySequence_Contains(runtime.ptr(), key.ptr()) == 1) overlap.add(key);
    // PySequence_Contains returns -1 with an exception set when a comparison fails; the loop only
    // tests for 1, so the error is raised here.
    if (PyErr_Occurred()) throw nb::python_error();
    if (nb::len(overlap) > 0)
      invoker_logger(self).attr("warning")(
          "The following config keys will overwrite the builtin config: " + rt::py::repr(overlap) +
          ". Please note that this may alter the behavior defined during init time.");
  }
  // The later layer wins: required and caller keys override the built-in config, which itself
  // overrides what the system message step put there.
  runtime.attr("update")(layered);
  return nb::make_tuple(runtime_messages, runtime);
}

// --- validation ----------------------------------------------------------------------

void validate_messages(nb::handle self, nb::object messages) {
  // None is let through by the binding, so it ends in this message too. The check also has to
  // precede PyList_GET_SIZE, which does no type check of its own.
  if (!PyList_Check(messages.ptr()))
    rt::py::raise_value_error("Messages must be a list of messages. Invalid messages: " +
                              rt::py::str(messages));
  if (PyList_GET_SIZE(messages.ptr()) == 0)
    rt::py::raise_value_error("Messages cannot be empty. Invalid messages: []");
  nb::object validate = nb::getattr(self, names().validate_message);
  for (nb::handle message : messages) validate(message);
}

void validate_message(nb::handle self, nb::object message) {
  const Names& n = names();
  nb::object contents = nb::getattr(message, n.contents);
  Py_ssize_t size = PyObject_Length(contents.ptr());
  // An object without a length gives -1 and a pending Python exception, which is passed on as it
  // is.
  if (size < 0) throw nb::python_error();
  if (size == 0)
    rt::py::raise_value_error("Message contents cannot be empty. Invalid message: " +
                              rt::py::str(message));
  nb::object role = nb::getattr(message, n.role);
  // Size zero was refused above, so contents[0] exists whenever it is read. A system message with
  // two strings, or with one attachment, is refused.
  if (same_role(role, types().system.get()) &&
      (size != 1 || !PyUnicode_Check(nb::object(contents[0]).ptr())))
    rt::py::raise_value_error("System message must be a single string. Invalid system message: " +
                              rt::py::str(contents));
  nb::object validate = nb::getattr(self, n.validate_message_content);
  for (nb::handle content : contents) validate(role, content);
}

void validate_message_content(nb::handle self, nb::object role, nb::object content) {
  // Plain text is allowed in every role, so it needs no role check.
  if (PyUnicode_Check(content.ptr())) return;
  const Types& t = types();
  nb::object content_type;
  nb::set allowed;
  bool attachment = is_instance(content, t.attachment.get());
  if (attachment) {
    content_type = nb::borrow(t.attachment.get());
    // User messages may always carry attachments; assistant messages only when the invoker
    // declares support for it.
    allowed.add(t.user.get());
    if (truthy(nb::getattr(self, names().supports_assistant_attachments)))
      allowed.add(t.assistant.get());
  } else {
    // The first class that matches decides, so where one class in the table derives from another,
    // their order matters.
    for (auto [cls, allowed_role] : nb::borrow<nb::dict>(t.content_roles.get())) {
      if (is_instance(content, cls)) {
        content_type = nb::borrow(cls);
        allowed.add(allowed_role);
        break;
      }
    }
    if (!content_type.is_valid())
      rt::py::raise_value_error("Unsupported message content type: " +
                                rt::py::quoted(rt::py::str(type_of(content).attr("__name__"))) +
                                ".");
  }
  // The role is checked before the attachment itself, so an attachment in a system message is
  // reported as a role error whatever its MIME type.
  nb::getattr(self, names().validate_content_role)(role, content_type, allowed);
  if (attachment) nb::getattr(self, names().validate_attachment)(content);
}

void validate_content_role(nb::object role, nb::object content_type, nb::object allowed_roles) {
  int r = PySequence_Contains(allowed_roles.ptr(), role.ptr());
  // A negative result means the membership test itself failed, for example on an unhashable role,
  // and that exception is raised instead of the message below.
  if (r < 0) throw nb::python_error();
  if (r == 1) return;
  rt::py::raise_value_error(rt::py::quoted(rt::py::str(content_type.attr("__name__"))) +
                            " is not supported in " + rt::py::quoted(rt::py::str(role_value(role))) +
                            " messages.");
}

std::string supported_list(nb::handle table) {
  std::string out;
  for (nb::handle item : table) {
    if (!out.empty()) out += ", ";
    out += rt::py::str(role_value(item));
  }
  // Two entries a and b give "a, b"; an empty table gives "None", so the error message never ends
  // in a blank.
  return out.empty() ? "None" : out;
}

void validate_attachment(nb::handle self, nb::object content) {
  const Types& t = types();
  // An uploaded attachment is judged by its provider alone and returns before the MIME type
  // checks.
  if (is_instance(content, t.uploaded_attachment.get())) {
    std::string provider = rt::py::str(role_value(content.attr("provider")));
    if (provider != rt::py::str(self.attr("model_provider")))
      rt::py::raise_value_error("Uploaded attachment with provider type " +
                                rt::py::quoted(provider) + " is not supported by " +
                                rt::py::quoted(rt::py::str(class_name(self))) + ".");
    return;
  }
  std::string mime = rt::py::str(content.attr("mime_type"));
  auto slash = mime.find('/');
  // Exactly one slash is required: "image/png" passes, while "image" and "a/b/c" are refused.
  if (slash == std::string::npos || mime.find('/', slash + 1) != std::string::npos)
    rt::py::raise_value_error("Invalid MIME type: " + rt::py::quoted(mime) +
                              ". Expected the form type/subtype.");
  // Only the part before the slash is kept, so "image/png" is looked up as "image". A part listed
  // in DOCUMENT_MIME_TYPES is looked up as the document type instead.
  nb::str top(mime.data(), slash);
  nb::object attachment_type = top;
  if (PySequence_Contains(t.document_mime_types.ptr(), top.ptr()) == 1)
    attachment_type = nb::borrow(t.document.get());
  bool url = is_instance(content, t.url_attachment.get());
  // The tables are read from the class, so an attribute set on one instance has no effect. URL
  // attachments have a table of their own.
  nb::object table = nb::getattr(type_of(self), url ? "_supported_url_attachments"
                                                   : "_supported_attachments");
  int r = PySequence_Contains(table.ptr(), attachment_type.ptr());
  if (r < 0) throw nb::python_error();
  if (r == 1) return;
  rt::py::raise_value_error(std::string(url ? "Unsupported URL attachment type: "
                                            : "Unsupported attachment type: ") +
                            rt::py::str(role_value(attachment_type)) +
                            ". Supported types: " + supported_list(table) + ".");
}

// --- rewrites ------------------------------------------------------------------------

nb::object apply_content_policy(nb::handle self, nb::object messages) {
  const Names& n = names();
  nb::object policy = nb::getattr(self, n.content_policy);
  // Without a policy the same list object is returned, not a copy.
  if (policy.is_none()) return messages;
  nb::object enforce = nb::getattr(policy, n.enforce);
  nb::list result;
  for (nb::handle message : messages) {
    nb::list contents;
    // Each content is replaced by what enforce returns, one for one, so the order and number of
    // contents stay the same; an exception from enforce stops the whole call.
    for (nb::handle item : nb::getattr(message, n.contents)) contents.append(enforce(item));
    result.append(copy_with_contents(message, contents));
  }
  return result;
}

nb::object apply_attachment_context(nb::handle, nb::object messages) {
  const Names& n = names();
  const Types& t = types();
  nb::list result;
  for (nb::handle message : messages) {
    nb::object contents = nb::getattr(message, n.contents);
    bool with_attachment = false;
    // Only user messages are expanded; an attachment in an assistant message stays as it is.
    if (same_role(nb::getattr(message, n.role), t.user.get()))
      for (nb::handle item : contents)
        if (is_instance(item, t.attachment.get())) {
          with_attachment = true;
          break;
        }
    // Messages with nothing to expand are passed on as the same objects, so just the changed ones
    // are copied.
    if (!with_attachment) {
      result.append(message);
      continue;
    }
    nb::list expanded;
    for (nb::handle item : contents) {
      // One attachment may become several parts, placed where it stood: a text followed by an
      // attachment that yields two parts gives three contents.
      if (is_instance(item, t.attachment.get()))
        for (nb::handle part : nb::getattr(item, n.to_context_contents)()) expanded.append(part);
      else
        expanded.append(item);
    }
    result.append(copy_with_contents(message, expanded));
  }
  return result;
}

// --- the system message --------------------------------------------------------------

nb::object handle_system_message(nb::handle, nb::object messages) {
  // The dict must be new on each call, because process_input writes the configuration into it.
  return nb::make_tuple(messages, nb::dict());
}

// Looks only at the first message and gives its first content if that is text. None stands for
// every other case, including input that is not a list.
nb::object get_system_message(nb::object messages) {
  if (!PyList_Check(messages.ptr()) || PyList_GET_SIZE(messages.ptr()) == 0) return nb::none();
  nb::handle first = PyList_GET_ITEM(messages.ptr(), 0);
  if (!is_instance(first, types().message.get())) return nb::none();
  if (!same_role(nb::getattr(first, names().role), types().system.get())) return nb::none();
  nb::object contents = nb::getattr(first, names().contents);
  // A failed length query counts as empty here; its exception is cleared so that it does not
  // surface in a later, unrelated call.
  if (PyObject_Length(contents.ptr()) <= 0) {
    PyErr_Clear();
    return nb::none();
  }
  nb::object head = contents[0];
  return PyUnicode_Check(head.ptr()) ? head : nb::object(nb::none());
}

// Gives (remaining messages, system text). A system message "be brief" followed by a user message
// "hi" gives the user message and "be brief"; without a system text the messages come back
// unchanged with None.
nb::object separate_system_message(nb::handle self, nb::object messages) {
  nb::object text = nb::getattr(self, names().get_system_message)(messages);
  if (text.is_none()) return nb::make_tuple(messages, nb::none());
  if (nb::len(messages) > 1) {
    // Slicing makes a new sequence, so the list passed in keeps its system message.
    nb::object rest = nb::steal(PySequence_GetSlice(messages.ptr(), 1, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) throw nb::python_error();
    return nb::make_tuple(rest, text);
  }
  // A lone system message is turned into a user message, since taking it out would leave no
  // messages to send; the text is then not returned a second time.
  nb::list only;
  only.append(types().message.attr("user")(text));
  return nb::make_tuple(only, nb::none());
}

}  // namespace

// The names registered here must match those in Names, through which the steps find each other.
// The static methods take no self, though they are also reached through an instance.
void add_input_members(rt::py::ClassBuilder& b) {
  b.method("_process_input", &process_input, nb::arg("self"), nb::arg("messages").none(),
           nb::arg("config").none(),
           "Turns the caller's input into validated messages and the call configuration.");
  b.method("_apply_content_policy", &apply_content_policy, nb::arg("self"), nb::arg("messages"));
  b.method("_apply_attachment_context", &apply_attachment_context, nb::arg("self"),
           nb::arg("messages"));
  // Accepting None at the binding lets validate_messages raise its own error instead of a generic
  // argument type error.
  b.method("_validate_messages", &validate_messages, nb::arg("self"), nb::arg("messages").none());
  b.method("_validate_message", &validate_message, nb::arg("self"), nb::arg("message"));
  b.method("_validate_message_content", &validate_message_content, nb::arg("self"),
           nb::arg("role"), nb::arg("content").none());
  b.staticmethod("_validate_content_role", &validate_content_role, nb::arg("role"),
                 nb::arg("content_type"), nb::arg("allowed_roles"));
  b.method("_validate_attachment", &validate_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"),
           "Takes the system message out for providers that send it apart; the base keeps it.");
  b.method("_separate_system_message", &separate_system_message, nb::arg("self"),
           nb::arg("messages"));
  b.staticmethod("_get_system_message", &get_system_message, nb::arg("messages").none());
}

}  // namespace inference::lm_invoker
