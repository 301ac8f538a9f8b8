/*
 * Translates between protobuf messages and Python values in both directions through protobuf
 * reflection, so no message type needs code of its own. Reading goes from a view's attribute
 * lookup to `field_value`, which turns scalars into Python objects and nested messages into
 * further views sharing one root, and the result is kept in the view's cache. Writing starts at
 * `assign`, which walks a mapping and hands each entry to `set_field`; that calls `assign` again
 * for nested messages. The two directions meet in `message_of`, which lets a view be given
 * wherever a message is to be filled.
 */
#include "inference/_providers/proto_view.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <string>

namespace inference::providers::proto {

namespace {

// `msg` is either `*root` itself or a message inside it, so the raw pointer is valid for as long
// as `root` is held. The cache is never invalidated, which relies on the message staying unchanged
// once a view of it exists.
struct View {
  std::shared_ptr<const pb::Message> root;
  const pb::Message* msg;
  nb::object cache;  // dict of the fields read so far
};

// Reads a field that is not a message. `i` is the element of a repeated field, or -1 for a
// singular one; reflection has separate getters for the two and they cannot be swapped.
nb::object scalar(const pb::Message& m, const pb::FieldDescriptor* f, int i) {
  const pb::Reflection* r = m.GetReflection();
  using T = pb::FieldDescriptor;
  bool rep = i >= 0;
  switch (f->cpp_type()) {
    case T::CPPTYPE_INT32: return nb::int_(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
    case T::CPPTYPE_INT64: return nb::int_(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
    case T::CPPTYPE_UINT32: return nb::int_(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
    case T::CPPTYPE_UINT64: return nb::int_(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
    case T::CPPTYPE_DOUBLE: return nb::float_(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
    case T::CPPTYPE_FLOAT: return nb::float_(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
    case T::CPPTYPE_BOOL: return nb::bool_(rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f));
    // The enum's number is read and not its descriptor, so a value unknown to this schema still
    // comes through as an int.
    case T::CPPTYPE_ENUM: return nb::int_(rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
    case T::CPPTYPE_STRING: {
      // The reference getters may return the field's own storage or fill `scratch`, so `scratch`
      // has to live until the Python object has copied the characters.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // Bytes and text share one C++ type; the declared type tells them apart, and bytes need not
      // be valid UTF-8.
      if (f->type() == T::TYPE_BYTES) return nb::bytes(s.data(), s.size());
      return nb::str(s.data(), s.size());
    }
    default: return nb::none();
  }
}

// Python calls `__getattr__` just after ordinary lookup has failed, so a field named like a bound
// method, such as `HasField`, is hidden by that method.
nb::object getattr(nb::handle self, nb::str name) {
  View& v = nb::cast<View&>(self);
  // A null result means either a miss or an error raised while hashing or comparing, hence the
  // PyErr_Occurred check that follows.
  if (PyObject* hit = PyDict_GetItemWithError(v.cache.ptr(), name.ptr())) return nb::borrow(hit);
  if (PyErr_Occurred()) throw nb::python_error();
  const pb::FieldDescriptor* f = v.msg->GetDescriptor()->FindFieldByName(name.c_str());
  if (!f) {
    // AttributeError is what makes `hasattr` and `getattr` with a default work on a view.
    PyErr_Format(PyExc_AttributeError, "%s has no field %R", v.msg->GetDescriptor()->full_name().c_str(), name.ptr());
    throw nb::python_error();
  }
  nb::object value = field_value(v.root, *v.msg, f);
  // Later reads return this same object. A caller who appends to a list read from a view therefore
  // sees the change on the next read, though the message itself is untouched.
  PyDict_SetItem(v.cache.ptr(), name.ptr(), value.ptr());
  return value;
}

bool has_field(const View& v, const std::string& name) {
  const pb::FieldDescriptor* f = v.msg->GetDescriptor()->FindFieldByName(name);
  if (!f) rt::py::raise_value_error("Protocol message " + v.msg->GetDescriptor()->name() + " has no field " + name);
  // Reflection does not allow HasField on a repeated field, so having at least one element stands
  // for presence.
  if (f->is_repeated()) return v.msg->GetReflection()->FieldSize(*v.msg, f) > 0;
  return v.msg->GetReflection()->HasField(*v.msg, f);
}

// The name of the member of the oneof `name` that is set, or none.
nb::object which_oneof(const View& v, const std::string& name) {
  const pb::OneofDescriptor* oneof = v.msg->GetDescriptor()->FindOneofByName(name);
  if (!oneof) rt::py::raise_value_error("Protocol message " + v.msg->GetDescriptor()->name() + " has no oneof \"" + name + "\" field.");
  const pb::FieldDescriptor* set = v.msg->GetReflection()->GetOneofFieldDescriptor(*v.msg, oneof);
  if (!set) return nb::none();
  return nb::str(set->name().c_str(), set->name().size());
}

}  // namespace

nb::object view(std::shared_ptr<const pb::Message> root, const pb::Message& msg) {
  return nb::cast(View{std::move(root), &msg, nb::dict()});
}

nb::object view(std::unique_ptr<pb::Message> msg) {
  // Taken before the move: braces evaluate left to right, so `msg.get()` after the move would
  // yield null.
  const pb::Message* m = msg.get();
  return nb::cast(View{std::shared_ptr<const pb::Message>(std::move(msg)), m, nb::dict()});
}

// The pointer is borrowed from the view and must not be used after `obj` is released.
const pb::Message* message_of(nb::handle obj) {
  if (!nb::isinstance<View>(obj)) return nullptr;
  return nb::cast<View&>(obj).msg;
}

nb::object field_value(const std::shared_ptr<const pb::Message>& root, const pb::Message& m,
                       const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  bool message = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
  // An unset message field gives a view of protobuf's default instance, not None; `HasField` tells
  // the two cases apart. An unset scalar reads as its default value.
  if (!f->is_repeated()) return message ? view(root, r->GetMessage(m, f)) : scalar(m, f, -1);
  int n = r->FieldSize(m, f);
  nb::list out;
  for (int i = 0; i < n; ++i)
    out.append(message ? view(root, r->GetRepeatedMessage(m, f, i)) : scalar(m, f, i));
  return out;
}

void set_field(pb::Message& m, const pb::FieldDescriptor* f, nb::handle value) {
  const pb::Reflection* r = m.GetReflection();
  using T = pb::FieldDescriptor;
  auto wrong = [&](const char* want) {
    rt::py::raise_type_error("Field " + f->full_name() + " takes " + want + ", not " +
                             rt::py::quoted(Py_TYPE(value.ptr())->tp_name));
  };
  if (f->is_repeated()) {
    // Texts and bytes are sequences to Python, so without this test "abc" given for a repeated
    // text field would be stored as three entries.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || rt::py::is_mapping(value) ||
        !PySequence_Check(value.ptr()))
      wrong("a sequence");
    // The given sequence replaces the old elements. Clearing comes before the items are converted,
    // so a bad third item leaves the first two in the field.
    r->ClearField(&m, f);
    for (nb::handle item : value) {
      switch (f->cpp_type()) {
        case T::CPPTYPE_MESSAGE: assign(*r->AddMessage(&m, f), item); break;
        case T::CPPTYPE_STRING:
          if (f->type() == T::TYPE_BYTES ? !PyBytes_Check(item.ptr()) : !PyUnicode_Check(item.ptr()))
            wrong(f->type() == T::TYPE_BYTES ? "bytes" : "texts");
          // The explicit length keeps zero bytes inside the value.
          r->AddString(&m, f, f->type() == T::TYPE_BYTES ? std::string(nb::cast<nb::bytes>(item).c_str(), nb::len(item))
                                                          : nb::cast<std::string>(item));
          break;
        case T::CPPTYPE_ENUM: r->AddEnumValue(&m, f, nb::cast<int>(item)); break;
        case T::CPPTYPE_INT32: r->AddInt32(&m, f, nb::cast<int32_t>(item)); break;
        case T::CPPTYPE_INT64: r->AddInt64(&m, f, nb::cast<int64_t>(item)); break;
        case T::CPPTYPE_UINT32: r->AddUInt32(&m, f, nb::cast<uint32_t>(item)); break;
        case T::CPPTYPE_UINT64: r->AddUInt64(&m, f, nb::cast<uint64_t>(item)); break;
        case T::CPPTYPE_DOUBLE: r->AddDouble(&m, f, nb::cast<double>(item)); break;
        case T::CPPTYPE_FLOAT: r->AddFloat(&m, f, nb::cast<float>(item)); break;
        case T::CPPTYPE_BOOL: r->AddBool(&m, f, nb::cast<bool>(item)); break;
      }
    }
    return;
  }
  // Python's bool is a subclass of int, so True would otherwise be stored as 1 in a numeric field.
  bool is_int = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
  bool is_number = is_int || PyFloat_Check(value.ptr());
  switch (f->cpp_type()) {
    // MutableMessage marks the field present even for an empty mapping, and a mapping changes just
    // the fields it names in a message that is already there.
    case T::CPPTYPE_MESSAGE: assign(*r->MutableMessage(&m, f), value); return;
    case T::CPPTYPE_STRING:
      if (f->type() == T::TYPE_BYTES) {
        if (!PyBytes_Check(value.ptr())) wrong("bytes");
        r->SetString(&m, f, std::string(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr())));
      } else {
        if (!PyUnicode_Check(value.ptr())) wrong("a text");
        r->SetString(&m, f, nb::cast<std::string>(value));
      }
      return;
    case T::CPPTYPE_BOOL:
      if (!PyBool_Check(value.ptr())) wrong("a flag");
      r->SetBool(&m, f, value.ptr() == Py_True);
      return;
    case T::CPPTYPE_DOUBLE:
    case T::CPPTYPE_FLOAT: {
      if (!is_number) wrong("a number");
      double d = nb::cast<double>(value);
      f->cpp_type() == T::CPPTYPE_DOUBLE ? r->SetDouble(&m, f, d) : r->SetFloat(&m, f, static_cast<float>(d));
      return;
    }
    default: break;
  }
  // What remains are enums and integers. A float is refused even when whole, so 3.0 does not pass
  // for 3, whereas a floating-point field does take the int 3.
  if (!is_int) wrong("an int");
  switch (f->cpp_type()) {
    case T::CPPTYPE_ENUM: r->SetEnumValue(&m, f, nb::cast<int>(value)); break;
    case T::CPPTYPE_INT32: r->SetInt32(&m, f, nb::cast<int32_t>(value)); break;
    case T::CPPTYPE_INT64: r->SetInt64(&m, f, nb::cast<int64_t>(value)); break;
    case T::CPPTYPE_UINT32: r->SetUInt32(&m, f, nb::cast<uint32_t>(value)); break;
    case T::CPPTYPE_UINT64: r->SetUInt64(&m, f, nb::cast<uint64_t>(value)); break;
    default: break;
  }
}

void assign(pb::Message& m, nb::handle value) {
  if (const pb::Message* src = message_of(value)) {
    // Descriptors are compared by address: a type of the same name from another descriptor pool
    // counts as a different type.
    if (src->GetDescriptor() != m.GetDescriptor())
      rt::py::raise_type_error("Expected a " + m.GetDescriptor()->name() + " message, not a " +
                               src->GetDescriptor()->name());
    // CopyFrom clears the target first, so a view replaces the whole message where a mapping adds
    // to it.
    m.CopyFrom(*src);
    return;
  }
  if (!rt::py::is_mapping(value))
    rt::py::raise_type_error("Expected a " + m.GetDescriptor()->name() + " message or a mapping, not " +
                             rt::py::quoted(Py_TYPE(value.ptr())->tp_name));
  for (nb::handle item : nb::borrow(value).attr("items")()) {
    nb::handle k = item[0], v = item[1];
    if (!PyUnicode_Check(k.ptr())) rt::py::raise_type_error("Field names must be texts");
    std::string name = nb::cast<std::string>(k);
    const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    if (!f) rt::py::raise_value_error("Protocol message " + m.GetDescriptor()->name() + " has no \"" + name + "\" field.");
    // None leaves the field as it was. The name has been looked up by then, so a misspelt field
    // raises even when its value is None.
    if (v.is_none()) continue;
    set_field(m, f, v);
  }
}

void bind(nb::module_& m) {
  nb::class_<View>(m, "ProtoMessage", "A read-only view of a protobuf message.")
      .def("__getattr__", &getattr, nb::arg("name"))
      .def("HasField", &has_field, nb::arg("field_name"))
      .def("WhichOneof", &which_oneof, nb::arg("oneof_group"))
      .def("SerializeToString", [](const View& v) {
        std::string out;
        v.msg->SerializeToString(&out);
        return nb::bytes(out.data(), out.size());
      })
      .def_prop_ro("DESCRIPTOR_NAME", [](const View& v) { return v.msg->GetDescriptor()->full_name(); })
      .def("__eq__", [](const View& a, nb::handle b) {
        const pb::Message* other = message_of(b);
        // Anything that is not a view of the same message type compares unequal instead of
        // raising.
        if (!other || other->GetDescriptor() != a.msg->GetDescriptor()) return false;
        return a.msg->SerializeAsString() == other->SerializeAsString();
      })
      .def("__dir__", [](const View& v) {
        nb::list out;
        const pb::Descriptor* d = v.msg->GetDescriptor();
        for (int i = 0; i < d->field_count(); ++i) out.append(d->field(i)->name());
        return out;
      })
      .def("__repr__", [](const View& v) {
        std::string text;
        pb::TextFormat::Printer p;
        // In single-line mode the printer leaves a space after the last field, which the loop
        // below trims before the closing parenthesis.
        p.SetSingleLineMode(true);
        p.PrintToString(*v.msg, &text);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return v.msg->GetDescriptor()->name() + "(" + text + ")";
      });
}

}  // namespace inference::providers::proto
