// ravu_core.utils.imports: optional-package checks and the deprecation marker.
#include <memory>
#include <string>
#include <vector>

#include "core/modules.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace core::utils {
namespace {

// Backs two Python helpers: one tries to import a set of packages and raises a single ImportError
// with an install hint, the other wraps a function so that its first call logs a deprecation
// warning. For the import check, names pass through texts, failures are collected, and joined and
// calling_distribution supply the parts of the hint. For the marker, deprecated returns a
// decorator that hands the function to deprecate, which builds the wrapper and copies the
// function's metadata onto it. The warned flag is the state that calls of one wrapper share.
constexpr const char* kModule = "ravu_core.utils.imports";

// A text or a list of texts, as a list.
std::vector<std::string> texts(nb::handle value, const char* what) {
  std::vector<std::string> out;
  // None gives an empty list, so an omitted extras argument and an empty one behave the same.
  if (value.is_none()) return out;
  // Tested before the loop because a str is iterable too: "numpy" would otherwise become five
  // one-letter names.
  if (nb::isinstance<nb::str>(value)) {
    out.push_back(nb::cast<std::string>(value));
    return out;
  }
  for (nb::handle item : value) {
    if (!nb::isinstance<nb::str>(item))
      rt::py::raise_type_error(std::string(what) + " must be texts, got " + rt::py::repr(item));
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += rt::py::quoted(item);
  }
  return out;
}

// The distribution users install to get an extra: the top-level package of the calling
// code ("ravu_inference" -> "ravu-inference"), or a placeholder when it is unknown.
std::string calling_distribution() {
  // A native function has no Python frame of its own, so this is the frame of the Python code that
  // called in. The reference is borrowed, and null when no Python code is running.
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame) {
    // PyFrame_GetGlobals returns a new reference, which steal takes over; the name looked up in
    // that dict is only borrowed from it.
    nb::object globals = nb::steal(PyFrame_GetGlobals(frame));
    PyObject* name = globals.is_valid() ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
    if (name && PyUnicode_Check(name)) {
      std::string module = nb::cast<std::string>(nb::handle(name));
      // Without a dot, find gives npos and substr keeps the whole name. "ravu_inference.component"
      // is cut to "ravu_inference", then becomes "ravu-inference" below.
      std::string top = module.substr(0, module.find('.'));
      // Code run as a script has the module name "__main__", which names no distribution, so it
      // falls through to the placeholder.
      if (!top.empty() && top != "__main__") {
        for (char& c : top) c = c == '_' ? '-' : c;
        return top;
      }
    }
  }
  return "<package>";
}

// Imports each named module; the first that cannot be imported raises an ImportError
// whose message ends with the install hint naming the extras.
void check_optional_packages(nb::handle packages, nb::object error_message, nb::handle extras) {
  // constinit rules out work at library load: the lookup sits in a lambda and cannot run during
  // constant initialisation.
  static constinit rt::py::Once import_module{
      [] { return rt::py::lookup("importlib.import_module"); }};
  std::vector<std::string> missing;
  nb::object cause;
  // Every name is tried before anything is raised, so one error can list all the missing packages.
  for (const std::string& name : texts(packages, "packages")) {
    try {
      import_module(nb::str(name.c_str()));
    } catch (nb::python_error& e) {
      // ImportError covers ModuleNotFoundError as well as an installed package whose own imports
      // fail. Any other exception leaves at once, without an install hint.
      if (!e.matches(PyExc_ImportError)) throw;
      // Only the first failure is kept as the cause; it belongs to missing[0], which also becomes
      // the error's name attribute.
      if (!cause.is_valid()) cause = nb::borrow(e.value());
      missing.push_back(name);
    }
  }
  if (missing.empty()) return;
  // A caller's message replaces only this first sentence; the install hint is still appended to
  // it.
  std::string message = error_message.is_none()
                            ? "Missing optional package(s): " + joined(missing) + "."
                            : nb::cast<std::string>(error_message);
  std::vector<std::string> extra = texts(extras, "extras");
  if (!extra.empty()) {
    std::string list;
    // Builds the bracket part of the pip command, without quotes or spaces: extras "a" and "b"
    // called from ravu_inference give ravu-inference[a,b].
    for (const auto& e : extra) list += (list.empty() ? "" : ",") + e;
    message += extra.size() > 1 ? " Install it with the extras " : " Install it with the extra ";
    message += joined(extra) + ": pip install \"" + calling_distribution() + "[" + list + "]\".";
  } else {
    message += " Install " + joined(missing) + " to use this feature.";
  }
  nb::object error = nb::handle(PyExc_ImportError)(nb::str(message.c_str()),
                                                   nb::arg("name") = nb::str(missing[0].c_str()));
  // PyException_SetCause steals the reference to the cause, hence release(); keeping ownership
  // here would drop it twice.
  PyException_SetCause(error.ptr(), cause.release().ptr());
  PyErr_SetObject(PyExc_ImportError, error.ptr());
  throw nb::python_error();
}

// Lets inspect and asyncio see a wrapper that returns the coroutine of the function it
// wraps as a coroutine function.
void mark_coroutine_function(nb::handle wrapper, nb::handle func) {
  if (rt::py::is_coroutine_function(func)) rt::py::mark_coroutine_function(wrapper);
}

nb::object deprecate(nb::object func, std::string deprecated_in, std::string removed_in,
                     std::string details) {
  static constinit rt::py::Once update_wrapper{
      [] { return rt::py::lookup("functools.update_wrapper"); }};
  static constinit rt::py::Once get_logger{[] { return rt::py::lookup("logging.getLogger"); }};
  // Held through a shared_ptr because the lambda's captures are const when it is called, while the
  // flag they point to can still change. Each deprecated function gets its own flag.
  auto warned = std::make_shared<bool>(false);
  nb::object call = nb::cpp_function(
      [func, warned, deprecated_in, removed_in, details](nb::args args, nb::kwargs kwargs) {
        // The flag is set before any Python code runs, so a recursive call or a failure while
        // logging does not lead to a second warning.
        if (!*warned) {
          *warned = true;
          std::string message = rt::py::quoted(nb::cast<std::string>(func.attr("__qualname__"))) +
                                " is deprecated since version " + deprecated_in +
                                " and will be removed in version " + removed_in + ".";
          if (!details.empty()) message += " " + details;
          nb::object module = nb::getattr(func, "__module__", nb::none());
          // The warning goes to the logger named after the function's module, so hosts can filter
          // it there; a function without a module uses "ravu_core".
          get_logger(module.is_none() ? nb::object(nb::str("ravu_core")) : module)
              .attr("warning")(nb::str(message.c_str()));
        }
        // For a coroutine function this returns the coroutine without awaiting it, so the warning
        // is logged at the call, not at the await.
        return func(*args, **kwargs);
      });
  nb::object wrapper = rt::py::make_function(call, {"deprecated", "", kModule, nullptr, {}});
  // Copies the name and docstring and sets __wrapped__, which inspect.signature follows to show
  // the signature of func.
  update_wrapper(wrapper, func);
  mark_coroutine_function(wrapper, func);
  return wrapper;
}

// deprecated(deprecated_in, removed_in, details): the marker. The marked function keeps
// its name, signature, result and errors, and logs one warning on its first call.
nb::object deprecated(std::string deprecated_in, std::string removed_in, std::string details) {
  // The texts are captured by value because the decorator outlives this call.
  return nb::cpp_function([deprecated_in, removed_in, details](nb::object func) {
    return deprecate(std::move(func), deprecated_in, removed_in, details);
  });
}

}  // namespace

void init_imports() {
  nb::module_ m = rt::py::define_module(kModule, "Optional-package checks and deprecation.");
  // The function type `deprecated` keeps.
  m.attr("_F") = rt::py::lookup("typing.TypeVar")(
      "_F", nb::arg("bound") = rt::py::lookup("collections.abc.Callable")[nb::make_tuple(
                rt::py::lookup("builtins.Ellipsis"), rt::py::lookup("typing.Any"))]);
  m.def("check_optional_packages", &check_optional_packages, nb::arg("packages"),
        nb::arg("error_message") = nb::none(), nb::arg("extras") = nb::none(),
        nb::sig("def check_optional_packages(packages: str | Iterable[str], "
                "error_message: str | None = None, extras: str | Iterable[str] | None = None) "
                "-> None"),
        "Raises ImportError, naming the install extras, when a package cannot be imported.");
  m.def("deprecated", &deprecated, nb::kw_only(), nb::arg("deprecated_in"),
        nb::arg("removed_in"), nb::arg("details") = "",
        nb::sig("def deprecated(*, deprecated_in: str, removed_in: str, details: str = '') "
                "-> Callable[[_F], _F]"),
        "Marks a function as deprecated: it logs one warning naming the removal version.");
  rt::py::set_all(m, {"check_optional_packages", "deprecated"});
}

}  // namespace core::utils
