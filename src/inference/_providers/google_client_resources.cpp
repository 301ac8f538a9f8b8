// The `client.aio` resources of our Google Gen AI client behind the invoker's operations
// (ravu_inference._providers.google_genai_client): `files` (the resumable upload
// protocol), `batches` (inline requests; Gemini API batches or Vertex AI batch
// prediction jobs), `file_search_stores` and `operations`, with the provider library's
// keyword names. Listings are pagers: `len()` and iteration give the current page,
// `async for` walks every page.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inference/_providers/google_client_calls.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "rt/coro/async_iter.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers::google {
namespace {

using rt::coro::Task;
using rt::json::Element;

// A record of `type` (a File, a FileSearchStore) read from `e`, found at `path` in `reply`,
// its members checked against their published types; the record is named by its `name`,
// which the library needs, so a record without one is the provider's fault.
nb::object named_record(std::string_view type, Element reply, Element e, std::string_view path) {
  // An absent name is reported against the whole reply with its full path: for the path "file"
  // that is "file.name", for an empty path just "name".
  if (auto name = typed_member(e, "name", path.empty() ? "name" : std::string(path) + ".name", JsonType::Text); !name)
    raise_missing_member(reply, path.empty() ? "name" : std::string(path) + ".name");
  return record_from(type, e, path);
}

// 8 MiB, or 8388608 bytes: the size of each chunk sent except the last, which may be shorter.
constexpr size_t kUploadChunk = 8 * 1024 * 1024;

// --- files -------------------------------------------------------------------------------------

void gemini_only(const GoogleClient& c) {
  // Called by the file and store methods before they read a file or send anything, so a Vertex AI
  // client gets a ValueError at the call itself.
  if (c.vertex) rt::py::raise_value_error("This method is only supported in the Gemini Developer client.");
}

// Takes the bare id or the full name: "abc" and "files/abc" both give "files/abc".
std::string file_name(nb::handle name) {
  std::string n = text_arg(name, "name");
  return n.rfind("files/", 0) == 0 ? n : "files/" + n;
}

std::string origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t end = url.find('/', scheme + 3);
  return std::string(url.substr(0, end));
}

nb::object header_of(nb::handle response, const char* name) {
  return response.attr("headers").attr("get")(name);
}

// The body of a reply that is not read as JSON, to show in an error.
std::string body_bytes(nb::handle response) {
  // A response without `content`, or with content that is not bytes, gives an empty text, so
  // building the error message does not itself fail.
  nb::object content = nb::getattr(response, "content", nb::none());
  if (!PyBytes_Check(content.ptr())) return {};
  return std::string(PyBytes_AS_STRING(content.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(content.ptr())));
}

// The resumable protocol: a start request at `path`, then the bytes in chunks to the
// session URL it names; gives the last chunk's reply.
Task<DocRef> resumable_upload(nb::object client, std::string path, std::string data, nb::object mime,
                              std::string start_body) {
  // The headers are fetched once and serve the start request and every chunk.
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  // Checked before the start request, which has to declare the type of the bytes.
  if (mime.is_none()) rt::py::raise_value_error("Unknown mime type: the upload config must give `mime_type`.");
  // `auth` is copied here and not moved, since each chunk below needs it again.
  rt::http::Request start = make_request(c, "POST", path, auth);
  start.headers.emplace_back("X-Goog-Upload-Protocol", "resumable");
  start.headers.emplace_back("X-Goog-Upload-Command", "start");
  // The start request declares the size of the whole upload, not that of the first chunk.
  start.headers.emplace_back("X-Goog-Upload-Header-Content-Length", std::to_string(data.size()));
  start.headers.emplace_back("X-Goog-Upload-Header-Content-Type", rt::py::str(mime));
  start.body = std::move(start_body);
  nb::object started = co_await c.api->request(std::move(start));
  nb::object url = header_of(started, "x-goog-upload-url");
  // Without the session URL there is nowhere to send the bytes, so the reply is reported as
  // unusable together with its body.
  if (url.is_none())
    exceptions::providers::raise_unusable_reply(
        "The provider's reply to the start of an upload names no upload URL (no x-goog-upload-url header)",
        body_bytes(started));
  std::string upload_url = rt::py::str(url);
  // Bytes go only to the service the client talks to, whatever URL a reply names.
  if (origin(upload_url) != origin(c.api->settings().base_url))
    rt::py::raise_value_error("The upload URL " + rt::py::quoted(origin(upload_url)) +
                              " is not on the client's service " + rt::py::quoted(origin(c.api->settings().base_url)) + ".");
  // Counts the bytes already sent, and is also the offset announced with the next chunk.
  size_t offset = 0;
  nb::object last;
  // The body runs at least once, so empty data still sends one chunk of 0 bytes that finalizes the
  // upload.
  do {
    // For 20 MiB of data the chunks are 8, 8 and 4 MiB at the offsets 0, 8388608 and 16777216; the
    // third reaches the end and is the final one.
    size_t n = std::min(kUploadChunk, data.size() - offset);
    bool final = offset + n >= data.size();
    // Built with an empty path to get the client's headers and timeout; the address is then
    // replaced by the session URL.
    rt::http::Request chunk = make_request(c, "POST", "", auth);
    chunk.url = upload_url;
    // The Content-Type among the client's headers is removed because the chunk sets its own below.
    // erase gives the iterator after the removed entry, so the loop steps forward by itself just
    // when nothing was removed.
    for (auto it = chunk.headers.begin(); it != chunk.headers.end();)
      it = rt::http::iequals(it->first, "Content-Type") ? chunk.headers.erase(it) : it + 1;
    chunk.headers.emplace_back("X-Goog-Upload-Command", final ? "upload, finalize" : "upload");
    chunk.headers.emplace_back("X-Goog-Upload-Offset", std::to_string(offset));
    // Copies one slice of the data, so the extra memory is at most one chunk at a time.
    chunk.body = data.substr(offset, n);
    chunk.content_type = "application/octet-stream";
    last = co_await c.api->request(std::move(chunk));
    offset += n;
    nb::object status = header_of(last, "x-goog-upload-status");
    // The service may report the upload as final before the last chunk; the loop then stops and
    // that reply is the result.
    if (!status.is_none() && rt::py::str(status) == "final") break;
    // Without this check a last chunk that is not confirmed would leave the loop running, sending
    // empty chunks at the end offset.
    if (final)
      exceptions::providers::raise_unusable_reply(
          "The provider's reply to the last chunk of an upload does not finalize it (its x-goog-upload-status is " +
              (status.is_none() ? std::string("absent") : rt::py::repr(status)) + ")",
          body_bytes(last));
  } while (true);
  co_return body_of(last);
}

// Uploads through resumable_upload and reads the File from the last reply. The path begins with
// "upload/" before the version: for "v1" it is "upload/v1/files".
Task<nb::object> upload(nb::object client, std::string data, nb::object config) {
  std::string path = "upload/" + of(client).version + "/files";
  DocRef doc = co_await resumable_upload(client, std::move(path), std::move(data), option(config, "mime_type"),
                                         upload_start_body(config));
  Element root = readable_root(*doc);
  if (!root.is_object()) raise_wrong_type("", JsonType::Object, root);
  // The record sits under the member "file", so errors in its fields are reported with paths such
  // as "file.name".
  co_return named_record("File", root, required_member(root, "file", JsonType::Object), "file");
}

// Takes bytes or a bytearray as they are, calls read() on an object that has it, and opens
// anything else as a path. The whole content is held in memory, which lets the upload declare its
// size at the start.
std::string read_file_argument(nb::handle file) {
  nb::object data;
  if (PyBytes_Check(file.ptr()) || PyByteArray_Check(file.ptr())) data = nb::borrow(file);
  else if (nb::hasattr(file, "read")) data = file.attr("read")();
  else {
    // Python's own open is used, so whatever it takes as a path works and a missing file raises
    // its usual exception.
    nb::object f = rt::py::lookup("io.open")(file, "rb");
    data = f.attr("read")();
    f.attr("close")();
  }
  // read() may also give a bytearray, so the conversion comes after all three branches. A stream
  // opened in text mode gives str and is refused by the next check.
  if (PyByteArray_Check(data.ptr())) data = nb::bytes(PyByteArray_AS_STRING(data.ptr()), PyByteArray_GET_SIZE(data.ptr()));
  if (!PyBytes_Check(data.ptr())) rt::py::raise_type_error("file must give bytes");
  // Copied out of the Python object, so a bytearray changed later does not alter the upload.
  return std::string(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
}

// The file is read here, before the coroutine is made, so a path that cannot be opened raises at
// the call and not when the result is awaited. The client check comes first, so no file is read
// for a Vertex AI client.
nb::object files_upload(nb::handle self, nb::object file, nb::object config) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  gemini_only(of(client));
  return rt::coro::to_python(upload(client, read_file_argument(file), config), "AsyncFiles.upload");
}

Task<nb::object> file_call(nb::object client, const char* method, std::string path) {
  nb::object reply_obj = co_await json_call(client, method, std::move(path), std::nullopt);
  // A deletion gives None whatever the reply holds; awaiting the call is what reports a failure.
  if (std::string_view(method) == "DELETE") co_return nb::none();
  // json_call refused what only json.loads reads; a reply that is no object is no record.
  rt::json::WireValue* w = rt::json::as_wire(reply_obj);
  if (!w) raise_wrong_type("", JsonType::Object, reply_obj);
  // The reply itself is the File here, unlike after an upload, so the path is empty and errors
  // name "name" rather than "file.name".
  co_return named_record("File", w->element(), w->element(), "");
}

nb::object files_get(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(file_call(client, "GET", c.version + "/" + file_name(name)), "AsyncFiles.get");
}

nb::object files_delete(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(file_call(client, "DELETE", c.version + "/" + file_name(name)), "AsyncFiles.delete");
}

// --- listings ----------------------------------------------------------------------------------

enum class Listed : uint8_t { File, Batch, Store };

// A job's state as JobState: BATCH_STATE_* spelled as JOB_STATE_*, as the library
// does; a state it does not know keeps its own name.
nb::object job_state(std::string state) {
  static constinit rt::py::Once states{
      [] { return rt::py::lookup(std::string(kTypesModule) + ".JobState"); }};
  // A job read without a required state may have none, and its state is then None.
  if (state.empty()) return nb::none();
  // Cuts the 12 characters of "BATCH_STATE_": "BATCH_STATE_RUNNING" becomes "JOB_STATE_RUNNING". A
  // name that already begins with "JOB_STATE_" is looked up unchanged.
  if (state.rfind("BATCH_STATE_", 0) == 0) state = "JOB_STATE_" + state.substr(12);
  // Looks up by member name with get, which gives None for an unknown state where indexing the
  // enum would raise.
  nb::object found = states.attr("__members__").attr("get")(state);
  if (!found.is_none()) return found;
  static constinit rt::py::Once ns{[] { return rt::py::lookup("types.SimpleNamespace"); }};
  // The plain object has `name` and `value` like an enum member, so code that reads either
  // attribute works for an unknown state too.
  return ns(nb::arg("name") = state, nb::arg("value") = state);
}

// Builds the member paths used in errors: "metadata" and "state" give "metadata.state", while an
// empty `at` gives just "state".
std::string joined(std::string_view at, std::string_view name) {
  return at.empty() ? std::string(name) : std::string(at) + "." + std::string(name);
}

// Reads the error's members one by one, each checked for its type. An absent member is left out of
// the mapping and stays unset in the record.
nb::object job_error(Element e, std::string_view at) {
  nb::dict fields;
  if (auto v = typed_member(e, "code", joined(at, "code"), JsonType::Integer)) fields["code"] = rt::json::to_python(*v);
  if (auto v = typed_member(e, "message", joined(at, "message"), JsonType::Text))
    fields["message"] = rt::json::to_python(*v);
  // Each detail is an object (a google.rpc.Status detail, its "@type" and fields).
  if (auto v = typed_member(e, "details", joined(at, "details"), JsonType::Array)) {
    // The callback does nothing; the walk is there to check that each detail is an object.
    each_item(*v, joined(at, "details"), JsonType::Object, [](Element) {});
    fields["details"] = rt::json::to_python(*v);
  }
  return as_record("JobError", fields);
}

// A BatchJob from a batch operation of the Gemini API (its fields under `metadata`) or a
// Vertex AI batch prediction job, found at `at` in the reply; a member of another type
// than BatchJob gives it is refused naming its path. The job's name is what every other
// call addresses it by, and its state what a status, a retrieval or a listing reads: a
// job without them (`with_state`) is another service's reply, never one named "" or in
// no state.
nb::object batch_job(const DocRef& doc, Element e, bool vertex, bool with_state, std::string_view at = {}) {
  // `meta` is the object that holds the job's details and `meta_at` its path. They start as the
  // job itself, which is right for Vertex AI, and move to `metadata` when a Gemini API reply has
  // one; the two must change together or errors would name the wrong place.
  Element meta = e;
  std::string meta_at(at);
  if (!vertex)
    if (auto m = typed_member(e, "metadata", joined(at, "metadata"), JsonType::Object)) {
      meta = *m;
      meta_at = joined(at, "metadata");
    }
  nb::dict fields;
  // The name is read from the job itself, even when its other details come from `metadata`.
  fields["name"] = rt::json::to_python(required_member(e, e, "name", joined(at, "name"), JsonType::Text));
  if (with_state) {
    // A Gemini job's state is under its `metadata`, where the reply names it.
    std::string state_at = !vertex && meta_at == at ? joined(at, "metadata.state") : joined(meta_at, "state");
    required_member(e, meta, "state", state_at, JsonType::Text);
  }
  // Copies the optional text members under their snake_case names, so displayName becomes
  // display_name. An absent member is left out.
  for (const char* k : {"displayName", "createTime", "startTime", "endTime", "updateTime", "model"})
    if (auto v = typed_member(meta, k, joined(meta_at, k), JsonType::Text))
      fields[nb::str(rt::json::snake_case(k).c_str())] = rt::json::to_python(*v);
  // An error on the job itself wins; the one under `metadata` is read when the first is absent.
  // For Vertex AI both are the same object.
  if (auto err = typed_member(e, "error", joined(at, "error"), JsonType::Object))
    fields["error"] = job_error(*err, joined(at, "error"));
  else if (auto err2 = typed_member(meta, "error", joined(meta_at, "error"), JsonType::Object))
    fields["error"] = job_error(*err2, joined(meta_at, "error"));
  std::string out_at = joined(meta_at, "output");
  if (auto out = typed_member(meta, "output", out_at, JsonType::Object)) {
    nb::dict dest;
    // The results are either a file, named here, or the inline responses read below; `dest` takes
    // whichever the reply holds.
    if (auto f = typed_member(*out, "responsesFile", joined(out_at, "responsesFile"), JsonType::Text))
      dest["file_name"] = rt::json::to_python(*f);
    std::string outer_at = joined(out_at, "inlinedResponses");
    // The name occurs twice in the reply: the outer inlinedResponses is an object, and its member
    // of the same name is the array.
    if (auto outer = typed_member(*out, "inlinedResponses", outer_at, JsonType::Object)) {
      std::string inner_at = joined(outer_at, "inlinedResponses");
      nb::list responses;
      // Appends one record per entry in the order of the reply; batch_job_of_python relies on this
      // to match responses by index.
      each_of(*outer, "inlinedResponses", inner_at, JsonType::Object, [&](Element r) {
        nb::dict one;
        if (auto m = typed_member(r, "metadata", joined(inner_at, "metadata"), JsonType::Object))
          one["metadata"] = rt::json::to_python(*m);
        if (auto er = typed_member(r, "error", joined(inner_at, "error"), JsonType::Object))
          one["error"] = job_error(*er, joined(inner_at, "error"));
        nb::object record = as_record("InlinedResponse", one);
        // Set first, so the attribute exists even for an entry that carries an error in place of a
        // response.
        nb::setattr(record, "response", nb::none());
        // The response is set on the finished record as a wire object over the same document, and
        // so does not pass through as_record.
        if (auto resp = typed_member(r, "response", joined(inner_at, "response"), JsonType::Object))
          nb::setattr(record, "response", reply(doc, *resp));
        responses.append(record);
      });
      dest["inlined_responses"] = responses;
    }
    // Set whenever the reply has an `output` object, even if neither kind of result was found in
    // it.
    fields["dest"] = dest;
  }
  nb::object job = as_record("BatchJob", fields);
  // Set after as_record because the value may be a plain object rather than a JobState member. An
  // empty state gives None.
  nb::setattr(job, "state", job_state(std::string(text_of(meta, "state", joined(meta_at, "state")))));
  return job;
}

// An asynchronous pager over a listing: `len()` and plain iteration give the current
// page; `async for` walks every page.
struct Pager {
  nb::object client;
  // `path` is the address of the listing; `key` is the member of each reply that holds the
  // records, which for batches differs from the last part of the path.
  std::string path, key;
  Listed kind;
  nb::list page;
  // The token of the page after this one, empty on the last page.
  std::string next;
  // The position of `async for` in the current page; plain iteration and len() do not move it.
  size_t index = 0;
  std::set<std::string> tokens;  // every page token followed so far
};

// Turns one element of a page into its record. The text given with each kind is the path under
// which errors name the element, and it matches the page member the records are read from.
nb::object listed(const GoogleClient& c, Listed kind, const DocRef& doc, Element e) {
  switch (kind) {
    case Listed::File: return named_record("File", doc->root(), e, "files");
    // A listed job must have a state, hence the true; the members are looked up according to the
    // kind of client.
    case Listed::Batch: return batch_job(doc, e, c.vertex, true, c.vertex ? "batchPredictionJobs" : "operations");
    case Listed::Store: return named_record("FileSearchStore", doc->root(), e, "fileSearchStores");
  }
  return nb::none();
}

// A page is an object; its records are objects, and a page that is anything else is the
// provider's fault, never an empty listing.
void fill_page(Pager& q, const GoogleClient& c, const DocRef& doc) {
  Element root = readable_root(*doc);
  if (!root.is_object()) raise_wrong_type("", JsonType::Object, root);
  // An absent member leaves the page empty without an error, while a member that is not an array
  // is refused.
  if (auto items = typed_member(root, q.key, q.key, JsonType::Array)) {
    // typed_member has already checked that this is an array, so the conversion needs no error
    // test of its own.
    simdjson::dom::array all = items->get_array().value_unsafe();
    for (Element e : all) {
      if (!is_of(e, JsonType::Object)) raise_wrong_type(q.key, JsonType::Object, e);
      q.page.append(listed(c, q.kind, doc, e));
    }
  }
  // Read after the records, so a page with a bad record raises before its token is stored.
  q.next = std::string(text_of(root, "nextPageToken", "nextPageToken"));
}

// Reads one page (after `token` when not empty) into the pager.
Task<void> read_page(nb::object pager, std::string token) {
  // This reference is used up to the await; afterwards the pager is looked up again as `q`.
  Pager& p = nb::cast<Pager&>(pager);
  nb::object client = p.client;
  rt::http::Pairs query;
  // The first page is asked for without the parameter, since there is no token yet.
  if (!token.empty()) query.emplace_back("pageToken", token);
  DocRef doc = co_await send(client, "GET", p.path, std::nullopt, std::move(query));
  GoogleClient& c = of(client);
  Pager& q = nb::cast<Pager&>(pager);
  // Replaced after the reply has arrived, so a failed request leaves the old page readable. It is
  // a new list rather than a cleared one, so a page the caller has kept does not change.
  q.page = nb::list();
  q.index = 0;
  // Cleared before fill_page, which may raise, so the old token does not remain beside the new
  // page.
  q.next.clear();
  fill_page(q, c, doc);
}

Task<nb::object> open_pager(nb::object client, std::string path, std::string key, Listed kind) {
  // The pager is a Python object from the start, so read_page can hold a reference to it while it
  // waits.
  nb::object pager = nb::cast(Pager{client, std::move(path), std::move(key), kind, nb::list(), {}, 0, {}});
  // The first page is read before the pager is given out: len() is usable at once, and an error of
  // the first request is raised by the awaited list call.
  co_await read_page(pager, {});
  co_return pager;
}

Task<nb::object> pager_next(nb::object pager) {
  // Loops because a page may be empty and still name a next one; reading goes on until a record is
  // found or the tokens end.
  for (;;) {
    Pager& p = nb::cast<Pager&>(pager);
    // The index moves on as the record is given, so the next call continues behind it.
    if (p.index < nb::len(p.page)) co_return p.page[p.index++];
    // A token met before would fetch a page already given: the listing ends there.
    if (p.next.empty() || !p.tokens.insert(p.next).second) rt::coro::stop_async_iteration();
    // The token is passed by value: read_page clears the pager's own `next` before it stores the
    // new one.
    co_await read_page(pager, p.next);
  }
}

nb::object files_list(nb::handle self, nb::object) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(open_pager(client, c.version + "/files", "files", Listed::File), "AsyncFiles.list");
}

// --- batches -----------------------------------------------------------------------------------

std::string resource_path(const GoogleClient& c, const std::string& rest) {
  // On Vertex AI the resource lies under its project and location, as in
  // "v1/projects/p/locations/l/batchPredictionJobs". A Vertex AI client without a project gets the
  // short form "v1/batchPredictionJobs".
  if (!c.vertex || c.project.empty()) return c.version + "/" + rest;
  return c.version + "/projects/" + c.project + "/locations/" + c.location + "/" + rest;
}

std::string batch_path(const GoogleClient& c, nb::handle name) {
  std::string n = text_arg(name, "name");
  if (c.vertex) {
    // A full resource name already carries its project and location, so just the version is put
    // before it.
    if (n.rfind("projects/", 0) == 0) return c.version + "/" + n;
    // For any other Vertex AI name the text after the last slash is the id:
    // "batchPredictionJobs/12" and "12" lead to the same path.
    size_t slash = n.rfind('/');
    return resource_path(c, "batchPredictionJobs/" + (slash == std::string::npos ? n : n.substr(slash + 1)));
  }
  // For the version "v1", both "12" and "batches/12" give "v1/batches/12".
  return c.version + "/" + (n.rfind("batches/", 0) == 0 ? n : "batches/" + n);
}

// A job that only json.loads reads (a usage count beyond 64 bits in one of its responses):
// read whole, as the provider's library reads it. The job without its responses is read as
// any other; each response is then read by itself, as json.loads gives it where it must be.
nb::object batch_job_of_python(nb::handle value, bool vertex, bool with_state) {
  static constinit rt::py::Once deepcopy{[] { return rt::py::lookup("copy.deepcopy"); }};
  if (!PyDict_Check(value.ptr())) raise_wrong_type("", JsonType::Object, value);
  // Responses are taken out of the job below, so the work is done on a copy and the document's own
  // value stays whole.
  nb::object job = deepcopy(value);
  // Gives None when the value is not a dict, so a chain of lookups can run through levels that are
  // absent.
  auto at = [](nb::handle d, const char* key) -> nb::object {
    return PyDict_Check(d.ptr()) ? nb::object(d.attr("get")(key)) : nb::none();
  };
  // Makes the same choice as batch_job: `metadata` for the Gemini API if it is there, otherwise
  // the job itself. Both must look in the same place for the responses.
  nb::object meta = vertex ? job : at(job, "metadata");
  if (!PyDict_Check(meta.ptr())) meta = job;
  nb::object items = at(at(at(meta, "output"), "inlinedResponses"), "inlinedResponses");
  // Each response is kept with its index, because entries that hold an error are skipped and the
  // positions in this list alone would not match the entries.
  std::vector<std::pair<size_t, nb::object>> taken;
  if (PyList_Check(items.ptr()))
    for (size_t i = 0; i < nb::len(items); ++i) {
      nb::object item = items[i];
      nb::object response = at(item, "response");
      // A response that is no dict stays where it is, so that batch_job checks its type like that
      // of any other member.
      if (!PyDict_Check(response.ptr())) continue;
      taken.emplace_back(i, response);
      // An empty object takes the place of the response: the entry keeps its position and still
      // passes the type check in batch_job.
      item["response"] = nb::dict();
    }
  // The rest is written out and parsed again, because batch_job reads parsed elements and not
  // Python values.
  DocRef rest = rt::json::parse(rt::json::dumps(job));
  Element root = readable_root(*rest);
  nb::object record = batch_job(rest, root, vertex, with_state);
  if (taken.empty()) return record;
  // Something was taken out, so the reply had inline responses and batch_job has filled this list
  // with one record per entry; the saved indexes therefore fit.
  nb::object responses = record.attr("dest").attr("inlined_responses");
  for (auto& [i, response] : taken) {
    // Each response is parsed as a document of its own, so a number beyond the native range in one
    // does not affect how the others are read.
    DocRef one = rt::json::parse(rt::json::dumps(response));
    nb::object target = responses[i];
    nb::setattr(target, "response", rt::json::snake_wire_value(one));
  }
  return record;
}

// A call whose reply is a BatchJob; `with_state`: the job's state is read.
Task<nb::object> batch_call(nb::object client, const char* method, std::string path, std::optional<std::string> body,
                            bool with_state) {
  DocRef doc = co_await send(client, method, std::move(path), std::move(body));
  bool vertex = of(client).vertex;
  // A document the native parser could not take is read from its Python value; the usual case
  // below works on the parsed elements directly.
  if (!doc->native()) co_return batch_job_of_python(doc->python(), vertex, with_state);
  if (!doc->root().is_object()) raise_wrong_type("", JsonType::Object, doc->root());
  co_return batch_job(doc, doc->root(), vertex, with_state);
}

// One inline request: the generateContent body of its contents and configuration.
std::string inline_request(nb::handle item) {
  nb::object contents, config = nb::none();
  // A request may be a mapping or an object with attributes; in both forms an absent `contents`
  // ends up as None and is refused below.
  if (PyDict_Check(item.ptr()) || rt::py::is_mapping(item)) {
    contents = item.attr("get")("contents");
    config = item.attr("get")("config");
  } else {
    contents = nb::getattr(item, "contents", nb::none());
    config = nb::getattr(item, "config", nb::none());
  }
  if (contents.is_none()) rt::py::raise_value_error("An inline batch request must give `contents`.");
  // The last argument is false because batches_create has already refused a Vertex AI client.
  return generate_content_body(contents, config, false);
}

// The whole body is built before the coroutine is made, so a bad configuration or request raises
// at the call and nothing is sent.
nb::object batches_create(nb::handle self, nb::object model, nb::object src, nb::object config) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  GoogleClient& c = of(client);
  if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()))
    rt::py::raise_type_error("src must be a list of inline requests.");
  if (c.vertex) rt::py::raise_value_error("inlined_requests parameter is not supported in Vertex AI.");
  nb::object cfg = config.is_none() ? nb::none() : as_record("CreateBatchJobConfig", config);
  std::string body = "{\"batch\":{";
  bool first = true;
  // `first` stays true if no field was written, which decides both the default name and the comma
  // below.
  write_batch_fields(cfg, body, first);
  // Covers a missing configuration, one that wrote no fields, and one with other fields but no
  // display name.
  if (first || nb::getattr(cfg, "display_name", nb::none()).is_none()) {
    // The service requires a display name; the library makes one from the time.
    nb::object now = rt::py::lookup("datetime.datetime").attr("now")().attr("strftime")("%Y%m%d%H%M%S");
    body += first ? "" : ",";
    body += "\"displayName\":\"genai_batch_job_" + rt::py::str(now) + "\"";
    first = false;
  }
  // The comma needs no test: a display name has been written by now, either from the configuration
  // or from the time.
  body += ",\"inputConfig\":{\"requests\":{\"requests\":[";
  bool first_request = true;
  for (nb::handle item : src) {
    if (!first_request) body += ',';
    first_request = false;
    body += "{\"request\":" + inline_request(item) + "}";
  }
  // Closes the array, both objects around it (requests and inputConfig), then `batch` and the body
  // itself.
  body += "]}}}}";
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":batchGenerateContent";
  // The state is not required here, so the reply to a creation is accepted without one and the
  // job's state is then None.
  return rt::coro::to_python(batch_call(client, "POST", std::move(path), std::move(body), false),
                             "AsyncBatches.create");
}

nb::object batches_get(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  std::string path = batch_path(of(client), name);
  return rt::coro::to_python(batch_call(client, "GET", std::move(path), std::nullopt, true), "AsyncBatches.get");
}

nb::object batches_cancel(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  std::string path = batch_path(of(client), name) + ":cancel";
  // The client and path are parameters and not captures: parameters are kept in the coroutine's
  // frame, while captures would end with the lambda object when this function returns.
  auto run = [](nb::object client, std::string path) -> Task<nb::object> {
    // The request needs no data, so an empty JSON object is sent. The reply's content is not used.
    co_await json_call(client, "POST", std::move(path), std::string("{}"));
    co_return nb::none();
  };
  return rt::coro::to_python(run(client, std::move(path)), "AsyncBatches.cancel");
}

nb::object batches_list(nb::handle self, nb::object) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  GoogleClient& c = of(client);
  // The listing of the Gemini API lies at "batches" but its reply holds the jobs under
  // "operations"; Vertex AI uses "batchPredictionJobs" for both.
  std::string path = c.vertex ? resource_path(c, "batchPredictionJobs") : c.version + "/batches";
  return rt::coro::to_python(open_pager(client, std::move(path), c.vertex ? "batchPredictionJobs" : "operations",
                                        Listed::Batch),
                             "AsyncBatches.list");
}

// --- file-search stores ------------------------------------------------------------------------

std::string store_name(nb::handle name, const char* what) {
  // `what` is the argument's name for error messages, since callers take the store under different
  // keywords. The bare id "s" becomes "fileSearchStores/s".
  std::string n = text_arg(name, what);
  return n.rfind("fileSearchStores/", 0) == 0 ? n : "fileSearchStores/" + n;
}

// A call whose reply is a record of `type` (none: the reply is not read).
Task<nb::object> store_call(nb::object client, const char* method, std::string path, std::optional<std::string> body,
                            const char* type, rt::http::Pairs query = {}) {
  DocRef doc = co_await send(client, method, std::move(path), std::move(body), std::move(query));
  // The request has been made by now, so its failure has already been raised; a null type just
  // leaves the body unread.
  if (!type) co_return nb::none();
  Element root = readable_root(*doc);
  if (!root.is_object()) raise_wrong_type("", JsonType::Object, root);
  // A store must have a name, because later calls address it by that; other records are read
  // without this demand.
  if (std::string_view(type) == "FileSearchStore") co_return named_record(type, root, root, "");
  co_return record_from(type, root, "");
}

nb::object stores_create(nb::handle self, nb::object config) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  // Without a configuration the body is "{}", so the request still carries a JSON object.
  std::string body = record_body("CreateFileSearchStoreConfig", config);
  return rt::coro::to_python(store_call(client, "POST", c.version + "/fileSearchStores", std::move(body), "FileSearchStore"),
                             "AsyncFileSearchStores.create");
}

nb::object stores_get(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(store_call(client, "GET", c.version + "/" + store_name(name, "name"), std::nullopt,
                                        "FileSearchStore"),
                             "AsyncFileSearchStores.get");
}

nb::object stores_list(nb::handle self, nb::object) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(open_pager(client, c.version + "/fileSearchStores", "fileSearchStores", Listed::Store),
                             "AsyncFileSearchStores.list");
}

nb::object stores_delete(nb::handle self, nb::object name, nb::object config) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  rt::http::Pairs query;
  nb::object cfg = config.is_none() ? nb::none() : as_record("DeleteFileSearchStoreConfig", config);
  // The parameter is sent when `force` was given, even as false; None leaves it out and the choice
  // to the service. The value is written in lower case, not as Python prints it.
  if (!cfg.is_none() && !cfg.attr("force").is_none())
    query.emplace_back("force", nb::cast<bool>(nb::bool_(cfg.attr("force"))) ? "true" : "false");
  return rt::coro::to_python(store_call(client, "DELETE", c.version + "/" + store_name(name, "name"), std::nullopt,
                                        nullptr, std::move(query)),
                             "AsyncFileSearchStores.delete");
}

// The last reply is the ingestion operation itself and not a member of it, so it is read from the
// root, and a name is not demanded.
Task<nb::object> store_upload(nb::object client, std::string path, std::string data, nb::object mime,
                              std::string start) {
  DocRef doc = co_await resumable_upload(client, std::move(path), std::move(data), std::move(mime), std::move(start));
  Element root = readable_root(*doc);
  if (!root.is_object()) raise_wrong_type("", JsonType::Object, root);
  co_return record_from("UploadToFileSearchStoreOperation", root, "");
}

nb::object stores_upload(nb::handle self, nb::object store, nb::object file, nb::object config) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  // Validated before the file is read, so an unknown field raises first. Turning it into a record
  // also lets mime_type be read as an attribute whether a mapping or a record was given.
  nb::object cfg = config.is_none() ? nb::none() : as_record("UploadToFileSearchStoreConfig", config);
  // For the version "v1" and the store "s" this is
  // "upload/v1/fileSearchStores/s:uploadToFileSearchStore".
  std::string path = "upload/" + c.version + "/" + store_name(store, "file_search_store_name") +
                     ":uploadToFileSearchStore";
  nb::object mime = cfg.is_none() ? nb::none() : cfg.attr("mime_type");
  return rt::coro::to_python(store_upload(client, std::move(path), read_file_argument(file), mime,
                                          record_body("UploadToFileSearchStoreConfig", cfg)),
                             "AsyncFileSearchStores.upload_to_file_search_store");
}

nb::object operations_get(nb::handle self, nb::object operation, nb::object) {
  nb::object client = nb::cast<AsyncOperations&>(self).client;
  GoogleClient& c = of(client);
  // Takes the operation's name as a string or any object with a `name`, such as the record that
  // upload_to_file_search_store gave, so a caller can poll with the last result.
  nb::object name = PyUnicode_Check(operation.ptr()) ? operation : nb::getattr(operation, "name", nb::none());
  if (name.is_none()) rt::py::raise_value_error("Operation name is empty.");
  // The name is put behind the version without a prefix, so it must be the full resource name and
  // not a bare id.
  return rt::coro::to_python(store_call(client, "GET", c.version + "/" + text_arg(name, "name"), std::nullopt,
                                        "UploadToFileSearchStoreOperation"),
                             "AsyncOperations.get");
}

}  // namespace

void bind_resources(nb::module_& m) {
  // Makes a keyword argument that may be None and is None when left out.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  nb::class_<AsyncFiles>(m, "AsyncFiles", "`client.aio.files`.")
      .def("upload", &files_upload, nb::kw_only(), nb::arg("file"), none("config"),
           "Uploads bytes, a byte stream or a file path with the resumable protocol.")
      .def("get", &files_get, nb::kw_only(), nb::arg("name"), none("config"), "The file's record.")
      .def("delete", &files_delete, nb::kw_only(), nb::arg("name"), none("config"), "Deletes the file.")
      .def("list", &files_list, nb::kw_only(), none("config"), "A pager of the stored files.");
  // Since __len__ counts the current page, a pager whose page is empty is false in a Python
  // condition, even if more pages follow. Indexing is passed to the page's list, so negative
  // indexes and slices work and refer to that page alone.
  nb::class_<Pager>(m, "AsyncPager", "A listing: len() and iteration give its current page; async for walks all.")
      .def("__len__", [](const Pager& p) { return nb::len(p.page); })
      .def("__iter__", [](const Pager& p) { return nb::iter(p.page); })
      .def("__getitem__", [](const Pager& p, nb::handle i) { return nb::object(p.page.attr("__getitem__")(i)); })
      .def_prop_ro("page", [](const Pager& p) { return p.page; })
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](nb::object self) { return rt::coro::to_python(pager_next(std::move(self)), "AsyncPager.__anext__"); });
  nb::class_<AsyncBatches>(m, "AsyncBatches", "`client.aio.batches`.")
      .def("create", &batches_create, nb::kw_only(), nb::arg("model"), nb::arg("src"), none("config"),
           "POST :batchGenerateContent with inline requests; the new BatchJob.")
      .def("get", &batches_get, nb::kw_only(), nb::arg("name"), none("config"), "The BatchJob.")
      .def("list", &batches_list, nb::kw_only(), none("config"), "A pager of the batch jobs.")
      .def("cancel", &batches_cancel, nb::kw_only(), nb::arg("name"), none("config"), "Cancels the job.");
  nb::class_<AsyncFileSearchStores>(m, "AsyncFileSearchStores", "`client.aio.file_search_stores`.")
      .def("create", &stores_create, nb::kw_only(), none("config"), "The new FileSearchStore.")
      .def("get", &stores_get, nb::kw_only(), nb::arg("name"), none("config"), "The FileSearchStore.")
      .def("list", &stores_list, nb::kw_only(), none("config"), "A pager of the stores.")
      .def("delete", &stores_delete, nb::kw_only(), nb::arg("name"), none("config"), "Deletes the store.")
      .def("upload_to_file_search_store", &stores_upload, nb::kw_only(), nb::arg("file_search_store_name"),
           nb::arg("file"), none("config"), "Uploads bytes into the store; the ingestion operation.");
  // `operation` may be given by position, unlike the arguments of the other resources here, which
  // are keyword-only.
  nb::class_<AsyncOperations>(m, "AsyncOperations", "`client.aio.operations`.")
      .def("get", &operations_get, nb::arg("operation"), nb::kw_only(), none("config"),
           "The operation's current state.");
}

}  // namespace inference::providers::google
