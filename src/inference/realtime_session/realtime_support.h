// What the provider sessions share: asynchronous contexts entered and left from C++,
// the normal end of a conversation, message iteration, and the audio codecs of the
// OpenAI-style realtime events.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace inference::realtime_session {

namespace nb = nanobind;

// `await context.__aenter__()`.
rt::coro::Task<nb::object> enter_context(nb::object context);
// `await context.__aexit__(...)` with `error` (an exception instance, or none when the
// block ended normally); then raises `error` again unless the context suppressed it.
// What the exit raises (a task group's exception group) leaves instead.
rt::coro::Task<void> leave_context(nb::object context, nb::object error);

// `async with context as value: await body(value)`, as Python runs it: the context is
// left with the error the body raised (a C++ exception as a RuntimeError).
template <class Body>
rt::coro::Task<void> within(nb::object context, Body body) {
  nb::object entered = co_await enter_context(context);
  nb::object failure;
  try {
    co_await body(std::move(entered));
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    nb::python_error raised;
    failure = rt::py::error_value(raised);
  }
  co_await leave_context(std::move(context), std::move(failure));
}

// The run of a session attempt, ended normally when the conversation's own cancellation
// (nobody cancelling the running task) leaves it: "Conversation ended successfully." is
// logged and nothing is raised. Any other error or cancellation propagates.
rt::coro::Task<void> ended_normally(nb::object logger, rt::coro::Task<void> run);

// Whether `error` is the connection's normal close (websockets' ConnectionClosedOK), as it
// is or as the cause of a provider client's error.
bool closed_normally(nb::handle error);

// A send that the provider refused by closing normally ends the conversation: the send
// loop is cancelled as by the TERMINATION activity.
rt::coro::Task<void> send_or_end(rt::coro::Task<void> send);

// Runs a receive loop; however it ends, a TERMINATION activity is then put on the
// orchestrator's input queue, so that the send loop ends the conversation.
rt::coro::Task<void> receive_then_terminate(nb::object self, rt::coro::Task<void> loop);

// A server message that is no JSON object, or an event whose member has the wrong type,
// is skipped with the warning "Skipping malformed JSON message from <provider>
// WebSocket." on `logger`: one bad event does not end the conversation.
void skip_malformed(nb::handle logger, const char* provider);
// Whether `error` is what decoding a message that is no JSON text raises: a ValueError
// (json.JSONDecodeError; UnicodeDecodeError for a binary frame; an integer past the
// digit limit).
bool undecodable(const nb::python_error& error);

// The user message item of the OpenAI-style protocols: one "input_text" part.
nb::dict user_text_item(nb::handle text);

// `aiter(source)` and `await anext(iterator)`; an invalid object at the end.
nb::object async_iterator(nb::handle source);
rt::coro::Task<nb::object> next_message(nb::object iterator);

// Whether the class of `self` replaces the method `name` that `base` (the function of
// the base class) provides.
bool overridden(nb::handle self, const char* name, nb::handle base);

// What an input event carries, by its data type.
enum class InputKind { Audio, Text, Other };
InputKind input_kind(nb::handle event);

// Bytes as standard Base64 text.
nb::object base64_text(nb::handle bytes);
// Strict standard Base64 of an audio payload; empty bytes for an empty payload, and for
// an invalid one after the warning "Unable to decode audio payload." on `logger`.
nb::object strict_audio(nb::handle logger, std::string_view text);
nb::object strict_audio(nb::handle logger, nb::handle payload);

// Whether a peer's stated sample rate is one its audio is converted from; a converter
// from a rate far below these would grow its output (and memory) without bound.
inline bool convertible_rate(double hz) { return hz >= 8000 && hz <= 192000; }

}  // namespace inference::realtime_session
