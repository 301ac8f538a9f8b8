// ravu_inference.dm_invoker.dm_invoker: the abstract decision-model invoker and the keys
// of the response metadata its span reads.
//
// BaseDMInvoker is an ordinary Python class whose members are C++ functions; hooks are
// reached through attribute lookup on `self` and class tables through `type(self)`, so
// Python subclasses replace any of them.
#include <string>
#include <utility>
#include <vector>

#include "inference/attempts.h"
#include "inference/dm_invoker/invoker.h"
#include "inference/exceptions/exceptions.h"
#include "inference/invoker_support.h"
#include "inference/records.h"
#include "inference/schema/dm_value.h"
#include "rt/coro/task.h"
#include "rt/enums/str_enum.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker {
namespace {

using client_management::interned;
using client_management::raise_instance;
using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

// Builds BaseDMInvoker, the class that provider invokers derive from. A call merges the options,
// validates state and questions into one input record, opens a trace span and runs the provider's
// `_invoke` under retry; the span is then closed with either the failure or the response's data.
// `_process_output` gives providers a way to assemble the output record from a raw response
// through smaller hooks. The finished class is stored in `g_class`, which provider_bases and
// release_resources read, so init_dm_invoker must run before any provider class is built.
Immortal g_class;

// Attribute names kept as interned Python strings, so the lookups on each call need not create
// them again. The members are plain handles that own nothing and rely on the strings staying
// alive.
struct Names {
  nb::handle model_id = interned("_model_id");
  nb::handle logger = interned("_logger");
  nb::handle default_config = interned("default_config");
  nb::handle builtin_config = interned("_builtin_config");
  nb::handle retry_config = interned("retry_config");
  nb::handle reserved = interned("_reserved_config_keys");
  nb::handle prepare_dm_input = interned("_prepare_dm_input");
  nb::handle invoke = interned("_invoke");
  nb::handle build_invoke_span = interned("_build_invoke_span");
  nb::handle get_otel_provider_name = interned("_get_otel_provider_name");
  nb::handle set_response_span_attributes = interned("_set_response_span_attributes");
  nb::handle validate_content = interned("_validate_content");
  nb::handle validate_attachment = interned("_validate_attachment");
  nb::handle format_question = interned("_format_question");
  nb::handle process_answers = interned("_process_answers");
  nb::handle process_usage = interned("_process_usage");
  nb::handle process_metadata = interned("_process_metadata");
  nb::handle state = interned("state");
  nb::handle questions = interned("questions");
  nb::handle instructions = interned("instructions");
  nb::handle criteria = interned("criteria");
  nb::handle answers = interned("answers");
  nb::handle duration = interned("duration");
  nb::handle metadata = interned("metadata");
  nb::handle token_usage = interned("token_usage");
  nb::handle input_tokens = interned("input_tokens");
  nb::handle output_tokens = interned("output_tokens");
  nb::handle mime_type = interned("mime_type");
  nb::handle set_attribute = interned("set_attribute");
  nb::handle enter = interned("__enter__");
  nb::handle extra_body = interned("extra_body");
};
// The table is made on first use, not when the program loads, because creating Python strings
// needs a running interpreter.
const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] { return Names{}; }};
  return *n;
}

nb::object span_attribute(const char* name) {
  return rt::py::lookup("ravu_inference.observability.tracing.SpanAttribute").attr(name);
}

// Python objects that are needed again and again, looked up together. The first caller of types()
// therefore needs each module named here to be available, even if it uses a single field.
struct Types {
  Immortal document_mime_types = rt::py::lookup("ravu_inference.constants.DOCUMENT_MIME_TYPES");
  Immortal document = nb::object(rt::py::lookup("ravu_inference.schema.AttachmentType").attr("DOCUMENT"));
  Immortal mixin = rt::py::lookup("ravu_inference.client_management.PersistentClientMixin");
  Immortal sequence = rt::py::lookup("collections.abc.Sequence");
  Immortal deepcopy = rt::py::lookup("copy.deepcopy");
  Immortal validate_trace_attributes = rt::py::lookup("ravu_inference.utils.validate_trace_attributes");
  Immortal operation_name = span_attribute("OPERATION_NAME");
  Immortal provider_name = span_attribute("PROVIDER_NAME");
  Immortal error_type = span_attribute("ERROR_TYPE");
  Immortal response_provider = span_attribute("RESPONSE_PROVIDER_NAME");
  Immortal response_is_byok = span_attribute("RESPONSE_IS_BYOK");
  Immortal usage_input = span_attribute("USAGE_INPUT_TOKENS");
  Immortal usage_output = span_attribute("USAGE_OUTPUT_TOKENS");
  rt::py::Logger module_logger = rt::py::Logger::named(kModule);
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// Tables such as `_reserved_config_keys` are read through the type, so an instance attribute of
// the same name has no effect on them.
nb::handle type_of(nb::handle self) { return reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())); }

using invoker::is_instance;

// Python's `in`. A result of -1 means that the test itself raised, for example for an unhashable
// item in a set, and that error is passed on instead of being read as absent.
bool contains(nb::handle container, nb::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string quoted_class(nb::handle self) { return rt::py::quoted(rt::py::str(invoker::class_name(self))); }

// --- construction ------------------------------------------------------------------

void init(nb::handle self, nb::object model_id, nb::object default_hyperparameters,
          nb::object retry_config, nb::object client_config) {
  const Names& n = names();
  const Types& t = types();
  self.attr("_model_id") = model_id;
  nb::getattr(self, n.logger)
      .attr("info")("The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the "
                    "future.\nPlease exercise caution when using it in production environments.");
  // The class's defaults are copied deeply, so changing one invoker's `default_config`, nested
  // values included, reaches neither the class nor other invokers. Options given by the caller are
  // stored as the same object.
  self.attr("default_config") = default_hyperparameters.is_none()
                                    ? t.deepcopy(type_of(self).attr("_default_config"))
                                    : default_hyperparameters;
  nb::object retry = invoker::build_retry_config(retry_config);
  // None and an empty value are both validated as an empty dict, so the attribute holds a
  // validated record in either case.
  self.attr("client_config") = records::client_config.attr("model_validate")(
      client_config.is_none() || !truthy(client_config) ? nb::object(nb::dict()) : client_config);
  // The settings are still validated and stored for such a class. The warning tells the user that
  // nothing will act on them.
  if (!client_config.is_none() && !is_instance(self, t.mixin.get()))
    nb::getattr(self, n.logger)
        .attr("warning")("client_config lifecycle settings are not applied by " + quoted_class(self) +
                         " because it does not use PersistentClientMixin.");
  static constinit rt::py::Once translator{
      [] { return rt::py::lookup("ravu_inference.exceptions.InvokerErrorTranslator"); }};
  // The translator is made from the provider and the class name, so errors that pass through the
  // retry configuration can be tied to this invoker.
  self.attr("retry_config") =
      invoker::retry_with_translator(retry, translator(model_id.attr("provider"), invoker::class_name(self)));
  // Called last, so that a provider's override can use the attributes set above, such as
  // `default_config` and `client_config`.
  self.attr("_build_config")();
}

// The attribute has to exist even when there are no built-in options, because prepare_dm_input
// iterates over it. An override must set it too.
void build_config(nb::handle self) { self.attr("_builtin_config") = nb::dict(); }

// --- the request -------------------------------------------------------------------

// The options among `options` (and inside its "extra_body" mapping) that would replace a
// field the invoker writes itself.
void refuse_reserved(nb::handle self, nb::handle options) {
  // A class that reserves nothing ends here and skips the scan of the options.
  nb::object reserved = nb::getattr(type_of(self), names().reserved, nb::none());
  if (reserved.is_none() || !truthy(reserved)) return;
  nb::list found;
  // Collects reserved keys in the order they are met, each once. If 'model' is reserved and
  // appears both at the top level and inside `extra_body`, the message lists it a single time.
  auto check = [&](nb::handle mapping) {
    for (nb::handle key : mapping)
      if (contains(reserved, key) && !contains(found, key)) found.append(key);
  };
  check(options);
  // A null result can mean a missing key or a failed lookup, and only PyErr_Occurred tells them
  // apart. The pointer is borrowed from `options`, which must be a dict; the one caller passes its
  // merged dict.
  PyObject* extra = PyDict_GetItemWithError(options.ptr(), names().extra_body.ptr());
  if (!extra && PyErr_Occurred()) throw nb::python_error();
  if (extra && rt::py::is_mapping(extra)) check(extra);
  if (nb::len(found) == 0) return;
  std::string listed;
  for (nb::handle key : found) listed += (listed.empty() ? "" : ", ") + rt::py::repr(key);
  rt::py::raise_value_error("The request options " + listed + " are set by " + quoted_class(self) +
                            " itself and cannot be given as hyperparameters.");
}

nb::object prepare_dm_input(nb::handle self, nb::object state, nb::object questions,
                            nb::object hyperparameters, nb::object trace_attributes) {
  const Names& n = names();
  // Call options replace the invoker's defaults as a whole. With default_config {'a': 1} and
  // hyperparameters {'b': 2}, 'a' is not sent. An empty dict also switches the defaults off, since
  // only None selects them.
  nb::object user = hyperparameters.is_none() ? nb::getattr(self, n.default_config) : hyperparameters;
  nb::object builtin = nb::getattr(self, n.builtin_config);
  // Keys that the user sets over a built-in option are allowed but reported, because they undo a
  // choice made when the invoker was constructed.
  nb::set overlap;
  for (nb::handle key : builtin)
    if (contains(user, key)) overlap.add(key);
  if (nb::len(overlap) > 0)
    nb::getattr(self, n.logger)
        .attr("warning")("The following config keys will overwrite the builtin config: " + rt::py::repr(overlap) +
                         ". Please note that this may alter the behavior defined during init time.");
  // The later update wins: built-in {'t': 0} and user {'t': 1} merge to {'t': 1}. Merging into a
  // new dict leaves both sources as they were for the next call.
  nb::dict merged;
  merged.update(builtin);
  merged.update(user);
  // Looks at the merged options, so a reserved key is refused whether it came from the call, from
  // the defaults or from the built-in options.
  refuse_reserved(self, merged);
  nb::object dm_input = records::dm_input(nb::arg("state") = state, nb::arg("questions") = questions,
                                         nb::arg("hyperparameters") = merged,
                                         nb::arg("trace_attributes") = trace_attributes);
  // State and questions are read back from the record, not from the arguments, so the attachment
  // checks see exactly what will be passed to `_invoke`.
  nb::object validate = nb::getattr(self, n.validate_content);
  validate(nb::getattr(dm_input, n.state), nb::arg("is_question") = false);
  for (nb::handle question : nb::getattr(dm_input, n.questions).attr("values")()) {
    validate(nb::getattr(question, n.instructions), nb::arg("is_question") = true);
    nb::object criteria = nb::getattr(question, n.criteria);
    // A question without criteria has nothing more to check.
    if (!criteria.is_none()) validate(criteria, nb::arg("is_question") = true);
  }
  return dm_input;
}

// --- the call ----------------------------------------------------------------------

void warn_unanswered(nb::handle dm_input, nb::handle output) {
  const Types& t = types();
  // Avoids comparing the names when the warning would not be logged anyway.
  if (!t.module_logger.enabled(rt::py::Logger::WARNING)) return;
  nb::object answers = nb::getattr(output, names().answers);
  std::string missing;
  // A missing answer does not fail the call: with questions 'a' and 'b' and an answer to 'a'
  // alone, 'b' is named in the log and the output is still returned.
  for (nb::handle name : nb::getattr(dm_input, names().questions))
    if (!contains(answers, name)) missing += (missing.empty() ? "" : ", ") + rt::py::repr(name);
  if (!missing.empty()) t.module_logger.warning("The decision model gave no answer to the questions " + missing + ".");
}

// Errors found before the span is opened, such as missing questions or an unsupported attachment,
// go straight to the caller and leave no span. Once the span is open, a Python error is held back
// until exit_scope has run, so the span does not stay open.
Task<nb::object> invoke(nb::object self, nb::object state, nb::object questions,
                        nb::object hyperparameters, nb::object trace_attributes) {
  const Names& n = names();
  const Types& t = types();
  if (questions.is_none() || !truthy(questions))
    rt::py::raise_value_error("`questions` must contain at least one question.");
  nb::object logger = nb::getattr(self, n.logger);
  // The filtered attributes are used for both the input record and the span, so the two agree.
  nb::object filtered = t.validate_trace_attributes(trace_attributes, logger);
  nb::object dm_input = nb::getattr(self, n.prepare_dm_input)(
      nb::arg("state") = state, nb::arg("questions") = questions,
      nb::arg("hyperparameters") = hyperparameters, nb::arg("trace_attributes") = filtered);
  invoker::log_invoking(logger, nb::getattr(self, n.model_id));
  // Taken before the first attempt, so a duration computed from it includes failed attempts and
  // the waits between them.
  double start = invoker::monotonic();
  nb::object scope = nb::getattr(self, n.build_invoke_span)(filtered);
  nb::object span = nb::getattr(scope, n.enter)();
  nb::object failure, output;
  try {
    // `_prepare_dm_input` has already run, so a retry repeats only `_invoke`, each time with the
    // same input record.
    auto call = attempts::retry(nb::borrow(invoker::companion_retry()), nb::getattr(self, n.invoke),
                                nb::make_tuple(dm_input), nb::getattr(self, n.retry_config));
    output = co_await std::move(call);
  } catch (nb::python_error& e) {
    // Takes any Python exception, cancellation included, so the span is closed for those as well.
    // The error is raised again below, after the clean-up.
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) {
    // The span records the name of the exception's class, as left by the retry and its error
    // translation.
    nb::object name = type_of(failure).attr("__name__");
    try {
      nb::getattr(span, n.set_attribute)(t.error_type.get(), name);
    } catch (nb::python_error&) {
      // The provider's failure is what the caller must see.
    }
    invoker::exit_scope(scope, failure);
    // This throws, so the code below runs only when the provider has returned an output.
    raise_instance(failure);
  }
  try {
    // A provider that measures the time itself keeps its value; only None is filled in.
    if (nb::getattr(output, n.duration).is_none())
      nb::setattr(output, n.duration, nb::float_(invoker::monotonic() - start));
    nb::getattr(self, n.set_response_span_attributes)(span, output);
  } catch (nb::python_error& e) {
    // An error while recording the response also has to close the span first. It then reaches the
    // caller, even though the model has answered.
    failure = rt::py::error_value(e);
  }
  // `failure` is still empty here when both steps above succeeded, and the scope is then left
  // without an error.
  invoker::exit_scope(scope, failure);
  if (failure.is_valid()) raise_instance(failure);
  warn_unanswered(dm_input, output);
  co_return output;
}

// Gives `release_next` this class as the point to continue from. provider_bases lists the client
// mixin after the base, so the mixin's own release can follow.
Task<nb::object> release_resources(nb::object self) {
  co_await invoker::release_next(nb::borrow(g_class.get()), self);
  co_return nb::none();
}

// The `co_return` is never reached, but its presence makes the function a coroutine, which the
// Task return type needs.
Task<nb::object> abstract_invoke(nb::object, nb::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
  co_return nb::none();
}

// --- tracing -----------------------------------------------------------------------

nb::object build_invoke_span(nb::handle self, nb::object trace_attributes) {
  const Types& t = types();
  nb::dict attributes;
  // The caller's attributes go in first, so the operation and provider names set next win over
  // entries with the same key. The copy also keeps the caller's mapping unchanged.
  if (!trace_attributes.is_none()) attributes.update(trace_attributes);
  attributes[t.operation_name.get()] = "decisions";
  attributes[t.provider_name.get()] = nb::getattr(self, names().get_otel_provider_name)();
  return invoker::model_span(self, "decisions", attributes);
}

// Metadata comes from the provider's hook, so each value is set only if it has the expected type.
// A missing key gives None, which fails both type tests and is left out.
void set_response_span_attributes(nb::handle, nb::handle span, nb::handle output) {
  const Names& n = names();
  const Types& t = types();
  nb::object set = nb::getattr(span, n.set_attribute);
  nb::object metadata = nb::getattr(output, n.metadata);
  nb::object provider = metadata.attr("get")(kProviderKey);
  if (PyUnicode_Check(provider.ptr())) set(t.response_provider.get(), provider);
  nb::object is_byok = metadata.attr("get")(kIsByokKey);
  // This accepts real booleans only; a 0 or 1 from a provider is not recorded.
  if (PyBool_Check(is_byok.ptr())) set(t.response_is_byok.get(), is_byok);
  nb::object usage = nb::getattr(output, n.token_usage);
  // Token counts are optional, and without them the span simply has no usage attributes.
  if (usage.is_none()) return;
  set(t.usage_input.get(), nb::getattr(usage, n.input_tokens));
  set(t.usage_output.get(), nb::getattr(usage, n.output_tokens));
}

// --- content validation --------------------------------------------------------------

// Depth first and in order, without recursion; nesting beyond the decision records' bound
// is refused with their own error.
void validate_content(nb::handle self, nb::object content, bool is_question) {
  nb::object validate = nb::getattr(self, names().validate_attachment);
  std::vector<std::pair<nb::object, int>> stack;  // iterators and the depth of their items
  // Deals with one value: a scalar needs nothing, an attachment is checked, a container is put on
  // the stack for its items to be visited, and any other object is passed over.
  auto visit = [&](nb::handle value, int depth) {
    if (is_scalar(value)) return;
    // Tested before the container cases, so an attachment is checked as a unit and its fields are
    // not walked.
    if (is_instance(value, records::attachment.get())) {
      validate(value, nb::arg("is_question") = is_question);
      return;
    }
    // For a mapping only the values are visited; attachments are not looked for among its keys.
    bool mapping = rt::py::is_mapping(value);
    if (!mapping && !is_sequence(value)) return;
    // Only containers are held to the bound. For [[x]] the outer list is visited at depth 1, the
    // inner one at 2 and x at 3, and a scalar x returns before this test. The whole content is
    // passed on so that the record's own check reports the error.
    if (depth > schema::kMaxDMValueDepth) schema::check_dm_value_depth(nb::none(), content);
    nb::object items = mapping ? nb::borrow(value).attr("values")() : nb::borrow(value);
    // The iterator holds its own reference to the container, so the local variables may go out of
    // scope while it waits on the stack.
    stack.emplace_back(nb::iter(items), depth + 1);
  };
  visit(content, 1);
  while (!stack.empty()) {
    // A null result means either the end of the items or an error raised while iterating, so the
    // error state has to be checked before the level is popped.
    PyObject* next = PyIter_Next(stack.back().first.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw nb::python_error();
      stack.pop_back();
      continue;
    }
    nb::object item = nb::steal(next);
    // The depth is passed by value, which matters because `visit` may grow the vector and move its
    // elements. A container pushed here becomes the top of the stack, so its items are visited
    // before the rest of its parent's.
    visit(item, stack.back().second);
  }
}

// An empty table is shown as 'None', so the error message does not end in a blank.
std::string table_list(nb::handle table) {
  std::string out;
  for (nb::handle kind : table) out += (out.empty() ? "" : ", ") + rt::py::str(kind);
  return out.empty() ? "None" : out;
}

// Chooses one of four class tables by two questions: state or question content, and inline or URL
// attachment. Uploaded attachments are refused before any table is consulted. The others are
// reduced to a kind, taken from the MIME type, which must be in the chosen table.
void validate_attachment(nb::handle self, nb::handle content, bool is_question) {
  const Types& t = types();
  nb::handle cls = type_of(self);
  const char* place = is_question ? "question content" : "state content";
  nb::object inline_table = cls.attr(is_question ? "_supported_question_attachments" : "_supported_state_attachments");
  nb::object url_table =
      cls.attr(is_question ? "_supported_question_url_attachments" : "_supported_state_url_attachments");
  if (is_instance(content, records::uploaded_attachment.get()))
    rt::py::raise_value_error("The " + quoted_class(self) + " does not support uploaded attachments in " +
                              place + ".");
  nb::object mime = nb::getattr(content, names().mime_type);
  // Splits at the first slash only: 'image/png' gives two parts, while a bare 'image' gives one
  // and is refused below.
  nb::object parts = mime.attr("split")("/", 1);
  if (nb::len(parts) < 2) {
    // Becomes the cause of the error raised next, with the text Python gives when unpacking one
    // value into two.
    nb::object cause = nb::handle(PyExc_ValueError)("not enough values to unpack (expected 2, got 1)");
    rt::py::raise_from(PyExc_ValueError,
                       "Attachment MIME type must have a valid type/subtype: " + rt::py::repr(mime) + ".", cause);
  }
  nb::object top = parts[0];
  // 'application/pdf' has the top-level type 'application', which is in the document set, so it is
  // looked up as the document kind. 'image/png' keeps 'image'. Provider tables therefore list
  // kinds, not full MIME types.
  nb::object kind = contains(t.document_mime_types.get(), top) ? nb::object(nb::str(t.document.get())) : top;
  if (is_instance(content, records::url_attachment.get())) {
    if (contains(url_table, kind)) return;
    rt::py::raise_value_error(std::string("Unsupported URL attachment type in ") + place + ": " +
                              rt::py::str(kind) + ". Supported types: " + table_list(url_table) + ".");
  }
  // An invoker with no inline attachments at all gets a message of its own, rather than an
  // unsupported type followed by an empty list.
  if (!truthy(inline_table))
    rt::py::raise_value_error("The " + quoted_class(self) + " does not support attachments in " + place +
                              ": " + rt::py::repr(content) + ".");
  if (!contains(inline_table, kind))
    rt::py::raise_value_error(std::string("Unsupported attachment type in ") + place + ": " +
                              rt::py::str(kind) + ". Supported types: " + table_list(inline_table) + ".");
}

// --- formatting and output assembly -------------------------------------------------

nb::object format_questions(nb::handle self, nb::handle questions) {
  // The hook is looked up once for the whole batch. The result keeps the names and the order of
  // the questions, so answers can be matched to them by name.
  nb::object format = nb::getattr(self, names().format_question);
  nb::dict out;
  for (nb::handle item : questions.attr("items")()) {
    nb::handle name = item[0];
    out[name] = format(name, item[1]);
  }
  return out;
}

// Joins the results of the three processing hooks into the output record. An exception from a
// hook, or from building the record, becomes one invoker runtime error, so callers need not know
// how a provider's parsing can fail.
nb::object process_output(nb::handle self, nb::object response) {
  const Names& n = names();
  nb::object failure;
  try {
    nb::object answers = nb::getattr(self, n.process_answers)(response);
    nb::object usage = nb::getattr(self, n.process_usage)(response);
    nb::object metadata = nb::getattr(self, n.process_metadata)(response);
    return records::dm_output(nb::arg("answers") = answers, nb::arg("token_usage") = usage,
                             nb::arg("metadata") = metadata);
  } catch (nb::python_error& e) {
    // KeyboardInterrupt, cancellation and the like are not parsing failures and keep their own
    // type.
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::error_value(e);
  }
  nb::object error = exceptions::make_error(exceptions::Kind::InvokerRuntime,
                                            rt::py::str(invoker::class_name(self)),
                                            "Failed to parse decisions model output.", nb::handle(), failure);
  // PyException_SetCause takes over a reference, so one is added first; `failure` still releases
  // its own at the end of the function.
  PyException_SetCause(error.ptr(), failure.inc_ref().ptr());
  raise_instance(error);
}

nb::object abstract_process_answers(nb::handle, nb::handle) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
}

}  // namespace

// Has a class to give only after init_dm_invoker has run.
nb::handle base_dm_invoker_class() { return g_class.get(); }

// Lists and tuples are answered first without the slower abstract-class check. Text and bytes do
// count as `collections.abc.Sequence`, so they are ruled out before it; otherwise a string would
// be walked character by character, and each character is again a string.
bool is_sequence(nb::handle value) {
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return true;
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
    return false;
  return is_instance(value, types().sequence.get());
}

// The base is listed before the client mixin, so its methods take precedence where both define
// one. Python requires a class's metaclass to fit those of its bases, which is why it is taken
// from the finished base class.
void provider_bases(rt::py::ClassBuilder& b, std::initializer_list<const char*> reserved) {
  b.base(g_class.get());
  b.base(types().mixin.get());
  b.metaclass(nb::handle(Py_TYPE(g_class.ptr())));
  nb::set keys;
  for (const char* k : reserved) keys.add(nb::str(k));
  // Replaces the base's empty set for this class. refuse_reserved reads it through the type, and
  // an empty list of keys reserves nothing.
  b.attr("_reserved_config_keys", nb::frozenset(keys));
}

// Used for the base class and available for provider classes; the constructor's own types come in
// through `init`, as constructors differ between them.
void annotate_members(rt::py::ClassBuilder& b, rt::py::TypeList init) {
  constexpr const char* kOptions = "Mapping[str, Any] | None";
  constexpr const char* kTraceAttributes = "Mapping[str, TraceValue] | None";
  rt::py::method_types(b, "__init__", init,
                       {{"model_name", "str"},
                        {"api_key", "str | None"},
                        {"model_kwargs", kOptions},
                        {"default_hyperparameters", kOptions},
                        {"retry_config", "RetryConfig | Mapping[str, Any] | None"},
                        {"client_config", "ClientConfig | Mapping[str, Any] | None"}});
  // Annotates a hook only if the class being built defines it, so a member inherited from the base
  // is skipped and keeps the annotations it got there.
  auto hook = [&b](const char* name, rt::py::TypeList types, rt::py::TypeList shared = {}) {
    if (b.ns().contains(name)) rt::py::method_types(b, name, types, shared);
  };
  hook("release_resources", {{"return", "None"}});
  hook("_build_retry_config",
       {{"retry_config", "RetryConfig | Mapping[str, Any] | None"}, {"return", "RetryConfig"}});
  hook("_build_config", {{"return", "None"}});
  hook("_prepare_dm_input", {{"state", "DMContent"},
                             {"questions", "Mapping[str, DMQuestion]"},
                             {"hyperparameters", kOptions},
                             {"trace_attributes", kTraceAttributes},
                             {"return", "DMInput"}});
  hook("_invoke", {{"dm_input", "DMInput"}, {"return", "DMOutput"}});
  hook("_build_invoke_span", {{"trace_attributes", kTraceAttributes}});
  hook("_get_otel_provider_name", {{"return", "str"}});
  hook("_set_response_span_attributes", {{"output", "DMOutput"}, {"return", "None"}});
  hook("_validate_content", {{"content", "DMValue"}, {"is_question", "bool"}, {"return", "None"}});
  hook("_validate_attachment",
       {{"content", "Attachment"}, {"is_question", "bool"}, {"return", "None"}});
  hook("_format_state", {{"state", "DMContent"}});
  hook("_format_questions", {{"questions", "Mapping[str, DMQuestion]"}});
  // A provider that ignores the name calls it `_name`.
  hook("_format_question", {{"question", "DMQuestion"}}, {{"name", "str"}, {"_name", "str"}});
  hook("_process_output", {{"return", "DMOutput"}});
  hook("_process_answers", {{"return", "dict[str, DMAnswer]"}});
  hook("_process_usage", {{"return", "TokenUsage | None"}});
  hook("_process_metadata", {{"return", "dict[str, Any]"}});
  // Steps of the providers' own hooks.
  hook("_format_text", {{"content", "str"}});
  hook("_format_attachment", {{"content", "Attachment"}});
  hook("_process_answer", {{"return", "DMAnswer"}});
}

// Defines the metadata keys and the base class. The class is stored only after its methods and
// annotations are complete, and until then provider classes cannot be built.
void init_dm_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the base class of decision model invokers.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines metadata keys used by decision model invokers.",
                                            {{"IS_BYOK", kIsByokKey}, {"PROVIDER", kProviderKey}});

  rt::py::ClassBuilder b("BaseDMInvoker", kModule);
  b.doc("[BETA] The base class of decision model invokers.\n\n"
        "A decision model answers named questions (noul, choice, score) about a state. "
        "Providers supply `_invoke` and `_process_answers`, their attachment tables and the "
        "formatting hooks their service needs; the option merging, attachment checks, the "
        "traced and retried call and the output assembly are the base's.\n\n"
        "Attributes:\n"
        "    model_id (str): The model id in text form.\n"
        "    model_provider (str): The provider of the model.\n"
        "    model_name (str): The name of the model.\n"
        "    default_config (dict[str, Any]): The request options of calls that give none.\n"
        "    retry_config (RetryConfig): The retry configuration, ending with the invoker's "
        "error translator.\n"
        "    client_config (ClientConfig): The client lifecycle configuration.");
  // The tables start empty, so an invoker that does not override them accepts no attachments and
  // reserves no options. A provider adds support by setting its own table, not by replacing the
  // check.
  b.attr("_default_config", nb::dict());
  b.attr("_supported_state_attachments", nb::set());
  b.attr("_supported_state_url_attachments", nb::set());
  b.attr("_supported_question_attachments", nb::set());
  b.attr("_supported_question_url_attachments", nb::set());
  b.attr("_reserved_config_keys", nb::frozenset());
  b.attr("_logger_instance", nb::none());
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_id"), none("default_hyperparameters"),
           none("retry_config"), none("client_config"), "Builds and validates the invoker's configuration.");
  invoker::add_logger_property(b);
  invoker::add_identity_properties(b);
  b.method("invoke",
           rt::coro::async_fn(b.qualname("invoke"),
                              [](nb::object self, nb::object state, nb::object questions,
                                 nb::object hyperparameters, nb::object trace_attributes) {
                                return invoke(std::move(self), std::move(state), std::move(questions),
                                              std::move(hyperparameters), std::move(trace_attributes));
                              }),
           nb::arg("self"), nb::arg("state").none(), nb::arg("questions").none(),
           none("hyperparameters"), none("trace_attributes"),
           nb::sig("def invoke(self, state: DMContent, questions: Mapping[str, DMQuestion], "
                   "hyperparameters: Mapping[str, Any] | None = None, trace_attributes: "
                   "Mapping[str, TraceValue] | None = None) -> DMOutput"),
           "Asks the questions about the state and returns one answer per question.");
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Releases what the invoker holds (a persistent client).");
  b.staticmethod("_build_retry_config", &invoker::build_retry_config, nb::arg("retry_config").none());
  b.method("_build_config", &build_config, nb::arg("self"),
           "Builds the provider's built-in request options (none in the base).");
  b.method("_prepare_dm_input", &prepare_dm_input, nb::arg("self"), nb::arg("state").none(),
           nb::arg("questions").none(), none("hyperparameters"), none("trace_attributes"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &abstract_invoke), nb::arg("self"),
           nb::arg("dm_input"), "Sends one request for the validated input.");
  b.mark_abstract("_invoke");
  b.method("_build_invoke_span", &build_invoke_span, nb::arg("self"), nb::arg("trace_attributes").none());
  b.method("_get_otel_provider_name", &invoker::otel_provider_name, nb::arg("self"),
           "The OpenTelemetry GenAI provider name of the model's provider.");
  b.method("_set_response_span_attributes", &set_response_span_attributes, nb::arg("self"), nb::arg("span"),
           nb::arg("output"));
  // `is_question` can only be given by name, so code that calls this hook or
  // `_validate_attachment` has to write it out, as prepare_dm_input does.
  b.method("_validate_content", &validate_content, nb::arg("self"), nb::arg("content").none(), nb::kw_only(),
           nb::arg("is_question") = false);
  b.method("_validate_attachment", &validate_attachment, nb::arg("self"), nb::arg("content"), nb::kw_only(),
           nb::arg("is_question"));
  // State and questions pass through unchanged by default; a provider overrides these two hooks
  // when its service needs another form.
  b.method("_format_state", [](nb::handle, nb::object state) { return state; }, nb::arg("self"),
           nb::arg("state").none());
  b.method("_format_questions", &format_questions, nb::arg("self"), nb::arg("questions"));
  b.method("_format_question", [](nb::handle, nb::handle, nb::object question) { return question; },
           nb::arg("self"), nb::arg("name"), nb::arg("question"));
  b.method("_process_output", &process_output, nb::arg("self"), nb::arg("response").none());
  b.method("_process_answers", &abstract_process_answers, nb::arg("self"), nb::arg("response").none());
  b.mark_abstract("_process_answers");
  // Without an override there is no usage, and set_response_span_attributes then records no token
  // counts. The metadata default is an empty dict rather than None because that function calls
  // `get` on it.
  b.staticmethod("_process_usage", [](nb::handle) { return nb::none(); }, nb::arg("response").none());
  b.staticmethod("_process_metadata", [](nb::handle) { return nb::dict(); }, nb::arg("response").none());
  // Has to follow the method definitions, since the annotations are applied only to members
  // already in the builder's namespace.
  annotate_members(b, {{"model_id", "ModelId"}});
  g_class = b.build();
  m.attr("BaseDMInvoker") = g_class.get();
  rt::py::set_all(m, {"Key", "BaseDMInvoker"});
}

}  // namespace inference::dm_invoker
