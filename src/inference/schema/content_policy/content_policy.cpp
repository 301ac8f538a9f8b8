// ravu_inference.schema.content_policy.content_policy: the per-modality lists of limits
// and their application to one content item.
#include <string>

#include "inference/companion.h"
#include "inference/schema/content_policy/constraint.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::content_policy {
namespace {

// Takes a content item, finds which modality it belongs to and runs that modality's limits over
// it. An item enters through enforce, which rebuilds tuples member by member, hands text and image
// or audio attachments to apply with the name of the matching field, and returns other items
// untouched. apply reads the limits from that field and passes them to apply_modality. The
// classes, prefixes and original hooks these functions compare against sit in one shared state,
// which build_content_policy fills, so it has to run before an item is enforced.
constexpr const char* kModule = "ravu_inference.schema.content_policy.content_policy";

struct State {
  rt::py::Logger logger;
  rt::py::Immortal attachment;
  rt::py::Immortal url_attachment;
  rt::py::Immortal uploaded_attachment;
  rt::py::Immortal raise_member;
  rt::py::Immortal image_prefix;
  rt::py::Immortal audio_prefix;
  rt::py::Immortal own_apply, own_enforce;
};

State& state() {
  static State s;
  return s;
}

// Refusing limits look at the item as it came in; rewriting ones then chain in order.
nb::object apply_modality(nb::object item, nb::handle constraints) {
  if (constraints.is_none() || !nb::len(constraints)) return item;
  nb::handle raise_member = *state().raise_member;
  // The return value is dropped, since this pass exists only for the exceptions it may raise. With
  // a raising limit of 100 and a cutting limit of 80, a text of 150 is refused, although the cut
  // would have brought it under 100.
  for (nb::handle c : constraints)
    if (c.attr(names().on_violation).equal(raise_member)) enforce_constraint(c, item);
  for (nb::handle c : constraints)
    if (!c.attr(names().on_violation).equal(raise_member)) item = enforce_constraint(c, item);
  return item;
}

// PyObject_IsInstance returns -1 with a Python exception pending, which has to be thrown on and
// not read as a yes or no.
bool isinstance(nb::handle item, const rt::py::Immortal& cls) {
  int r = PyObject_IsInstance(item.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Declared early because enforce and enforce_member call each other for nested tuples.
nb::object enforce(nb::handle self, nb::object item);

// Calls through the class unless it keeps the hooks defined here.
nb::object apply(nb::handle self, nb::object item, nb::handle modality) {
  State& s = state();
  // The modality is an attribute name, so the field on the policy must be called exactly what
  // enforce passes.
  nb::object constraints = self.attr(modality);
  if (uses_own(self, names().apply_modality, *s.own_apply))
    return apply_modality(item, constraints);
  return self.attr(names().apply_modality)(item, constraints);
}

nb::object enforce_member(nb::handle self, nb::handle member) {
  State& s = state();
  if (uses_own(self, names().enforce, *s.own_enforce)) return enforce(self, nb::borrow(member));
  return self.attr(names().enforce)(member);
}

nb::object enforce(nb::handle self, nb::object item) {
  State& s = state();
  if (PyTuple_Check(item.ptr())) {
    Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
    // The new tuple starts with empty slots, and PyTuple_SET_ITEM takes over a reference, hence
    // the release below. If a member throws halfway, the partly filled tuple is freed with it. A
    // tuple subclass comes back as a plain tuple.
    nb::object out = nb::steal(PyTuple_New(n));
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object member = enforce_member(self, PyTuple_GET_ITEM(item.ptr(), i));
      PyTuple_SET_ITEM(out.ptr(), i, member.release().ptr());
    }
    return out;
  }
  // Tested before the Attachment branch, so these two kinds return before their MIME type is
  // looked at.
  if (isinstance(item, s.url_attachment) || isinstance(item, s.uploaded_attachment)) {
    // The level is tested first so that the repr is not built when debug logging is off.
    if (s.logger.enabled(rt::py::Logger::DEBUG))
      s.logger.debug("Skipping constraint enforcement for " + class_name(item) + " " +
                     rt::py::repr(item.attr("filename")) + ".");
    return item;
  }
  if (PyUnicode_Check(item.ptr())) return apply(self, item, names().text);
  if (isinstance(item, s.attachment)) {
    nb::object mime = item.attr(names().mime_type);
    if (nb::cast<bool>(mime.attr("startswith")(*s.image_prefix)))
      return apply(self, item, names().image);
    if (nb::cast<bool>(mime.attr("startswith")(*s.audio_prefix)))
      return apply(self, item, names().audio);
  }
  return item;
}

void build_content_policy(nb::module_& m) {
  State& s = state();
  s.logger = companion_logger(kModule);
  const char* attachments = "ravu_inference.schema.attachment.";
  auto attachment = [&](const char* name) {
    return rt::py::lookup(std::string(attachments) + name);
  };
  s.attachment = attachment("Attachment");
  s.url_attachment = attachment("URLAttachment");
  s.uploaded_attachment = attachment("UploadedAttachment");
  s.raise_member = on_violation().attr("RAISE");
  nb::object kinds = rt::py::lookup("ravu_inference.schema.enums.AttachmentType");
  s.image_prefix = kinds.attr("IMAGE").attr("value");
  s.audio_prefix = kinds.attr("AUDIO").attr("value");

  namespace ty = rt::py::typing;
  auto list_of = [&](const char* module, const char* name) {
    return ty::optional(ty::list_of(rt::py::lookup(
        std::string("ravu_inference.schema.content_policy.") + module + "." + name)));
  };
  rt::records::RecordBuilder b("ContentPolicy", kModule);
  b.doc("Per-modality content constraint configuration.");
  b.config("defer_build", nb::bool_(true));
  b.field("text", list_of("text_constraint", "TextConstraint"), nb::none())
      .field("image", list_of("image_constraint", "ImageConstraint"), nb::none())
      .field("audio", list_of("audio_constraint", "AudioConstraint"), nb::none());
  b.method("enforce", &enforce, nb::arg("self"), nb::arg("item").none(),
           "Dispatches a single content item to its modality's constraint list and applies it.");
  b.staticmethod("_apply_modality", &apply_modality, nb::arg("item").none(),
                 nb::arg("constraints").none(),
                 "Applies each constraint in a modality's config list to a single content item.");
  nb::object cls = b.build();
  // Reads the entry from the class and its bases without binding it, so the stored value is the
  // raw class attribute. The class must be built first, and the lookup gives only a borrowed
  // reference.
  auto own = [&](nb::handle name) {
    return nb::handle(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr()));
  };
  s.own_apply = own(names().apply_modality);
  s.own_enforce = own(names().enforce);
  m.attr("ContentPolicy") = cls;
  rt::py::set_all(m, {"ContentPolicy"});
}

}  // namespace

void init_content_policy() {
  nb::module_ m = rt::py::define_module(kModule, "Per-modality content constraint schema.");
  rt::py::defer_module(m, &build_content_policy);
}

}  // namespace inference::schema::content_policy
