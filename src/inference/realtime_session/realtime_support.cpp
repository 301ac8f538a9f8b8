/*
 * Gives the provider sessions their common coroutine steps and payload helpers. Contexts are
 * entered and left through their Python methods, and a receive loop that ends puts a TERMINATION
 * activity on the session's input queue. A send that meets a normal close turns into a
 * cancellation, which ended_normally treats as the end of the conversation unless it came from
 * outside the task. Errors crossing an await are Python exceptions, either held as objects and
 * raised again or rethrown from the handler. Python classes and enum members are looked up once
 * and kept.
 */
#include "inference/realtime_session/realtime_support.h"

#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/base/codec/base64.h"
#include "rt/coro/async_iter.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

using rt::coro::await_py;
using rt::coro::Task;

namespace {

struct Refs {
  rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
  rt::py::Immortal audio, text;
};

// Built on the first call rather than at load time, since reading the enum members needs the
// schema module to be there.
Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] {
    Refs* r = new Refs();
    nb::object data_type =
        rt::py::lookup("ravu_inference.realtime_session.schema.realtime_event.RealtimeDataType");
    r->audio = data_type.attr("AUDIO");
    r->text = data_type.attr("TEXT");
    return r;
  }};
  return *r;
}

}  // namespace

// Parameters here are taken by value because a coroutine keeps its own copies in its frame; the
// context therefore stays alive across the suspension.
Task<nb::object> enter_context(nb::object context) {
  co_return co_await await_py(context.attr("__aenter__")());
}

// An invalid `error` means the block ended normally: the exit gets three Nones and its result has
// no effect. With an error, a truthy result swallows it and a falsy one, such as None, raises the
// same instance again.
Task<void> leave_context(nb::object context, nb::object error) {
  nb::object exit = context.attr("__aexit__");
  nb::object suppressed;
  if (error.is_valid()) {
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    suppressed = co_await await_py(exit(type, error, error.attr("__traceback__")));
  } else {
    suppressed = co_await await_py(exit(nb::none(), nb::none(), nb::none()));
  }
  if (error.is_valid() && !truthy(suppressed)) raise_instance(error);
}

// Completion and the conversation's own cancellation both reach the log line; everything else is
// rethrown first, so a failed run never logs success.
Task<void> ended_normally(nb::object logger, Task<void> run) {
  try {
    co_await std::move(run);
  } catch (nb::python_error& e) {
    if (!e.matches(*refs().cancelled) || cancelled_from_outside()) throw;
  }
  logger.attr("info")("Conversation ended successfully.");
}

bool closed_normally(nb::handle error) {
  static constinit rt::py::Once closed_ok{
      [] { return rt::py::lookup("websockets.exceptions.ConnectionClosedOK"); }};
  if (PyErr_GivenExceptionMatches(error.ptr(), closed_ok.get().ptr())) return true;
  // Looks one level down only: an error raised `from` a ConnectionClosedOK counts, but a cause of
  // that cause or an implicit `__context__` does not.
  nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
  return cause.is_valid() && PyErr_GivenExceptionMatches(cause.ptr(), closed_ok.get().ptr());
}

Task<void> send_or_end(Task<void> send) {
  // The flag delays the cancellation until the handler is left, when the caught close error has
  // been released.
  bool ended = false;
  try {
    co_await std::move(send);
  } catch (nb::python_error& e) {
    if (!closed_normally(e.value())) throw;
    ended = true;
  }
  if (ended) raise_cancelled();
}

Task<void> receive_then_terminate(nb::object self, Task<void> loop) {
  static constinit rt::py::Once termination{[] {
    return rt::py::lookup(
        "ravu_inference.realtime_session.schema.realtime_event.RealtimeActivityType.TERMINATION");
  }};
  static constinit rt::py::Once event{[] {
    return rt::py::lookup("ravu_inference.realtime_session.schema.realtime_event.RealtimeEvent");
  }};
  // A Python error, cancellation included, is held here so that the event is queued first and the
  // error raised afterwards.
  nb::object failure;
  try {
    co_await std::move(loop);
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  self.attr("input_queue").attr("put_nowait")(event.get().attr("activity")(*termination));
  if (failure.is_valid()) raise_instance(failure);
}

void skip_malformed(nb::handle logger, const char* provider) {
  std::string text = std::string("Skipping malformed JSON message from ") + provider + " WebSocket.";
  logger.attr("warning")(nb::str(text.data(), text.size()));
}

bool undecodable(const nb::python_error& error) { return error.matches(PyExc_ValueError); }

nb::dict user_text_item(nb::handle text) {
  nb::dict part, item;
  part["type"] = "input_text";
  part["text"] = nb::str(text);
  nb::list content;
  content.append(part);
  item["type"] = "message";
  item["role"] = "user";
  item["content"] = content;
  return item;
}

nb::object async_iterator(nb::handle source) {
  PyObject* it = PyObject_GetAIter(source.ptr());
  if (!it) throw nb::python_error();
  return nb::steal(it);
}

// This is a plain function, not a coroutine, so the type check raises at the call itself and not
// when the task is awaited.
Task<nb::object> next_message(nb::object iterator) {
  PyTypeObject* type = Py_TYPE(iterator.ptr());
  if (!type->tp_as_async || !type->tp_as_async->am_anext)
    rt::py::raise_type_error("the connection is not an asynchronous iterator");
  return rt::coro::anext(std::move(iterator));
}

bool overridden(nb::handle self, const char* name, nb::handle base) {
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  // Compares by identity on the class, because a lookup on the instance could return a newly bound
  // method that is never `base`. An inherited method gives false.
  return !cls.attr(name).is(base);
}

// Image events give Other. An event made by `RealtimeEvent.activity` has the default data type
// TEXT and so gives Text; the event's `type` has to be checked separately.
InputKind input_kind(nb::handle event) {
  nb::object data_type = event.attr("data_type");
  if (equals(data_type, *refs().audio)) return InputKind::Audio;
  if (equals(data_type, *refs().text)) return InputKind::Text;
  return InputKind::Other;
}

nb::object base64_text(nb::handle bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Anything but a bytes object fails here with the Python error already set. Three bytes become
  // four characters: b"abc" gives "YWJj".
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw nb::python_error();
  std::string text = rt::base::codec::base64_encode(std::string_view(data, size));
  return nb::str(text.data(), text.size());
}

nb::object strict_audio(nb::handle logger, std::string_view text) {
  if (text.empty()) return nb::bytes("", 0);
  rt::base::codec::Base64Error error;
  std::optional<std::string> audio = rt::base::codec::base64_decode_strict(text, error);
  if (!audio) {
    logger.attr("warning")("Unable to decode audio payload.");
    return nb::bytes("", 0);
  }
  return nb::bytes(audio->data(), audio->size());
}

nb::object strict_audio(nb::handle logger, nb::handle payload) {
  if (!truthy(payload)) return nb::bytes("", 0);
  nb::object text = nb::str(payload);
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to `text`, which has to outlive the view passed to the other
  // overload.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw nb::python_error();
  // Non-ASCII text is outside the alphabet whatever its bytes.
  if (!PyUnicode_IS_ASCII(text.ptr())) {
    logger.attr("warning")("Unable to decode audio payload.");
    return nb::bytes("", 0);
  }
  return strict_audio(logger, std::string_view(utf8, size));
}

}  // namespace inference::realtime_session
