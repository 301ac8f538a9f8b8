// The `client.beta` resources of our Anthropic client behind the invoker's operations:
// `messages.batches`, `files`, `skills` and `skills.versions`, with the provider
// library's keyword names. Listings are pagers: awaiting one gives its first page,
// iterating it walks every item of every page.
#include <set>
#include <string>

#include "inference/_providers/anthropic_client.h"
#include "inference/_providers/listing.h"
#include "rt/json/wire.h"

namespace inference::providers::anthropic {

// Each row here describes one beta call. The classes bound at the end turn a Python method call
// into a request built from its row. A plain call goes through `request`, which prepares it at
// once and returns a coroutine around `perform`. A listing gives a `Pager` instead, which keeps
// the arguments and prepares them again for each page it fetches. Batch results have their own
// coroutine, which reads the batch first and then opens a JSON Lines stream. The rows must have
// static storage, because pagers and bound methods keep pointers or references to them.
constexpr const char* kBatchesBeta = "message-batches-2024-09-24";
constexpr const char* kFilesBeta = "files-api-2025-04-14";
constexpr const char* kSkillsBeta = "skills-2025-10-02";

// Rows are positional aggregates, so the order of the values must follow `Call`. Here the first
// `{}` means no path parameters, and "requests" is both the one body field and the one required
// name. `reply` and `paging` are left out and fall back to Json and None. The `extern`
// declarations in the header give these constants external linkage.
const Call kBatchesCreate{"AsyncBatches.create", "POST", "v1/messages/batches", {}, {"requests"},
                          {"requests"}, Body::Json, true, kBatchesBeta, false};
const Call kBatchesRetrieve{"AsyncBatches.retrieve", "GET", "v1/messages/batches/{message_batch_id}",
                            {"message_batch_id"}, {}, {}, Body::None, true, kBatchesBeta, false};
// Both cursors are accepted because the walk can go either way; `next_cursor` picks the direction
// from the caller's keywords.
const Call kBatchesList{"AsyncBatches.list", "GET", "v1/messages/batches", {},
                        {"after_id", "before_id", "limit"}, {}, Body::Query, true, kBatchesBeta, false,
                        Reply::Json, Paging::AfterId};
const Call kBatchesCancel{"AsyncBatches.cancel", "POST", "v1/messages/batches/{message_batch_id}/cancel",
                          {"message_batch_id"}, {}, {}, Body::None, true, kBatchesBeta, false};

const Call kFilesUpload{"AsyncFiles.upload", "POST", "v1/files", {}, {"file"}, {"file"}, Body::Multipart,
                        true, kFilesBeta, false};
const Call kFilesList{"AsyncFiles.list", "GET", "v1/files", {}, {"after_id", "before_id", "limit"}, {},
                      Body::Query, true, kFilesBeta, false, Reply::Json, Paging::AfterId};
const Call kFilesRetrieveMetadata{"AsyncFiles.retrieve_metadata", "GET", "v1/files/{file_id}", {"file_id"},
                                  {}, {}, Body::None, true, kFilesBeta, false};
// `Reply::Binary` has to be spelled out, since a row that leaves the reply out is read as JSON.
const Call kFilesDownload{"AsyncFiles.download", "GET", "v1/files/{file_id}/content", {"file_id"}, {}, {},
                          Body::None, true, kFilesBeta, false, Reply::Binary};
const Call kFilesDelete{"AsyncFiles.delete", "DELETE", "v1/files/{file_id}", {"file_id"}, {}, {},
                        Body::None, true, kFilesBeta, false};

// The required list is empty, so this row by itself demands neither field.
const Call kSkillsCreate{"AsyncSkills.create", "POST", "v1/skills", {}, {"display_title", "files"}, {},
                         Body::Multipart, true, kSkillsBeta, false};
// This listing and the versions listing move on by page token, so they take "page" where the other
// listings take the two id cursors.
const Call kSkillsList{"AsyncSkills.list", "GET", "v1/skills", {}, {"limit", "page", "source"}, {},
                       Body::Query, true, kSkillsBeta, false, Reply::Json, Paging::PageToken};
const Call kSkillsRetrieve{"AsyncSkills.retrieve", "GET", "v1/skills/{skill_id}", {"skill_id"}, {}, {},
                           Body::None, true, kSkillsBeta, false};
const Call kSkillsDelete{"AsyncSkills.delete", "DELETE", "v1/skills/{skill_id}", {"skill_id"}, {}, {},
                         Body::None, true, kSkillsBeta, false};
const Call kVersionsCreate{"AsyncVersions.create", "POST", "v1/skills/{skill_id}/versions", {"skill_id"},
                           {"files"}, {}, Body::Multipart, true, kSkillsBeta, false};
const Call kVersionsList{"AsyncVersions.list", "GET", "v1/skills/{skill_id}/versions", {"skill_id"},
                         {"limit", "page"}, {}, Body::Query, true, kSkillsBeta, false, Reply::Json,
                         Paging::PageToken};
// The order of the path parameters is the positional order, and it differs from the URL: the first
// positional argument is the version, the second the skill. With "v" and "s" the path becomes
// v1/skills/s/versions/v. Swapping the names would change what positional callers ask for.
const Call kVersionsRetrieve{"AsyncVersions.retrieve", "GET", "v1/skills/{skill_id}/versions/{version}",
                             {"version", "skill_id"}, {}, {}, Body::None, true, kSkillsBeta, false};
const Call kVersionsDelete{"AsyncVersions.delete", "DELETE", "v1/skills/{skill_id}/versions/{version}",
                           {"version", "skill_id"}, {}, {}, Body::None, true, kSkillsBeta, false};

namespace {

constexpr const char* kModule = "ravu_inference._providers.anthropic_client";

// The dotted name a coroutine carries on the Python side, for example
// ravu_inference._providers.anthropic_client.AsyncFiles.upload.
std::string qualified(const Call& c) { return std::string(kModule) + "." + c.qualname; }

// One page of a listing, refused when it is no page.
rt::coro::Task<nb::object> fetch(nb::object client, const Call* c, nb::tuple args, nb::dict kwargs) {
  // Arguments are prepared anew for each page, so a cursor put into `kwargs` takes the same route
  // as one the caller passed. The coroutine takes its Python objects by value, which keeps them
  // alive while it is suspended.
  Prepared p = prepare(*c, args, kwargs);
  nb::object page = co_await perform(*api_of(client), std::move(p));
  // The members demanded of the page are the ones `next_cursor` reads for the same kind of paging,
  // so the two must change together.
  if (c->paging == Paging::PageToken) co_return checked_page(std::move(page), {"next_page"});
  co_return checked_page(std::move(page), {"first_id", "last_id"});
}

// --- listings -------------------------------------------------------------------------

// The listing a call gives: awaitable (its first page, the reply record itself) and
// asynchronously iterable (every item, page after page, while the provider has more and
// the cursor is new).
struct Pager {
  // An owned reference, so the client outlives a pager that is still being walked.
  nb::object client;
  // Points at one of the rows above, never at a temporary.
  const Call* call;
  nb::tuple args;
  // A private copy of the caller's keywords. It is not changed during the walk, because
  // `next_cursor` reads the direction from it.
  nb::dict kwargs;
  // How far the iteration has come. Awaiting the pager fetches a first page without touching this.
  ListingWalk walk;
};

// An absent attribute and a null one both read as None, so the callers need a single test.
nb::object member_or_none(nb::handle obj, const char* name) { return nb::getattr(obj, name, nb::none()); }

nb::object page_items(nb::handle page) {
  // A page without `data` counts as an empty page, not as an error.
  nb::object data = member_or_none(page, "data");
  return data.is_none() ? nb::object(nb::list()) : data;
}

// The keyword and value that fetch the page after `page`, or nothing.
std::optional<PageCursor> next_cursor(const Pager& p, nb::handle page) {
  // A missing, null or false `has_more` ends the walk, whatever cursors the page carries.
  nb::object more = member_or_none(page, "has_more");
  if (more.is_none() || PyObject_IsTrue(more.ptr()) != 1) return std::nullopt;
  PageCursor cursor;
  if (p.call->paging == Paging::PageToken) {
    cursor = {"page", member_or_none(page, "next_page")};
  } else {
    // The direction comes from the caller's original keywords, so it holds for the whole walk. If
    // the caller gave `before_id` "b9" and the page's `first_id` is "b5", the next request has
    // `before_id` "b5". An explicit None counts as not given and walks forward by `last_id`. The
    // reference is borrowed and must not be released.
    PyObject* before = PyDict_GetItemString(p.kwargs.ptr(), "before_id");
    if (before && before != Py_None)
      cursor = {"before_id", member_or_none(page, "first_id")};
    else
      cursor = {"after_id", member_or_none(page, "last_id")};
  }
  // A null or empty cursor ends the walk even when the page claims there is more, since it names
  // no place to go on from.
  if (cursor.second.is_none() || PyObject_IsTrue(cursor.second.ptr()) != 1) return std::nullopt;
  return cursor;
}

// Each await sends a fresh request with the caller's own arguments. Holding `self` by value keeps
// the pager, and so the reference `p`, alive across the suspension.
rt::coro::Task<nb::object> first_page(nb::object self) {
  Pager& p = nb::cast<Pager&>(self);
  co_return co_await fetch(p.client, p.call, p.args, p.kwargs);
}

rt::coro::Task<nb::object> next_item(nb::object self) {
  Pager& p = nb::cast<Pager&>(self);
  // Fetches one page: without a cursor the caller's arguments go out as they are, which gives the
  // page the walk begins with.
  auto page = [&p](std::optional<PageCursor> cursor) {
    nb::dict kwargs = p.kwargs;
    if (cursor) {
      // The cursor goes into a copy, replacing one the caller gave: `limit` 20 with `after_id` "a"
      // becomes `limit` 20 with `after_id` "z". Writing into `p.kwargs` itself would alter what
      // later pages and awaits start from.
      kwargs = nb::steal<nb::dict>(PyDict_Copy(p.kwargs.ptr()));
      kwargs[cursor->first] = cursor->second;
    }
    return fetch(p.client, p.call, p.args, kwargs);
  };
  // The callbacks refer to `p` and live in this coroutine's frame, so they stay valid until the
  // awaited step is done.
  co_return co_await next_listed_item(self, p.walk, page, page_items,
                                      [&p](nb::handle current) { return next_cursor(p, current); });
}

// Reports the Python references held in C++ fields, which the collector could not see otherwise.
// The type is visited too, because an instance of a heap type owns a reference to it. A new Python
// field in `Pager` needs a visit here.
int pager_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // An instance whose C++ part is not constructed yet has no fields to read.
  if (!nb::inst_ready(self)) return 0;
  Pager* p = nb::inst_ptr<Pager>(self);
  Py_VISIT(p->client.ptr());
  Py_VISIT(p->args.ptr());
  Py_VISIT(p->kwargs.ptr());
  return p->walk.traverse(visit, arg);
}

// Breaks reference cycles that run through the client or through what the walk holds.
int pager_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  Pager* p = nb::inst_ptr<Pager>(self);
  p->client.reset();
  p->walk.clear();
  return 0;
}

// The zero entry ends the table; without it the reader of the slots would run past the array.
PyType_Slot pager_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(pager_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pager_clear)},
    {0, nullptr},
};

// --- batch results --------------------------------------------------------------------

// scheme://host:port of an absolute URL, lower-cased, with the scheme's default port;
// empty when the URL has none (or carries user information).
std::string origin_of(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first slash, question mark or hash. With none of them
  // `find_first_of` gives npos, and `substr` takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string out;
  for (char c : scheme) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out += "://";
  size_t port_at = authority.rfind(':');
  // A closing bracket after the last colon means that colon belongs to the address: [::1] has no
  // port, while [::1]:8080 has port 8080.
  if (port_at != std::string_view::npos && authority.find(']', port_at) != std::string_view::npos)
    port_at = std::string_view::npos;  // a colon inside an IPv6 literal
  std::string_view host = authority.substr(0, port_at);
  for (char c : host) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = port_at == std::string_view::npos ? "" : std::string(authority.substr(port_at + 1));
  // Filling in the default port makes an address that spells it out equal to one that does not:
  // scheme HTTPS with host Api gives https, api and 443 either way. The test reads `out`, which is
  // already lower-cased. Other schemes without a port keep an empty one after the colon.
  if (port.empty()) port = out.rfind("https", 0) == 0 ? "443" : out.rfind("http:", 0) == 0 ? "80" : "";
  return out + ":" + port;
}

// `results(message_batch_id)`: reads the batch, then streams its JSON Lines results. The
// key goes only to the client's own origin: a `results_url` elsewhere is not followed,
// the results are read from the batch's path under the base URL instead.
rt::coro::Task<nb::object> results(nb::object client, nb::tuple args, nb::dict kwargs) {
  // The arguments are those of `retrieve`, so that row does the checking and builds the batch's
  // path.
  Prepared read = prepare(kBatchesRetrieve, args, kwargs);
  // Options and path are copied out before `read` is moved into the first request. The second
  // request reuses both.
  CallOptions options = read.options;
  std::string batch_path = read.path;
  ApiClient& api = *api_of(client);
  Event batch = co_await send(api, std::move(read));
  // `root`, and the text views taken from it below, point into the document that `batch` owns, so
  // `batch` has to stay in scope until they have been used.
  rt::json::Element root = batch.second;
  if (!root.is_object()) raise_wrong_type("", JsonType::Object, root);
  std::optional<rt::json::Element> url = typed_member(root, "results_url", "results_url", JsonType::Text);
  if (!url || url->get_string().value_unsafe().empty()) {
    // A batch still running has no results yet: the provider's library refuses the call
    // with this text. One that has ended without them is the provider's fault.
    std::optional<rt::json::Element> status =
        typed_member(root, "processing_status", "processing_status", JsonType::Text);
    std::string_view state = status ? status->get_string().value_unsafe() : std::string_view();
    // With a status such as "in_progress" the RuntimeError below is raised; a missing status or
    // "ended" goes to the missing-member error instead.
    if (!status || state == "ended") raise_missing_member(root, "results_url");
    PyErr_SetString(PyExc_RuntimeError,
                    ("No `results_url` for the given batch; Has it finished processing? " + std::string(state)).c_str());
    throw nb::python_error();
  }
  providers::Call c;
  c.method = "GET";
  std::string_view address = url->get_string().value_unsafe();
  std::string origin = origin_of(address);
  // The test for empty matters: two addresses without a usable origin would otherwise compare
  // equal. A different scheme, host or port is enough to fall back to the batch's own path.
  if (!origin.empty() && origin == origin_of(api.settings().base_url))
    c.url = std::string(address);
  else
    c.path = batch_path + "/results";
  c.headers.emplace_back("Accept", "application/binary");
  c.reply = Reply::Stream;
  c.framing = Framing::JsonLines;
  // This request goes straight to `api.send` and not through `perform`, so the credential check is
  // made here.
  check_auth(api.settings());
  co_return co_await api.send(std::move(c), std::move(options));
}

// --- resources ------------------------------------------------------------------------

struct Resource {
  // An owned reference, so a resource kept by the caller keeps its client alive.
  nb::object client;
};
// Distinct types without members of their own, so that each can be bound as a Python class with
// its own methods.
struct AsyncBatches : Resource {};
struct AsyncFiles : Resource {};
struct AsyncSkills : Resource {};
struct AsyncVersions : Resource {};

nb::object request(const Call& c, const Resource& res, const nb::args& args, const nb::kwargs& kwargs) {
  // A foreign or closed client raises here, at the call itself, before there is a coroutine to
  // await.
  open_api(res.client);
  if (c.paging != Paging::None) {
    // Checked now, sent when awaited or iterated.
    prepare(c, args, kwargs);
    // The keywords are copied so that the pager has a dict of its own; the positional tuple is
    // immutable and can be shared. The empty braces start the walk afresh.
    return nb::cast(Pager{res.client, &c, nb::borrow<nb::tuple>(args), nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr())),
                          {}});
  }
  Prepared p = prepare(c, args, kwargs);
  // The lambda captures nothing and takes its state as parameters on purpose. Parameters are moved
  // into the coroutine's frame, whereas captures would stay in the closure, which is destroyed at
  // the end of this statement while the coroutine still has to run.
  return rt::coro::to_python(
      [](nb::object client, Prepared p) -> rt::coro::Task<nb::object> {
        co_return co_await perform(*api_of(client), std::move(p));
      }(res.client, std::move(p)),
      qualified(c));
}

// The bound lambda keeps a reference to `c`, so a row passed here must live as long as the module.
// The typed `self` ties the method to its own resource class.
template <class R>
void def_call(nb::class_<R>& cls, const char* name, const Call& c, const char* doc) {
  cls.def(name, [&c](const R& self, nb::args args, nb::kwargs kwargs) { return request(c, self, args, kwargs); },
          doc);
}

}  // namespace

// Any name other than "batches" and "files" gives the skills resource, so a new resource needs its
// own test before the last line.
nb::object beta_resource(std::string_view name, nb::handle client) {
  nb::object c = nb::borrow(client);
  if (name == "batches") return nb::cast(AsyncBatches{{c}});
  if (name == "files") return nb::cast(AsyncFiles{{c}});
  return nb::cast(AsyncSkills{{c}});
}

void bind_beta_resources(nb::module_& m) {
  const std::string q = std::string(kModule) + ".";
  // `__aiter__` returns the pager itself, so two loops over one pager share a single walk. A fresh
  // walk needs a new `list` call.
  nb::class_<Pager>(m, "AsyncPaginator", "A listing: await it for its first page, iterate it for every item.",
                    nb::type_slots(pager_slots))
      .def("__await__", [q](nb::object self) {
        // Python wants an iterator from `__await__`, so the coroutine is made first and its own
        // `__await__` result is handed back.
        return rt::coro::to_python(first_page(std::move(self)), q + "AsyncPaginator.__await__").attr("__await__")();
      })
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", rt::coro::async_fn(q + "AsyncPaginator.__anext__", next_item));

  nb::class_<AsyncBatches> batches(m, "AsyncBatches", "`client.beta.messages.batches`.");
  def_call(batches, "create", kBatchesCreate, "POST /v1/messages/batches.");
  def_call(batches, "retrieve", kBatchesRetrieve, "GET /v1/messages/batches/{message_batch_id}.");
  def_call(batches, "list", kBatchesList, "GET /v1/messages/batches: a pager of the batches.");
  def_call(batches, "cancel", kBatchesCancel, "POST /v1/messages/batches/{message_batch_id}/cancel.");
  // Bound by hand because it takes two requests, which no single row describes. Its arguments are
  // checked when the coroutine runs, not at the call as in `request`.
  batches.def("results", [q](const AsyncBatches& self, nb::args args, nb::kwargs kwargs) {
    open_api(self.client);
    nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
    return rt::coro::to_python(results(self.client, nb::borrow<nb::tuple>(args), copy), q + "AsyncBatches.results");
  }, "The results of an ended batch: a coroutine of an async iterator of result records (JSON Lines).");

  nb::class_<AsyncFiles> files(m, "AsyncFiles", "`client.beta.files`.");
  def_call(files, "upload", kFilesUpload, "POST /v1/files (multipart): stores a file.");
  def_call(files, "list", kFilesList, "GET /v1/files: a pager of the stored files.");
  def_call(files, "retrieve_metadata", kFilesRetrieveMetadata, "GET /v1/files/{file_id}.");
  def_call(files, "download", kFilesDownload, "GET /v1/files/{file_id}/content: the file's bytes.");
  def_call(files, "delete", kFilesDelete, "DELETE /v1/files/{file_id}.");

  nb::class_<AsyncVersions> versions(m, "AsyncVersions", "`client.beta.skills.versions`.");
  def_call(versions, "create", kVersionsCreate, "POST /v1/skills/{skill_id}/versions (multipart).");
  def_call(versions, "list", kVersionsList, "GET /v1/skills/{skill_id}/versions: a pager of the versions.");
  def_call(versions, "retrieve", kVersionsRetrieve, "GET /v1/skills/{skill_id}/versions/{version}.");
  def_call(versions, "delete", kVersionsDelete, "DELETE /v1/skills/{skill_id}/versions/{version}.");

  nb::class_<AsyncSkills> skills(m, "AsyncSkills", "`client.beta.skills`.");
  def_call(skills, "create", kSkillsCreate, "POST /v1/skills (multipart): publishes a skill.");
  def_call(skills, "list", kSkillsList, "GET /v1/skills: a pager of the skills.");
  def_call(skills, "retrieve", kSkillsRetrieve, "GET /v1/skills/{skill_id}.");
  def_call(skills, "delete", kSkillsDelete, "DELETE /v1/skills/{skill_id}.");
  // Makes a new object on each access; the versions resource holds nothing but the shared client.
  skills.def_prop_ro("versions", [](const AsyncSkills& s) { return nb::cast(AsyncVersions{{s.client}}); });
}

}  // namespace inference::providers::anthropic
