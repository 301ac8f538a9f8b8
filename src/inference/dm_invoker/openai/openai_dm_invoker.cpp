// ravu_inference.dm_invoker.openai_dm_invoker: decisions through the OpenAI Decisions API,
// on our OpenAI client: the state as one user message of text and image parts, questions
// as predicate, choice and score objects, and typed answers back.
#include <string>

#include "inference/dm_invoker/invoker.h"
#include "inference/dm_invoker/modules.h"
#include "inference/dm_invoker/schema/openai.h"
#include "inference/invoker_support.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker::openai {
namespace {

using invoker::is_instance;
using client_management::truthy;
using lm_invoker::text;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

constexpr const char* kModule = "ravu_inference.dm_invoker.openai_dm_invoker";
// One message for three failures in `format_state`: a state that is no sequence, an empty
// sequence, and an element that is neither a string nor an attachment.
constexpr const char* kStateError =
    "State must be a string, an attachment, or a non-empty sequence of strings and attachments.";

// Python objects this module calls or compares against, found by dotted path.
// `init_openai_dm_invoker` does not call `types()`, so the lookups wait for the first
// construction, request or answer that needs one, and the result is then reused.
struct Types {
  Immortal attachment = rt::py::lookup("ravu_inference.schema.Attachment");
  Immortal client = rt::py::lookup("ravu_inference._providers.openai_client.AsyncOpenAI");
  Immortal retries = rt::py::lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES");
  Immortal noul = rt::py::lookup("ravu_inference.schema.NoulAnswer");
  Immortal choice = rt::py::lookup("ravu_inference.schema.ChoiceAnswer");
  Immortal score = rt::py::lookup("ravu_inference.schema.ScoreAnswer");
  Immortal refusal = rt::py::lookup("ravu_inference.schema.RefusalAnswer");
  Immortal from_details = rt::py::lookup("ravu_inference.schema.TokenUsage.from_token_details");
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// Set at the end of `init_openai_dm_invoker`. `init` passes it to `super` in place of the
// instance's own class, so a Python subclass still reaches the base constructor instead of coming
// back to `init` without end.
Immortal g_class;

// A mapping as it is; a library record through its model_dump().
nb::object as_mapping(nb::handle value) {
  // The dict test is the quick path and accepts dict subclasses too. Anything that is neither a
  // dict nor another mapping must have `model_dump`, or the attribute lookup raises.
  if (PyDict_Check(value.ptr()) || rt::py::is_mapping(value)) return nb::borrow(value);
  return get(value, "model_dump")();
}

// mapping.get(key, default)
nb::object item(nb::handle mapping, const char* key, nb::handle fallback = nb::none()) {
  if (PyDict_Check(mapping.ptr())) {
    // The lookup returns null both for a missing key and for an error such as a failing
    // comparison, so the error indicator tells them apart. The result is a borrowed reference,
    // hence the `nb::borrow` below. The fallback covers only an absent key: a key present with the
    // value None gives None.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), text(key).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v ? v : fallback.ptr());
  }
  return nb::borrow(mapping).attr("get")(key, fallback);
}

// mapping[key]: a missing key fails.
nb::object required(nb::handle mapping, const char* key) { return nb::borrow(mapping)[text(key)]; }

// --- construction and client ---------------------------------------------------------

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object model_kwargs,
          nb::object default_hyperparameters, nb::object retry_config, nb::object client_config) {
  nb::object model_id = lm_invoker::provider_model_id("OPENAI", model_name);
  // The base constructor runs first because the timeout below is read back from `self`. The
  // `retry_config` argument itself may be None, so it cannot be used for that directly.
  rt::py::super(g_class.get(), self)
      .attr("__init__")(nb::arg("model_id") = model_id, nb::arg("default_hyperparameters") = default_hyperparameters,
                        nb::arg("retry_config") = retry_config, nb::arg("client_config") = client_config);
  nb::dict kwargs;
  kwargs[key::API_KEY] = api_key;
  kwargs[key::TIMEOUT] = get(self, "retry_config").attr("timeout");
  kwargs[key::MAX_RETRIES] = types().retries.get();
  if (!model_kwargs.is_none()) {
    if (!rt::py::is_mapping(model_kwargs))
      rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                               rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
    // Merged last, so a caller's option replaces the API key, timeout or retry count set above
    // when it has the same key.
    kwargs.update(model_kwargs);
  }
  // Stored before `_register_client` is called, because `create_client` reads it for each client
  // it builds.
  self.attr("client_kwargs") = kwargs;
  get(self, "_register_client")();
}

// Builds a fresh client on each call from the stored options. The configured HTTP client goes in
// first, so an entry with the same key in `client_kwargs` takes precedence over it.
nb::object create_client(nb::handle self) {
  nb::dict kwargs;
  nb::object http_client = get(self, "client_config").attr("http_client");
  if (!http_client.is_none()) kwargs[key::HTTP_CLIENT] = http_client;
  kwargs.update(get(self, "client_kwargs"));
  return lm_invoker::call_kwargs(types().client.get(), kwargs);
}

// Formats the request, awaits the API call with the client that `with_client` supplies, and turns
// the response into output. The hooks are looked up on `self`, so a subclass can override any of
// them. The lambda captures `self` and `dm_input` by reference; this is sound because they and
// `call` live in this coroutine's frame, which stays suspended until `with_client` has finished.
Task<nb::object> invoke(nb::object self, nb::object dm_input) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::dict kwargs;
    kwargs["model"] = get(self, "model_name");
    kwargs["input"] = get(self, "_format_state")(get(dm_input, "state"));
    kwargs["questions"] = get(self, "_format_questions")(get(dm_input, "questions"));
    nb::object options = get(dm_input, "hyperparameters");
    // Merged over the three entries above. `provider_bases` is given the same three names as
    // reserved, which is what keeps an option from replacing the model, input or questions.
    if (!options.is_none()) kwargs.update(options);
    nb::object pending = lm_invoker::call_kwargs(client.attr("decisions").attr("create"), kwargs);
    co_return co_await await_py(pending);
  };
  nb::object response = co_await lm_invoker::with_client(self, call);
  co_return get(self, "_process_output")(response);
}

// --- request formatting ----------------------------------------------------------------

nb::object format_state(nb::handle self, nb::object state) {
  // Turns the state into a list holding a single user message, with one content part per element
  // in the given order. For example, a state of a string, an image and another string becomes one
  // message with three parts, not three messages.
  const Types& t = types();
  nb::object items = state;
  // A lone string or attachment is wrapped before the sequence test, since `is_sequence` refuses
  // text. A wrapped state is never empty, so an empty string is accepted and sent as an empty text
  // part.
  if (PyUnicode_Check(state.ptr()) || is_instance(state, t.attachment.get())) {
    nb::list one;
    one.append(state);
    items = one;
  }
  // None, bytes and numbers stop here, before anything tries to iterate over them.
  if (!is_sequence(items)) rt::py::raise_value_error(kStateError);
  nb::list list = invoker::new_list(items);
  if (nb::len(list) == 0) rt::py::raise_value_error(kStateError);
  nb::object format_text = get(self, "_format_text"), format_attachment = get(self, "_format_attachment");
  nb::list parts;
  for (nb::handle item : list) {
    if (PyUnicode_Check(item.ptr()))
      parts.append(format_text(item));
    else if (is_instance(item, t.attachment.get()))
      parts.append(format_attachment(item));
    else
      rt::py::raise_value_error(kStateError);
  }
  nb::dict message;
  message[key::ROLE] = input_type::USER;
  message[key::CONTENT] = parts;
  nb::list input;
  input.append(message);
  return input;
}

nb::object format_text(nb::object content) {
  nb::dict part;
  part[key::TYPE] = input_type::TEXT;
  part[key::TEXT] = content;
  return part;
}

// Accepts only attachments whose MIME type has the top-level part `image`: `image/png` splits into
// `image` and `png` and passes, while `application/pdf` gives `application` and raises. The
// comparison is case-sensitive. The image travels inline as a data URL.
nb::object format_attachment(nb::handle content) {
  nb::object mime = get(content, "mime_type");
  nb::object top = mime.attr("split")("/", 1)[0];
  if (!top.equal(nb::str("image")))
    rt::py::raise_value_error("OpenAIDMInvoker only supports image attachments, got " + rt::py::repr(mime) + ".");
  nb::dict part;
  nb::object config = get(content, "provider_config");
  // Per-attachment options for this provider sit under `openai` in its provider config; either
  // level may be absent. They are copied in before the type and URL are written, so they can add
  // fields to the part but not replace those two.
  if (!config.is_none()) {
    nb::object options = config.attr("get")("openai");
    if (!options.is_none()) part.update(options);
  }
  part[key::TYPE] = input_type::IMAGE;
  part[key::IMAGE_URL] = get(content, "to_data_url")();
  return part;
}

// Flattens the name-to-question mapping into a list in the mapping's own order. Each name is
// carried inside its object, which is how `process_answers` can key the answers by name and not by
// position.
nb::object format_questions(nb::handle self, nb::handle questions) {
  nb::object format = get(self, "_format_question");
  nb::list out;
  for (nb::handle entry : questions.attr("items")()) out.append(format(entry[0], entry[1]));
  return out;
}

// Checks the instructions, then picks the formatter for the question's type. When both are wrong,
// the instructions error is the one raised. The formatters are static methods but are fetched
// through `self`, so overrides apply; they receive the name, instructions and question without
// `self`.
nb::object format_question(nb::handle self, nb::handle name, nb::handle question) {
  nb::object instructions = get(question, "instructions");
  if (!PyUnicode_Check(instructions.ptr())) rt::py::raise_value_error("Question instructions must be a string.");
  nb::object type = get(question, "type");
  const char* formatter = type.equal(nb::str("noul"))     ? "_format_noul_question"
                          : type.equal(nb::str("choice")) ? "_format_choice_question"
                          : type.equal(nb::str("score"))  ? "_format_score_question"
                                                          : nullptr;
  if (!formatter) rt::py::raise_value_error("Unsupported question type: " + rt::py::str(type));
  return get(self, formatter)(name, instructions, question);
}

// Fields shared by the three question kinds. The choice and score formatters add their own list to
// the dict returned here.
nb::dict question_head(nb::handle name, const char* type, nb::handle instructions) {
  nb::dict q;
  q[key::NAME] = name;
  q[key::TYPE] = type;
  q[key::INSTRUCTIONS] = instructions;
  return q;
}

// A noul question is sent under the predicate type and has no further fields. Its criteria must be
// None; even an empty mapping is refused.
nb::object format_noul_question(nb::handle name, nb::handle instructions, nb::handle question) {
  if (!get(question, "criteria").is_none()) rt::py::raise_value_error("Noul questions do not support criteria.");
  return question_head(name, output_type::PREDICATE, instructions);
}

// Here the criteria map each value to a description or None. For example, `{"yes": "agrees", "no":
// None}` gives two choices, the first with a description and the second with its value alone.
nb::object format_choice_question(nb::handle name, nb::handle instructions, nb::handle question) {
  nb::list choices;
  for (nb::handle entry : get(question, "criteria").attr("items")()) {
    nb::dict choice;
    choice[key::VALUE] = entry[0];
    nb::object description = entry[1];
    if (!description.is_none()) {
      if (!PyUnicode_Check(description.ptr())) rt::py::raise_value_error("Choice descriptions must be strings.");
      choice[key::DESCRIPTION] = description;
    }
    choices.append(choice);
  }
  nb::dict q = question_head(name, output_type::CHOICE, instructions);
  q[key::CHOICES] = choices;
  return q;
}

// Here the criteria are an ordered run of labels, not a mapping. `["poor", "good"]` becomes two
// levels in that order, each holding only its label; no number is sent, so the order is all that
// ranks them.
nb::object format_score_question(nb::handle name, nb::handle instructions, nb::handle question) {
  nb::list levels;
  for (nb::handle criterion : get(question, "criteria")) {
    if (!PyUnicode_Check(criterion.ptr())) rt::py::raise_value_error("Score criteria must be strings.");
    nb::dict level;
    level[key::LABEL] = criterion;
    levels.append(level);
  }
  nb::dict q = question_head(name, output_type::SCORE, instructions);
  q[key::LEVELS] = levels;
  return q;
}

// --- answers and usage -----------------------------------------------------------------

nb::object process_answers(nb::handle self, nb::handle response) {
  // Returns a dict from question name to typed answer. A response without an answers entry raises,
  // and if two entries share a name the later one wins. Names are not compared with the questions
  // that were asked.
  nb::object body = as_mapping(response);
  nb::object process = get(self, "_process_answer");
  nb::dict out;
  for (nb::handle raw : required(body, key::ANSWERS)) {
    nb::object entry = as_mapping(raw);
    // Read with `item`, not `required`, so that a missing name becomes None and gets the
    // ValueError below instead of a bare key error.
    nb::object name = item(entry, key::NAME);
    if (!PyUnicode_Check(name.ptr())) rt::py::raise_value_error("Answer does not contain a question name.");
    out[name] = process(entry);
  }
  return out;
}

// value -> probability (and, for a score, value -> label) from the entry's probability list.
void probabilities(nb::handle answer, nb::dict& probs, nb::dict* legend) {
  // Absent or None probabilities leave both dicts empty. Otherwise entries (1, 0.25, "poor") and
  // (2, 0.75, "good") give probabilities `{1: 0.25, 2: 0.75}` and the legend `{1: "poor", 2:
  // "good"}`. Labels are required only when a legend is wanted, so choice entries may lack them.
  // The list is walked twice for a score, so it must allow repeated iteration.
  nb::object list = item(answer, key::PROBABILITIES);
  if (list.is_none()) return;
  for (nb::handle raw : list) {
    nb::object value = required(raw, key::VALUE);
    probs[value] = required(raw, key::PROBABILITY);
  }
  if (legend)
    for (nb::handle raw : list) (*legend)[required(raw, key::VALUE)] = required(raw, key::LABEL);
}

// Maps one entry to its answer class by type. A refusal is returned as an answer, not raised, so
// the other answers of the same response survive. The main value of each kind is required and its
// absence raises, while a missing confidence becomes None.
nb::object process_answer(nb::handle answer) {
  const Types& t = types();
  nb::object type = item(answer, key::TYPE);
  if (type.equal(nb::str(output_type::REFUSAL))) return t.refusal();
  if (type.equal(nb::str(output_type::PREDICATE))) return t.noul(nb::arg("noul") = required(answer, key::PROBABILITY));
  if (type.equal(nb::str(output_type::CHOICE))) {
    nb::dict probs;
    probabilities(answer, probs, nullptr);
    return t.choice(nb::arg("choice") = required(answer, key::CHOICE),
                    nb::arg("confidence") = item(answer, key::CONFIDENCE), nb::arg("probabilities") = probs);
  }
  if (type.equal(nb::str(output_type::SCORE))) {
    nb::dict probs, legend;
    probabilities(answer, probs, &legend);
    return t.score(nb::arg("score") = required(answer, key::SCORE), nb::arg("confidence") = item(answer, key::CONFIDENCE),
                   nb::arg("legend") = legend, nb::arg("probabilities") = probs);
  }
  // Also reached when the entry has no type, which reads as None.
  rt::py::raise_value_error("The answer has an unknown type: " + rt::py::str(type));
}

// Returns None when the response reports no usage. Missing detail groups become empty dicts, so
// the lookups in them fall back to zero: 100 input and 20 output tokens without details yield 100,
// 20 and three zeros.
nb::object process_usage(nb::handle response) {
  nb::object usage = item(as_mapping(response), key::USAGE);
  if (usage.is_none()) return nb::none();
  usage = as_mapping(usage);
  auto details = [&](const char* name) {
    nb::object d = item(usage, name);
    return d.is_none() || !truthy(d) ? nb::object(nb::dict()) : d;
  };
  nb::object in = details(key::INPUT_TOKENS_DETAILS), out = details(key::OUTPUT_TOKENS_DETAILS);
  nb::int_ zero(0);
  return types().from_details(
      nb::arg("input_tokens") = item(usage, key::INPUT_TOKENS, zero),
      nb::arg("output_tokens") = item(usage, key::OUTPUT_TOKENS, zero),
      nb::arg("cached_tokens") = item(in, key::CACHED_TOKENS, zero),
      nb::arg("cache_write_tokens") = item(in, key::CACHE_WRITE_TOKENS, zero),
      nb::arg("thinking_tokens") = item(out, key::REASONING_TOKENS, zero));
}

}  // namespace

void init_openai_dm_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenAI decision model invoker.");
  rt::py::ClassBuilder b("OpenAIDMInvoker", kModule);
  b.doc("[BETA] A decision model invoker for the OpenAI Decisions API.\n\n"
        "Supports text, inline image and ordered text-and-image states; noul, choice and score "
        "questions; per-question refusals; retries and time limits through the invoker's "
        "retry configuration; ephemeral or persistent clients through `ClientConfig`.\n\n"
        "Attributes:\n"
        "    client_kwargs (dict[str, Any]): The options every OpenAI client is built with.");
  // These are the keys `invoke` writes itself; a key added there needs adding here too, or a
  // request option could overwrite it.
  provider_bases(b, {"model", "input", "questions"});
  b.attr("_supported_state_attachments", lm_invoker::attachment_types({"IMAGE"}));
  // An optional parameter: it defaults to None and also accepts an explicit None, which the
  // binding must be told to allow.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("client_config"),
           "Builds the invoker; `model_kwargs` are further options of the OpenAI client.");
  b.method("_create_client", &create_client, nb::arg("self"), "A new OpenAI client.");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("dm_input"));
  // None is let through the binding so that `format_state` can reject it with its own ValueError.
  b.method("_format_state", &format_state, nb::arg("self"), nb::arg("state").none());
  b.staticmethod("_format_text", &format_text, nb::arg("content"));
  b.staticmethod("_format_attachment", &format_attachment, nb::arg("content"));
  b.method("_format_questions", &format_questions, nb::arg("self"), nb::arg("questions"));
  b.method("_format_question", &format_question, nb::arg("self"), nb::arg("name"), nb::arg("question"));
  b.staticmethod("_format_noul_question", &format_noul_question, nb::arg("name"), nb::arg("instructions"),
                 nb::arg("question"));
  b.staticmethod("_format_choice_question", &format_choice_question, nb::arg("name"), nb::arg("instructions"),
                 nb::arg("question"));
  b.staticmethod("_format_score_question", &format_score_question, nb::arg("name"), nb::arg("instructions"),
                 nb::arg("question"));
  b.method("_process_answers", &process_answers, nb::arg("self"), nb::arg("response").none());
  b.staticmethod("_process_answer", &process_answer, nb::arg("answer").none());
  b.staticmethod("_process_usage", &process_usage, nb::arg("response").none());
  // Comes after the methods are registered, because it annotates the hooks this class defines, and
  // before `build` completes the class.
  annotate_members(b);
  // Must be set before an instance is constructed, as `init` reads it.
  g_class = b.build();
  m.attr("OpenAIDMInvoker") = g_class.get();
  rt::py::set_all(m, {"OpenAIDMInvoker"});
}

}  // namespace inference::dm_invoker::openai
