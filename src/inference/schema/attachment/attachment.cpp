// ravu_inference.schema.attachment.attachment: the attachment record, its constructors
// and its context configuration.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "inference/companion.h"
#include "inference/modules.h"
#include "inference/random_id.h"
#include "inference/schema/attachment/download.h"
#include "rt/base/codec/base64.h"
#include "rt/codec/mime_sniff.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/file.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"
#include "rt/py/unlocked.h"

namespace inference::schema::attachment {
namespace {

// Builds the Attachment record together with its constructors, output methods and context
// configuration. The other constructors obtain bytes from base64 text, a data URL, a download or a
// file and end in from_bytes, which sniffs the content and calls the class. On the way out, a
// record can be encoded, written to disk, or placed next to a context text made from its own
// fields. Enums, classes and the logger live in one shared State that build_attachment fills, so
// the builder must have run before any method does.
constexpr const char* kModule = "ravu_inference.schema.attachment.attachment";
// Used by configure_context when fields are given without a template.
constexpr const char* kDefaultContextTemplate = "Attachment context:\n{context_json}";
// Shared by to_data_url and from_data_url, so what one joins the other can split.
constexpr const char* kDataUrlSeparator = ";base64,";
// Counts hex digits, not bytes: 10 digits show the first 5 bytes.
constexpr size_t kHexReprLength = 10;

// Python objects that the free functions below need at call time. build_attachment sets them, and
// until then they are unset.
struct State {
  rt::py::Logger logger;
  rt::py::Immortal attachment;
  rt::py::Immortal provider_enum;
  rt::py::Immortal placement_enum;
  rt::py::Immortal context_config;
  rt::py::Immortal binascii_error;
};

State& state() {
  // A function-local static is constructed on first use, so no Python-related object is created
  // while the library is being loaded.
  static State s;
  return s;
}

// Bytes of any object with the buffer protocol, held for the life of the view.
class ByteView {
 public:
  // If the buffer request fails, the constructor throws and the destructor never runs, so a view
  // that was not obtained is not released.
  explicit ByteView(nb::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
  }
  ~ByteView() { PyBuffer_Release(&view_); }
  // A copy would release the same buffer a second time.
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  // The returned view points into the Python object's memory and is valid only as long as this
  // ByteView.
  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// Narrower than a truth test: only None and the empty string count. An empty dict or list is not
// empty text, which matters to format_context.
bool is_empty_text(nb::handle value) {
  return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0);
}

// A missing or empty mapping is replaced by a new dict, so records do not share one. A filled
// mapping is passed on as the same object.
nb::object metadata_or_new(nb::handle metadata) {
  if (metadata.is_none() || !nb::bool_(metadata)) return nb::dict();
  return nb::borrow(metadata);
}

// --- constructors ---------------------------------------------------------------------

nb::object from_bytes(nb::handle cls, nb::object data, nb::object filename, nb::object metadata) {
  rt::codec::Sniffed kind;
  {
    // The inner scope releases the buffer before the class is called, so the data is not kept
    // locked while Python code runs.
    ByteView view(data);
    kind = rt::codec::sniff_mime(view.bytes());
  }
  nb::object name;
  std::string extension = kind.extension;
  if (!is_empty_text(filename)) {
    std::string given = rt::py::text_argument(filename, "filename");
    size_t dot = given.rfind('.');
    // The extension in a given name wins over the sniffed one: "report.tar.gz" yields "gz", while
    // "notes" has no dot and keeps the sniffed extension. The MIME type comes from the content in
    // either case.
    if (dot != std::string::npos) extension = given.substr(dot + 1);
    name = filename;
  } else {
    // Without a name, a random UUID and the sniffed extension form one. An empty string is treated
    // like None here.
    name = nb::str((nb::cast<std::string>(uuid4_text()) + "." + extension).c_str());
  }
  return cls(nb::arg("data") = data, nb::arg("filename") = name,
             nb::arg("mime_type") = nb::str(kind.mime_type.c_str()),
             nb::arg("extension") = nb::str(extension.c_str()),
             nb::arg("metadata") = metadata_or_new(metadata));
}

nb::bytes decode_base64(nb::handle text) {
  std::string ascii;
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    // The first length counts characters and the second UTF-8 bytes, and they agree only for pure
    // ASCII. A single "é" has length 1 but size 2 and is rejected.
    if (PyUnicode_GetLength(text.ptr()) != size)
      rt::py::raise_value_error("string argument should contain only ASCII characters");
    ascii.assign(utf8, static_cast<size_t>(size));
  } else {
    // Anything that is not a str must offer the buffer protocol, so bytes and bytearray work and
    // other objects raise from ByteView.
    ByteView view(text);
    ascii.assign(view.bytes());
  }
  rt::base::codec::Base64Error error;
  auto decoded = rt::base::codec::base64_decode(ascii, error);
  if (!decoded) {
    // Raises Python's own binascii.Error, so callers can catch the same exception type as with the
    // standard base64 functions.
    PyErr_SetString(state().binascii_error.ptr(), error.message.c_str());
    throw nb::python_error();
  }
  return nb::bytes(decoded->data(), decoded->size());
}

nb::object from_base64(nb::handle cls, nb::object base64_data, nb::object filename,
                       nb::object metadata) {
  // Calls from_bytes through the class, so a subclass that overrides it is respected.
  return cls.attr("from_bytes")(decode_base64(base64_data), filename, metadata);
}

nb::object from_data_url(nb::handle cls, nb::str data_url, nb::object filename,
                         nb::object metadata) {
  // Splits at the first separator only: "data:text/plain;base64,SGk=" gives "data:text/plain" and
  // "SGk=". The first part is then ignored, so the MIME type is the one sniffed from the decoded
  // bytes.
  nb::list parts = nb::borrow<nb::list>(data_url.attr("split")(kDataUrlSeparator, 1));
  // Text without the separator stays in one piece and raises a ValueError worded like Python's own
  // unpacking error.
  if (nb::len(parts) != 2)
    rt::py::raise_value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(nb::len(parts)) + ")");
  return cls.attr("from_base64")(parts[1], filename, metadata);
}

nb::object from_url(nb::handle cls, nb::str url, nb::object filename, nb::object metadata) {
  nb::object body;
  {
    rt::http::Client client(http_options(true, download_timeout(), false));
    nb::object response = client.send(download_request(nb::cast<std::string>(url)));
    // The body is read before the block ends, as the client is destroyed there.
    body = download_body(response);
  }
  nb::object name =
      is_empty_text(filename) ? state().attachment.attr("_parse_filename")(url) : filename;
  nb::object record = cls.attr("from_bytes")(body, name, metadata);
  // The source URL is set after construction because from_bytes does not accept one.
  record.attr("url") = url;
  return record;
}

nb::object from_path(nb::handle cls, nb::str path, nb::object filename, nb::object metadata) {
  nb::bytes content = rt::py::read_file(path);
  nb::object name =
      is_empty_text(filename) ? state().attachment.attr("_parse_filename")(path) : filename;
  return cls.attr("from_bytes")(content, name, metadata);
}

nb::str parse_filename(nb::str text) {
  // "docs/a.txt" gives "a.txt", and a text without a slash is returned whole. A trailing slash
  // gives an empty name, which from_bytes then replaces with a generated one.
  nb::object parts = text.attr("rpartition")("/");
  return nb::str(parts[2]);
}

// --- instance operations -------------------------------------------------------------

nb::str to_base64(nb::handle self) {
  nb::object data = self.attr("data");
  ByteView view(data);
  // Empty data is an error here rather than an empty string, and to_data_url inherits that because
  // it encodes through this method.
  if (view.bytes().empty()) rt::py::raise_value_error("Attachment data is empty.");
  std::string text = rt::base::codec::base64_encode(view.bytes());
  return nb::str(text.data(), text.size());
}

nb::str to_data_url(nb::handle self) {
  nb::object mime = self.attr("mime_type");
  if (!nb::bool_(mime)) rt::py::raise_value_error("Attachment mime type is empty.");
  std::string encoded = nb::cast<std::string>(self.attr("to_base64")());
  // With MIME type "text/plain" and the two bytes "Hi" the result is
  // "data:text/plain;base64,SGk=".
  std::string out = "data:" + rt::py::str(mime) + kDataUrlSeparator + encoded;
  return nb::str(out.data(), out.size());
}

// The file name's last "/"-separated part: a name chosen by a provider or a model
// never writes outside the directory it is written to.
nb::str base_name(nb::handle filename) { return nb::str(nb::str(filename).attr("rpartition")("/")[2]); }

void write_to_file(nb::handle self, nb::object path) {
  // Only the fallback to the record's own file name is cut to its last part, so "../x/a.txt" is
  // written as "a.txt" in the current directory. A path given by the caller is used as it is.
  nb::object target = is_empty_text(path) ? nb::object(base_name(self.attr("filename"))) : path;
  nb::object data = self.attr("data");
  // Holds the exception past the catch block, so that the logging happens after the view and the
  // file handling are finished.
  std::optional<nb::object> failure;
  try {
    ByteView view(data);
    std::string file = rt::py::fs_path(target);
    int err = 0;
    {
      // Other Python threads may run during the disk work. Until this scope ends the code uses
      // only C++ data, and the ByteView keeps the bytes in place.
      rt::py::WithoutGil release;
      // An existing file is emptied first. The mode 0666 is narrowed by the process umask, and
      // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        err = errno;
      } else {
        std::string_view rest = view.bytes();
        while (!rest.empty()) {
          ssize_t n = ::write(fd, rest.data(), rest.size());
          if (n < 0) {
            // A write interrupted by a signal before any byte was written is simply repeated.
            if (errno == EINTR) continue;
            err = errno;
            break;
          }
          // A write may take fewer bytes than asked: if 4 of 10 are accepted, the loop goes on
          // with the remaining 6.
          rest.remove_prefix(static_cast<size_t>(n));
        }
        // Closing can report a delayed write error, so its result counts too, but it does not
        // replace an earlier error.
        if (::close(fd) != 0 && err == 0) err = errno;
      }
    }
    // Raised only once the scope above has ended and the GIL is held again, since creating a
    // Python exception needs it.
    if (err != 0) rt::py::raise_os_error(err, target);
  } catch (nb::python_error& e) {
    failure = nb::borrow(e.value());
  }
  if (failure) {
    // A Python error caught above ends as a log entry, and the method returns normally. Callers
    // cannot tell from the return value whether the file was written.
    state().logger.error("Failed to write attachment to file: " + rt::py::str(*failure));
    return;
  }
  state().logger.info("Attachment written to file: " + rt::py::repr(target));
}

nb::object with_kwargs(nb::handle self, nb::handle provider, nb::kwargs options) {
  // Calling the enum turns a plain string or a member into the member, so both spellings reach the
  // same entry, and an unknown provider raises.
  nb::object member = state().provider_enum(provider);
  nb::object config = self.attr("provider_config");
  nb::dict merged;
  nb::object current = config.attr("get")(member);
  // Earlier options go in first and the new ones override them: {"a": 1, "b": 2} followed by b=3
  // becomes {"a": 1, "b": 3}. Merging into a new dict leaves the previously stored one unchanged.
  if (!current.is_none()) merged.update(current);
  merged.update(options);
  config[member] = merged;
  // The record is changed in place and returned, which allows calls to be chained.
  return nb::borrow(self);
}

nb::str hex_prefix(nb::handle data) {
  ByteView view(data);
  // Takes at most 5 bytes, since each becomes two digits; substr copes with shorter data. The
  // bytes of "Hello!" give "48656c6c6f...".
  std::string_view bytes = view.bytes().substr(0, kHexReprLength / 2);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high four bits come first, so "H", which is 0x48, is written as "48".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return nb::str((out.substr(0, kHexReprLength) + "...").c_str());
}

// Shows only a short hex prefix of the data, so a large file does not flood the output. The
// provider options and the context configuration are left out.
nb::str attachment_repr(nb::handle self) {
  std::string out = "Attachment(data=" + rt::py::repr(hex_prefix(self.attr("data"))) +
                    ", filename=" + rt::py::repr(self.attr("filename")) +
                    ", mime_type=" + rt::py::repr(self.attr("mime_type")) +
                    ", extension=" + rt::py::repr(self.attr("extension")) +
                    ", url=" + rt::py::repr(self.attr("url")) +
                    ", metadata=" + value_repr(self.attr("metadata")) + ")";
  return nb::str(out.data(), out.size());
}

// --- context -------------------------------------------------------------------------

nb::object configure_context(nb::handle self, nb::handle placement, nb::object fields,
                             nb::object metadata_keys, nb::object templ) {
  // Only None is tested, so leaving fields out gives an empty template, while an empty list still
  // selects the default one.
  if (templ.is_none())
    templ = fields.is_none() ? nb::str("") : nb::str(kDefaultContextTemplate);
  nb::object member = state().placement_enum(placement);
  // Missing fields are passed on as an explicit empty list, so the record's own default of
  // ["metadata"] does not apply on this path.
  nb::object chosen = (!fields.is_none() && nb::bool_(fields)) ? fields : nb::list();
  nb::object config = state().context_config(
      nb::arg("context_placement") = member, nb::arg("fields") = chosen,
      nb::arg("metadata_keys") = metadata_keys, nb::arg("template") = templ);
  // Replaces any earlier configuration as a whole; nothing is merged from it.
  self.attr("context_config") = config;
  return nb::borrow(self);
}

nb::object format_context(nb::handle self) {
  nb::object config = self.attr("context_config");
  // None means that no context was configured, and to_context_contents then returns the attachment
  // alone.
  if (config.is_none()) return nb::none();
  nb::dict values;
  for (nb::handle name : config.attr("fields")) {
    // A field listed twice is read once and keeps its first position.
    if (values.contains(name)) continue;
    nb::object value = nb::getattr(self, name);
    values[name] = value;
  }
  nb::dict kept;
  // Drops fields that are None or an empty string, for example the url of a local file. An empty
  // metadata dict passes this test and still reaches render.
  for (auto [name, value] : values)
    if (!is_empty_text(value)) kept[name] = value;
  return config.attr("render")(kept);
}

nb::list to_context_contents(nb::handle self) {
  nb::object context = self.attr("_format_context")();
  nb::list out;
  if (context.is_none()) {
    out.append(self);
    return out;
  }
  // The result is [context, attachment] for BEFORE and [attachment, context] for any other
  // placement. The comparison uses Python equality.
  bool before = self.attr("context_config").attr("context_placement").equal(
      state().placement_enum.attr("BEFORE"));
  if (before) out.append(context);
  out.append(self);
  if (!before) out.append(context);
  return out;
}

nb::object build_context_config(nb::handle base, nb::handle context_field) {
  namespace ty = rt::py::typing;
  rt::records::RecordBuilder b("AttachmentContextConfig", kModule);
  b.doc("Which attachment fields are stated as context text next to the attachment, and where.");
  b.base(base);
  // partial(list, ("metadata",)) builds a new ["metadata"] on each call, so records do not share
  // one mutable default.
  nb::object factory = rt::py::lookup("functools.partial")(ty::builtin("list"),
                                                          nb::make_tuple("metadata"));
  b.field_factory("fields", ty::list_of(context_field), factory)
      .field("context_placement", state().placement_enum.get(),
             state().placement_enum.attr("AFTER"));
  return b.build();
}

void build_attachment(nb::module_& m) {
  State& s = state();
  s.logger = companion_logger(kModule);
  // Needs the model_id module to be defined already; the schema package takes care of that order.
  s.provider_enum = rt::py::lookup("ravu_inference.schema.model_id.ModelProvider");
  s.binascii_error = rt::py::lookup("binascii.Error");
  namespace ty = rt::py::typing;

  nb::object context_field = ty::literal(
      {nb::str("filename"), nb::str("mime_type"), nb::str("url"), nb::str("metadata")});
  m.attr("ContextField") = context_field;
  // Has to exist before build_context_config, which uses the enum both as a field type and for its
  // default.
  s.placement_enum = rt::enums::make_str_enum(
      "ContextPlacement", kModule, "Where the context text goes, relative to the attachment.",
      {{"BEFORE", "before"}, {"AFTER", "after"}});
  m.attr("ContextPlacement") = s.placement_enum.get();
  m.attr("_DEFAULT_CONTEXT_TEMPLATE") = kDefaultContextTemplate;
  // "ip:port" peers the attachment classes' HTTP counts as public hosts (tests).
  m.attr("_allowed_peers") = nb::steal(PyFrozenSet_New(nullptr));
  nb::object base_config = context_config_type();
  m.attr("ContextConfig") = base_config;
  // Built before the Attachment record, whose context_config field is typed with this class.
  s.context_config = build_context_config(base_config, context_field);
  m.attr("AttachmentContextConfig") = s.context_config.get();

  nb::object str_t = ty::builtin("str");
  nb::object any = ty::any();
  rt::records::RecordBuilder b("Attachment", kModule);
  b.doc("A file carried into or out of a model call: its bytes, name, MIME type and extension.");
  b.field("data", ty::builtin("bytes"))
      .field("filename", str_t)
      .field("mime_type", str_t)
      .field("extension", str_t)
      .field("url", ty::optional(str_t), nb::none())
      .field_factory("metadata", ty::dict_of(str_t, any), ty::builtin("dict"))
      .field_factory("provider_config", ty::dict_of(s.provider_enum.get(), ty::dict_of(str_t, any)),
                     ty::builtin("dict"))
      .field("context_config", ty::optional(s.context_config.get()), nb::none());
  // Resolved by dotted name, so the async_namespace module must have been initialised before this
  // builder runs.
  nb::object descriptor = rt::py::lookup(
      "ravu_inference.schema.attachment.async_namespace._AIODescriptor");
  // ClassVar declares aio as an attribute of the class instead of a per-record value. The one
  // descriptor object stored here binds to whichever class it is read on.
  b.field("aio", rt::py::lookup("typing.ClassVar")[descriptor],
          descriptor(rt::py::lookup(
              "ravu_inference.schema.attachment.async_namespace._AttachmentAIO")));

  // Keyword callers use the name "bytes", although the C++ parameter is called data.
  b.classmethod("from_bytes", &from_bytes, nb::arg("cls"), nb::arg("bytes"),
                nb::arg("filename").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                nb::sig("def from_bytes(cls, bytes: bytes, filename: str | None = None, "
                        "metadata: Mapping[str, Any] | None = None) -> Self"));
  b.classmethod("from_base64", &from_base64, nb::arg("cls"), nb::arg("base64_data"),
                nb::arg("filename").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                nb::sig("def from_base64(cls, base64_data: str, filename: str | None = None, "
                        "metadata: Mapping[str, Any] | None = None) -> Self"));
  b.classmethod("from_data_url", &from_data_url, nb::arg("cls"), nb::arg("data_url"),
                nb::arg("filename").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                nb::sig("def from_data_url(cls, data_url: str, filename: str | None = None, "
                        "metadata: Mapping[str, Any] | None = None) -> Self"));
  b.classmethod("from_url", &from_url, nb::arg("cls"), nb::arg("url"),
                nb::arg("filename").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                nb::sig("def from_url(cls, url: str, filename: str | None = None, "
                        "metadata: Mapping[str, Any] | None = None) -> Self"));
  b.classmethod("from_path", &from_path, nb::arg("cls"), nb::arg("path"),
                nb::arg("filename").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                nb::sig("def from_path(cls, path: str | os.PathLike[str], filename: str | None = None, "
                        "metadata: Mapping[str, Any] | None = None) -> Self"));
  b.staticmethod("_parse_filename", &parse_filename, nb::arg("string"));
  b.method("to_base64", &to_base64, nb::arg("self"));
  b.method("to_data_url", &to_data_url, nb::arg("self"));
  b.method("write_to_file", &write_to_file, nb::arg("self"), nb::arg("path").none() = nb::none());
  b.method("with_kwargs", &with_kwargs, nb::arg("self"), nb::arg("provider"), nb::arg("kwargs"));
  // The configuration arguments are keyword-only, and without a placement the context goes after
  // the attachment.
  b.method("configure_context", &configure_context, nb::arg("self"), nb::kw_only(),
           nb::arg("placement") = s.placement_enum.attr("AFTER"), nb::arg("fields").none() = nb::none(),
           nb::arg("metadata_keys").none() = nb::none(), nb::arg("template").none() = nb::none());
  b.method("to_context_contents", &to_context_contents, nb::arg("self"));
  b.method("_format_context", &format_context, nb::arg("self"));
  b.method("__repr__", &attachment_repr, nb::arg("self"));
  b.method(
      "__str__", [](nb::handle self) { return self.attr("__repr__")(); }, nb::arg("self"));
  rt::py::method_types(b, "write_to_file", {{"path", "str | os.PathLike[str] | None"}});
  rt::py::method_types(b, "with_kwargs",
                          {{"provider", "ModelProvider | str"}, {"return", "Self"}});
  rt::py::method_types(b, "configure_context",
                          {{"placement", "ContextPlacement | str"},
                           {"fields", "list[ContextField] | None"},
                           {"metadata_keys", "list[str] | None"},
                           {"template", "str | None"},
                           {"return", "Self"}});
  rt::py::method_types(b, "to_context_contents", {{"return", "list[str | Attachment]"}});
  rt::py::method_types(b, "_format_context", {{"return", "str | None"}});
  nb::object cls = b.build();
  // from_url and from_path call _parse_filename on this stored class, so it must be set before
  // either of them is used.
  s.attachment = cls;
  m.attr("Attachment") = cls;
  rt::py::set_all(m, {"Attachment", "AttachmentContextConfig", "ContextConfig", "ContextField",
                      "ContextPlacement"});
}

}  // namespace

void init_attachment() {
  nb::module_ m = rt::py::define_module(kModule, "The attachment record and its constructors.");
  // Only registers the builder; the enum, the records and the shared state come into being when it
  // runs.
  rt::py::defer_module(m, &build_attachment);
}

}  // namespace inference::schema::attachment
