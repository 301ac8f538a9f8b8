// ravu_inference.lm_invoker.operations.skill_operations.anthropic_skill_operations: skills
// of the Anthropic Skills beta. A skill is published from a ZIP archive, or from a single
// SKILL.md that is packed into one in memory; listings follow their page tokens with a
// guard against a token seen before; deletion removes every version first.
#include <zip.h>

#include <memory>
#include <string>

#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/py/annotate.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::interned;
using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Publishes, lists, retrieves and deletes skills through the client's `beta.skills` resource.
// Requests run inside `with_client` on the namespace's invoker, and skill records in the replies
// are checked against `kSkill` before `_parse_skill` turns them into Skill objects. `create` first
// packs its file into upload tuples, `list` hands the first page and a fetcher to
// `_paginate_skills`, and `delete` and `update` work through the `version` namespace. The steps
// reach one another through Python attributes of `self`, so subclass overrides take part.
constexpr const char* kModule = "ravu_inference.lm_invoker.operations.skill_operations.anthropic_skill_operations";
constexpr const char* kVersionClass =
    "ravu_inference.lm_invoker.operations.skill_operations.version_operations.anthropic_version_operations."
    "AnthropicVersionOperations";
constexpr const char* kZipMime = "application/zip";
constexpr const char* kMarkdownExtension = ".md";
constexpr const char* kSkillFile = "SKILL.md";
constexpr const char* kInternalServerError = "internal server error";

nb::object skills_of(nb::handle client) { return get(get(client, "beta"), "skills"); }

nb::object anthropic_provider() {
  static constinit rt::py::Once p{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("ANTHROPIC"));
  }};
  // The Once keeps its own reference; the caller receives a separate one.
  return nb::borrow(p.get());
}

nb::object skill_record(nb::handle id, nb::handle skill_type, nb::handle version, nb::handle metadata) {
  static constinit rt::py::Once skill{[] { return rt::py::lookup("ravu_inference.schema.Skill"); }};
  return skill(nb::arg("id") = id, nb::arg("provider") = anthropic_provider(), nb::arg("skill_type") = skill_type,
               nb::arg("version") = version, nb::arg("metadata") = metadata);
}

// Builds the Python exception from the class name and the finished message, then raises it. It
// never returns, so callers need no return statement after it.
[[noreturn]] void skill_error(nb::handle self, nb::handle message) {
  nb::object error = exceptions::error_class(exceptions::Kind::SkillOperation)(
      nb::arg("class_name") = class_name_of(self), nb::arg("message") = message);
  client_management::raise_instance(error);
}

// --- the skill package ----------------------------------------------------------------

struct ZipSource {
  // Owns one reference to a libzip source and gives it up on every way out, including the
  // exceptions thrown by `zip_failure`.
  zip_source_t* s = nullptr;
  ~ZipSource() {
    if (s) zip_source_free(s);
  }
};

[[noreturn]] void zip_failure(zip_error_t* error) {
  // The text belongs to `error`, so it is copied into a string before `zip_error_fini` releases
  // it.
  std::string message = std::string("Failed to write the skill archive: ") + zip_error_strerror(error);
  zip_error_fini(error);
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw nb::python_error();
}

// A ZIP archive, written in memory, holding one deflated entry `path` with `data`.
nb::bytes single_entry_zip(const std::string& path, std::string_view data) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts from an empty buffer that libzip manages and enlarges itself as the archive is written.
  ZipSource buffer{zip_source_buffer_create(nullptr, 0, 0, &error)};
  if (!buffer.s) zip_failure(&error);
  // ZIP_TRUNCATE starts a new archive and ignores what the source holds, as an empty buffer is no
  // archive to open. On failure the source still belongs to `buffer`, whose destructor frees it.
  zip_t* archive = zip_open_from_source(buffer.s, ZIP_TRUNCATE, &error);
  if (!archive) zip_failure(&error);
  // Opening passed the first reference to the archive, and this call adds a second. Closing or
  // discarding the archive drops one and `~ZipSource` drops the other, so the error paths below
  // only have to discard the archive.
  zip_source_keep(buffer.s);  // the archive's close must not free what holds the result
  // The final 0 tells libzip not to free the data, which it does not copy. It is read only at
  // `zip_close`, so the caller's bytes have to stay alive until then.
  zip_source_t* entry = zip_source_buffer(archive, data.data(), data.size(), 0);
  // A successful add passes `entry` to the archive. A failed one leaves it with this function, so
  // the error branch frees it; -1 also covers an entry that could not be created.
  zip_int64_t index = entry ? zip_file_add(archive, path.c_str(), entry, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (entry) zip_source_free(entry);
    // The error code is taken from the archive before `zip_discard` destroys it.
    zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)), 0);
    zip_discard(archive);
    zip_failure(&error);
  }
  // The 0 selects the default compression level. The entry is compressed and written in
  // `zip_close`, so that call can fail for reasons the add did not show. A failed close leaves the
  // archive open and it must be discarded; after a successful one the handle is gone.
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
      zip_close(archive) != 0) {
    zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)), 0);
    zip_discard(archive);
    zip_failure(&error);
  }
  // The archive is closed, but the kept source now holds its finished bytes and is opened again to
  // read them.
  if (zip_source_open(buffer.s) != 0) zip_failure(zip_source_error(buffer.s));
  // Seeking to the end and asking for the position gives the size; the second seek goes back so
  // that the read starts at byte 0.
  zip_source_seek(buffer.s, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer.s);
  zip_source_seek(buffer.s, 0, SEEK_SET);
  // A failed `tell` gives -1: the string is then empty and `read` is 0, which differs from -1, so
  // the check below raises instead of returning an empty archive. A short read is caught by the
  // same comparison.
  std::string out(static_cast<size_t>(size < 0 ? 0 : size), '\0');
  zip_int64_t read = size > 0 ? zip_source_read(buffer.s, out.data(), static_cast<zip_uint64_t>(size)) : 0;
  zip_source_close(buffer.s);
  if (read != size) zip_failure(zip_source_error(buffer.s));
  zip_error_fini(&error);
  return nb::bytes(out.data(), out.size());
}

// Returns a list with one (filename, bytes) tuple, the form in which `create` passes `files`. The
// MIME type is tested first, so a ZIP is passed on under its own name and its contents are not
// examined here.
nb::object format_skill_file(nb::handle self, nb::handle file) {
  nb::object mime = file.attr("mime_type");
  nb::object filename = file.attr("filename");
  nb::object data = file.attr("data");
  nb::list files;
  // The type check comes before the cast, so a MIME type of None moves on to the filename test
  // rather than failing in the cast.
  if (PyUnicode_Check(mime.ptr()) && nb::cast<std::string_view>(mime) == kZipMime) {
    files.append(nb::make_tuple(filename, data));
    return files;
  }
  // The test is case-sensitive and looks at the ending only: `notes.md` is accepted as a skill
  // file, `SKILL.MD` is not.
  if (PyUnicode_Check(filename.ptr()) && nb::cast<std::string_view>(filename).ends_with(kMarkdownExtension)) {
    nb::object name = get(self, "_extract_skill_name")(data);
    std::string skill = nb::cast<std::string>(name);
    // Accepts other bytes-like objects as well as bytes. `content` then owns the memory that the
    // archive writer reads.
    PyObject* raw = PyBytes_FromObject(data.ptr());
    if (!raw) throw nb::python_error();
    nb::bytes content = nb::steal<nb::bytes>(raw);
    // For an extracted name "pdf-tools" the upload is `pdf-tools.zip` with the single entry
    // `pdf-tools/SKILL.md`, whatever the Markdown file itself was called.
    files.append(nb::make_tuple(skill + ".zip", single_entry_zip(skill + "/" + kSkillFile,
                                                                 {content.c_str(), content.size()})));
    return files;
  }
  skill_error(self, nb::str("Unsupported file type: {}. Please provide skills in ZIP archive containing "
                            "SKILL.md or a single SKILL.md file.")
                        .attr("format")(mime));
}

// --- records and pages ----------------------------------------------------------------

// The members of a skill record (anthropic's skill types) the records are made of.
constexpr RecordFields kSkill{{"id", providers::JsonType::Text},
                              {"created_at", providers::JsonType::Text},
                              {"latest_version", providers::JsonType::Text},
                              {"version", providers::JsonType::Text, true},
                              {"source", providers::JsonType::Text},
                              {"updated_at", providers::JsonType::Text}};

nb::object parse_skill(nb::handle, nb::handle data) {
  nb::dict metadata;
  for (const char* k : {"created_at", "updated_at", "latest_version"}) metadata[k] = get(data, k);
  // `version` is the one optional field in `kSkill`, hence the default; the other fields are read
  // with `get`, which needs them to be present.
  nb::object version = nb::getattr(data, "version", nb::none());
  // An absent, null or empty version falls back to the latest: version "" with latest_version "3"
  // gives a Skill of version "3".
  if (version.is_none() || !truthy(version)) version = metadata["latest_version"];
  return skill_record(get(data, "id"), get(data, "source"), version, metadata);
}

nb::object parse_skill_version(nb::handle, nb::handle data, nb::kwargs kwargs) {
  // The skill type is not read from the version record, so the caller has to supply it. Without it
  // the method raises the KeyError that a Python dictionary access would raise.
  if (!kwargs.contains("skill_type")) {
    PyErr_SetString(PyExc_KeyError, "skill_type");
    throw nb::python_error();
  }
  nb::object skill_type = kwargs["skill_type"];
  nb::dict metadata;
  for (const char* k : {"name", "created_at", "description", "directory"}) metadata[k] = get(data, k);
  // The Skill takes the record's `skill_id`, not an id of the version itself, so its id can be
  // used for later calls on the skill.
  return skill_record(get(data, "skill_id"), skill_type, get(data, "version"), metadata);
}

nb::object page_data(nb::handle page) {
  // A page whose `data` is absent or None counts as an empty page.
  nb::object data = nb::getattr(page, "data", nb::none());
  return data.is_none() ? nb::object(nb::list()) : data;
}

// Collects the parsed records of the given page and of those after it in one list, in reply order.
// The parser and the fetcher are arguments, so the loop itself does not depend on the kind of
// record or request.
Task<nb::object> paginate(nb::object self, nb::object initial_page, nb::object parser_func,
                          nb::object next_page_fetcher, nb::object log_message) {
  nb::list items;
  // Holds the tokens already followed. If three pages name the next tokens "a", "b" and "a", the
  // third page's token is already in the set: the loop warns, stops and returns the records of all
  // three pages without a further request.
  nb::set seen;
  nb::object page = initial_page;
  for (nb::handle record : page_data(page)) items.append(parser_func(record));
  for (;;) {
    // An absent or null `has_more` reads as None and ends the paging like false; a value of
    // another type raises an error.
    if (!truthy(record_member(page, "has_more", "has_more", providers::JsonType::Bool))) break;
    nb::object token = providers::sendable(record_member(page, "next_page", "next_page", providers::JsonType::Text), "next_page");
    // Without a usable token there is nothing to ask for, so the paging ends even when `has_more`
    // is true.
    if (token.is_none() || !truthy(token)) break;
    if (seen.contains(token)) {
      log_warning(self, nb::str("Pagination loop detected: next_page {} was already processed").attr("format")(token));
      break;
    }
    seen.add(token);
    page = co_await await_py(next_page_fetcher(token));
    for (nb::handle record : page_data(page)) items.append(parser_func(record));
  }
  // Only the first "{count}" is the placeholder: the rest of the text (a skill id with
  // braces, say) stays as it is.
  nb::object count = nb::str(nb::int_(nb::len(items)));
  log_info(self, nb::str(log_message).attr("replace")("{count}", count, 1));
  co_return items;
}

// --- operations -----------------------------------------------------------------------

Task<nb::object> retrieve_raw(nb::object self, nb::object skill_id) {
  // The lambda refers to `skill_id` in this coroutine's frame. The frame outlives the request
  // because the task is awaited below.
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(skills_of(client), "retrieve")(skill_id));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  // The reply is checked here, so users of `_retrieve_raw` can read the fields of `kSkill` without
  // testing their types again.
  check_record(record, kSkill, "");
  co_return record;
}

Task<nb::object> retrieve_skill_info(nb::object self, nb::object skill_id) {
  // Takes the same path as `retrieve` but writes no log line, and its name is not among the
  // supported operations.
  nb::object record = co_await await_py(get(self, "_retrieve_raw")(skill_id));
  co_return get(self, "_parse_skill")(record);
}

// `kwargs` with `files`: the packaged files are never replaced by a caller's value.
nb::dict with_files(const char* call, nb::handle files, nb::handle kwargs) {
  nb::dict own;
  // `files` is put in first, so a caller's own `files` is a repeated keyword when the two sets are
  // joined.
  own["files"] = files;
  return rt::py::join_kwargs(own, kwargs, call);
}

Task<nb::object> create(nb::object self, nb::object file, nb::object name, nb::kwargs kwargs) {
  // Packing comes before the client is used, so an unsupported file type is refused without a
  // request.
  nb::object files = get(self, "_format_skill_file")(file);
  // The title is added to a copy, which leaves the received keyword arguments as they came.
  nb::dict options = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  // A given `name` wins over a `display_title` among the keyword arguments. With None or an empty
  // name, the caller's `display_title` is sent unchanged.
  if (!name.is_none() && truthy(name)) options["display_title"] = name;
  nb::dict arguments = with_files("create", files, options);
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(call_kwargs(get(skills_of(client), "create"), arguments));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  check_record(record, kSkill, "");
  log_info(self, fmt("Created skill {!r}.", get(record, "id")));
  co_return get(self, "_parse_skill")(record);
}

// Fetches one later page. It runs in its own `with_client` call and checks the records just as
// `list` does for the first page.
Task<nb::object> fetch_skills(nb::object self, nb::object token) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(skills_of(client), "list")(nb::arg("page") = token));
  };
  nb::object page = co_await with_client(invoker_of(self), call);
  check_records(page, "data", kSkill);
  co_return page;
}

Task<nb::object> list(nb::object self) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    // The first request leaves out `page` altogether, since there is no token yet.
    co_return co_await await_py(get(skills_of(client), "list")());
  };
  nb::object first = co_await with_client(invoker_of(self), call);
  check_records(first, "data", kSkill);
  // `_paginate_skills` expects a Python callable that gives an awaitable, so the C++ task is
  // converted. `self` is captured by value, which keeps the namespace alive for as long as the
  // fetcher exists.
  nb::object fetcher = nb::cpp_function([self](nb::object token) {
    return rt::coro::to_python(fetch_skills(self, std::move(token)), "AnthropicSkillOperations.list.fetch_next_page");
  });
  // `{count}` is left as it stands here; the pagination fills it in once the total is known.
  nb::object paginating = get(self, "_paginate_skills")(first, get(self, "_parse_skill"), fetcher,
                                                        "Found {count} skills.");
  co_return co_await await_py(std::move(paginating));
}

Task<nb::object> retrieve(nb::object self, nb::object skill_id) {
  nb::object record = co_await await_py(get(self, "_retrieve_raw")(skill_id));
  log_info(self, fmt("Retrieved skill {!r}.", skill_id));
  co_return get(self, "_parse_skill")(record);
}

// Whether a failed version deletion is the provider's internal error: the cause of the
// version namespace's SkillOperationError answered with status 500.
bool internal_error(nb::handle error) {
  // Any other exception type is not considered, even if it carries a status of 500 itself.
  if (!PyErr_GivenExceptionMatches(error.ptr(), exceptions::error_class(exceptions::Kind::SkillOperation).ptr()))
    return false;
  // The status is on the provider's error, which the version namespace's error has as its
  // `__cause__`. The call gives a new reference or null; null means nothing was chained, and
  // `nb::steal` below takes the reference over.
  PyObject* cause = PyException_GetCause(error.ptr());
  if (!cause) return false;
  nb::object status = nb::getattr(nb::steal(cause), "status_code", nb::none());
  // Python's bool is a subclass of int, so it is excluded before the cast. A cause without
  // `status_code` gives None and the answer is false, as it is for a 503.
  return PyLong_Check(status.ptr()) && !PyBool_Check(status.ptr()) && nb::cast<long>(status) == 500;
}

// Removes the versions one at a time and the skill only when none is left over. With versions 1, 2
// and 3, where 2 fails with status 500, versions 1 and 3 are deleted, the error names version 2
// and the skill remains. A repeated call lists the versions anew.
Task<nb::object> remove(nb::object self, nb::object skill_id) {
  nb::object versions_ns = get(self, "version");
  nb::object versions = co_await await_py(get(versions_ns, "list")(skill_id));
  nb::list failed;
  for (nb::handle record : versions) {
    nb::object version = get(record, "version");
    nb::object error;
    try {
      co_await await_py(get(versions_ns, "delete")(skill_id, version));
    } catch (nb::python_error& e) {
      // Cancellation and KeyboardInterrupt do not derive from Exception. They pass straight
      // through, so a cancelled deletion stops instead of going on to the next version.
      if (!e.matches(PyExc_Exception)) throw;
      error = rt::py::error_value(e);
    }
    if (!error.is_valid()) continue;
    // Only the provider's internal error is collected. Any other failure ends the loop at once,
    // leaving the later versions and the skill untouched.
    if (!internal_error(error)) client_management::raise_instance(error);
    failed.append(version);
  }
  // Raised after the whole loop, so one message names every version that failed; the delete
  // request for the skill below is then not sent.
  if (nb::len(failed) > 0)
    skill_error(self, nb::str("Failed to delete versions {!r} of skill {!r} due to {}. This is a known limitation "
                              "of the Skills beta API.")
                          .attr("format")(failed, skill_id, kInternalServerError));
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(skills_of(client), "delete")(skill_id));
  };
  co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Deleted skill {!r}.", skill_id));
  co_return nb::none();
}

Task<nb::object> update(nb::object self, nb::object skill_id, nb::object file, nb::kwargs kwargs) {
  // Delegates to the version namespace, so packing and checking the file are left to its `create`.
  nb::object create_version = get(get(self, "version"), "create");
  nb::dict arguments = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  arguments["file"] = file;
  // Equivalent to `create(skill_id, file=file, **kwargs)`. The result is a new reference, or null
  // with the Python error already set, so it is tested before `nb::steal` takes it over.
  PyObject* r = PyObject_Call(create_version.ptr(), nb::make_tuple(skill_id).ptr(), arguments.ptr());
  if (!r) throw nb::python_error();
  co_return co_await await_py(nb::steal(r));
}

// Goes through the Python attribute rather than the C++ function, so a subclass that overrides
// `list` changes this operation as well.
Task<nb::object> list_skill(nb::object self) { co_return co_await await_py(get(self, "list")()); }

Task<nb::object> list_versions(nb::object self, nb::object skill_id) {
  co_return co_await await_py(get(get(self, "version"), "list")(skill_id));
}

}  // namespace

void init_anthropic_skill_operations() {
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(kModule, "Defines the skill operations of the Anthropic invoker.");
  // The constants are also public names of the Python module and are listed in `__all__` at the
  // end.
  m.attr("SKILL_ZIP_MIME_TYPE") = kZipMime;
  m.attr("SKILL_MARKDOWN_EXTENSION") = kMarkdownExtension;
  m.attr("DEFAULT_SKILL_NAME") = kSkillFile;
  m.attr("INTERNAL_SERVER_ERROR_MSG") = kInternalServerError;

  rt::py::ClassBuilder b("AnthropicSkillOperations", kModule);
  b.doc("Skills of the Anthropic Skills beta: create from a ZIP archive or a single SKILL.md, list "
        "across pages, retrieve, delete with every version, and the versions through `version`.");
  // The base class is looked up right away, so its module has to be initialised before this
  // function runs.
  nb::object base = rt::py::lookup("ravu_inference.lm_invoker.operations.skill_operations.skill_operations.SkillOperations");
  b.base(base);
  // The three deprecated operations are still declared as supported; the helpers whose names start
  // with an underscore are not.
  declare_supported(b, {"create", "list", "list_skill", "retrieve", "delete", "update", "list_versions"});
  {
    // `version` is a cached property: the version namespace is created when the attribute is first
    // read and then kept on the instance, so later reads give the same object.
    static constinit rt::py::Once cached_property{
        [] { return rt::py::lookup("functools.cached_property"); }};
    // The version class is looked up inside the getter, so it need not exist when this class is
    // built. It receives the invoker and this namespace object.
    nb::object getter = rt::py::make_function(
        nb::cpp_function([](nb::handle self) { return rt::py::lookup(kVersionClass)(self.attr("_invoker"), self); }),
        {"version", b.qualname("version"), kModule, "The versions of this provider's skills."});
    rt::py::return_type(getter, kVersionClass);
    b.attr("version", cached_property(getter));
  }
  add_operation(b, "create", &create, nb::arg("file"),
           nb::arg("name").none() = nb::none(), nb::arg("kwargs"),
           "Publishes a skill from a ZIP archive or a single SKILL.md; `name` is its display title.");
  add_operation(b, "list", &list, "Every skill, page after page.");
  add_operation(b, "list_skill", &list_skill,
           "The skills, as `list()` gives them.");
  deprecate(b, "list_skill", "Use `skill.list()` instead.");
  add_operation(b, "retrieve", &retrieve, nb::arg("skill_id"),
           "The Skill of a stored skill.");
  add_operation(b, "delete", &remove, nb::arg("skill_id"),
           "Deletes every version of a skill, then the skill.");
  add_operation(b, "update", &update, nb::arg("skill_id"), nb::arg("file"),
           nb::arg("kwargs"), "A new version of a skill, as `version.create` makes it.");
  deprecate(b, "update", "Use `skill.version.create(skill_id, file, **kwargs)` instead.");
  add_operation(b, "list_versions", &list_versions,
           nb::arg("skill_id"), "The versions of a skill, as `version.list` gives them.");
  deprecate(b, "list_versions", "Use `skill.version.list(skill_id)` instead.");
  // Bound in Python although it is internal, because `retrieve` and `_retrieve_skill_info` call it
  // through `self`. It gives the checked provider record, not a Skill.
  add_operation(b, "_retrieve_raw", &retrieve_raw,
           nb::arg("skill_id"));
  b.method("_retrieve_skill_info", async_fn(b.qualname("_retrieve_skill_info"), &retrieve_skill_info),
           nb::arg("self"), nb::arg("skill_id"));
  mark_async(b, "_retrieve_skill_info");
  b.method("_format_skill_file", &format_skill_file, nb::arg("self"), nb::arg("file"));
  add_operation(b, "_paginate_skills", &paginate,
           nb::arg("initial_page").none(), nb::arg("parser_func"), nb::arg("next_page_fetcher").none(),
           nb::arg("log_message"));
  b.method("_parse_skill", &parse_skill, nb::arg("self"), nb::arg("data"));
  b.method("_parse_skill_version", &parse_skill_version, nb::arg("self"), nb::arg("data"), nb::arg("kwargs"));
  // Has to follow the last added operation and precede `build()`, because it annotates what the
  // class defines by then.
  operation_types(b, Family::Skill);
  m.attr("AnthropicSkillOperations") = b.build();
  rt::py::set_all(m, {"AnthropicSkillOperations", "DEFAULT_SKILL_NAME", "INTERNAL_SERVER_ERROR_MSG",
                      "SKILL_MARKDOWN_EXTENSION", "SKILL_ZIP_MIME_TYPE"});
}

}  // namespace inference::lm_invoker::operations
