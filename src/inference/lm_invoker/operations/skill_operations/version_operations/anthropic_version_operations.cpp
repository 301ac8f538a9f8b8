// ravu_inference.lm_invoker.operations.skill_operations.version_operations
// .anthropic_version_operations: the versions of one Anthropic skill. Reading the skill,
// packaging files, following pages and mapping records are the skill namespace's own.
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::interned;
using rt::coro::await_py;
using rt::coro::Task;

// Implements list, create, retrieve and delete for the versions of an Anthropic skill. Each
// operation wraps its API request in a small coroutine that takes a client and hands it to
// with_client together with the invoker. Records that come back are checked against kSkillVersion
// before they are used. They are then parsed by the skill namespace kept in `_skill_ops`, which
// also needs the parent skill's type, so the operations that return versions read the skill as
// well.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.skill_operations.version_operations.anthropic_version_operations";

// The members of a skill-version record the records are made of.
constexpr RecordFields kSkillVersion{{"skill_id", providers::JsonType::Text},
                                     {"version", providers::JsonType::Text},
                                     {"name", providers::JsonType::Text},
                                     {"created_at", providers::JsonType::Text},
                                     {"description", providers::JsonType::Text},
                                     {"directory", providers::JsonType::Text}};

nb::object versions_of(nb::handle client) { return get(get(get(client, "beta"), "skills"), "versions"); }
nb::object skills_of(nb::handle self) { return get(self, "_skill_ops"); }

void init(nb::handle self, nb::object invoker, nb::object skill_ops) {
  self.attr("_invoker") = invoker;
  self.attr("_skill_ops") = skill_ops;
}

// The parameters are handles and own no reference. Callers must keep both objects alive until the
// await is over, as list, create and retrieve do by holding them as nb::object parameters and
// awaiting at once.
Task<nb::object> skill_info(nb::handle self, nb::handle skill_id) {
  co_return co_await await_py(get(skills_of(self), "_retrieve_skill_info")(skill_id));
}

// The skill type comes from the parent skill, since it is not among the fields checked in a
// version record.
nb::object parse_version(nb::handle self, nb::handle record, nb::handle skill) {
  return get(skills_of(self), "_parse_skill_version")(record, nb::arg("skill_type") = get(skill, "skill_type"));
}

// Serves the pages after the first, with `token` sent as the `page` argument. The inner coroutine
// captures by reference, so it has to finish before this frame ends; awaiting with_client here
// ensures that.
Task<nb::object> fetch_versions(nb::object self, nb::object skill_id, nb::object token) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(versions_of(client), "list")(skill_id, nb::arg("page") = token));
  };
  nb::object page = co_await with_client(invoker_of(self), call);
  // Checked here as well as in list, so a malformed later page is caught before its records reach
  // the parser.
  check_records(page, "data", kSkillVersion);
  co_return page;
}

Task<nb::object> list(nb::object self, nb::object skill_id) {
  // Read once, ahead of the pages, and captured by the parser, so the versions on every page get
  // the same skill type.
  nb::object skill = co_await skill_info(self, skill_id);
  // Both callbacks capture by value: they become Python objects that can outlive this coroutine's
  // frame, so references to its locals could dangle.
  nb::object fetcher = nb::cpp_function([self, skill_id](nb::object token) {
    return rt::coro::to_python(fetch_versions(self, skill_id, std::move(token)),
                               "AnthropicVersionOperations.list.fetch_next_page");
  });
  nb::object parser =
      nb::cpp_function([self, skill](nb::handle record) { return parse_version(self, record, skill); });
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(versions_of(client), "list")(skill_id));
  };
  nb::object first = co_await with_client(invoker_of(self), call);
  check_records(first, "data", kSkillVersion);
  // The doubled braces survive this format call as a literal `{count}`: for the id `sk_1` the text
  // becomes `Found {count} versions for skill 'sk_1'.`, leaving the count to be filled in later.
  nb::object message = nb::str("Found {{count}} versions for skill {!r}.").attr("format")(skill_id);
  nb::object paginating = get(skills_of(self), "_paginate_skills")(first, parser, fetcher, message);
  co_return co_await await_py(std::move(paginating));
}

Task<nb::object> create(nb::object self, nb::object skill_id, nb::object file, nb::kwargs kwargs) {
  // The skill is read and the file packaged before the request is made, so a failure in either
  // step leaves no new version behind.
  nb::object skill = co_await skill_info(self, skill_id);
  nb::object files = get(skills_of(self), "_format_skill_file")(file);
  nb::dict own;
  own["files"] = files;
  nb::dict arguments = rt::py::join_kwargs(own, kwargs, "create");
  auto call = [&](nb::object client) -> Task<nb::object> {
    // The keyword arguments are known only at run time, hence the direct C API call. It returns a
    // new reference, which steal takes over, or null with a Python error set, which has to be
    // thrown.
    PyObject* r = PyObject_Call(get(versions_of(client), "create").ptr(), nb::make_tuple(skill_id).ptr(),
                                arguments.ptr());
    if (!r) throw nb::python_error();
    co_return co_await await_py(nb::steal(r));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  check_record(record, kSkillVersion, "");
  log_info(self, nb::str("Created new version {!r} for skill {!r}.").attr("format")(get(record, "version"), skill_id));
  co_return parse_version(self, record, skill);
}

Task<nb::object> retrieve(nb::object self, nb::object skill_id, nb::object version) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(versions_of(client), "retrieve")(version, nb::arg("skill_id") = skill_id));
  };
  // Unlike create, this fetches and checks the version first, so an unknown version fails without
  // a second request for the skill.
  nb::object record = co_await with_client(invoker_of(self), call);
  check_record(record, kSkillVersion, "");
  nb::object skill = co_await skill_info(self, skill_id);
  co_return parse_version(self, record, skill);
}

// Bound to Python as `delete`, which is a reserved word in C++. The API's reply is dropped, and
// the log line is written only once the request has succeeded.
Task<nb::object> remove(nb::object self, nb::object skill_id, nb::object version) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(versions_of(client), "delete")(version, nb::arg("skill_id") = skill_id));
  };
  co_await with_client(invoker_of(self), call);
  log_info(self, nb::str("Deleted version {!r} of skill {!r}.").attr("format")(version, skill_id));
  co_return nb::none();
}

}  // namespace

void init_anthropic_version_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the skill version operations of the Anthropic invoker.");
  rt::py::ClassBuilder b("AnthropicVersionOperations", kModule);
  b.doc("The versions of one Anthropic skill: list across pages, create from a ZIP archive or a "
        "single SKILL.md, retrieve and delete.");
  // The lookup runs while the class is being built, so the module of the base class must already
  // be defined.
  b.base(rt::py::lookup(
      "ravu_inference.lm_invoker.operations.skill_operations.version_operations.version_operations.VersionOperations"));
  // These names match the four operations bound below; keep the two in step when adding or
  // removing one.
  declare_supported(b, {"list", "create", "retrieve", "delete"});
  b.method("__init__", &init, nb::arg("self"), nb::arg("invoker"), nb::arg("skill_ops"),
           "Keeps the invoker and the skill namespace whose readers the operations use.");
  add_operation(b, "list", &list, nb::arg("skill_id"),
           "Every version of a skill, page after page.");
  add_operation(b, "create", &create, nb::arg("skill_id"), nb::arg("file"),
           nb::arg("kwargs"), "A new version of a skill from a ZIP archive or a single SKILL.md.");
  add_operation(b, "retrieve", &retrieve, nb::arg("skill_id"),
           nb::arg("version"), "The Skill of one version.");
  add_operation(b, "delete", &remove, nb::arg("skill_id"),
           nb::arg("version"), "Deletes one version.");
  operation_types(b, Family::Version);
  m.attr("AnthropicVersionOperations") = b.build();
  rt::py::set_all(m, {"AnthropicVersionOperations"});
}

}  // namespace inference::lm_invoker::operations
