// ravu_inference.dm_invoker.typesafe_dm_invoker: decisions through TypeSafe's System One
// operation, on our TypeSafe client: the state as given, questions as Noul, Choice and
// Score objects, and typed answers with usage and the serving provider back.
#include "inference/dm_invoker/typesafe/typesafe_dm_invoker.h"

#include <string>

#include "inference/dm_invoker/invoker.h"
#include "inference/dm_invoker/modules.h"
#include "inference/dm_invoker/schema/typesafe.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker::typesafe {
namespace {

using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

// Defines a Python invoker class that puts decision questions to a TypeSafe client and turns the
// reply into typed records. The constructor runs the base constructor first and then stores
// client_kwargs, from which create_client builds clients. A call goes through invoke: questions
// and state are formatted, system_one is awaited on a client supplied by with_client, and the
// response goes to _process_output. The methods for answers, usage and metadata read such a
// response. set_client_kwargs and typesafe_invoker_class also serve the OpenRouter invoker, and
// g_class must be built before an instance is made.
constexpr const char* kModule = "ravu_inference.dm_invoker.typesafe_dm_invoker";
constexpr const char* kClientModule = "ravu_inference._providers.typesafe_client";

Immortal g_class;

struct Types {
  Immortal client = rt::py::lookup(std::string(kClientModule) + ".AsyncTypeSafeClient");
  Immortal retry_policy = rt::py::lookup(std::string(kClientModule) + ".RetryPolicy");
  Immortal noul = rt::py::lookup(std::string(kClientModule) + ".Noul");
  Immortal choice = rt::py::lookup(std::string(kClientModule) + ".Choice");
  Immortal score = rt::py::lookup(std::string(kClientModule) + ".Score");
  Immortal hooked = rt::py::lookup("ravu_inference.client_management.HookedClient");
  Immortal aclose_hook = rt::py::lookup("ravu_inference.client_management.async_aclose_hook");
  Immortal question_type = rt::py::lookup("ravu_inference.schema.DMQuestionType");
  // Enum keeps this dict from value to member; process_answer reads it to avoid a call into the
  // enumeration for known types.
  Immortal question_types = nb::object(question_type.attr("_value2member_map_"));
  Immortal noul_answer = rt::py::lookup("ravu_inference.schema.NoulAnswer");
  Immortal choice_answer = rt::py::lookup("ravu_inference.schema.ChoiceAnswer");
  Immortal score_answer = rt::py::lookup("ravu_inference.schema.ScoreAnswer");
  Immortal token_usage = rt::py::lookup("ravu_inference.schema.TokenUsage");
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// --- construction and client ---------------------------------------------------------

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object default_hyperparameters,
          nb::object retry_config, nb::object client_config, nb::object model_kwargs) {
  nb::object env = lm_invoker::module_setting(kModule, "TYPESAFE_API_KEY_ENV_VAR");
  nb::object key = lm_invoker::resolve_api_key(api_key, rt::py::str(env).c_str());
  static constinit rt::py::Once model_id{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  nb::object id = model_id(nb::arg("provider") = get(self, "model_provider"), nb::arg("name") = model_name);
  rt::py::super(g_class.get(), self)
      .attr("__init__")(nb::arg("model_id") = id, nb::arg("default_hyperparameters") = default_hyperparameters,
                        nb::arg("retry_config") = retry_config, nb::arg("client_config") = client_config);
  // Has to follow the base constructor, since it reads self.retry_config and calls
  // _register_client.
  set_client_kwargs(self, key, lm_invoker::module_setting(kModule, "TYPESAFE_BASE_URL"), model_name, model_kwargs);
}

nb::object create_client(nb::handle self) {
  const Types& t = types();
  nb::object http_client = get(self, "client_config").attr("http_client");
  nb::dict kwargs;
  // Copied into a fresh dict, so adding the http_client below leaves the stored client_kwargs as
  // they were.
  kwargs.update(get(self, "client_kwargs"));
  if (!http_client.is_none()) {
    // Checked by the two methods it must offer rather than by class; lacking either one raises
    // ValueError. A client from the config replaces one given through model_kwargs.
    if (!nb::hasattr(http_client, "build_request") || !nb::hasattr(http_client, "send"))
      rt::py::raise_value_error("client_config.http_client must be an httpx2.AsyncClient.");
    kwargs[key::HTTP_CLIENT] = http_client;
  }
  nb::object raw = lm_invoker::call_kwargs(t.client.get(), kwargs);
  return t.hooked(raw, nb::arg("teardown") = t.aclose_hook.get());
}

Task<nb::object> invoke(nb::object self, nb::object dm_input) {
  // Formatted once, ahead of with_client, so a question that cannot be formatted fails before the
  // call is started.
  nb::object questions = get(self, "_format_questions")(get(dm_input, "questions"));
  // A coroutine that captures invoke's locals by reference, so it must end before invoke does;
  // awaiting with_client below keeps them alive meanwhile.
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::dict kwargs;
    kwargs["state"] = get(self, "_format_state")(get(dm_input, "state"));
    kwargs["questions"] = questions;
    nb::object options = get(dm_input, "hyperparameters");
    // Options go in last and become keyword arguments: {"timeout": 5} is passed as timeout=5, and
    // an option named state or questions would replace the one set above. The OpenRouter subclass
    // sends a single extra_body through here.
    if (!options.is_none()) kwargs.update(options);
    nb::object pending = lm_invoker::call_kwargs(client.attr("system_one"), kwargs);
    co_return co_await await_py(pending);
  };
  nb::object response = co_await lm_invoker::with_client(self, call);
  co_return get(self, "_process_output")(response);
}

nb::object format_question(nb::handle, nb::handle question) {
  const Types& t = types();
  nb::object type = get(question, "type");
  // The type is compared as text, so a plain string and a string enumeration member both match. No
  // match leaves an invalid handle, which is turned into a ValueError.
  nb::handle cls = type.equal(nb::str("noul"))     ? t.noul.get()
                   : type.equal(nb::str("choice")) ? t.choice.get()
                   : type.equal(nb::str("score"))  ? t.score.get()
                                                   : nb::handle();
  if (!cls.is_valid()) rt::py::raise_value_error("Unsupported question type: " + rt::py::str(type));
  return cls(nb::arg("instructions") = get(question, "instructions"), nb::arg("criteria") = get(question, "criteria"));
}

// --- answers, usage and metadata -------------------------------------------------------

nb::object process_answers(nb::handle self, nb::handle response) {
  nb::object process = get(self, "_process_answer");
  nb::dict out;
  // Answers stay keyed as in the response and in its order; one bad answer raises and no partial
  // result is returned.
  for (nb::handle entry : get(response, "answers").attr("items")()) out[entry[0]] = process(entry[1]);
  return out;
}

nb::object process_answer(nb::object answer) {
  const Types& t = types();
  if (nb::hasattr(answer, "model_dump")) answer = answer.attr("model_dump")();
  if (!rt::py::is_mapping(answer)) rt::py::raise_type_error("The Decisions answer is not an object.");
  // A missing type gives None, which is no string and so goes to the enumeration instead of the
  // dict.
  nb::object type = answer.attr("get")("type");
  // A text that names a member is looked up by value; anything else goes through the
  // enumeration, whose refusal is the cause of ours.
  PyObject* known = PyUnicode_CheckExact(type.ptr()) ? PyDict_GetItemWithError(t.question_types.ptr(), type.ptr())
                                                     : nullptr;
  // A null result can also mean just not found, so only a pending exception is an error. The
  // pointer is borrowed, hence the borrow on the next line.
  if (!known && PyErr_Occurred()) throw nb::python_error();
  nb::object kind = known ? nb::borrow(known) : nb::object();
  if (!known) {
    try {
      kind = t.question_type(type);
    } catch (nb::python_error& e) {
      // KeyboardInterrupt and SystemExit are not Exception subclasses, so they pass through
      // unchanged instead of being reported as a bad type.
      if (!e.matches(PyExc_Exception)) throw;
      rt::py::raise_from(PyExc_ValueError, "The Decisions answer has an unknown type.", rt::py::error_value(e));
    }
  }
  // A member the enumeration accepts may still have no record here; that case ends in the
  // ValueError below.
  nb::handle record = kind.equal(nb::str("noul"))     ? t.noul_answer.get()
                      : kind.equal(nb::str("choice")) ? t.choice_answer.get()
                      : kind.equal(nb::str("score"))  ? t.score_answer.get()
                                                      : nb::handle();
  if (!record.is_valid()) rt::py::raise_value_error("The decisions answer has an unknown type: " + rt::py::str(kind));
  return record.attr("model_validate")(answer);
}

nb::object process_usage(nb::handle response) {
  nb::object usage = nb::getattr(response, key::USAGE, nb::none());
  // Missing usage, a missing field and None all count as 0: a usage with input_tokens 12 and
  // output_tokens None gives 12 and 0.
  auto count = [&](const char* name) -> nb::object {
    nb::object v = usage.is_none() ? nb::none() : nb::getattr(usage, name, nb::none());
    return v.is_none() || !truthy(v) ? nb::object(nb::int_(0)) : v;
  };
  return types().token_usage(nb::arg("input_tokens") = count(key::INPUT_TOKENS),
                             nb::arg("output_tokens") = count(key::OUTPUT_TOKENS));
}

nb::object response_field(nb::handle response, nb::handle field) {
  nb::object value = nb::getattr(response, field, nb::none());
  // Only None leads on to the raw body, so a False in is_byok is returned as it is.
  if (!value.is_none()) return value;
  nb::object body;
  // The body is a fallback: if it is absent or does not parse, the field is reported as None
  // rather than failing the call.
  try {
    body = nb::getattr(response, "raw_http_response").attr("json")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
  if (!rt::py::is_mapping(body)) return nb::none();
  return body.attr("get")(field);
}

nb::object process_metadata(nb::handle self, nb::handle response) {
  nb::object field = get(self, "_response_field");
  nb::dict metadata;
  nb::object provider = field(response, key::PROVIDER);
  if (truthy(provider)) metadata[kProviderKey] = provider;
  nb::object is_byok = field(response, key::IS_BYOK);
  // Tested for being a real bool, not for truth, so False is recorded too while None leaves the
  // entry out.
  if (PyBool_Check(is_byok.ptr())) metadata[kIsByokKey] = is_byok;
  return metadata;
}

}  // namespace

// Gives a class only after init_typesafe_dm_invoker has run, which is why the OpenRouter setup
// calls that first.
nb::handle typesafe_invoker_class() { return g_class.get(); }

void set_client_kwargs(nb::handle self, nb::handle api_key, nb::handle base_url, nb::handle model_name,
                       nb::handle model_kwargs) {
  nb::dict kwargs;
  kwargs[key::API_KEY] = api_key;
  kwargs[key::BASE_URL] = base_url;
  kwargs[key::MODEL] = model_name;
  // The client itself is set to retry nothing; repeats are left to the invoker's retry
  // configuration, so the two do not multiply.
  kwargs[key::RETRY] = types().retry_policy(nb::arg("max_retries") = 0);
  kwargs[key::TIMEOUT] = get(self, "retry_config").attr("timeout");
  if (!model_kwargs.is_none() && truthy(model_kwargs)) {
    if (!rt::py::is_mapping(model_kwargs))
      rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                               rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
    // Applied last, so the caller wins: model_kwargs of {"timeout": 5} replaces the timeout from
    // retry_config.
    kwargs.update(model_kwargs);
  }
  // Stored before _register_client is called, because create_client reads it from self.
  self.attr("client_kwargs") = kwargs;
  get(self, "_register_client")();
}

void init_typesafe_dm_invoker() {
  if (g_class) return;  // made first as the OpenRouter invoker's base
  nb::module_ m = rt::py::define_module(kModule, "Defines the TypeSafe decision model invoker.");
  m.attr("TYPESAFE_BASE_URL") = "https://api.typesafe.ai";
  m.attr("TYPESAFE_API_KEY_ENV_VAR") = "TYPESAFE_API_KEY";
  rt::py::ClassBuilder b("TypeSafeDMInvoker", kModule);
  b.doc("[BETA] A decision model invoker for TypeSafe's System One decision models.\n\n"
        "Supports structured states (text, mappings and sequences of decision values); noul, "
        "choice and score questions; retries and time limits through the invoker's retry "
        "configuration; ephemeral or persistent clients through `ClientConfig`.\n\n"
        "Attributes:\n"
        "    client_kwargs (dict[str, Any]): The arguments every TypeSafe client is built with.");
  provider_bases(b, {"state", "questions", "model"});
  b.attr("model_provider", rt::py::lookup("ravu_inference.schema.ModelProvider").attr("TYPESAFE"));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"),
           none("default_hyperparameters"), none("retry_config"), none("client_config"), none("model_kwargs"),
           "Builds the invoker; `model_kwargs` are further arguments of the TypeSafe client.");
  b.method("_create_client", &create_client, nb::arg("self"), "A new TypeSafe client.");
  // Each instance gets its own empty dict, to which the OpenRouter subclass adds its provider
  // preferences.
  b.method("_build_config", [](nb::handle self) { self.attr("_builtin_config") = nb::dict(); }, nb::arg("self"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("dm_input"));
  b.staticmethod("_format_question", &format_question, nb::arg("_name"), nb::arg("question"));
  b.method("_process_answers", &process_answers, nb::arg("self"), nb::arg("response").none());
  // None is let in so that process_answer can refuse it with its own TypeError.
  b.staticmethod("_process_answer", &process_answer, nb::arg("answer").none());
  b.staticmethod("_process_usage", &process_usage, nb::arg("response").none());
  b.method("_process_metadata", &process_metadata, nb::arg("self"), nb::arg("response").none());
  b.staticmethod("_response_field", &response_field, nb::arg("response").none(), nb::arg("field"));
  annotate_members(b);
  g_class = b.build();
  m.attr("TypeSafeDMInvoker") = g_class.get();
  rt::py::set_all(m, {"TypeSafeDMInvoker"});
}

}  // namespace inference::dm_invoker::typesafe
