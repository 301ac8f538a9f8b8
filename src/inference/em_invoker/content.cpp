// BaseEMInvoker: the preparation of one call's contents before the provider call: the
// modality checks, the content policy, the flattening of mixed-modality items for the
// vector fuser, truncation, and the formatting and parsing hooks.
#include <algorithm>
#include <string>
#include <vector>

#include "inference/em_invoker/hooks.h"
#include "inference/em_invoker/invoker.h"

namespace inference::em_invoker {
namespace {

using rt::py::Immortal;

// Attribute names made into Python strings once, so the steps that run on each call do not create
// a string for every attribute they read.
struct Names {
  nb::handle supported_attachments = interned("_supported_attachments");
  nb::handle mix_modalities = interned("_mix_modalities");
  nb::handle vector_fuser = interned("vector_fuser");
  nb::handle content_policy = interned("content_policy");
  nb::handle truncation_config = interned("truncation_config");
  nb::handle validate_content_type = interned("_validate_content_type");
  nb::handle truncate_string = interned("_truncate_string");
  nb::handle max_length = interned("max_length");
  nb::handle truncate_side = interned("truncate_side");
  nb::handle mime_type = interned("mime_type");
  nb::handle logger = interned("_logger");
  nb::handle enforce = interned("enforce");
};
// Built on first use and not at load time, because making Python strings needs a running
// interpreter.
const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] { return Names{}; }};
  return *n;
}

// Python objects the checks compare against, fetched together the first time one of them is
// needed. They are kept from then on, so rebinding one of these names in its Python module later
// has no effect here.
struct Types {
  Immortal attachment = rt::py::lookup("ravu_inference.schema.Attachment");
  Immortal url_attachment = rt::py::lookup("ravu_inference.schema.URLAttachment");
  Immortal document_mime_types = rt::py::lookup("ravu_inference.constants.DOCUMENT_MIME_TYPES");
  Immortal document = nb::object(rt::py::lookup("ravu_inference.schema.AttachmentType").attr("DOCUMENT"));
  Immortal left = nb::object(rt::py::lookup("ravu_inference.schema.TruncateSide").attr("LEFT"));
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// The base class's own hook functions, filled in by `keep_content_functions`. Comparing a
// looked-up hook with them tells whether a subclass replaced it; if not, the loops call the C++
// code directly and save a Python call for each item.
Immortal g_validate_content_type;
Immortal g_truncate_string;

// The two quick type checks come first, so texts and tuples skip the slower instance check and do
// not cause the schema types to be loaded.
bool is_attachment(nb::handle item) {
  return !PyUnicode_Check(item.ptr()) && !PyTuple_Check(item.ptr()) &&
         is_instance(item, types().attachment.get());
}

// The items of the list a call works on, as a sequence the loops can index.
nb::object items_of(nb::handle content) {
  // A list or tuple comes back as the same object with a new reference, while another iterable is
  // copied into a list. Loops over a caller's list therefore see changes made to it meanwhile. An
  // object that cannot be iterated raises a TypeError with this message.
  PyObject* items = PySequence_Fast(content.ptr(), "The contents must be a list.");
  if (!items) throw nb::python_error();
  return nb::steal(items);
}

bool contains(nb::handle container, nb::handle item) {
  // The result is 1, 0 or -1, and -1 means a Python exception is pending, for example for an
  // unhashable item tested against a set. It has to be rethrown and not read as "absent".
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// --- validation ------------------------------------------------------------------

// "audio, image": the supported kinds as texts, sorted so the message does not depend on
// the set's order; "None" for none.
std::string supported_text(nb::handle supported) {
  std::vector<std::string> kinds;
  for (nb::handle kind : supported) kinds.push_back(rt::py::str(kind));
  if (kinds.empty()) return "None";
  std::sort(kinds.begin(), kinds.end());
  std::string text;
  for (const std::string& kind : kinds) {
    if (!text.empty()) text += ", ";
    text += kind;
  }
  return text;
}

// A text passes whatever `supported` holds. Any other item must be an attachment, whose kind is
// taken from the part of its MIME type before the slash: "image/png" gives "image", which is then
// looked up in `supported`.
void check_type(nb::handle item, nb::handle supported) {
  if (PyUnicode_Check(item.ptr())) return;
  if (!is_instance(item, types().attachment.get()))
    rt::py::raise_value_error("Content must be a string or Attachment. Invalid content: " +
                              rt::py::str(item) + ".");
  std::string mime = rt::py::str(nb::getattr(item, names().mime_type));
  size_t slash = mime.find('/');
  // Requires exactly one slash: "image/png" passes, while "image" and "a/b/c" are refused.
  if (slash == std::string::npos || mime.find('/', slash + 1) != std::string::npos)
    rt::py::raise_value_error("Invalid MIME type: " + rt::py::quoted(mime) + ".");
  nb::str major(mime.data(), slash);
  nb::object kind = contains(types().document_mime_types.get(), major)
                        ? nb::borrow(types().document.get())
                        : nb::object(major);
  if (contains(supported, kind)) return;
  rt::py::raise_value_error("Unsupported attachment type: " + rt::py::str(kind) +
                            ". Supported types: " + supported_text(supported) + ".");
}

// Entry point for a single item, reading the supported kinds on each call. `validate_content`
// reads them once and goes straight to `check_type` unless this hook is replaced.
void validate_content_type(nb::handle self, nb::handle content) {
  check_type(content, nb::getattr(self, names().supported_attachments));
}

// Works in two passes. The first scans the whole list for what the invoker cannot take at all,
// attachments or mixed items, so those errors come before an error about a single item. The second
// checks each item and each tuple member.
void validate_content(nb::handle self, nb::handle content) {
  const Names& n = names();
  nb::object items = items_of(content);
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  nb::list attachments;
  bool mixed = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    // Any tuple counts as mixed, even one of texts alone or with a single member. Its members are
    // not examined in this pass.
    if (PyTuple_Check(item.ptr()))
      mixed = true;
    else if (is_attachment(item))
      attachments.append(item);
  }
  nb::object supported = nb::getattr(self, n.supported_attachments);
  // Sees attachments that stand directly in the list. One inside a tuple is left to the second
  // pass, where an empty set of kinds leads to "Supported types: None.".
  if (!truthy(supported) && nb::len(attachments) > 0)
    rt::py::raise_value_error("The " + rt::py::repr(class_name(self)) +
                              " does not support attachments: " + rt::py::repr(attachments) +
                              ".");
  // A fuser lifts the refusal, because `prepare_vector_fusion` then flattens the tuples into
  // separate items.
  if (mixed && !truthy(nb::getattr(self, n.mix_modalities)) &&
      nb::getattr(self, n.vector_fuser).is_none())
    rt::py::raise_value_error("The " + rt::py::repr(class_name(self)) +
                              " does not support mixed modalities. Please provide a vector "
                              "fuser to embed mixed modality contents.");
  nb::object check = nb::getattr(self, n.validate_content_type);
  bool own = is_own(check, self, g_validate_content_type.get());
  auto validate = [&](nb::handle item) {
    if (own)
      check_type(item, supported);
    else
      check(item);
  };
  // A replaced hook runs Python code and may change the list: sizes are read again.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    // Takes its own reference, because a replaced hook could remove the item from the list while
    // it is still being checked.
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
    if (!PyTuple_Check(item.ptr())) {
      validate(item);
      continue;
    }
    // Members can be used without extra references, since `item` keeps the tuple alive and the
    // tuple holds them. An empty tuple passes with no check.
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(item.ptr()); ++j)
      validate(PyTuple_GET_ITEM(item.ptr(), j));
  }
}

// --- policy and fusion -----------------------------------------------------------------

nb::object enforce_content_policy(nb::handle self, nb::object content) {
  // Without a policy the same list object is returned. With one, the result is a new list holding
  // one `enforce` result per item in the same order, and a tuple is handed over whole.
  nb::object policy = nb::getattr(self, names().content_policy);
  if (policy.is_none()) return content;
  nb::object enforce = nb::getattr(policy, names().enforce);
  nb::list result;
  for (nb::handle item : content) result.append(enforce(item));
  return result;
}

// Flattens tuples and records where each original item went. With a fuser, `["a", ("b", img),
// "c"]` becomes `["a", "b", img, "c"]` with the blueprint `[0, (1, 2), 3]`, so the blueprint has
// one entry per original item.
nb::object prepare_vector_fusion(nb::handle self, nb::object content) {
  nb::list blueprint;
  // Tuples stay as they are here and the blueprint is empty. An empty content list with a fuser
  // also gives an empty blueprint, so emptiness alone does not tell the two cases apart.
  if (nb::getattr(self, names().vector_fuser).is_none()) return nb::make_tuple(content, blueprint);
  nb::list flattened;
  Py_ssize_t index = 0;
  for (nb::handle item : content) {
    if (!PyTuple_Check(item.ptr())) {
      flattened.append(item);
      blueprint.append(nb::int_(index++));
      continue;
    }
    nb::object members = nb::borrow(item);
    Py_ssize_t size = PyTuple_GET_SIZE(members.ptr());
    // The slots start out null and each is filled once below. An empty tuple yields an empty entry
    // and uses up no index.
    nb::object indices = nb::steal(PyTuple_New(size));
    if (!indices.is_valid()) throw nb::python_error();
    for (Py_ssize_t j = 0; j < size; ++j) {
      flattened.append(nb::handle(PyTuple_GET_ITEM(members.ptr(), j)));
      // `index` must advance once per append to `flattened`, or later entries would point at the
      // wrong vectors. `PyTuple_SET_ITEM` takes over the reference, hence the `release()`.
      PyTuple_SET_ITEM(indices.ptr(), j, nb::int_(index++).release().ptr());
    }
    blueprint.append(indices);
  }
  return nb::make_tuple(flattened, blueprint);
}

// --- truncation ------------------------------------------------------------------------

struct Truncation {
  Py_ssize_t max_length;
  // True when the left side is the one cut away, so the end of the text survives.
  bool keep_end;
  nb::object logger;
};

// Reads the settings once, so `truncate_input` can apply the same values to a whole list when the
// hook is not replaced. A `truncate_side` of None keeps the beginning, like any side other than
// `LEFT`.
Truncation truncation_of(nb::handle self, nb::handle config) {
  const Names& n = names();
  nb::object side = nb::getattr(config, n.truncate_side);
  return {nb::cast<Py_ssize_t>(nb::getattr(config, n.max_length)),
          !side.is_none() && side.equal(types().left.get()), nb::getattr(self, n.logger)};
}

// Lengths are counted in code points, as the host counts text.
nb::object truncate(const Truncation& t, nb::handle text) {
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length < 0) throw nb::python_error();
  // A text exactly at the limit is returned as the same object, with nothing logged.
  if (length <= t.max_length) return nb::borrow(text);
  invoker::log_info(t.logger, [&] {
    return "Truncating " + std::to_string(length) + " characters, keeping the " +
           (t.keep_end ? "last " : "first ") + std::to_string(t.max_length) + " characters.";
  });
  // With "abcdef" and a limit of 4, keeping the end takes positions 2 to 6, "cdef", and keeping
  // the start takes 0 to 4, "abcd".
  PyObject* kept = t.keep_end ? PyUnicode_Substring(text.ptr(), length - t.max_length, length)
                              : PyUnicode_Substring(text.ptr(), 0, t.max_length);
  if (!kept) throw nb::python_error();
  return nb::steal(kept);
}

// Needs a truncation configuration to be set, since its fields are read without a None check.
// `truncate_input` makes that check before it calls a replaced hook.
nb::object truncate_string(nb::handle self, nb::object text) {
  if (!PyUnicode_Check(text.ptr())) rt::py::raise_type_error("Only texts can be truncated.");
  return truncate(truncation_of(self, nb::getattr(self, names().truncation_config)), text);
}

// Without a configuration the same list comes back. Otherwise a new list is built in which texts
// are cut, tuples are rebuilt and attachments are carried over as they are, leaving the caller's
// list unmodified.
nb::object truncate_input(nb::handle self, nb::object content) {
  const Names& n = names();
  nb::object config = nb::getattr(self, n.truncation_config);
  if (config.is_none()) return content;
  Truncation t = truncation_of(self, config);
  nb::object hook = nb::getattr(self, n.truncate_string);
  bool own = is_own(hook, self, g_truncate_string.get());
  // What a replaced hook returns goes into the result unchecked, so an override is responsible for
  // returning a text.
  auto cut = [&](nb::handle text) { return own ? truncate(t, text) : hook(text); };
  nb::list result;
  for (nb::handle item : content) {
    if (PyUnicode_Check(item.ptr())) {
      result.append(cut(item));
    } else if (PyTuple_Check(item.ptr())) {
      nb::object members = nb::borrow(item);
      Py_ssize_t size = PyTuple_GET_SIZE(members.ptr());
      nb::object cut_members = nb::steal(PyTuple_New(size));
      if (!cut_members.is_valid()) throw nb::python_error();
      for (Py_ssize_t j = 0; j < size; ++j) {
        nb::handle member = PyTuple_GET_ITEM(members.ptr(), j);
        // The limit applies to each text and not to the tuple as a whole: with a limit of 4
        // keeping the start, `("abcdef", "xy")` becomes `("abcd", "xy")`.
        nb::object kept = PyUnicode_Check(member.ptr()) ? cut(member) : nb::borrow(member);
        PyTuple_SET_ITEM(cut_members.ptr(), j, kept.release().ptr());
      }
      result.append(cut_members);
    } else {
      result.append(item);
    }
  }
  return result;
}

// --- formatting and parsing --------------------------------------------------------------

nb::object format_content(nb::handle, nb::object content) { return content; }

// The URL kind is tested first, so an object that is an instance of both classes goes to the URL
// hook. Whatever is not an attachment falls through to `_parse_text`, even if it is not a string.
// The calls go through `self` to reach a provider's overrides.
nb::object parse_content(nb::handle self, nb::object content) {
  const Types& t = types();
  if (is_instance(content, t.url_attachment.get())) return self.attr("_parse_url_attachment")(content);
  if (is_instance(content, t.attachment.get())) return self.attr("_parse_attachment")(content);
  return self.attr("_parse_text")(content);
}

// Declared to return an object although it only throws, so that the lambdas that `return` it get a
// return type the binding can use.
[[noreturn]] nb::object refuse(const char* message) { rt::py::raise_value_error(message); }

}  // namespace

// Needs the finished class, as it takes the functions from it. Run it before invokers process
// contents, because `is_own` is given these globals to compare with.
void keep_content_functions(nb::handle cls) {
  g_validate_content_type = own_function(cls, "_validate_content_type");
  g_truncate_string = own_function(cls, "_truncate_string");
}

void add_content_members(rt::py::ClassBuilder& b) {
  b.method("_validate_content", &validate_content, nb::arg("self"), nb::arg("content"),
           "Checks the items against the attachment kinds and mixing the provider supports.");
  // Accepting None lets it reach `check_type`, which answers with its own "Content must be a
  // string or Attachment" error.
  b.method("_validate_content_type", &validate_content_type, nb::arg("self"),
           nb::arg("content").none(),
           "Checks that one item is a text or an attachment of a supported kind.");
  b.method("_enforce_content_policy", &enforce_content_policy, nb::arg("self"),
           nb::arg("content"), "The items after the content policy.");
  b.method("_prepare_vector_fusion", &prepare_vector_fusion, nb::arg("self"), nb::arg("content"),
           "The items with tuples flattened for the fuser, and the fusion blueprint.");
  b.method("_truncate_input", &truncate_input, nb::arg("self"), nb::arg("content"),
           "The items with their texts truncated.");
  b.method("_truncate_string", &truncate_string, nb::arg("self"), nb::arg("text"),
           "One text truncated to the configured length.");
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"),
           "The items as the provider's request takes them; the base keeps them.");
  b.method("_parse_content", &parse_content, nb::arg("self"), nb::arg("content").none(),
           "One item in the provider's representation, through the parse hook of its kind.");
  // The three parse hooks of the base refuse their kind with a ValueError, so a provider that
  // parses through `_parse_content` has to override the one for each kind it accepts.
  b.method("_parse_url_attachment",
           [](nb::handle, nb::handle) { return refuse("`URLAttachment` is not supported."); },
           nb::arg("self"), nb::arg("content").none());
  b.method("_parse_attachment",
           [](nb::handle, nb::handle) { return refuse("`Attachment` is not supported."); },
           nb::arg("self"), nb::arg("content").none());
  b.method("_parse_text", [](nb::handle, nb::handle) { return refuse("Text is not supported."); },
           nb::arg("self"), nb::arg("content").none());
}

}  // namespace inference::em_invoker
