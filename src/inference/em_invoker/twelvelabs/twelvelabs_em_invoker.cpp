// ravu_inference.em_invoker.twelvelabs_em_invoker: text, audio, images and video through
// the TwelveLabs embedding API, one request per item: a single-item embedding, a mixed
// text-and-image embedding (`MIX_MODALITY_MODELS`, no vector fuser), or an asynchronous
// video embedding task that is created, waited for on the loop and retrieved.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/_providers/api_client.h"
#include "inference/_providers/reply_members.h"
#include "inference/_providers/reply_vectors.h"
#include "inference/_providers/twelvelabs_client.h"
#include "inference/em_invoker/hooks.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/twelvelabs.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::twelvelabs {
namespace {

namespace schema = twelvelabs_schema;
namespace key = schema::key;
namespace video_params = schema::video_embedding_params;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

// A call enters at invoke_with_span, which registers the content list and runs the base's retried
// call; invoke then starts one coroutine per item. single_content chooses between a mixed request,
// a plain embedding and the video task, and the replies of the first two go through first_vector.
// A video passes through embed_video, retrieve and parse_video_embedding. The attempts of one call
// share the task ids in call_tasks. Hooks replaced in Python are called through their attribute,
// while the class's own ones run directly in C++ and can therefore receive a Slot.
constexpr const char* kModule = "ravu_inference.em_invoker.twelvelabs_em_invoker";
// Items are what is counted: a video item keeps its place while its task is created, waited for
// and retrieved.
constexpr size_t kInFlight = 16;           // requests of one call in flight at most
constexpr double kDefaultMaxWait = 3600.0;  // a video wait's bound when the call has none
constexpr const char* kNoEmbedding = "TwelveLabs returned no embedding.";

// The video tasks one call has created, by item: a further attempt of the same call waits
// for the task it already paid for instead of creating another. Keyed by the call's
// content list, which the retried `_invoke` receives on every attempt.
struct CallTasks {
  // Entry i belongs to item i of the content list; an empty string means there is no task to wait
  // for.
  std::vector<std::string> ids;
};
// The map is never deleted, so no destructor touches it at process exit. Its keys are unowned
// pointers: an entry must be erased before its list dies, or a new list at the same address would
// find another call's tasks.
std::unordered_map<PyObject*, std::shared_ptr<CallTasks>>& call_tasks() {
  static auto* calls = new std::unordered_map<PyObject*, std::shared_ptr<CallTasks>>();
  return *calls;
}

// Registers a call's tasks for as long as the call runs (the frame keeps its list alive).
struct CallScope {
  PyObject* list;
  // True only for the scope that inserted the entry. emplace leaves an existing entry alone, so a
  // second scope on the same list shares the first one's ids and does not erase them when it ends.
  bool owner;
  explicit CallScope(PyObject* l) : list(l) { owner = call_tasks().emplace(l, std::make_shared<CallTasks>()).second; }
  ~CallScope() {
    // Items still running keep their ids after this, because their slots hold the shared_ptr.
    if (owner) call_tasks().erase(list);
  }
  // A copy with `owner` set would erase the entry while the other scope still relies on it.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// One item's task of the current call, when the call keeps them.
struct Slot {
  // Null when a hook is called without a running call's record. Then id() is empty and set() does
  // nothing, so the video code needs no separate case.
  std::shared_ptr<CallTasks> tasks;
  size_t index = 0;
  // There is no bounds check: invoke resizes `ids` to the item count before it makes a slot.
  std::string id() const { return tasks ? tasks->ids[index] : std::string(); }
  void set(std::string id) const {
    if (tasks) tasks->ids[index] = std::move(id);
  }
  // An empty id makes the next attempt create a new task.
  void clear() const { set(std::string()); }
};

// The class's own functions for four replaceable hooks, stored once the class is built. is_own
// compares an invoker's attributes with them.
struct Own {
  Immortal single, embed_video, retrieve, parse_video;
};
Own& own() {
  static Own o;
  return o;
}

// Grouped so that a single lazy value resolves them together on first use, which means the modules
// they come from need not be loaded when the invoker's module is defined.
struct Types {
  Immortal attachment = rt::py::lookup("ravu_inference.schema.Attachment");
  Immortal url_attachment = rt::py::lookup("ravu_inference.schema.URLAttachment");
  Immortal bytes_io = rt::py::lookup("io.BytesIO");
  Immortal client = rt::py::lookup("ravu_inference._providers.twelvelabs_client.TwelveLabs");
  Immortal request = rt::py::lookup("ravu_inference._providers.twelvelabs_client.MultiInputRequest");
  Immortal source = rt::py::lookup("ravu_inference._providers.twelvelabs_client.MultiInputMediaSource");
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// Tells whether the hook `name` is still the class's own function. If so the C++ coroutine can be
// called directly; a subclass's replacement has to be called through Python.
bool is_own(nb::handle self, const char* name, const Immortal& fn) {
  return em_invoker::is_own(nb::getattr(self, name), self, fn.get());
}

// Strings and tuples are ruled out by cheap type checks before the attachment class is consulted.
bool is_attachment(nb::handle item) {
  return !PyUnicode_Check(item.ptr()) && !PyTuple_Check(item.ptr()) && is_instance(item, types().attachment.get());
}

// Must name the same keys as VIDEO_EMBEDDING_PARAMS, or a video mapping would be sent with a
// request that is not for video. A name that is no string gives false, so that Keywords::add
// refuses it with its TypeError.
bool video_only(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  std::string_view n = nb::cast<std::string_view>(name);
  return n == video_params::VIDEO_EMBED_CREATE_PARAMS || n == video_params::VIDEO_EMBED_RETRIEVE_PARAMS ||
         n == video_params::VIDEO_EMBEDDING_OPTIONS || n == video_params::WAIT_FOR_DONE_PARAMS;
}

// Keyword arguments of one client call: a keyword given twice is the TypeError that
// `f(**a, **b)` raises, before anything is sent.
struct Keywords {
  // Used in error messages only, to name the function as Python would.
  const char* callee;
  nb::dict kw;
  // Nothing is overwritten here: with model_name already added by the invoker, a hyperparameter
  // model_name raises instead of replacing it.
  void add(nb::handle name, nb::handle value) {
    if (!PyUnicode_Check(name.ptr())) rt::py::raise_type_error(std::string(callee) + "() keywords must be strings");
    if (kw.contains(name)) rt::py::raise_repeated_keyword(callee, name);
    kw[name] = value;
  }
  void add(std::string_view name, nb::handle value) { add(text(name), value); }
  // Every entry of `mapping` (None counts as empty), the video-only keys left out when
  // `skip_video`.
  void add_all(nb::handle mapping, bool skip_video = false) {
    if (mapping.is_none()) return;
    if (!is_mapping(mapping))
      rt::py::raise_type_error(std::string(callee) + "() argument after ** must be a mapping, not " +
                               Py_TYPE(mapping.ptr())->tp_name);
    // Going through items() accepts any mapping, not just a dict. A key that is skipped is not
    // checked for repetition either.
    for (nb::handle item : mapping.attr("items")())
      if (!skip_video || !video_only(item[0])) add(item[0], item[1]);
  }
};

// The hyperparameter mapping `name` of the video road (absent or None: empty).
nb::object video_mapping(nb::handle hyperparameters, std::string_view name) {
  // An absent key gives None from get, which add_all treats as an empty mapping.
  if (hyperparameters.is_none()) return nb::none();
  return hyperparameters.attr("get")(text(name));
}

// Read from the invoker at each use, so a client that was replaced on it takes effect with the
// next request.
nb::object client_of(nb::handle self) { return nb::getattr(self, "client"); }

nb::object model_name(nb::handle self) { return nb::getattr(self, interned("model_name")); }

// The part of a MIME type before its one "/".
std::string top_type(nb::handle attachment) {
  std::string mime = mime_type(attachment);
  size_t slash = mime.find('/');
  // Exactly one slash is accepted: "video/mp4" gives "video", while "video" and "a/b/c" raise the
  // ValueError.
  if (slash == std::string::npos || mime.find('/', slash + 1) != std::string::npos)
    rt::py::raise_value_error(std::string("Invalid MIME type: ") + rt::py::quoted(mime) + ". Expected 'type/subtype'.");
  return mime.substr(0, slash);
}

// Builds the record that single_content reads: the request keyword, its argument and the reply
// member that will hold the result. For the text "hi" it is input_key "text", value "hi" and
// output_key "text_embedding".
nb::dict parsed(std::string input_key, nb::handle value, std::string output_key) {
  nb::dict record;
  record[text(key::INPUT_KEY)] = text(input_key);
  record[text(key::VALUE)] = value;
  record[text(key::OUTPUT_KEY)] = text(output_key);
  return record;
}

nb::object parse_text(nb::handle, nb::object content) {
  return parsed(std::string(schema::input_type::TEXT), content, std::string(schema::output_type::TEXT_EMBEDDING));
}

// The MIME type decides both names: image/png gives input_key "image_file" and output_key
// "image_embedding".
nb::object parse_attachment(nb::handle, nb::object content) {
  std::string top = top_type(content);
  nb::object stream = types().bytes_io(content.attr("data"));  // shares the bytes until written
  return parsed(top + std::string(schema::input_type::FILE_SUFFIX), stream,
                top + std::string(schema::output_type::EMBEDDING_SUFFIX));
}

// The link itself becomes the value and nothing is downloaded here. A video/mp4 link gives the
// input_key "video_url", which single_content recognises as video.
nb::object parse_url_attachment(nb::handle, nb::object content) {
  std::string top = top_type(content);
  return parsed(top + std::string(schema::input_type::URL_SUFFIX), content.attr("url"),
                top + std::string(schema::output_type::EMBEDDING_SUFFIX));
}

// Splits the tuple into texts and images, keeping the order within each kind but not between them.
// ("a", image, "b") becomes the input_text "a\nb" and one media source.
nb::object parse_multimodal_input(nb::handle, nb::object content) {
  if (!PyTuple_Check(content.ptr())) rt::py::raise_type_error("A mixed-modality item must be a tuple.");
  const Types& t = types();
  nb::list texts, sources;
  for (nb::handle member : content) {
    if (PyUnicode_Check(member.ptr())) {
      texts.append(member);
      continue;
    }
    if (!is_instance(member, t.attachment.get()))
      rt::py::raise_value_error(std::string("Unsupported item type in mix modality input: ") +
                                Py_TYPE(member.ptr())->tp_name);
    if (!mime_is(member, "image"))
      rt::py::raise_value_error(std::string("Unsupported attachment type in mix modality input: ") + mime_type(member) +
                                ". Only text and image are supported.");
    // A URL attachment is passed on as its link; other images are put into the request as base64.
    if (is_instance(member, t.url_attachment.get()))
      sources.append(t.source(nb::arg("url") = member.attr("url"), nb::arg("media_type") = "image"));
    else
      sources.append(t.source(nb::arg("base64_string") = base64_of(member), nb::arg("media_type") = "image"));
  }
  // A tuple of images alone sends None as its text, not an empty string.
  nb::object input_text = nb::len(texts) ? nb::object(nb::str("\n").attr("join")(texts)) : nb::none();
  return t.request(nb::arg("input_text") = input_text, nb::arg("media_sources") = sources);
}

// None and an empty message both fall back to kNoEmbedding, so the RuntimeError always has a text.
[[noreturn]] void runtime_error(nb::handle message) {
  std::string m = message.is_none() || !truthy(message) ? std::string(kNoEmbedding) : rt::py::str(message);
  PyErr_SetString(PyExc_RuntimeError, m.c_str());
  throw nb::python_error();
}

// The first vector of a reply: `reply.<holder>.<list>[0].<vector>` (no holder: the reply
// itself). An empty or absent list raises the holder's `error_message` as the service's
// own refusal; a reply without the holder, a list that is no list or a first vector that
// is no list of numbers is read by the shared vector rules and refused as the provider's
// fault. Our records are read from their JSON.
nb::object first_vector(nb::handle reply, std::string_view holder, const char* list, const char* vector,
                        const char* vector_attribute) {
  // The dotted paths name the place in the reply: holder "text_embedding" and list "segments" give
  // "text_embedding.segments", and an empty holder gives just the list's name.
  std::string path = holder.empty() ? std::string(list) : std::string(holder) + "." + list;
  std::string message_path = holder.empty() ? std::string("error_message") : std::string(holder) + ".error_message";
  providers::ReplyVectors vectors(path, vector);
  nb::handle wire = providers::twelvelabs_reply_wire(reply);
  // A reply can be read in two ways. With its JSON at hand, members are looked up by their wire
  // name `vector`; otherwise attributes are read from the object under `vector_attribute`. The two
  // names differ where Python code uses "float_" for the wire's "float".
  if (rt::json::WireValue* w = wire.is_valid() ? rt::json::as_wire(wire) : nullptr) {
    rt::json::Element root = providers::readable_element(*w);
    std::optional<rt::json::Element> owner = holder.empty() ? std::optional(root) : reply_member(root, holder);
    if (!owner || !owner->is_object()) providers::raise_no_vectors(path, root);
    std::optional<rt::json::Element> items = providers::any_member(*owner, list, path);
    if (items && !items->is_array()) providers::raise_no_vectors(path, root);
    // is_array was tested just above, so get_array cannot fail, and the size test covers at(0).
    // Only the first entry is used; later ones are ignored.
    if (items && items->get_array().value_unsafe().size() > 0) {
      rt::json::Element first = items->get_array().value_unsafe().at(0).value_unsafe();
      vectors.add(std::nullopt, vectors.member(first, vector));
      return nb::object(vectors.take()[0]);
    }
    runtime_error(providers::text_member(root, *owner, "error_message", message_path));
  }
  // The None defaults of getattr turn a missing attribute into the same case as one that is None,
  // so an incomplete reply gets one of the errors below and not an AttributeError.
  nb::object owner = holder.empty() ? nb::borrow(reply) : nb::getattr(reply, text(holder), nb::none());
  if (owner.is_none()) providers::raise_no_vectors(path, reply);
  nb::object items = nb::getattr(owner, list, nb::none());
  if (!items.is_none() && truthy(items)) {
    vectors.add(nb::none(), nb::getattr(vectors.item(items[0]), vector_attribute, nb::none()));
    return nb::object(vectors.take()[0]);
  }
  runtime_error(providers::checked(nb::getattr(owner, "error_message", nb::none()), providers::JsonType::Text,
                                   message_path));
}

// Sends one tuple of texts and images as a single request. The tuple is parsed through the
// invoker's attribute, so a subclass can replace the request's construction.
Task<nb::object> embed_mix_modality(nb::object self, nb::object content, nb::object hyperparameters) {
  nb::object request = nb::getattr(self, "_parse_multimodal_input")(content);
  Keywords k{"embed.v_2.create"};
  k.add(key::MODEL_NAME, model_name(self));
  k.add(key::INPUT_TYPE, text(schema::input_type::MULTI_INPUT));
  k.add(key::MULTI_INPUT, request);
  // The video mappings are left out, so the same hyperparameters can serve a call that mixes
  // videos with other items.
  k.add_all(hyperparameters, true);
  nb::object creating = call(client_of(self).attr("embed").attr("v_2").attr("create"), nb::tuple(), k.kw);
  nb::object reply = co_await await_py(std::move(creating));
  // This reply has no holder: its vector is at data[0].embedding.
  co_return first_vector(reply, "", "data", "embedding", "embedding");
}

// Keeps the vectors of segments with scope "video" and drops the "clip" ones, although the task
// asks for both. Scopes clip, video, video leave two vectors, which are fused; a single one is
// returned as it is, without calling the fuser.
Task<nb::object> parse_video_embedding(nb::object self, nb::object embeddings) {
  nb::object video = nb::getattr(embeddings, "video_embedding", nb::none());
  nb::object segments = video.is_none() ? nb::none() : nb::getattr(video, text(key::SEGMENTS), nb::none());
  nb::list vectors;
  if (!segments.is_none())
    for (nb::handle segment : segments) {
      // A segment without a scope or without a vector is passed over instead of ending the item.
      nb::object scope = nb::getattr(segment, "embedding_scope", nb::none());
      nb::object vector = nb::getattr(segment, "float_", nb::none());
      if (!vector.is_none() && PyUnicode_Check(scope.ptr()) &&
          nb::cast<std::string_view>(scope) == schema::video_embedding_scope::VIDEO)
        vectors.append(vector);
    }
  // A response whose video_embedding or segments is None ends here too.
  if (nb::len(vectors) == 0) rt::py::raise_value_error("No video segments found in video embedding response.");
  if (nb::len(vectors) == 1) co_return nb::object(vectors[0]);
  nb::object fusing = nb::getattr(self, interned("vector_fuser")).attr("fuse")(vectors);
  co_return co_await await_py(std::move(fusing));
}

// Waits for the task, then fetches its result with a second request, since the waiting step is
// used only for the status. The slot is emptied only if the wait ends in a status other than
// "ready".
Task<nb::object> retrieve(nb::object self, nb::object task_id, nb::object hyperparameters, Slot slot) {
  nb::object logger = nb::getattr(self, interned("_logger"));
  // Handed to the client as the wait's callback to log progress. It holds just the logger, and a
  // state without status or id is logged as None.
  nb::object progress = nb::cpp_function([logger](nb::handle state) {
    invoker::log_info(logger, [&] {
      return std::string("Video embedding task status: ") + rt::py::str(nb::getattr(state, "status", nb::none())) +
             " for task: " + rt::py::str(nb::getattr(state, "id", nb::none()));
    });
  });
  nb::object tasks = client_of(self).attr("embed").attr("tasks");
  Keywords wait{"embed.tasks.wait_for_done"};
  wait.add("task_id", task_id);
  wait.add("callback", progress);
  // A caller's mapping that repeats task_id or callback raises here, before the wait starts.
  wait.add_all(video_mapping(hyperparameters, video_params::WAIT_FOR_DONE_PARAMS));
  // Tested after the caller's mapping is added, so an explicit max_wait wins. Next comes the retry
  // timeout, then kDefaultMaxWait: with a timeout of 60 and no max_wait, the wait gets 60.
  if (!wait.kw.contains("max_wait")) {
    nb::object limit = retry_timeout(self);
    wait.kw["max_wait"] = limit.is_none() ? nb::object(nb::float_(kDefaultMaxWait)) : limit;
  }
  nb::object waiting = call(tasks.attr("wait_for_done"), nb::tuple(), wait.kw);
  // If the wait itself raises, the slot keeps its id, so a further attempt waits for the same task
  // again.
  nb::object state = co_await await_py(std::move(waiting));
  nb::object status = nb::getattr(state, "status", nb::none());
  // Anything but the string "ready" counts as failure, including a missing status.
  if (!PyUnicode_Check(status.ptr()) || nb::cast<std::string_view>(status) != schema::task_status::READY) {
    slot.clear();  // a failed task is not waited for again
    PyErr_SetString(PyExc_RuntimeError, (std::string("Video embedding task failed with ID: ") + rt::py::str(task_id)).c_str());
    throw nb::python_error();
  }
  invoker::log_info(logger, [&] { return std::string("Video embedding task completed with ID: ") + rt::py::str(task_id); });
  Keywords get{"embed.tasks.retrieve"};
  get.add("task_id", task_id);
  get.add_all(video_mapping(hyperparameters, video_params::VIDEO_EMBED_RETRIEVE_PARAMS));
  // A failure from here on leaves the id in the slot, so a further attempt returns to the finished
  // task and does not create a second one.
  nb::object retrieving = call(tasks.attr("retrieve"), nb::tuple(), get.kw);
  co_return co_await await_py(std::move(retrieving));
}

// Creates a task unless the slot already holds one from an earlier attempt, then waits for it and
// reduces its segments to one vector.
Task<nb::object> embed_video(nb::object self, nb::object metadata, nb::object hyperparameters, Slot slot) {
  // Tested before anything is created, so that no task is started whose segments could not be
  // fused. It applies even if the result would turn out to have one video segment.
  if (nb::getattr(self, interned("vector_fuser")).is_none())
    rt::py::raise_value_error("Vector fuser is required to process video embedding.");
  std::string id = slot.id();
  // When an id is found, the creation parameters are not read again: the earlier task stands with
  // those it was created with.
  if (id.empty()) {
    Keywords k{"embed.tasks.create"};
    k.add(key::MODEL_NAME, model_name(self));
    k.add_all(metadata);
    // Set by the invoker, so a video_embedding_scope in the caller's creation mapping is refused
    // as a repeated keyword. parse_video_embedding depends on "video" being among the scopes.
    k.add("video_embedding_scope", rt::py::text_list({schema::video_embedding_scope::VIDEO,
                                                      schema::video_embedding_scope::CLIP}));
    k.add_all(video_mapping(hyperparameters, video_params::VIDEO_EMBED_CREATE_PARAMS));
    nb::object creating = call(client_of(self).attr("embed").attr("tasks").attr("create"), nb::tuple(), k.kw);
    nb::object task = co_await await_py(std::move(creating));
    nb::object task_id = nb::getattr(task, "id", nb::none());
    // An empty id has to be refused, since the slot uses the empty string to mean that no task
    // exists.
    if (!PyUnicode_Check(task_id.ptr()) || PyUnicode_GET_LENGTH(task_id.ptr()) == 0)
      internal_error(self, "TwelveLabs returned no video embedding task id.");
    id = nb::cast<std::string>(task_id);
    // Stored before the next await, so a failure or timeout during the wait cannot lose the id.
    slot.set(id);
    invoker::log_info(nb::getattr(self, interned("_logger")),
                      [&] { return "Video embedding task created with ID: " + id; });
  }
  nb::object embeddings;
  // The direct call can carry the slot, which lets retrieve drop a failed task. The Python hook's
  // signature has no place for it.
  if (is_own(self, "_retrieve_video_embedding", own().retrieve)) {
    embeddings = co_await retrieve(self, text(id), hyperparameters, slot);
  } else {
    // A replaced wait may not tell a failed task apart: its task is not kept.
    slot.clear();
    nb::object retrieving = nb::getattr(self, "_retrieve_video_embedding")(text(id), hyperparameters);
    embeddings = co_await await_py(std::move(retrieving));
  }
  if (is_own(self, "_parse_video_embedding", own().parse_video))
    co_return co_await parse_video_embedding(self, std::move(embeddings));
  nb::object parsing = nb::getattr(self, "_parse_video_embedding")(embeddings);
  co_return co_await await_py(std::move(parsing));
}

// Chooses the request for one item: a mixed tuple, a video task or a plain embedding. A tuple is
// handled here only if the model mixes modalities; otherwise it goes to _parse_content unchanged.
Task<nb::object> single_content(nb::object self, nb::object item, nb::object hyperparameters, Slot slot) {
  if (PyTuple_Check(item.ptr()) && truthy(nb::getattr(self, interned("_mix_modalities")))) {
    // Stays true only while each member is a string; an empty tuple therefore counts as text as
    // well.
    bool texts = true;
    for (nb::handle member : item) texts = texts && PyUnicode_Check(member.ptr());
    if (!texts) {
      nb::object mixing = nb::getattr(self, "_embed_mix_modality")(item, hyperparameters);
      co_return co_await await_py(std::move(mixing));
    }
    nb::getattr(self, interned("_logger")).attr("warning")("Tuple of text content provided, embedding as single modality.");
    // ("a", "b") becomes "a\nb" and then follows the same path as a plain string.
    item = nb::str("\n").attr("join")(item);
  }
  nb::object record = nb::getattr(self, interned("_parse_content"))(item);
  nb::object input_key = record[text(key::INPUT_KEY)], output_key = record[text(key::OUTPUT_KEY)];
  // The record's input key becomes the request's keyword, for example text="hi", so a replaced
  // parser can choose which argument is sent.
  nb::dict metadata;
  metadata[input_key] = record[text(key::VALUE)];
  // Video bytes are recognised by the attachment's MIME type. The input key is tested too, so a
  // record that names "video_url" takes the video road even if the item is not an attachment.
  bool video = (is_attachment(item) && mime_is(item, "video")) ||
               (PyUnicode_Check(input_key.ptr()) && nb::cast<std::string_view>(input_key) == schema::input_type::VIDEO_URL);
  if (video) {
    if (is_own(self, "_embed_video", own().embed_video))
      co_return co_await embed_video(self, metadata, hyperparameters, slot);
    // A replaced hook receives no slot, so a further attempt cannot resume a task it created.
    nb::object embedding = nb::getattr(self, "_embed_video")(metadata, hyperparameters);
    co_return co_await await_py(std::move(embedding));
  }
  Keywords k{"embed.create"};
  // The order makes the invoker's own keywords come first: a hyperparameter that repeats the model
  // name or the content keyword raises before the request is made.
  k.add(key::MODEL_NAME, model_name(self));
  k.add_all(metadata);
  k.add_all(hyperparameters, true);
  nb::object creating = call(client_of(self).attr("embed").attr("create"), nb::tuple(), k.kw);
  nb::object reply = co_await await_py(std::move(creating));
  // The output key names the reply member to read, so "text_embedding" leads to
  // text_embedding.segments[0].
  std::string holder = PyUnicode_Check(output_key.ptr()) ? nb::cast<std::string>(output_key) : rt::py::str(output_key);
  co_return first_vector(reply, holder, "segments", "float", "float_");
}

std::string qualname(const char* name) { return std::string(kModule) + ".TwelveLabsEMInvoker." + name; }

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  // The call's tasks are found by the list the call was handed, before it is copied.
  std::shared_ptr<CallTasks> tasks;
  // Without an entry, as when _invoke runs outside _invoke_with_span, `tasks` stays null and the
  // items' slots keep nothing.
  if (auto found = call_tasks().find(content.ptr()); found != call_tasks().end()) tasks = found->second;
  nb::list items = invoker::new_list(content);
  size_t count = static_cast<size_t>(PyList_GET_SIZE(items.ptr()));
  // Only ever grows, so ids stored by an earlier attempt survive. It must happen before the items
  // start, because the slots index into it directly.
  if (tasks && tasks->ids.size() < count) tasks->ids.resize(count);
  // Decided once for the whole call; an invalid `single` then tells `start` to use the C++
  // coroutine directly.
  bool inline_single = is_own(self, "_invoke_single_content", own().single);
  nb::object single = inline_single ? nb::object() : nb::getattr(self, "_invoke_single_content");
  // Captured by value, because `start` is moved into the gathering step and needs its own
  // references to the list and the tasks.
  std::function<nb::object(size_t)> start = [self, items, hyperparameters, tasks, single](size_t i) {
    // The list gives a borrowed reference; taking an owned one keeps the item alive for its
    // coroutine.
    nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
    if (single.is_valid()) return single(item, hyperparameters);
    return rt::coro::to_python(single_content(self, item, hyperparameters, Slot{tasks, i}),
                               qualname("_invoke_single_content"));
  };
  co_return co_await gather_bounded(count, kInFlight, std::move(start));
}

// Runs the base's retried call with the call's video tasks kept across its attempts.
Task<nb::object> invoke_with_span(nb::object self, nb::object content, nb::object hyperparameters,
                                  nb::object trace_attributes) {
  // Taken from the base class, not from `self`, whose attribute is this very method and would call
  // itself again.
  static constinit rt::py::Once base{
      [] { return nb::object(base_invoker_class().attr("_invoke_with_span")); }};
  // The scope lives in the coroutine's frame, so the entry lasts through the await and goes away
  // on success, failure or cancellation. `content` must be passed on as the same object, because
  // invoke finds the entry by its address.
  CallScope scope(content.ptr());
  nb::object running = base(self, content, hyperparameters, trace_attributes);
  co_return co_await await_py(std::move(running));
}

// The Python-facing form of single_content. Python callers have no slot to give, so an empty one
// is used; the two wrappers below do the same.
Task<nb::object> invoke_single_content(nb::object self, nb::object item, nb::object hyperparameters) {
  co_return co_await single_content(std::move(self), std::move(item), std::move(hyperparameters), Slot{});
}

Task<nb::object> embed_video_hook(nb::object self, nb::object metadata, nb::object hyperparameters) {
  co_return co_await embed_video(std::move(self), std::move(metadata), std::move(hyperparameters), Slot{});
}

// With the empty slot, clearing a failed task's id does nothing, and the caller decides what to do
// with `task_id`.
Task<nb::object> retrieve_hook(nb::object self, nb::object task_id, nb::object hyperparameters) {
  co_return co_await retrieve(std::move(self), std::move(task_id), std::move(hyperparameters), Slot{});
}

void init(nb::handle self, nb::object model_name_, nb::object api_key, nb::object model_kwargs,
          nb::object default_hyperparameters, nb::object retry_config, nb::object truncation_config,
          nb::object vector_fuser, nb::object client_config, nb::object content_policy) {
  // Resolved before any state is set, so a key that cannot be resolved stops the construction
  // early.
  nb::object key = resolve_api_key(api_key, "TWELVELABS_API_KEY");
  init_base(self, provider_model_id("TWELVELABS", model_name_), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  // Read from the module at each construction, so a changed set counts for invokers built
  // afterwards.
  nb::object mixing = nb::getattr(rt::py::import(kModule), "MIX_MODALITY_MODELS");
  nb::object name = model_name(self);
  // A model name that is no string counts as not mixing. A negative result means that Python has
  // an error set, which is thrown on.
  int mixes = PyUnicode_Check(name.ptr()) ? PySequence_Contains(mixing.ptr(), name.ptr()) : 0;
  if (mixes < 0) throw nb::python_error();
  self.attr("_mix_modalities") = nb::bool_(mixes == 1);
  nb::dict options = options_of(model_kwargs);  // the caller's mapping stays as it was
  // Without this test, the update below would let model_kwargs replace the resolved key.
  if (options.contains("api_key"))
    rt::py::raise_repeated_keyword("TwelveLabs", nb::str("api_key"));
  // Overwrites a timeout given in model_kwargs, so requests and retries follow one setting.
  options[text(key::TIMEOUT)] = retry_timeout(self);
  nb::dict settings;
  settings["api_key"] = key;
  settings.update(options);
  self.attr("client") = call(types().client.get(), nb::tuple(), settings);
}

// The `client` attribute stays set after the close, and no new client is made in its place.
Task<nb::object> release_resources(nb::object self) {
  co_return co_await await_py(client_of(self).attr("close")());
}

}  // namespace

// Sets the module's constants first, then builds the class, and records its own hook functions
// before the class is put on the module.
void define_twelvelabs_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the TwelveLabs EM invoker.");
  static constinit rt::py::Once marengo{[] {
    return rt::py::lookup("ravu_inference.model.em.twelvelabs_em.TwelveLabsEM.MARENGO_3_0");
  }};
  nb::set mixing;
  mixing.add(marengo.get());
  m.attr("MIX_MODALITY_MODELS") = nb::frozenset(mixing);
  nb::set video;
  // The same four names are compared in video_only; the two must be changed together.
  for (std::string_view v : {video_params::VIDEO_EMBED_CREATE_PARAMS, video_params::VIDEO_EMBED_RETRIEVE_PARAMS,
                             video_params::VIDEO_EMBEDDING_OPTIONS, video_params::WAIT_FOR_DONE_PARAMS})
    video.add(text(v));
  m.attr("VIDEO_EMBEDDING_PARAMS") = nb::frozenset(video);
  rt::py::module_types(
      m, {{"MIX_MODALITY_MODELS", "frozenset[str]"}, {"VIDEO_EMBEDDING_PARAMS", "frozenset[str]"}});
  rt::py::ClassBuilder b = subclass(
      "TwelveLabsEMInvoker", kModule,
      "An invoker of TwelveLabs embedding models.\n\n"
      "Embeds text, audio and images one request per item; tuples of texts and images as one "
      "mixed request for `MIX_MODALITY_MODELS` without a vector fuser; videos through an "
      "embedding task whose \"video\" segments are fused into one vector (a vector fuser is "
      "required). The items of one call run concurrently, 16 requests at most.");
  b.attr("_supported_attachments", lm_invoker::attachment_types({"AUDIO", "IMAGE", "VIDEO"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), none("client_config"), none("content_policy"),
           "Builds the invoker; the key comes from `api_key` or `TWELVELABS_API_KEY`. `model_kwargs` are "
           "further arguments of the client (`base_url`, `headers`); its timeout is the retry "
           "configuration's.");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("content"),
           nb::arg("hyperparameters").none(), "One request per item, run concurrently; the vectors in input order.");
  // Replaces the base's method so that the CallScope surrounds all attempts; placed in _invoke, it
  // would end with each attempt.
  b.method("_invoke_with_span", rt::coro::async_fn(b.qualname("_invoke_with_span"), &invoke_with_span),
           nb::arg("self"), nb::arg("content"), nb::arg("hyperparameters"), nb::arg("trace_attributes").none());
  b.method("_invoke_single_content", rt::coro::async_fn(b.qualname("_invoke_single_content"), &invoke_single_content),
           nb::arg("self"), nb::arg("content"), nb::arg("hyperparameters").none(), "The vector of one item.");
  b.method("_embed_mix_modality", rt::coro::async_fn(b.qualname("_embed_mix_modality"), &embed_mix_modality),
           nb::arg("self"), nb::arg("content"), nb::arg("hyperparameters").none(),
           "The vector of a tuple of texts and images, from one mixed request.");
  b.method("_parse_multimodal_input", &parse_multimodal_input, nb::arg("self"), nb::arg("content"),
           "The multi-input request of a tuple of texts and images.");
  b.method("_parse_text", &parse_text, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_url_attachment", &parse_url_attachment, nb::arg("self"), nb::arg("content"));
  // The wrapper is registered and not embed_video itself, whose Slot parameter cannot come from
  // Python.
  b.method("_embed_video", rt::coro::async_fn(b.qualname("_embed_video"), &embed_video_hook), nb::arg("self"),
           nb::arg("content_metadata"), nb::arg("hyperparameters").none(),
           "The vector of a video item, from an embedding task.");
  b.method("_retrieve_video_embedding", rt::coro::async_fn(b.qualname("_retrieve_video_embedding"), &retrieve_hook),
           nb::arg("self"), nb::arg("task_id"), nb::arg("hyperparameters").none(),
           "Waits for the task on the loop, then retrieves its result.");
  b.method("_parse_video_embedding", rt::coro::async_fn(b.qualname("_parse_video_embedding"), &parse_video_embedding),
           nb::arg("self"), nb::arg("embeddings"), "One vector from the task result's \"video\" segments.");
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the client; a later call fails with the closed client's error.");
  annotate_members(b);
  nb::object cls = b.build();
  // These can be read only from the finished class. They are stored before the module exposes it,
  // so an invoker obtained there finds them set.
  Own& o = own();
  o.single = own_function(cls, "_invoke_single_content");
  o.embed_video = own_function(cls, "_embed_video");
  o.retrieve = own_function(cls, "_retrieve_video_embedding");
  o.parse_video = own_function(cls, "_parse_video_embedding");
  m.attr("TwelveLabsEMInvoker") = cls;
  rt::py::set_all(m, {"TwelveLabsEMInvoker", "MIX_MODALITY_MODELS", "VIDEO_EMBEDDING_PARAMS"});
}

}  // namespace inference::em_invoker::twelvelabs
