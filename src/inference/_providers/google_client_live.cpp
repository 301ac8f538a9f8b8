// Live sessions of our Google Gen AI client (ravu_inference._providers.google_genai_client):
// `client.aio.live.connect(model=, config=)` opens BidiGenerateContent over a websocket,
// authenticated as every other call, sends the setup and waits for its completion; the
// session sends realtime input and tool responses and receives the service's messages
// one turn at a time.
#include <stdexcept>
#include <string>

#include "inference/_providers/google_client_calls.h"
#include "rt/coro/async_iter.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/ws/websocket.h"

namespace inference::providers::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// --- live sessions (BidiGenerateContent over a websocket) --------------------------------------

struct LiveRefs {
  rt::py::Immortal connect = rt::py::lookup("ravu_inference._websocket.connect");
  rt::py::Immortal wait_for = rt::py::lookup("asyncio.wait_for");
  rt::py::Immortal api_error = rt::py::lookup("ravu_inference._providers.google.APIError");
};

// The Python names are looked up at the first use rather than when this module is loaded, and the
// one result serves the later calls.
LiveRefs& live_refs() {
  static constinit rt::py::OnceValue<LiveRefs> r{[] { return new LiveRefs(); }};
  return *r;
}

// The websocket URL of the live service: the client's base with https made wss.
std::string live_url(const GoogleClient& c) {
  std::string base = c.api->settings().base_url;
  if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  else if (base.rfind("http://", 0) == 0) base = "ws://" + base.substr(7);
  return base + (c.vertex ? "ws/google.cloud.aiplatform." + c.version + ".LlmBidiService/BidiGenerateContent"
                          : "ws/google.ai.generativelanguage." + c.version +
                                ".GenerativeService.BidiGenerateContent");
}

// One open live session: the websocket context and its connection.
struct LiveSession {
  // The connection sends and receives, but closing goes through the context's __aexit__, so both
  // are kept for the life of the session.
  nb::object context, connection;
  bool closed = false;
};

// The service's message as a wire object; raises the family's error, caused by the
// websocket's, once the connection has closed. A close of ours over a message past the
// connection's size limit (the default one: live_enter sets none) reads as that limit,
// and stays marked as the client's own refusal.
Task<nb::object> live_recv(nb::object session) {
  // An owned reference to the connection is taken, so it stays alive while the coroutine waits for
  // a message.
  nb::object connection = nb::cast<LiveSession&>(session).connection;
  nb::object message;
  try {
    message = co_await await_py(connection.attr("recv")());
  } catch (nb::python_error& e) {
    static constinit rt::py::Once closed{
        [] { return rt::py::lookup("websockets.exceptions.ConnectionClosed"); }};
    // Anything but a closed connection, such as a cancellation, passes through unchanged.
    if (!e.matches(*closed)) throw;
    nb::object error = rt::py::error_value(e);
    bool refused = rt::ws::mark_oversized(error);
    // When the client refused the message, the close frame that matters is the one it sent;
    // otherwise it is the one received from the service.
    nb::object frame = error.attr(refused ? "sent" : "rcvd");
    // Without a close frame the code is 1006, which the websocket standard reserves for a
    // connection that ended abnormally.
    long code = frame.is_none() ? 1006 : nb::cast<long>(frame.attr("code"));
    std::string reason = refused ? rt::py::str(error.attr("client_refusal"))
                         : frame.is_none() ? std::string()
                                           : rt::py::str(frame.attr("reason"));
    // Code and reason are joined by a space, as in "1008 quota"; without a reason the text is just
    // the code, as in "1006".
    std::string text = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    nb::object raised = live_refs().api_error(nb::str(text.c_str()), nb::arg("code") = code,
                                              nb::arg("message") = nb::str(reason.c_str()));
    // PyException_SetCause takes over the reference it is given, hence the release.
    PyException_SetCause(raised.ptr(), error.release().ptr());
    raise_error(raised);
  }
  // The library gives bytes for a binary frame and str for a text frame; both are parsed as JSON.
  DocRef doc = PyBytes_Check(message.ptr())
                   ? rt::json::parse(std::string_view(PyBytes_AS_STRING(message.ptr()),
                                                      static_cast<size_t>(PyBytes_GET_SIZE(message.ptr()))))
                   : rt::json::parse(nb::cast<std::string_view>(message));
  if (!doc->native() || !doc->root().is_object())
    throw std::runtime_error("The live service sent a message that is not a JSON object.");
  // Checked before the reply is built, so an error object from the service is raised instead of
  // being handed out as a message.
  raise_chunk_error(doc->root());
  co_return reply(doc, doc->root());
}

// The session argument lives in the coroutine's frame, which keeps the reference `s` valid across
// the await.
Task<nb::object> live_send(nb::object session, std::string text) {
  LiveSession& s = nb::cast<LiveSession&>(session);
  co_await await_py(s.connection.attr("send")(nb::str(text.data(), text.size())));
  co_return nb::none();
}

// `receive()`: the messages up to and including the one that completes the turn.
struct LiveReceive {
  nb::object session;
  bool done = false;
};

// A message without server_content, such as one that carries a tool call, does not end the turn;
// nor does a turn_complete that is absent or false.
bool turn_complete(nb::handle message) {
  nb::object content = nb::getattr(message, "server_content", nb::none());
  if (content.is_none()) return false;
  nb::object flag = nb::getattr(content, "turn_complete", nb::none());
  return flag.ptr() == Py_True;
}

Task<nb::object> receive_next(nb::object self) {
  // Tested before reading, because after the completing message a further read would wait for a
  // turn that may not come.
  if (nb::cast<LiveReceive&>(self).done) rt::coro::stop_async_iteration();
  nb::object message = co_await live_recv(nb::cast<LiveReceive&>(self).session);
  // The completing message is still returned; it is the following call that ends the iteration.
  if (turn_complete(message)) nb::cast<LiveReceive&>(self).done = true;
  co_return message;
}

nb::object send_realtime_input(nb::object self, nb::object text, nb::object audio, nb::object video) {
  // Adds the three tests as 0 or 1, so text with audio gives 2 and no argument gives 0, and both
  // are refused.
  int given = !text.is_none() + !audio.is_none() + !video.is_none();
  if (given != 1) rt::py::raise_value_error("send_realtime_input takes exactly one of text, audio or video.");
  std::string body = "{\"realtimeInput\":{";
  if (!text.is_none()) {
    body += "\"text\":" + rt::json::dumps(nb::str(rt::py::text_argument(text, "text").c_str()));
  } else {
    // Exactly one argument is set by now, so if it is not audio it is video. Both are written as a
    // Blob record.
    body += !audio.is_none() ? "\"audio\":" : "\"video\":";
    body += record_json("Blob", !audio.is_none() ? audio : video);
  }
  body += "}}";
  return rt::coro::to_python(live_send(std::move(self), std::move(body)), "AsyncSession.send_realtime_input");
}

nb::object send_tool_response(nb::object self, nb::object function_responses) {
  std::string body = "{\"toolResponse\":{\"functionResponses\":[";
  nb::object items = function_responses;
  // A single response is wrapped so that the loop below handles one and many alike; an empty list
  // sends an empty functionResponses array.
  if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) items = nb::make_tuple(items);
  bool first = true;
  for (nb::handle item : items) {
    if (!first) body += ',';
    first = false;
    body += record_json("FunctionResponse", item);
  }
  body += "]}}";
  return rt::coro::to_python(live_send(std::move(self), std::move(body)), "AsyncSession.send_tool_response");
}

Task<nb::object> live_close(nb::object session) {
  LiveSession& s = nb::cast<LiveSession&>(session);
  if (s.closed) co_return nb::none();
  // Set before the await, so a second close that comes while __aexit__ is still running returns at
  // once and the context is left a single time.
  s.closed = true;
  nb::object context = s.context;
  co_await await_py(context.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
  co_return nb::none();
}

// `client.aio.live.connect(model=, config=)`.
struct LiveConnect {
  // `session` starts as a null object, not as None, and becomes valid once live_enter has
  // succeeded.
  nb::object client, model, config, session;
};

Task<nb::object> live_enter(nb::object self) {
  LiveConnect& lc = nb::cast<LiveConnect&>(self);
  // live_exit does not clear the session, so a context that has been opened once cannot be entered
  // again, even after it was closed.
  if (lc.session.is_valid()) rt::py::raise_type_error("this live session context is already open");
  nb::object client = lc.client;
  std::string setup;
  {
    GoogleClient& c = of(client);
    // The setup is built before authentication and connection, so a bad model or configuration
    // fails without any network traffic.
    setup = live_setup_body(model_path(c, text_arg(lc.model, "model")), lc.config);
  }
  rt::http::Pairs auth = co_await auth_headers(client);
  // The client is resolved again after the await instead of keeping a reference across it.
  GoogleClient& c = of(client);
  nb::list headers;
  // A copy, so the authentication headers of this session do not get into the client's own
  // settings.
  rt::http::Pairs all = c.api->settings().headers;
  for (auto& [n, v] : auth) set_pair(all, std::move(n), std::move(v), true);
  // Content-Type describes a request body, and the websocket handshake has none.
  for (auto& [n, v] : all)
    if (!rt::http::iequals(n, "Content-Type")) headers.append(nb::make_tuple(n, v));
  nb::object context = live_refs().connect(live_url(c), headers);
  nb::object connection = co_await await_py(context.attr("__aenter__")());
  // The session object is made before the setup is sent, so that a failure below can be cleaned up
  // through live_close.
  LiveSession opened{context, connection};
  nb::object session = nb::cast(std::move(opened));
  // C++ does not allow co_await inside a catch handler, so the error is kept here and handled
  // after the try block.
  nb::object failure;
  try {
    co_await live_send(session, std::move(setup));
    // Messages that come before setup_complete are dropped. Each round uses a new reader, so a
    // completed turn in one message cannot end the reading of the next, and the timeout applies to
    // each message rather than to the whole wait.
    for (;;) {
      LiveReceive reader{session};
      nb::object next = nb::cast(std::move(reader)).attr("__anext__")();
      nb::object first = co_await await_py(
          live_refs().wait_for(std::move(next), nb::float_(rt::ws::kOpenTimeout)));
      if (!nb::getattr(first, "setup_complete", nb::none()).is_none()) break;
    }
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  // The websocket is closed before the error is raised: Python does not call __aexit__ when
  // __aenter__ fails, so nothing else would close it.
  if (failure.is_valid()) {
    co_await live_close(session);
    raise_error(failure);
  }
  // Stored after the service has confirmed the setup, so live_exit finds a session just when one
  // was really opened.
  nb::cast<LiveConnect&>(self).session = session;
  co_return session;
}

Task<nb::object> live_exit(nb::object self) {
  nb::object session = nb::cast<LiveConnect&>(self).session;
  if (session.is_valid()) co_await live_close(session);
  // False lets an exception from the body of the `async with` block go on to the caller.
  co_return nb::bool_(false);
}

}  // namespace

void bind_live(nb::module_& m) {
  // Makes a keyword argument that accepts None and defaults to it.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  nb::class_<LiveSession>(m, "AsyncSession", "An open live session.")
      .def("send_realtime_input", &send_realtime_input, nb::kw_only(), none("text"), none("audio"),
           none("video"), "Sends one realtime input: exactly one of text, audio or video.")
      .def("send_tool_response", &send_tool_response, nb::kw_only(), nb::arg("function_responses"),
           "Sends the results of function calls in one tool response.")
      .def("receive", [](nb::object self) { return nb::cast(LiveReceive{std::move(self)}); },
           "The server's messages up to and including the one that completes the turn.")
      .def("close", [](nb::object self) {
        return rt::coro::to_python(live_close(std::move(self)), "AsyncSession.close");
      });
  nb::class_<LiveReceive>(m, "_LiveReceive", "The server's messages of one turn.")
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](nb::object self) {
        return rt::coro::to_python(receive_next(std::move(self)), "AsyncSession.receive.__anext__");
      });
  nb::class_<LiveConnect>(m, "_LiveConnect", "The context of one live session.")
      .def("__aenter__", [](nb::object self) {
        return rt::coro::to_python(live_enter(std::move(self)), "AsyncLive.connect.__aenter__");
      })
      .def("__aexit__", [](nb::object self, nb::args) {
        return rt::coro::to_python(live_exit(std::move(self)), "AsyncLive.connect.__aexit__");
      });
  nb::class_<AsyncLive>(m, "AsyncLive", "`client.aio.live`.")
      .def("connect", [](const AsyncLive& v, nb::object model, nb::object config) {
        // Called for its check alone: an error from the client's construction is raised at
        // connect() and not later, on entering the context.
        of(v.client);
        if (!config.is_none()) as_record("LiveConnectConfig", config);  // unknown fields raise here
        return nb::cast(LiveConnect{v.client, model, config, nb::object()});
      }, nb::kw_only(), nb::arg("model"), none("config"),
           "An asynchronous context yielding an open live session (BidiGenerateContent).");
}

}  // namespace inference::providers::google
