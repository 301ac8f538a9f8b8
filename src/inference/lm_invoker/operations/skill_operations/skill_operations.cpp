// ravu_inference.lm_invoker.operations.skill_operations.skill_operations: the base of the
// `skill` namespace and the rules of a skill package (SKILL.md front matter and names).
#include <string>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/operations/operations.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::truthy;
using rt::coro::Task;

// Builds the Python base class of the skill namespaces and checks SKILL.md bytes for a usable
// name. The check is a chain: `_extract_skill_name` calls `_parse_frontmatter`, which decodes the
// bytes, asks `_extract_frontmatter` for the text block and loads it as YAML. The calls between
// these stages go through `self`, so a subclass can replace a stage. Content that breaks a rule
// ends in SkillOperationError by way of skill_error. The rules are read from module attributes, so
// init_skill_operations has to run before the parsing functions are used.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.skill_operations.skill_operations";
// Used with fullmatch, this accepts 1 to 64 lowercase ASCII letters, digits and single inner
// hyphens: `pdf-tools2` passes, while `Pdf`, `-pdf`, `pdf-` and `a--b` do not. The first lookahead
// carries the length limit.
constexpr const char* kNamePattern = "^(?=.{1,64}$)(?!.*--)[a-z0-9]+(?:-[a-z0-9]+)*$";
constexpr const char* kDelimiter = "---";
constexpr const char* kNameField = "name";
constexpr const char* kInvalidFormat = "Invalid skill format.";
// How much of a refused name its error message shows.
constexpr Py_ssize_t kShownNameLength = 80;

rt::py::Immortal g_module;

// Reads the attribute at each call, so a value reassigned on the Python module takes effect;
// g_module must be set by then.
nb::object module_constant(const char* name) { return g_module.attr(name); }

// SkillOperationError naming the namespace's class; `cause`, when given, is chained and
// its text follows the message after ": ".
[[noreturn]] void skill_error(nb::handle self, nb::object message, nb::handle cause = {}) {
  if (cause.is_valid()) message = nb::str("{}: {}").attr("format")(message, nb::str(cause));
  nb::object error = exceptions::error_class(exceptions::Kind::SkillOperation)(
      nb::arg("class_name") = class_name_of(self), nb::arg("message") = message);
  raise_chained(error, cause);
}

[[noreturn]] void format_error(nb::handle self, nb::handle cause = {}) {
  skill_error(self, module_constant("INVALID_SKILL_FORMAT_MSG"), cause);
}

// The front matter text: what stands between an opening line "---" and the next line that
// starts with "---"; None when the text has no such block.
nb::object extract_frontmatter(nb::str text) {
  nb::str delimiter = nb::borrow<nb::str>(module_constant("FRONTMATTER_DELIMITER"));
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  // The opening line may end in LF or, for files written on Windows, CRLF.
  Py_ssize_t start = 0;
  // Direction -1 makes Tailmatch test for a prefix. With the delimiter `---`, start becomes 4 for
  // LF or 5 for CRLF, and stays 0 when neither opens the text, so a leading space or blank line
  // means no front matter.
  for (const char* end : {"\n", "\r\n"}) {
    nb::object opening = nb::steal(PyUnicode_Concat(delimiter.ptr(), nb::str(end).ptr()));
    if (!opening.is_valid()) throw nb::python_error();
    Py_ssize_t size = PyUnicode_GetLength(opening.ptr());
    Py_ssize_t head = PyUnicode_Tailmatch(text.ptr(), opening.ptr(), 0, size, -1);
    if (head < 0) throw nb::python_error();
    if (head == 1) start = size;
  }
  if (start == 0) return nb::none();
  nb::object closing = nb::steal(PyUnicode_Concat(nb::str("\n").ptr(), delimiter.ptr()));
  if (!closing.is_valid()) throw nb::python_error();
  // Searching from `start` leaves out the opening line's own newline. In `---\nname: a\n---\n` the
  // match is at 11, which gives characters 4 to 10, `name: a`. In `---\n---` no newline is left
  // before the second delimiter, so the result is None. With CRLF lines the block keeps a final
  // `\r`.
  Py_ssize_t end = PyUnicode_Find(text.ptr(), closing.ptr(), start, length, 1);
  // Find returns -2 when a Python error is set and -1 when there is no closing line; only the
  // second is an ordinary result.
  if (end == -2) throw nb::python_error();
  if (end == -1) return nb::none();
  nb::object block = nb::steal(PyUnicode_Substring(text.ptr(), start, end));
  if (!block.is_valid()) throw nb::python_error();
  return block;
}

nb::object parse_frontmatter(nb::handle self, nb::handle data) {
  nb::object text;
  nb::object failure;
  try {
    text = data.attr("decode")("utf-8");
  } catch (nb::python_error& e) {
    // Undecodable bytes alone count as a format error here; other exceptions pass on unchanged.
    // The failure is kept in a variable so that it can be raised, with its cause, once the handler
    // has ended.
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) format_error(self, failure);
  nb::object block = self.attr("_extract_frontmatter")(text);
  if (block.is_none()) format_error(self);
  static constinit rt::py::Once safe_load{[] { return rt::py::lookup("yaml.safe_load"); }};
  nb::object parsed;
  try {
    parsed = safe_load(block);
  } catch (nb::python_error& e) {
    // PyExc_Exception does not cover KeyboardInterrupt or SystemExit, so those still get through,
    // while a YAML syntax error becomes the cause of a format error.
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) format_error(self, failure);
  // An empty block loads as None and a bare word as a string; the name lookup that follows needs a
  // dict.
  if (!PyDict_Check(parsed.ptr())) format_error(self);
  return parsed;
}

// YAML gives some unquoted names another type: `2024` becomes an int and `2024-01-05` a date, and
// their text can still be a valid name. Python's bool is an int and datetime is a date, so both
// count as scalars too, but `True` or a text with a time in it then fails the name pattern.
bool is_scalar(nb::handle value) {
  static constinit rt::py::Once date{[] { return rt::py::lookup("datetime.date"); }};
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
  int r = PyObject_IsInstance(value.ptr(), date.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object extract_skill_name(nb::handle self, nb::handle data) {
  nb::object frontmatter = self.attr("_parse_frontmatter")(data);
  nb::object value = frontmatter.attr("get")(module_constant("NAME_FIELD"));
  nb::object candidate;
  if (PyUnicode_Check(value.ptr())) {
    // The stripped text only serves to detect a blank name. The candidate keeps its spaces, so a
    // quoted `" pdf "` gets past this step and is refused by the pattern instead.
    if (!truthy(value.attr("strip")())) format_error(self);
    candidate = value;
  } else if (value.is_none() || !is_scalar(value)) {
    // Lists, mappings and other structures are no names.
    format_error(self);
  } else {
    nb::object failure;
    try {
      candidate = nb::str(value);
    } catch (nb::python_error& e) {
      // An integer too long to print.
      if (!e.matches(PyExc_ValueError)) throw;
      failure = rt::py::error_value(e);
    }
    if (failure.is_valid()) format_error(self, failure);
  }
  nb::object match = module_constant("SKILL_NAME_PATTERN").attr("fullmatch")(candidate);
  if (match.is_none()) {
    // A name of 100 characters is shown as its first 80 followed by `...`. The repr form in the
    // message makes stray spaces and control characters visible.
    nb::object shown = candidate;
    if (PyUnicode_GetLength(candidate.ptr()) > kShownNameLength) {
      shown = nb::steal(PyUnicode_Substring(candidate.ptr(), 0, kShownNameLength));
      if (!shown.is_valid()) throw nb::python_error();
      shown = nb::steal(PyUnicode_Concat(shown.ptr(), nb::str("...").ptr()));
      if (!shown.is_valid()) throw nb::python_error();
    }
    skill_error(self, nb::str("Invalid skill name {!r}.").attr("format")(shown));
  }
  return candidate;
}

Task<nb::object> list_skill(nb::object self) {
  // Calling through `self` reaches the `list` of a provider's subclass.
  co_return co_await rt::coro::await_py(self.attr("list")());
}

}  // namespace

void init_skill_operations() {
  nb::module_ m = rt::py::define_module(
      kModule, "The base of the skill operations namespace and the rules of a skill package.");
  g_module = m;
  m.attr("SKILL_NAME_PATTERN") = rt::py::lookup("re.compile")(kNamePattern);
  m.attr("FRONTMATTER_DELIMITER") = kDelimiter;
  m.attr("NAME_FIELD") = kNameField;
  m.attr("INVALID_SKILL_FORMAT_MSG") = kInvalidFormat;
  // Static because the wrapping hook is given its address before the class exists; the slot is
  // filled only after build().
  static rt::py::Immortal cls;

  rt::py::ClassBuilder b("SkillOperations", kModule);
  b.doc(
      "Skills stored with the invoker's provider: create, list, retrieve and delete, and "
      "their versions through `version`. Each operation refuses until a provider's "
      "subclass implements it; the public operations of a subclass turn unexpected "
      "failures into SkillOperationError. Holds the rules of a SKILL.md package.");
  begin_namespace(b);
  add_refusal(b, "create", "skill.create", {"self", "file", "name=", "**kwargs"});
  add_refusal(b, "list", "skill.list", {"self"});
  add_refusal(b, "retrieve", "skill.retrieve", {"self", "skill_id"});
  add_refusal(b, "delete", "skill.delete", {"self", "skill_id"});
  b.method("list_skill", rt::coro::async_fn(b.qualname("list_skill"), &list_skill), nb::arg("self"),
           "The skills, as `list()` gives them.");
  mark_async(b, "list_skill");
  deprecate(b, "list_skill", "Use `skill.list()` instead.");
  add_refusal(b, "update", "skill.update", {"self", "skill_id", "file", "**kwargs"});
  deprecate(b, "update", "Use `skill.version.create(skill_id, file, **kwargs)` instead.");
  add_refusal(b, "list_versions", "skill.list_versions", {"self", "skill_id"});
  deprecate(b, "list_versions", "Use `skill.version.list(skill_id)` instead.");
  // The getter has no value to give: reading the property on the base class goes straight to
  // refuse, so a provider with versions has to override it.
  b.property(
      "version", [](nb::handle self) -> nb::object { refuse(self, "skill.version"); },
      "The skill version namespace of a provider that offers versions.");
  rt::py::property_types(b, {{"version", "VersionOperations"}});
  b.method("_extract_skill_name", &extract_skill_name, nb::arg("self"), nb::arg("data"),
           "The validated skill name from the front matter of SKILL.md bytes.");
  b.method("_parse_frontmatter", &parse_frontmatter, nb::arg("self"), nb::arg("data"),
           "The front matter mapping of SKILL.md bytes.");
  b.staticmethod("_extract_frontmatter", &extract_frontmatter, nb::arg("text"),
                 "The front matter text of a SKILL.md text, or None when it has none.");
  add_wrapping_hook(b, &cls, exceptions::Kind::SkillOperation, "skill");
  operation_types(b, Family::Skill);
  cls = b.build().release();
  m.attr("SkillOperations") = *cls;
  rt::py::set_all(m, {"SkillOperations"});
}

}  // namespace inference::lm_invoker::operations
