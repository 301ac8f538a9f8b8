// The resources of the OpenAI API client behind the invoker's operations: `files`,
// `batches`, `vector_stores` and `vector_stores.files`, with the provider library's
// keyword names. Listings are pagers: awaiting one gives its first page, iterating it
// walks every item of every page.
#include <algorithm>
#include <set>
#include <string>

#include "inference/_providers/api_call.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/listing.h"
#include "inference/_providers/openai_client.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers {
namespace {

// One call: where it goes, which parameters fill the path (the first by position or
// keyword, the others by keyword), which keywords it takes besides the request options,
// and how its reply is read.
struct Route {
  // Given to bind_call as the method's name and, behind the module name, used to name the
  // coroutine.
  const char* qualname;
  const char* method;
  const char* path;  // "{name}" stands for the path parameter `name`
  // The order counts: the first name is the one that may be given by position, wherever it stands
  // in the path.
  std::initializer_list<const char*> ids;
  std::initializer_list<const char*> fields;
  // Each of these names also appears in `fields`.
  std::initializer_list<const char*> required;
  // Tells place_fields() where the keyword fields go: query, JSON body or multipart form.
  Body where;
  Reply reply;
  bool assistants = false;  // the vector-store calls carry "OpenAI-Beta: assistants=v2"
  bool pages = false;       // a listing: the call gives a pager
};

const Route kFilesCreate{"AsyncFiles.create", "POST", "files", {}, {"file", "purpose", "expires_after"},
                         {"file", "purpose"}, Body::Multipart, Reply::Json};
// `assistants` has to be spelled out as false here to reach `pages`, the last member.
const Route kFilesList{"AsyncFiles.list", "GET", "files", {}, {"after", "limit", "order", "purpose"},
                       {}, Body::Query, Reply::Json, false, true};
const Route kFilesRetrieve{"AsyncFiles.retrieve", "GET", "files/{file_id}", {"file_id"}, {}, {},
                           Body::Query, Reply::Json};
// The one route with a binary reply; prepare() adds an Accept header for it.
const Route kFilesContent{"AsyncFiles.content", "GET", "files/{file_id}/content", {"file_id"}, {}, {},
                          Body::Query, Reply::Binary};
const Route kFilesDelete{"AsyncFiles.delete", "DELETE", "files/{file_id}", {"file_id"}, {}, {},
                         Body::Query, Reply::Json};

const Route kBatchesCreate{"AsyncBatches.create", "POST", "batches", {},
                           {"completion_window", "endpoint", "input_file_id", "metadata",
                            "output_expires_after"},
                           {"completion_window", "endpoint", "input_file_id"}, Body::Json, Reply::Json};
const Route kBatchesRetrieve{"AsyncBatches.retrieve", "GET", "batches/{batch_id}", {"batch_id"}, {}, {},
                             Body::Query, Reply::Json};
const Route kBatchesList{"AsyncBatches.list", "GET", "batches", {}, {"after", "limit"}, {},
                         Body::Query, Reply::Json, false, true};
const Route kBatchesCancel{"AsyncBatches.cancel", "POST", "batches/{batch_id}/cancel", {"batch_id"}, {},
                           {}, Body::Json, Reply::Json};

// Nothing is required, so a store can be created without arguments.
const Route kStoresCreate{"AsyncVectorStores.create", "POST", "vector_stores", {},
                          {"chunking_strategy", "description", "expires_after", "file_ids", "metadata",
                           "name"},
                          {}, Body::Json, Reply::Json, true};
// A walk over the pages sets `after` anew for each page and repeats the caller's other fields as
// given.
const Route kStoresList{"AsyncVectorStores.list", "GET", "vector_stores", {},
                        {"after", "before", "limit", "order"}, {}, Body::Query, Reply::Json, true, true};
const Route kStoresDelete{"AsyncVectorStores.delete", "DELETE", "vector_stores/{vector_store_id}",
                          {"vector_store_id"}, {}, {}, Body::Query, Reply::Json, true};
const Route kStoreFilesCreate{"AsyncVectorStoreFiles.create", "POST", "vector_stores/{vector_store_id}/files",
                              {"vector_store_id"}, {"file_id", "attributes", "chunking_strategy"},
                              {"file_id"}, Body::Json, Reply::Json, true};
// file_id comes first in the ids although it is last in the path, so the call reads retrieve("f1",
// vector_store_id="v1").
const Route kStoreFilesRetrieve{"AsyncVectorStoreFiles.retrieve", "GET",
                                "vector_stores/{vector_store_id}/files/{file_id}",
                                {"file_id", "vector_store_id"}, {}, {}, Body::Query, Reply::Json, true};

struct Prepared {
  Call call;
  CallOptions options;
  nb::dict fields;  // the keyword fields as given (a listing's next page starts from them)
};

// Turns a route and Python arguments into a request without sending it. request() uses it for a
// direct call, and fetch_page() runs it again for each page of a listing.
Prepared prepare(const Route& r, nb::handle args, nb::handle kwargs) {
  // At most one path parameter is positional: min(0, 1) = 0 for files.create, min(1, 1) = 1 for
  // batches.retrieve, and min(2, 1) = 1 for the retrieve of a vector store's file.
  BoundCall bound = bind_call({.qualname = r.qualname, .path = r.path, .params = names(r.ids),
                               .positional = std::min<size_t>(r.ids.size(), 1), .fields = names(r.fields),
                               .required = names(r.required)},
                              args, kwargs);
  Prepared p;
  // The options move first, which is why place_fields() below reads extra_body from `p` and not
  // from `bound`.
  p.options = std::move(bound.options);
  p.call.method = r.method;
  p.call.path = std::move(bound.path);
  p.call.reply = r.reply;
  if (r.reply == Reply::Binary) p.call.headers.emplace_back("Accept", "application/binary");
  if (r.assistants) p.call.headers.emplace_back("OpenAI-Beta", "assistants=v2");
  // Has to run before bound.fields is moved away on the next line.
  place_fields(r.where, bound.fields, p.options.extra_body, p.call);
  p.fields = std::move(bound.fields);
  return p;
}

// Takes its arguments by value so that the coroutine frame owns them until the reply arrives.
rt::coro::Task<nb::object> perform(nb::object client, Call call, CallOptions options) {
  co_return co_await openai_api(client).send(std::move(call), std::move(options));
}

// --- listings -------------------------------------------------------------------------

struct Pager;

// One page of a listing: its items and cursors, and the way to the next page.
struct Page {
  nb::object client;
  // Points to one of the constants above, which outlive every page.
  const Route* route;
  // The fields this page was asked for, including the `after` that led to it.
  nb::dict fields;
  // The caller's request options, kept so that a following page is fetched with the same ones.
  CallOptions options;
  nb::object reply;  // the wire object of the page
};

// A `data` member that is missing or null reads as an empty list, so callers can take its length
// without a check.
nb::object page_data(const Page& p) {
  nb::object data = nb::getattr(p.reply, "data", nb::none());
  return data.is_none() ? nb::object(nb::list()) : data;
}

// More pages need both a true `has_more` and at least one item here. An empty page ends the walk
// even if the provider claims more, and next_cursor() relies on that when it takes the last item.
bool page_has_more(const Page& p) {
  nb::object more = nb::getattr(p.reply, "has_more", nb::none());
  return !more.is_none() && PyObject_IsTrue(more.ptr()) == 1 && nb::len(page_data(p)) > 0;
}

// The cursor of the page after `p`: the id of its last item (none ends the walk, as the
// provider's library has it; an id of another type is refused before it names a page).
nb::object next_cursor(const Page& p) {
  nb::object data = page_data(p);
  // Needs a page with items, which page_has_more() has established for both callers: with 3 items
  // this reads index 2, with none the index would be invalid.
  nb::object last = data[nb::len(data) - 1];
  return checked(nb::getattr(last, "id", nb::none()), JsonType::Text, "data.id");
}

// Shared by awaiting a pager, iterating it and get_next_page. The result is a Page that carries
// all that is needed to fetch the one after it.
rt::coro::Task<nb::object> fetch_page(nb::object client, const Route* route, nb::dict fields,
                                      CallOptions options) {
  // The request is rebuilt from the fields alone, so a changed `after` reaches the query. The
  // options prepare() binds here go unused: those of the original call travel separately.
  Prepared p = prepare(*route, nb::handle(), fields);
  // send() consumes its options, so it gets a copy and the originals go into the Page for the next
  // fetch.
  CallOptions for_page = options;
  nb::object reply = checked_page(co_await openai_api(client).send(std::move(p.call), std::move(for_page)));
  co_return nb::cast(Page{client, route, std::move(fields), std::move(options), reply});
}

rt::coro::Task<nb::object> next_page(nb::object self) {
  Page& p = nb::cast<Page&>(self);
  // Checked before anything is sent. Callers can ask has_next_page() first to avoid the error.
  if (!page_has_more(p)) throw std::runtime_error("No more pages to fetch.");
  // Copied because the dict belongs to this page: writing the cursor into it would change what the
  // page records about its own request.
  nb::dict fields = nb::steal<nb::dict>(PyDict_Copy(p.fields.ptr()));
  // Replaces the cursor of this page, if it had one: when the last item has the id "file_9", the
  // next request carries after=file_9 beside the unchanged limit and order.
  fields["after"] = next_cursor(p);
  co_return co_await fetch_page(p.client, p.route, std::move(fields), p.options);
}

// The pager a listing call returns: awaitable (the first page) and asynchronously
// iterable (every item, page after page, while the provider has more and the cursor is
// new).
struct Pager {
  nb::object client;
  const Route* route;
  // The fields of the original call. They stay as given while the pager is iterated, since cursors
  // are written to copies.
  nb::dict fields;
  CallOptions options;
  // Where the iteration stands. Awaiting the pager does not touch it, so a first page fetched that
  // way does not advance a walk.
  ListingWalk walk;
};

// Sends a new request on each await; the page is not kept in the pager.
rt::coro::Task<nb::object> first_page(nb::object self) {
  Pager& p = nb::cast<Pager&>(self);
  co_return co_await fetch_page(p.client, p.route, p.fields, p.options);
}

// One `__anext__` step. The three lambdas tell the shared walk how to fetch a page, list its items
// and find its next cursor; the walk's state lives in the pager between steps.
rt::coro::Task<nb::object> next_item(nb::object self) {
  // The reference stays valid across the awaits because `self`, held in the coroutine frame, keeps
  // the pager alive.
  Pager& p = nb::cast<Pager&>(self);
  auto page = [&p](std::optional<PageCursor> cursor) {
    // Without a cursor this is the pager's own dict, not a copy, which is fine as it is not
    // written to in that case.
    nb::dict fields = p.fields;
    if (cursor) {
      // A copy takes the cursor, so the pager's own fields still describe the first page.
      fields = nb::steal<nb::dict>(PyDict_Copy(p.fields.ptr()));
      fields[cursor->first] = cursor->second;
    }
    return fetch_page(p.client, p.route, std::move(fields), p.options);
  };
  auto items = [](nb::handle page) { return page_data(nb::cast<Page&>(page)); };
  auto next = [](nb::handle page) -> std::optional<PageCursor> {
    const Page& current = nb::cast<Page&>(page);
    // Comes before next_cursor(), which needs a page with items. An empty optional tells the walk
    // that this was the last page.
    if (!page_has_more(current)) return std::nullopt;
    nb::object cursor = next_cursor(current);
    // A last item without an id gives no place to continue from, so the walk ends here too.
    if (cursor.is_none()) return std::nullopt;
    return PageCursor{"after", std::move(cursor)};
  };
  co_return co_await next_listed_item(self, p.walk, page, items, next);
}

// Lets Python's cycle collector see through the pager: its C++ members hold Python references the
// collector cannot find by itself.
int pager_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types own a reference to their type, so the type has to be visited as well.
  Py_VISIT(Py_TYPE(self));
  // The collector may run before the C++ object is constructed, when its members cannot be read
  // yet.
  if (!nb::inst_ready(self)) return 0;
  Pager* p = nb::inst_ptr<Pager>(self);
  Py_VISIT(p->client.ptr());
  Py_VISIT(p->fields.ptr());
  return p->walk.traverse(visit, arg);
}

int pager_clear(PyObject* self) {
  // The same guard as in pager_traverse(): there is nothing to clear before construction.
  if (!nb::inst_ready(self)) return 0;
  nb::inst_ptr<Pager>(self)->walk.clear();
  return 0;
}

PyType_Slot pager_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(pager_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pager_clear)},
    {0, nullptr},
};

// --- resources ------------------------------------------------------------------------

struct Resource {
  // Owns the client, so a resource kept in a variable remains usable by itself.
  nb::object client;
};
// These types add no members; they are distinct so that each can be bound as a Python class with
// its own methods, while request() takes them all as Resource.
struct AsyncFiles : Resource {};
struct AsyncBatches : Resource {};
struct AsyncVectorStores : Resource {};
struct AsyncVectorStoreFiles : Resource {};

nb::object request(const Route& r, const Resource& res, const nb::args& args, const nb::kwargs& kwargs) {
  // A closed client is refused at once, before the arguments are looked at, for direct calls and
  // listings alike.
  check_open(openai_api(res.client).closed());
  // Runs in the call itself, so wrong arguments are reported there and not at the await.
  Prepared p = prepare(r, args, kwargs);
  std::string qualname = std::string(kOpenAIClientModule) + "." + r.qualname;
  // The pager keeps the fields and the address of the route, and drops the prepared call:
  // fetch_page() builds one per page. The route therefore has to be a constant that outlives the
  // pager.
  if (r.pages) {
    // Checked now, sent when awaited or iterated.
    return nb::cast(Pager{res.client, &r, std::move(p.fields), std::move(p.options), {}});
  }
  return rt::coro::to_python(perform(res.client, std::move(p.call), std::move(p.options)), qualname);
}

// The lambda holds the route by reference for as long as the Python class exists, so pass it only
// the file-level constants, not a local Route.
template <class R>
void def_call(nb::class_<R>& cls, const char* name, const Route& route, const char* doc) {
  cls.def(name, [&route](const R& self, nb::args args, nb::kwargs kwargs) {
    return request(route, self, args, kwargs);
  }, doc);
}

}  // namespace

// Any name other than "files" and "batches" gives the vector stores, so a new resource needs its
// own test before the last line.
nb::object openai_resource(std::string_view name, nb::handle client) {
  nb::object c = nb::borrow(client);
  if (name == "files") return nb::cast(AsyncFiles{{c}});
  if (name == "batches") return nb::cast(AsyncBatches{{c}});
  return nb::cast(AsyncVectorStores{{c}});
}

void bind_openai_resources(nb::module_& m) {
  // The `__await__` lambda below copies this string, because it is called long after this function
  // has returned.
  const std::string q = std::string(kOpenAIClientModule) + ".";
  nb::class_<Page>(m, "AsyncPage", "One page of a listing.")
      .def_prop_ro("data", [](const Page& p) { return page_data(p); })
      .def_prop_ro("has_more", [](const Page& p) { return nb::getattr(p.reply, "has_more", nb::none()); })
      .def_prop_ro("first_id", [](const Page& p) { return nb::getattr(p.reply, "first_id", nb::none()); })
      .def_prop_ro("last_id", [](const Page& p) { return nb::getattr(p.reply, "last_id", nb::none()); })
      .def_prop_ro("object", [](const Page& p) { return nb::getattr(p.reply, "object", nb::none()); })
      .def("has_next_page", [](const Page& p) { return page_has_more(p); })
      .def("get_next_page", rt::coro::async_fn(q + "AsyncPage.get_next_page", next_page))
      .def("model_dump", [](const Page& p) { return p.reply.attr("model_dump")(); })
      .def("__len__", [](const Page& p) { return nb::len(page_data(p)); });
  nb::class_<Pager>(m, "AsyncPaginator", "A listing: await it for its first page, iterate it for every item.",
                    nb::type_slots(pager_slots))
      .def("__await__", [q](nb::object self) {
        // Python requires `__await__` to return an iterator, not a coroutine, so the coroutine's
        // own `__await__()` is called on it.
        return rt::coro::to_python(first_page(std::move(self)), q + "AsyncPaginator.__await__").attr("__await__")();
      })
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", rt::coro::async_fn(q + "AsyncPaginator.__anext__", next_item));

  nb::class_<AsyncFiles> files(m, "AsyncFiles", "`client.files`.");
  def_call(files, "create", kFilesCreate, "POST /files (multipart): uploads a file.");
  def_call(files, "list", kFilesList, "GET /files: a pager of the stored files.");
  def_call(files, "retrieve", kFilesRetrieve, "GET /files/{file_id}.");
  def_call(files, "content", kFilesContent, "GET /files/{file_id}/content: the file's bytes.");
  def_call(files, "delete", kFilesDelete, "DELETE /files/{file_id}.");

  nb::class_<AsyncBatches> batches(m, "AsyncBatches", "`client.batches`.");
  def_call(batches, "create", kBatchesCreate, "POST /batches.");
  def_call(batches, "retrieve", kBatchesRetrieve, "GET /batches/{batch_id}.");
  def_call(batches, "list", kBatchesList, "GET /batches: a pager of the batch jobs.");
  def_call(batches, "cancel", kBatchesCancel, "POST /batches/{batch_id}/cancel.");

  nb::class_<AsyncVectorStoreFiles> store_files(m, "AsyncVectorStoreFiles", "`client.vector_stores.files`.");
  def_call(store_files, "create", kStoreFilesCreate, "POST /vector_stores/{vector_store_id}/files.");
  def_call(store_files, "retrieve", kStoreFilesRetrieve,
           "GET /vector_stores/{vector_store_id}/files/{file_id}.");

  nb::class_<AsyncVectorStores> stores(m, "AsyncVectorStores", "`client.vector_stores`.");
  def_call(stores, "create", kStoresCreate, "POST /vector_stores.");
  def_call(stores, "list", kStoresList, "GET /vector_stores: a pager of the vector stores.");
  def_call(stores, "delete", kStoresDelete, "DELETE /vector_stores/{vector_store_id}.");
  // Built anew on each read around the same client; the store is named in each call through
  // vector_store_id.
  stores.def_prop_ro("files", [](const AsyncVectorStores& s) { return nb::cast(AsyncVectorStoreFiles{{s.client}}); });
}

}  // namespace inference::providers
