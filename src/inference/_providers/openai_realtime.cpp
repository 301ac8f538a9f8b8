// `client.realtime.connect(...)`: OpenAI's realtime websocket with the openai library's call
// surface. Client events are written as json.dumps writes the library's dicts (its member
// order, unset members left out); server events are read-only wire objects over simdjson.
#include <string>

#include "inference/_providers/openai_client.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// What enter() hands to the caller. Sending and receiving both go through `ws`, a Python websocket
// object whose methods are awaited.
struct Connection {
  nb::object ws;
  // Empty at first; recv() passes this same slot to each parse on the connection.
  std::shared_ptr<rt::json::Document> spare;
};

// The resources of a connection: `connection.session`, `.conversation.item`, ...
struct SessionResource { nb::object connection; };
// Each resource holds the connection object itself, so `item = connection.conversation.item` keeps
// the connection object alive while `item` is in use.
struct ConversationResource { nb::object connection; };
struct ItemResource { nb::object connection; };
struct ResponseResource { nb::object connection; };
struct AudioBufferResource { nb::object connection; };

// The entry point: connect() copies the client from here into a Manager.
struct Realtime { nb::object client; };

// Carries the settings of one connect() call until enter() uses them, then the open websocket
// until leave() gives it up.
struct Manager {
  nb::object client, model, extra_query, extra_headers;
  // Both are invalid while nothing is open, set together by enter() and reset together by leave().
  // `context` is what has to be exited; `connection` also marks the manager as in use.
  nb::object context, connection;
};

Task<nb::object> send(nb::object self, nb::object event) {
  // An own reference to the websocket, held by the coroutine frame during the send.
  nb::object ws = nb::cast<Connection&>(self).ws;
  nb::object payload = event;
  // A dict is written as it is. Other objects with a model_dump are turned into dicts without the
  // members that were not set, so their defaults are not sent. Anything else goes to dumps()
  // unchanged.
  if (!PyDict_Check(event.ptr()) && nb::hasattr(event, "model_dump"))
    payload = event.attr("model_dump")(nb::arg("exclude_unset") = true);
  // Serialized before the await, so a change the caller makes to the event while the send is
  // pending does not reach the wire.
  std::string text = rt::json::dumps(payload);
  co_await await_py(ws.attr("send")(nb::str(text.data(), text.size())));
  co_return nb::none();
}

// An event of `type` with the given members in order; members left as None are unset.
nb::object send_event(nb::handle connection, const char* type,
                      std::initializer_list<std::pair<const char*, nb::handle>> members) {
  nb::dict event;
  // Goes in first, and dicts keep insertion order, so "type" leads the JSON text.
  event["type"] = type;
  // A None is dropped rather than sent as null: event_id=None leaves just the other members. A
  // caller who needs an explicit null has to pass a whole dict to send().
  for (const auto& [name, value] : members)
    if (value.is_valid() && !value.is_none()) event[name] = value;
  // The event is put together at once, but serialized and sent by the coroutine that is returned
  // here.
  return rt::coro::to_python(send(nb::borrow(connection), std::move(event)),
                             std::string("AsyncRealtimeConnection.send"));
}

// Takes one message, as text or bytes, and parses it into a wire object. Errors of the websocket,
// including its closing, pass to the caller; next() handles the normal close.
Task<nb::object> recv(nb::object self) {
  nb::object message = co_await await_py(nb::cast<Connection&>(self).ws.attr("recv")());
  // Looked up again from `self` after the await, for the `spare` slot used below.
  Connection& c = nb::cast<Connection&>(self);
  // The view points into the Python string's own buffer, which `message` keeps alive during the
  // parse.
  if (PyUnicode_Check(message.ptr()))
    co_return rt::json::wire_value(rt::json::parse(nb::cast<std::string_view>(message), c.spare));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Serves as the type check too: for a message that is neither str nor bytes it sets a TypeError,
  // which is thrown on from here. Because a size is asked for, zero bytes inside the data are
  // accepted.
  if (PyBytes_AsStringAndSize(message.ptr(), &data, &size) < 0) throw nb::python_error();
  co_return rt::json::wire_value(rt::json::parse(std::string_view(data, size), c.spare));
}

// The next event; a normal close ends the iteration.
Task<nb::object> next(nb::object self) {
  // Looked up on first use and then kept, so iterating does not repeat the import lookup for each
  // event.
  static constinit rt::py::Once closed_ok{
      [] { return rt::py::lookup("websockets.exceptions.ConnectionClosedOK"); }};
  // Carries the outcome out of the catch block, so that the end of the iteration is raised after
  // the caught exception has been released and not while it is being handled.
  bool ended = false;
  try {
    co_return co_await recv(self);
  } catch (nb::python_error& e) {
    // Only a normal close ends an `async for` quietly; a connection lost with an error is
    // rethrown, so the loop does not mistake it for the end.
    if (!e.matches(*closed_ok)) throw;
    ended = true;
  }
  if (ended) rt::coro::stop_async_iteration();
  co_return nb::none();
}

// Closes just the websocket. The manager's context is left in place, and leave() still exits it.
Task<nb::object> close_connection(nb::object self, nb::object code, nb::object reason) {
  co_await await_py(nb::cast<Connection&>(self).ws.attr("close")(code, reason));
  co_return nb::none();
}

// Percent-encodes one key or value of the query. str() comes first, so numbers work: 5 gives "5".
// The empty `safe` makes quote escape "/" as well, which it keeps by default: "a/b" gives "a%2Fb".
std::string encoded(nb::handle value) {
  static constinit rt::py::Once quote{[] { return rt::py::lookup("urllib.parse.quote"); }};
  return nb::cast<std::string>(quote(nb::str(value), nb::arg("safe") = ""));
}

// The websocket URL: the websocket base URL, else the base URL with ws(s), plus
// "/realtime", its own query, the model and the extra query.
std::string realtime_url(const Manager& m) {
  nb::object base = m.client.attr("websocket_base_url");
  // base_url goes through str() because it need not be a Python string, while a websocket_base_url
  // that is set has to be one.
  std::string url = base.is_none() ? nb::cast<std::string>(nb::str(m.client.attr("base_url")))
                                   : nb::cast<std::string>(base);
  // Only the ordinary base URL has its scheme changed; a websocket base URL is taken as the caller
  // wrote it.
  if (base.is_none()) {
    if (url.rfind("https://", 0) == 0) url = "wss://" + url.substr(8);
    else if (url.rfind("http://", 0) == 0) url = "ws://" + url.substr(7);
  }
  std::string query;
  // The query is cut off first so that "/realtime" lands on the path: "v1/?x=1" splits into "v1/"
  // and "x=1", and with model m the result is "v1/realtime?x=1&model=m".
  if (size_t q = url.find('?'); q != std::string::npos) {
    // Kept as written, without encoding it again; only the pairs added below are encoded.
    query = url.substr(q + 1);
    url.resize(q);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/realtime";
  auto add = [&](nb::handle key, nb::handle value) {
    // The separator is needed only between pairs, so the first one added to an empty query goes
    // without it.
    if (!query.empty()) query += '&';
    query += encoded(key) + "=" + encoded(value);
  };
  if (!m.model.is_none()) add(nb::str("model"), m.model);
  // These pairs are appended, not merged: a key already in the query, such as "model", then
  // appears twice.
  if (!m.extra_query.is_none())
    for (auto [k, v] : nb::cast<nb::dict>(m.extra_query)) add(k, v);
  // Without any pair the "?" is left out too.
  return query.empty() ? url : url + "?" + query;
}

// Serves both `enter` and `__aenter__`. It builds the URL and headers, opens the websocket's own
// context, and records the result in the manager for leave().
Task<nb::object> enter(nb::object self) {
  Manager& m = nb::cast<Manager&>(self);
  // One open connection per manager, since a second would overwrite the context that leave() has
  // to exit. After leave() the manager can be entered again.
  if (m.connection.is_valid()) rt::py::raise_type_error("this realtime connection is already open");
  nb::dict headers;
  headers["Authorization"] = nb::str(("Bearer " + nb::cast<std::string>(m.client.attr("api_key"))).c_str());
  // Applied after Authorization, so an extra header under that same key replaces the one made from
  // the API key.
  if (!m.extra_headers.is_none())
    for (auto [k, v] : nb::cast<nb::dict>(m.extra_headers)) headers[k] = v;
  nb::object connect = rt::py::lookup("ravu_inference._websocket.connect");
  nb::object context = connect(nb::str(realtime_url(m).c_str()), headers);
  // Awaited before anything is stored: if opening fails, the manager is unchanged and can be
  // entered again.
  nb::object ws = co_await await_py(context.attr("__aenter__")());
  // The manager is looked up afresh after the suspension, before it is written to.
  Manager& after = nb::cast<Manager&>(self);
  after.context = context;
  // The null document is the empty `spare` slot the connection starts with.
  after.connection = nb::cast(Connection{ws, nullptr});
  co_return after.connection;
}

// The websocket's context sees the error leaving this one (it marks a message refused
// over the size limit as the client's own refusal).
Task<nb::object> leave(nb::object self, nb::object exc) {
  Manager& m = nb::cast<Manager&>(self);
  // Both members are reset before the await, so a second leave() during or after this one finds no
  // context and does not exit it twice.
  nb::object context = m.context;
  m.context = nb::object();
  m.connection = nb::object();
  // Without an open context, as when enter() was not called or failed, there is nothing to exit.
  // `*exc` spreads the three values into type, error and traceback.
  if (context.is_valid()) co_await await_py(context.attr("__aexit__")(*exc));
  // False tells Python not to swallow an error raised inside the `async with` block.
  co_return nb::bool_(false);
}

// Called from connect(), so a wrong type is reported there, before a connection is tried. It also
// lets realtime_url() and enter() cast to a dict after nothing more than a None test.
nb::object mapping_or_none(nb::handle value, const char* name) {
  if (value.is_none()) return nb::none();
  if (!PyDict_Check(value.ptr())) rt::py::raise_type_error(std::string(name) + " must be a dict");
  return nb::borrow(value);
}

}  // namespace

nb::object openai_realtime(nb::handle client) { return nb::cast(Realtime{nb::borrow(client)}); }

void bind_openai_realtime(nb::module_& m) {
  using namespace nb::literals;
  // The default of the optional keywords below. A plain handle is enough, because Python's None
  // exists for as long as the interpreter does.
  const nb::handle none = nb::none();
  nb::class_<Connection>(m, "AsyncRealtimeConnection",
                         "An open realtime connection: client events out, server events in.")
      .def("send", rt::coro::async_fn("AsyncRealtimeConnection.send", send), "event"_a,
           "Sends one client event (a dict, or an event model).")
      .def("recv", rt::coro::async_fn("AsyncRealtimeConnection.recv", recv),
           "The next server event, as a read-only wire object.")
      .def("close", rt::coro::async_fn("AsyncRealtimeConnection.close", close_connection),
           "code"_a = 1000, "reason"_a = "")
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](nb::object self) {
        // Wrapped by hand as a coroutine over next(), which turns a normal close into the end of
        // the `async for`.
        return rt::coro::to_python(next(std::move(self)), std::string("AsyncRealtimeConnection.__anext__"));
      })
      .def_prop_ro("session", [](nb::handle self) { return nb::cast(SessionResource{nb::borrow(self)}); })
      .def_prop_ro("conversation", [](nb::handle self) { return nb::cast(ConversationResource{nb::borrow(self)}); })
      .def_prop_ro("response", [](nb::handle self) { return nb::cast(ResponseResource{nb::borrow(self)}); })
      .def_prop_ro("input_audio_buffer", [](nb::handle self) { return nb::cast(AudioBufferResource{nb::borrow(self)}); });
  nb::class_<SessionResource>(m, "AsyncRealtimeSessionResource")
      .def("update", [](const SessionResource& r, nb::object session, nb::object event_id) {
        // `session` has no default, so leaving it out is a TypeError from the binding; an event_id
        // left out is dropped by send_event().
        return send_event(r.connection, "session.update", {{"session", session}, {"event_id", event_id}});
      }, nb::kw_only(), "session"_a, "event_id"_a.none() = none);
  nb::class_<ItemResource>(m, "AsyncRealtimeConversationItemResource")
      .def("create", [](const ItemResource& r, nb::object item, nb::object event_id, nb::object previous) {
        // The members are listed in the order they are to have in the JSON text, which differs
        // from nothing the caller controls: keyword order has no effect.
        return send_event(r.connection, "conversation.item.create",
                          {{"item", item}, {"event_id", event_id}, {"previous_item_id", previous}});
      }, nb::kw_only(), "item"_a, "event_id"_a.none() = none, "previous_item_id"_a.none() = none);
  nb::class_<ConversationResource>(m, "AsyncRealtimeConversationResource")
      .def_prop_ro("item", [](const ConversationResource& r) { return nb::cast(ItemResource{r.connection}); });
  nb::class_<ResponseResource>(m, "AsyncRealtimeResponseResource")
      .def("create", [](const ResponseResource& r, nb::object event_id, nb::object response) {
        // Both members are optional; with neither given, the event holds nothing but its type.
        return send_event(r.connection, "response.create", {{"event_id", event_id}, {"response", response}});
      }, nb::kw_only(), "event_id"_a.none() = none, "response"_a.none() = none)
      .def("cancel", [](const ResponseResource& r, nb::object event_id, nb::object response_id) {
        return send_event(r.connection, "response.cancel", {{"event_id", event_id}, {"response_id", response_id}});
      }, nb::kw_only(), "event_id"_a.none() = none, "response_id"_a.none() = none);
  nb::class_<AudioBufferResource>(m, "AsyncRealtimeInputAudioBufferResource")
      .def("append", [](const AudioBufferResource& r, nb::object audio, nb::object event_id) {
        return send_event(r.connection, "input_audio_buffer.append", {{"audio", audio}, {"event_id", event_id}});
      }, nb::kw_only(), "audio"_a, "event_id"_a.none() = none)
      .def("commit", [](const AudioBufferResource& r, nb::object event_id) {
        return send_event(r.connection, "input_audio_buffer.commit", {{"event_id", event_id}});
      }, nb::kw_only(), "event_id"_a.none() = none)
      .def("clear", [](const AudioBufferResource& r, nb::object event_id) {
        return send_event(r.connection, "input_audio_buffer.clear", {{"event_id", event_id}});
      }, nb::kw_only(), "event_id"_a.none() = none);
  nb::class_<Manager>(m, "AsyncRealtimeConnectionManager",
                      "`async with client.realtime.connect(model=...) as connection`.")
      .def("enter", rt::coro::async_fn("AsyncRealtimeConnectionManager.enter", enter),
           "Opens the connection; the caller closes it.")
      .def("__aenter__", rt::coro::async_fn("AsyncRealtimeConnectionManager.__aenter__", enter))
      .def("__aexit__", [](nb::object self, nb::args args) {
        // Python passes type, error and traceback. With any other number of arguments, such as a
        // bare call, three Nones stand in, so leave() can spread three values in each case.
        nb::object exc = nb::len(args) == 3 ? nb::object(args) : nb::object(nb::make_tuple(nb::none(), nb::none(), nb::none()));
        return rt::coro::to_python(leave(std::move(self), std::move(exc)),
                                   std::string("AsyncRealtimeConnectionManager.__aexit__"));
      });
  nb::class_<Realtime>(m, "AsyncRealtime", "`client.realtime`.")
      .def("connect", [](const Realtime& r, nb::object model, nb::object extra_query,
                         nb::object extra_headers, nb::object options) {
        if (!options.is_none() && !PyDict_Check(options.ptr()))
          rt::py::raise_type_error("websocket_connection_options must be a dict");
        // Nothing is opened here. The two last members start invalid, which is the state enter()
        // and leave() test for.
        return Manager{r.client, model, mapping_or_none(extra_query, "extra_query"),
                       mapping_or_none(extra_headers, "extra_headers"), nb::object(), nb::object()};
      }, nb::kw_only(), "model"_a.none() = none, "extra_query"_a.none() = none,
         "extra_headers"_a.none() = none, "websocket_connection_options"_a.none() = none,
         "A realtime connection manager for the model.");
}

}  // namespace inference::providers
