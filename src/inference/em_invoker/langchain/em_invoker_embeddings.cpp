// ravu_inference.em_invoker.langchain: any embedding invoker as LangChain `Embeddings`.
// The package is created when first imported, not with the root, and imports
// langchain-core then.
//
// The strings LangChain hands over may become attachments first: a URL as a URL
// attachment, Base64 text of an image, audio or video as an attachment of its bytes.
// The coroutines build URL attachments without blocking the loop (the MIME probe runs
// on worker threads, a few at once); the blocking forms build them in place.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "inference/companion.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::em_invoker::langchain {
namespace {

using provider::gather_bounded;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::lookup;

// Adapts an embedding invoker to LangChain's `Embeddings` interface. Each document call validates
// its list, turns strings into attachments where the two flags ask for it, and hands the result to
// the invoker's `invoke`; a query is a document call with a list of one. The async and blocking
// forms differ in how they build URL attachments and in how they reach `invoke`. A URL that cannot
// be turned into an attachment is logged and stays plain text. Helpers are read from the module at
// use, so module setup has to bind them before an instance works.
constexpr const char* kPackage = "ravu_inference.em_invoker.langchain";
constexpr const char* kModule = "ravu_inference.em_invoker.langchain.em_invoker_embeddings";
constexpr size_t kProbesInFlight = 8;  // URL attachments built at once at most

// Empty until `init_embeddings_module` stores the module; `module_name` depends on it.
rt::py::Immortal module_object;

// A name bound on the module, read at each use as a module-level import would be.
nb::object module_name(const char* name) { return module_object.attr(name); }

using rt::py::get;

void validate_string_input(nb::handle, nb::handle value) {
  if (!PyUnicode_Check(value.ptr()))
    rt::py::raise_value_error(std::string("Expected a single string input, but got ").append(provider::type_name_of(value)));
}

void validate_list_input(nb::handle, nb::handle value) {
  // A real list is required: a tuple or a generator of strings is refused as well.
  if (!PyList_Check(value.ptr()))
    rt::py::raise_value_error(std::string("Expected a list of strings, but got ").append(provider::type_name_of(value)));
  std::vector<std::string> invalid;
  for (nb::handle item : value) {
    if (PyUnicode_Check(item.ptr())) continue;
    std::string name = provider::type_name_of(item);
    // Each type is named once, in the order first met: ["a", 1, 2, None] reports the type of 1 and
    // the type of None, not three entries. The linear search suits so short a list.
    if (std::find(invalid.begin(), invalid.end(), name) == invalid.end()) invalid.push_back(name);
  }
  if (invalid.empty()) return;
  std::string message = "All elements in the input list must be strings. Invalid types found: ";
  for (size_t i = 0; i < invalid.size(); ++i) message.append(i ? ", " : "").append(invalid[i]);
  rt::py::raise_value_error(message);
}

void log_unconverted(nb::handle self, nb::handle url, const std::string& error) {
  std::string message = "Failed to convert `";
  // The URL goes through `redact_url` before it enters the log message.
  message.append(nb::cast<std::string>(nb::str(module_name("redact_url")(url))))
      .append("` to URLAttachment. Convert to plain text. Error: ")
      .append(error);
  rt::records::private_get(self, "_logger").attr("info")(nb::str(message.c_str()));
}

bool is_url(nb::handle self, nb::handle text) {
  // The flag is tested first, so no string is checked as a URL while `use_url` is off.
  return truthy(get(self, "use_url")) && truthy(module_name("is_valid_url")(text));
}

// The string as an attachment of its decoded media, or the string itself.
nb::object from_base64(nb::handle text) {
  nb::object decoded = module_name("base64_to_bytes")(
      text, nb::arg("allowed_mimetypes") = module_name("DEFAULT_BASE64_ALLOWED_MIMETYPES"));
  // A result that is not bytes means no accepted media was found, and the text goes on unchanged.
  // Ordinary text therefore passes through with `use_base64` on.
  if (PyBytes_Check(decoded.ptr())) return module_name("Attachment").attr("from_bytes")(decoded);
  return nb::borrow(text);
}

// The entry of one string that is not a URL to convert.
nb::object prepared(nb::handle self, nb::handle text) {
  if (truthy(get(self, "use_base64"))) return from_base64(text);
  return nb::borrow(text);
}

bool converts(nb::handle self) { return truthy(get(self, "use_base64")) || truthy(get(self, "use_url")); }

nb::object prepare_inputs(nb::handle self, nb::object texts) {
  // With both flags off the caller's own list is returned, not a copy.
  if (!converts(self)) return texts;
  nb::list out;
  for (nb::handle text : texts) {
    // The URL test comes first, so a string that is a valid URL is never tried as Base64. If its
    // attachment fails, it stays plain text.
    if (!is_url(self, text)) {
      out.append(prepared(self, text));
      continue;
    }
    try {
      out.append(module_name("URLAttachment")(nb::arg("url") = text));
    } catch (nb::python_error& e) {
      // Ordinary exceptions turn into a log entry and plain text. Those outside `Exception`, such
      // as KeyboardInterrupt, go on to the caller.
      if (!e.matches(PyExc_Exception)) throw;
      log_unconverted(self, text, rt::py::str(e.value()));
      // The string takes the place its attachment would have had, so outputs still match inputs
      // one to one.
      out.append(text);
    }
  }
  return out;
}

// The URL attachment of `url`, or the string when it cannot be built.
Task<nb::object> url_entry(nb::object self, nb::object url) {
  nb::object creating = module_name("URLAttachment").attr("aio").attr("create")(nb::arg("url") = url);
  std::string failure;
  try {
    co_return co_await await_py(std::move(creating));
  } catch (nb::python_error& e) {
    // asyncio's CancelledError is not an `Exception`, so cancelling the call ends it here instead
    // of being logged as a failed conversion.
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::str(e.value());
  }
  log_unconverted(self, url, failure);
  co_return url;
}

Task<nb::object> aprepare_inputs(nb::object self, nb::object texts) {
  if (!converts(self)) co_return texts;
  nb::list out;
  // For ["a", url1, "b", url2] this holds [1, 3]. The URLs sit in `out` as placeholders until
  // their entries are ready, so the order of the inputs is settled before anything is awaited.
  std::vector<Py_ssize_t> urls;  // places of the URLs to convert
  for (nb::handle text : texts) {
    if (is_url(self, text)) {
      urls.push_back(PyList_GET_SIZE(out.ptr()));
      out.append(text);
    } else {
      out.append(prepared(self, text));
    }
  }
  // Without URLs there is nothing to await, and the list is complete already.
  if (urls.empty()) co_return out;
  // The captures are copies because the function outlives this statement inside `gather_bounded`.
  // `out` is a reference to the same Python list, whose placeholders are not overwritten until the
  // gathering has ended.
  std::function<nb::object(size_t)> start = [self, out, urls](size_t i) {
    nb::object url = nb::borrow(PyList_GET_ITEM(out.ptr(), urls[i]));
    return rt::coro::to_python(url_entry(self, url), "EMInvokerEmbeddings._aprepare_inputs");
  };
  nb::object entries = co_await gather_bounded(urls.size(), kProbesInFlight, std::move(start));
  // Entry i belongs to place `urls[i]`: in the example above, entry 0 goes to place 1 and entry 1
  // to place 3.
  for (size_t i = 0; i < urls.size(); ++i) out[urls[i]] = entries[i];
  co_return out;
}

Task<nb::object> aembed_documents(nb::object self, nb::object texts, nb::kwargs kwargs) {
  get(self, "_validate_list_input")(texts);
  // Hooks are reached through `self`, so a subclass that replaces the preparation or the
  // validation is honoured. Validation comes first, so the loops over the texts meet strings.
  nb::object inputs = co_await await_py(get(self, "_aprepare_inputs")(texts));
  nb::object invoke = get(self, "em_invoker").attr("invoke");
  co_return co_await await_py(provider::call(invoke, nb::make_tuple(inputs), kwargs));
}

Task<nb::object> aembed_query(nb::object self, nb::object text, nb::kwargs kwargs) {
  get(self, "_validate_string_input")(text);
  nb::list one;
  one.append(text);
  // Goes through the instance's own `aembed_documents`, so an override of that method serves
  // queries too. The list of one gives a list of vectors, of which the first is the answer.
  nb::object documents = get(self, "aembed_documents");
  nb::object vectors = co_await await_py(provider::call(documents, nb::make_tuple(one), kwargs));
  co_return nb::borrow(vectors[0]);
}

nb::object embed_documents(nb::handle self, nb::object texts, nb::kwargs kwargs) {
  get(self, "_validate_list_input")(texts);
  // `syncify` wraps the async `invoke` for a caller without `await`. The inputs are built by the
  // blocking `_prepare_inputs`, so URL attachments are made one after another in the calling
  // thread.
  nb::object blocking = companion("ravu_core.utils.syncify")(get(self, "em_invoker").attr("invoke"));
  nb::object inputs = get(self, "_prepare_inputs")(texts);
  return provider::call(blocking, nb::make_tuple(inputs), kwargs);
}

nb::object embed_query(nb::handle self, nb::object text, nb::kwargs kwargs) {
  get(self, "_validate_string_input")(text);
  nb::list one;
  one.append(text);
  // The blocking twin of `aembed_query`: the same list of one, through the instance's own
  // `embed_documents`.
  return nb::borrow(provider::call(get(self, "embed_documents"), nb::make_tuple(one), kwargs)[0]);
}

// Pydantic calls this hook once the fields are set. It replaces the None default of `_logger`,
// which `log_unconverted` needs for its first message.
void post_init(nb::handle self, nb::handle) {
  nb::object manager = companion("ravu_core.LoggerManager")();
  rt::records::private_set(self, "_logger", manager.attr("get_logger")(class_name(self)));
}

// langchain-core's Embeddings; a missing package raises the install hint of the extra.
nb::object embeddings_base() {
  try {
    return rt::py::import("langchain_core.embeddings").attr("Embeddings");
  } catch (nb::python_error& e) {
    // A missing module raises a subclass of ImportError, so it is caught here; other errors from
    // the import go on unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
  }
  optional_packages_check(kModule)("langchain_core", nb::arg("extras") = "langchain");
  // Reached when the check finds nothing to report. The import is tried again, so an import error
  // with another cause shows itself instead of being lost.
  return rt::py::import("langchain_core.embeddings").attr("Embeddings");
}

void init_embeddings_module(nb::module_& m) {
  // Done before anything is bound, so a missing package stops the setup with `module_object` still
  // unset.
  nb::object base = embeddings_base();
  module_object = m;
  // These bindings are what `module_name` reads. Replacing one on the module, as a test may do,
  // takes effect at the next use without rebuilding the class.
  m.attr("Attachment") = lookup("ravu_inference.schema.Attachment");
  m.attr("URLAttachment") = lookup("ravu_inference.schema.URLAttachment");
  m.attr("base64_to_bytes") = lookup("ravu_inference.utils.base64_to_bytes");
  m.attr("DEFAULT_BASE64_ALLOWED_MIMETYPES") =
      lookup("ravu_inference.utils.io_utils.DEFAULT_BASE64_ALLOWED_MIMETYPES");
  m.attr("redact_url") = lookup("ravu_inference.schema._helper.redact_url");
  m.attr("is_valid_url") = companion_url_check();

  namespace ty = rt::py::typing;
  rt::records::RecordBuilder b("EMInvokerEmbeddings", kModule);
  b.doc(
      "An embedding invoker as LangChain `Embeddings`.\n\n"
      "Documents and queries are embedded by the invoker, with its validation, content "
      "policy, truncation, retry, time limit and tracing. Strings may become attachments "
      "first, so that a multimodal invoker embeds the media they name.\n\n"
      "Attributes:\n"
      "    em_invoker (BaseEMInvoker): The invoker that computes every embedding.\n"
      "    use_base64 (bool): Whether Base64 text of an image, audio or video becomes an "
      "attachment of its bytes.\n"
      "    use_url (bool): Whether a valid URL becomes a URL attachment.");
  b.base(lookup("pydantic.BaseModel"));
  b.base(base);
  // Needed because the invoker is an ordinary Python class; pydantic would otherwise refuse it as
  // a field type while building the model.
  b.config("arbitrary_types_allowed", nb::bool_(true));
  // The one field without a default, so an instance cannot be made without an invoker.
  b.field("em_invoker", base_invoker_class());
  b.field("use_base64", ty::builtin("bool"), nb::bool_(false));
  b.field("use_url", ty::builtin("bool"), nb::bool_(false));
  // A private attribute, so the logger is no constructor argument and stays out of the model's
  // fields.
  b.private_attr("_logger", nb::none());
  b.method("model_post_init", &post_init, nb::arg("self"), nb::arg("context").none());
  b.method("aembed_documents", rt::coro::async_fn(b.qualname("aembed_documents"), &aembed_documents),
           nb::arg("self"), nb::arg("texts"), nb::arg("kwargs"),
           "The vectors of the texts, in order; keyword arguments go to the invoker's `invoke`.");
  b.method("aembed_query", rt::coro::async_fn(b.qualname("aembed_query"), &aembed_query),
           nb::arg("self"), nb::arg("text"), nb::arg("kwargs"), "The vector of one text.");
  b.method("embed_documents", &embed_documents, nb::arg("self"), nb::arg("texts"), nb::arg("kwargs"),
           "Blocking: the vectors of the texts, in order.");
  b.method("embed_query", &embed_query, nb::arg("self"), nb::arg("text"), nb::arg("kwargs"),
           "Blocking: the vector of one text.");
  b.method("_prepare_inputs", &prepare_inputs, nb::arg("self"), nb::arg("texts"),
           "The texts with URLs and Base64 media turned into attachments, as the flags say.");
  b.method("_aprepare_inputs", rt::coro::async_fn(b.qualname("_aprepare_inputs"), &aprepare_inputs),
           nb::arg("self"), nb::arg("texts"),
           "As `_prepare_inputs`, building URL attachments without blocking the loop.");
  // None is let through the binding so that the validators see it and raise their own value error,
  // naming the type, instead of a signature error.
  b.method("_validate_string_input", &validate_string_input, nb::arg("self"), nb::arg("value").none());
  b.method("_validate_list_input", &validate_list_input, nb::arg("self"), nb::arg("value").none());
  rt::py::method_types(
      b, "aembed_documents",
      {{"texts", "list[str]"}, {"kwargs", "Any"}, {"return", "list[list[float]]"}});
  rt::py::method_types(b, "aembed_query",
                       {{"text", "str"}, {"kwargs", "Any"}, {"return", "list[float]"}});
  rt::py::method_types(
      b, "embed_documents",
      {{"texts", "list[str]"}, {"kwargs", "Any"}, {"return", "list[list[float]]"}});
  rt::py::method_types(b, "embed_query",
                       {{"text", "str"}, {"kwargs", "Any"}, {"return", "list[float]"}});
  rt::py::method_types(b, "_prepare_inputs",
                       {{"texts", "list[str]"}, {"return", "list[EMContent]"}});
  rt::py::method_types(b, "_aprepare_inputs",
                       {{"texts", "list[str]"}, {"return", "list[EMContent]"}});
  rt::py::method_types(b, "model_post_init", {{"context", "Any"}, {"return", "None"}});
  m.attr("EMInvokerEmbeddings") = b.build();
  rt::py::set_all(m, {"EMInvokerEmbeddings"});
}

}  // namespace

// Registers the package and its module without running either setup function. The package's setup
// imports the inner module, which runs `init_embeddings_module`, and then passes the class on;
// importing the inner module directly runs the same setup.
void register_langchain_package() {
  rt::py::define_lazy_module(
      kPackage,
      [](nb::module_& m) {
        rt::py::reexport(m, nb::module_::import_(kModule), {"EMInvokerEmbeddings"});
        rt::py::set_all(m, {"EMInvokerEmbeddings"});
      },
      "Modules concerning the LangChain embeddings built on the embedding model invokers.", true);
  rt::py::define_lazy_module(kModule, &init_embeddings_module,
                             "Defines the LangChain embeddings of an embedding model invoker.");
}

}  // namespace inference::em_invoker::langchain
