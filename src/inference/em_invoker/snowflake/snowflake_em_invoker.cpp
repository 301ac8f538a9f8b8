// ravu_inference.em_invoker.snowflake_em_invoker: texts through Snowflake Cortex's
// AI_EMBED, sent as SQL statements over the Snowflake connector. The texts of a call go
// as bound parameters, at most 100 per statement, their order restored by an index
// column. Connector work runs on worker threads; each invoker opens one connection, on
// first use, under a thread lock.
//
// A connection that can run asynchronous queries (the real connector's) submits each
// statement, is polled from the loop and aborts the query when the call is cancelled or
// times out; any other runs the statement on a worker thread, and a cancelled call drops
// its result.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "inference/_providers/reply_vectors.h"
#include "inference/companion.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "rt/coro/loop.h"
#include "rt/json/document.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::snowflake {
namespace {

using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

constexpr const char* kModule = "ravu_inference.em_invoker.snowflake_em_invoker";
constexpr std::string_view kRow = "SELECT {idx} AS idx, AI_EMBED(%s, %s)::ARRAY AS vector";
constexpr std::string_view kUnionAll = " UNION ALL ";
constexpr std::string_view kQuery = "SELECT idx, vector FROM ({unions}) ORDER BY idx";
constexpr size_t kMaxTexts = 100;  // texts per statement at most
constexpr double kFirstPoll = 0.05, kLongestPoll = 1.0;  // seconds between status polls

// `pattern` with its one `{name}` replaced by `value`, built by appending.
std::string fill(std::string_view pattern, std::string_view name, std::string_view value) {
  std::string placeholder = "{";
  placeholder.append(name).append("}");
  size_t at = pattern.find(placeholder);
  std::string out(pattern.substr(0, at));
  out.append(value).append(pattern.substr(at + placeholder.size()));
  return out;
}

// The statement of `count` texts: only their positions enter its text.
std::string statement(size_t count) {
  std::string unions;
  for (size_t i = 0; i < count; ++i) {
    if (i) unions.append(kUnionAll);
    unions.append(fill(kRow, "idx", std::to_string(i)));
  }
  return fill(kQuery, "unions", unions);
}

// The model name and the text, for each text in order: one pair per row.
nb::list parameters(nb::handle self, nb::handle texts) {
  nb::object model = nb::getattr(self, interned("model_name"));
  nb::list out;
  for (nb::handle t : texts) {
    out.append(model);
    out.append(t);
  }
  return out;
}

// The texts of `content` from `first`, `kMaxTexts` at most.
nb::list chunk(nb::handle content, size_t first) {
  Py_ssize_t n = PyList_GET_SIZE(content.ptr());
  Py_ssize_t end = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(first + kMaxTexts));
  return nb::steal<nb::list>(PyList_GetSlice(content.ptr(), static_cast<Py_ssize_t>(first), end));
}

// The ProviderInternalError of a bad row set, its message the parts joined (appended:
// GCC 12 at -O3 warns falsely on a literal added to a temporary string).
[[noreturn]] void bad_rows(nb::handle self, std::initializer_list<std::string_view> parts) {
  std::string message;
  for (std::string_view segment : parts) message.append(segment);
  internal_error(self, message);
}

// The vectors of one statement's rows. Row i must carry idx i and a vector: anything
// else would leave a text without its vector or give it another text's.
nb::list vectors_of(nb::handle self, nb::handle rows, size_t count, size_t first) {
  nb::list rows_list = nb::steal<nb::list>(PySequence_List(rows.ptr()));
  if (!rows_list.is_valid()) throw nb::python_error();
  size_t got = static_cast<size_t>(PyList_GET_SIZE(rows_list.ptr()));
  if (got != count)
    bad_rows(self, {"Snowflake returned ", std::to_string(got), " rows for ", std::to_string(count),
                    " texts, from item ", std::to_string(first), "."});
  nb::list out;
  for (size_t i = 0; i < count; ++i) {
    nb::handle row = PyList_GET_ITEM(rows_list.ptr(), static_cast<Py_ssize_t>(i));
    std::string item = std::to_string(first + i);
    nb::object idx, value;
    if (PySequence_Check(row.ptr()) && !PyUnicode_Check(row.ptr()) && PySequence_Size(row.ptr()) >= 2) {
      idx = nb::steal(PySequence_GetItem(row.ptr(), 0));
      value = nb::steal(PySequence_GetItem(row.ptr(), 1));
      if (!idx.is_valid() || !value.is_valid()) throw nb::python_error();
    } else {
      PyErr_Clear();
      bad_rows(self, {"Snowflake returned a row without idx and vector for item ", item, "."});
    }
    PyObject* index = PyBool_Check(idx.ptr()) ? nullptr : PyNumber_Index(idx.ptr());
    if (!index) PyErr_Clear();
    nb::object position = nb::steal(index);
    if (!position.is_valid() || PyLong_AsSsize_t(position.ptr()) != static_cast<Py_ssize_t>(i)) {
      PyErr_Clear();
      bad_rows(self, {"Snowflake returned the row of idx ", rt::py::repr(idx), " for item ", item, "."});
    }
    if (PyUnicode_Check(value.ptr())) value = rt::json::loads(nb::cast<std::string_view>(value));
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
      bad_rows(self, {"Snowflake returned no vector for item ", item, "."});
    nb::object vector = nb::steal(PySequence_List(value.ptr()));
    if (!vector.is_valid()) throw nb::python_error();
    if (std::optional<std::string> fault = providers::vector_fault(vector))
      bad_rows(self, {"Snowflake returned no vector of numbers for item ", item, ": it is ", *fault, "."});
    out.append(vector);
  }
  return out;
}

// --- blocking work, on worker threads --------------------------------------------------

// The install check of the "snowflake" extra, made when the module is defined: the
// workers that call it must not be the first to run Python for a function-local static.
rt::py::Immortal connector_check;

// The connector module; its absence raises the install hint of the "snowflake" extra.
nb::object connector() {
  connector_check("snowflake.connector", nb::arg("extras") = "snowflake");
  return rt::py::import("snowflake.connector");
}

// `body()` with the invoker's connection lock held, released also on failure.
template <class F>
auto locked(nb::handle self, F body) {
  nb::object lock = nb::getattr(self, "_connection_lock");
  lock.attr("acquire")();
  try {
    auto result = body();
    lock.attr("release")();
    return result;
  } catch (...) {
    lock.attr("release")();
    throw;
  }
}

// The invoker's connection, opened by the first caller: later callers read it without
// the lock.
nb::object connection(nb::handle self) {
  nb::object module = connector();
  nb::object open = nb::getattr(self, "_connection");
  if (!open.is_none()) return open;
  return locked(self, [&] {
    nb::object current = nb::getattr(self, "_connection");
    if (current.is_none()) {
      current = call(module.attr("connect"), nb::tuple(), nb::getattr(self, "_connection_config"));
      nb::setattr(self, "_connection", current);
    }
    return current;
  });
}

// `scope.__exit__` with the failure in flight (or none).
void leave(nb::handle scope, nb::python_error* failure) {
  if (failure)
    scope.attr("__exit__")(failure->type(), failure->value(), failure->traceback());
  else
    scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// One statement run to its end through a cursor scope: its rows.
nb::object run_statement(nb::handle self, nb::handle connection, nb::handle texts) {
  nb::object scope = connection.attr("cursor")();
  nb::object cursor = scope.attr("__enter__")();
  nb::object rows;
  try {
    cursor.attr("execute")(statement(nb::len(texts)), parameters(self, texts));
    rows = cursor.attr("fetchall")();
  } catch (nb::python_error& e) {
    leave(scope, &e);
    throw;
  }
  leave(scope, nullptr);
  return rows;
}

nb::list embed_batch(nb::handle self, nb::object texts) {
  texts = invoker::new_list(texts);
  nb::list vectors;
  size_t n = static_cast<size_t>(PyList_GET_SIZE(texts.ptr()));
  if (n == 0) return vectors;
  nb::object open = connection(self);
  for (size_t first = 0; first < n; first += kMaxTexts) {
    nb::list batch = chunk(texts, first);
    nb::object rows = run_statement(self, open, batch);
    for (nb::handle v : vectors_of(self, rows, nb::len(batch), first)) vectors.append(v);
  }
  return vectors;
}

// --- on the loop -----------------------------------------------------------------------

// Awaits `fn()` run on the loop's default executor.
Task<nb::object> on_worker(nb::object fn) {
  nb::object loop = rt::coro::running_loop();
  co_return co_await await_py(loop.attr("run_in_executor")(nb::none(), fn));
}

bool runs_async_queries(nb::handle connection) {
  return nb::hasattr(connection, "get_query_status_throw_if_error") &&
         nb::hasattr(connection, "is_still_running");
}

// Aborts the submitted query and closes its cursor (blocking). Failures there have no
// one left to reach: the call that owned the query is ending.
void abort(nb::dict query) {
  try {
    nb::object cursor = query["cursor"];
    cursor.attr("abort_query")(query["sfqid"]);
    cursor.attr("close")();
  } catch (nb::python_error&) {
  }
}

// Marks the query abandoned and, once it has an id, aborts it on a worker thread without
// waiting. Before that, the submitting job aborts it when it gets one.
void abandon(nb::dict query) {
  query["abandoned"] = nb::bool_(true);
  if (!query.contains("sfqid")) return;
  nb::object job = nb::cpp_function([query]() { abort(query); });
  try {
    rt::coro::running_loop().attr("run_in_executor")(nb::none(), job);
  } catch (nb::python_error&) {  // no loop to run it: the query ends on its own
  }
}

// One statement as an asynchronous query: submitted, polled, its rows fetched. `query`
// holds the cursor and query id once submitted, shared with the submitting job, so a
// call cancelled at any point aborts what it started.
Task<nb::object> run_async_statement(nb::object self, nb::object connection, nb::object texts) {
  nb::dict query;
  nb::object submit = nb::cpp_function([self, connection, texts, query]() {
    nb::object cursor = connection.attr("cursor")();
    try {
      cursor.attr("execute_async")(statement(nb::len(texts)), parameters(self, texts));
    } catch (nb::python_error&) {
      cursor.attr("close")();
      throw;
    }
    nb::object sfqid = cursor.attr("sfqid");
    // No Python code runs between these steps and the call's own check in `abandon`, so
    // exactly one of the two aborts a query that the call gave up.
    query["cursor"] = cursor;
    query["sfqid"] = sfqid;
    if (query.contains("abandoned")) abort(query);
  });
  nb::object rows;
  std::exception_ptr failure;
  try {
    co_await on_worker(submit);
    nb::object cursor = query["cursor"], sfqid = query["sfqid"];
    nb::object status_of = connection.attr("get_query_status_throw_if_error");
    nb::object still_running = connection.attr("is_still_running");
    for (double pause = kFirstPoll;; pause = std::min(pause * 2, kLongestPoll)) {
      // Named first: GCC 12 destroys a capturing lambda built inside a co_await twice.
      nb::object poll = nb::cpp_function([status_of, sfqid]() { return status_of(sfqid); });
      nb::object status = co_await on_worker(std::move(poll));
      if (!truthy(still_running(status))) break;
      co_await rt::coro::sleep(pause);
    }
    nb::object fetch = nb::cpp_function([cursor, sfqid]() {
      cursor.attr("get_results_from_sfqid")(sfqid);
      nb::object fetched = cursor.attr("fetchall")();
      cursor.attr("close")();
      return fetched;
    });
    rows = co_await on_worker(fetch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    abandon(query);
    std::rethrow_exception(failure);
  }
  co_return rows;
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object) {
  content = invoker::new_list(content);
  for (nb::handle item : content)
    if (!PyUnicode_Check(item.ptr())) {
      std::string message = "SnowflakeEMInvoker only supports text (str) content, got ";
      rt::py::raise_type_error(message.append(type_name_of(item)).append("."));
    }
  size_t n = static_cast<size_t>(PyList_GET_SIZE(content.ptr()));
  if (n == 0) co_return nb::list();
  nb::object opening = nb::cpp_function([self]() { return connection(self); });
  nb::object open = co_await on_worker(std::move(opening));
  if (!runs_async_queries(open)) {
    nb::object embed = nb::getattr(self, "_embed_batch");
    nb::object whole = nb::cpp_function([embed, content]() { return embed(content); });
    co_return co_await on_worker(std::move(whole));
  }
  nb::list vectors;
  for (size_t first = 0; first < n; first += kMaxTexts) {
    nb::list batch = chunk(content, first);
    nb::object rows = co_await run_async_statement(self, open, batch);
    for (nb::handle v : vectors_of(self, rows, nb::len(batch), first)) vectors.append(v);
  }
  co_return vectors;
}

// Closes the connection, under its lock, on a worker thread; the next call connects again.
Task<nb::object> release_resources(nb::object self) {
  nb::object close = nb::cpp_function([self]() {
    locked(self, [&] {
      nb::object open = nb::getattr(self, "_connection");
      nb::setattr(self, "_connection", nb::none());
      if (!open.is_none()) open.attr("close")();
      return true;
    });
  });
  co_await on_worker(close);
  co_return nb::none();
}

void init(nb::handle self, nb::object model_name, nb::object connection_config,
          nb::object default_hyperparameters, nb::object retry_config, nb::object truncation_config,
          nb::object vector_fuser, nb::object client_config, nb::object content_policy) {
  init_base(self, provider_model_id("SNOWFLAKE", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  self.attr("_connection_config") = connection_config;
  self.attr("_connection") = nb::none();
  self.attr("_connection_lock") = rt::py::lookup("threading.Lock")();
}

}  // namespace

void define_snowflake_invoker() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a module to interact with Snowflake Cortex embedding models through SQL.");
  auto text_of = [](std::string_view s) { return nb::str(s.data(), s.size()); };
  m.attr("_AI_EMBED_ROW") = text_of(kRow);
  m.attr("_UNION_ALL") = text_of(kUnionAll);
  m.attr("_AI_EMBED_QUERY") = text_of(kQuery);
  m.attr("MAX_TEXTS_PER_STATEMENT") = nb::int_(kMaxTexts);
  connector_check = optional_packages_check(kModule);
  rt::py::ClassBuilder b = subclass(
      "SnowflakeEMInvoker", kModule,
      "An invoker of Snowflake Cortex embedding models through the SQL function AI_EMBED.\n\n"
      "Supported models include `e5-base-v2`, `snowflake-arctic-embed-m-v1.5` and "
      "`snowflake-arctic-embed-l-v2.0`. Embeds texts only, at most MAX_TEXTS_PER_STATEMENT "
      "per statement, the texts bound as parameters. One connection is opened on first use "
      "and kept until `release_resources`.\n\n"
      "`connection_config` holds the keyword arguments of `snowflake.connector.connect`, for "
      "example with a password:\n"
      "    {\"user\": ..., \"password\": ..., \"account\": ..., \"warehouse\": ..., "
      "\"database\": ..., \"schema\": ...}\n"
      "or with a programmatic access token:\n"
      "    {\"user\": ..., \"account\": ..., \"authenticator\": \"programmatic_access_token\", "
      "\"token\": ..., \"warehouse\": ...}\n"
      "and further keys such as \"login_timeout\".");
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), nb::arg("connection_config"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), none("client_config"), none("content_policy"),
           "Builds the invoker; no connection is opened until the first call with a text.");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "The vectors of the texts, in input order; hyperparameters are not read.");
  b.method("_embed_batch", &embed_batch, nb::arg("self"), nb::arg("texts"),
           "Blocking: the vectors of the texts through plain statements on the connection.");
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the connection; the next call opens a new one.");
  annotate_members(b, {{"connection_config", "Mapping[str, Any]"}});
  m.attr("SnowflakeEMInvoker") = b.build();
  rt::py::set_all(m, {"SnowflakeEMInvoker", "MAX_TEXTS_PER_STATEMENT"});
}

}  // namespace inference::em_invoker::snowflake
