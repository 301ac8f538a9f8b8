// ravu_core.capture: per-domain content-capture configurations and their scopes.
//
// Each registered domain keeps a default, a process-wide configuration and a context
// variable for scoped overrides. Scopes live in the execution context, so they nest
// across awaits and each asyncio task sees only its own.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace core {
namespace {

// Keeps, for each domain name, a default, a process-wide and a scoped configuration, and builds
// the Python functions that read and change them. A domain has to be registered through
// build_accessors before its name can be used elsewhere. The getter and the setter look the domain
// up again on each call, so they share its current state. An override or capture_content only
// collects (variable, value) pairs; they take effect when the returned guard is entered and are
// undone when it exits.
constexpr const char* kModule = "ravu_core.capture";
constexpr long kDefaultMaxAttributeBytes = 16384;

// The type of default_config is also the domain's record type: coerce validates every other
// configuration against it.
struct Domain {
  rt::py::Immortal var;          // contextvars.ContextVar of the innermost scoped config
  rt::py::Immortal default_config;
  nb::object global;             // process-wide config; invalid until set
};

// Allocated once and never freed, so no static destructor drops Python references after the
// interpreter has gone. Map nodes do not move, so a Domain reference stays valid while further
// domains are registered.
std::map<std::string, Domain, std::less<>>& domains() {
  static auto* d = new std::map<std::string, Domain, std::less<>>();
  return *d;
}

rt::py::Immortal scope_class;

// Looks up without inserting: an unknown name raises a ValueError that lists the registered names
// in sorted order, or "none". Only build_accessors adds entries.
Domain& domain(const std::string& name) {
  auto it = domains().find(name);
  if (it != domains().end()) return it->second;
  std::string known;
  for (const auto& [key, _] : domains()) known += (known.empty() ? "" : ", ") + rt::py::quoted(key);
  rt::py::raise_value_error("Unknown capture domain " + rt::py::quoted(name) +
                            ". Registered domains: " + (known.empty() ? "none" : known) + ".");
}

// A config of the domain's record type from a record or a mapping.
nb::object coerce(const Domain& d, nb::handle config) {
  // The default's type must offer model_validate. A failure raises here, before the callers have
  // changed any state.
  return nb::handle(d.default_config.get().type()).attr("model_validate")(config);
}

// A guard that sets each (context variable, value) pair while it is open.
nb::object make_scope(nb::list entries) {
  // The `_tokens` attribute is the guard's state: None while it is closed, a list with one token
  // per entry while it is open.
  nb::object scope = scope_class();
  scope.attr("_entries") = entries;
  scope.attr("_tokens") = nb::none();
  return scope;
}

void scope_enter(nb::handle self) {
  // A second enter would overwrite the tokens of the first, and the values from before the scope
  // could no longer be restored.
  if (!self.attr("_tokens").is_none()) throw std::runtime_error("A capture scope is already open.");
  nb::list tokens;
  // Each set returns a token that remembers the variable's previous value; tokens[i] belongs to
  // entry i, which scope_exit relies on.
  for (nb::handle entry : self.attr("_entries"))
    tokens.append(entry[0].attr("set")(entry[1]));
  self.attr("_tokens") = tokens;
}

// The exception details passed by `with` are ignored and None is returned, so an exception raised
// in the block goes on to the caller. Closing a guard that is not open does nothing.
void scope_exit(nb::handle self, nb::args) {
  nb::object tokens = self.attr("_tokens");
  if (tokens.is_none()) return;
  nb::list entries = nb::borrow<nb::list>(self.attr("_entries"));
  // Last to first, so a variable listed twice would end at its value from before the scope and not
  // at the first entry's. The index is signed because an empty list starts it at -1, which ends
  // the loop at once. A token can only be reset in the context that set it, so enter and exit
  // belong in the same task.
  for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(entries)) - 1; i >= 0; --i)
    entries[i][0].attr("reset")(tokens[i]);
  // Marks the guard as closed, so it can be entered again with the same entries.
  self.attr("_tokens") = nb::none();
}

nb::object build_accessors(nb::object default_config, nb::handle name) {
  static constinit rt::py::Once context_var{
      [] { return rt::py::lookup("contextvars.ContextVar"); }};
  std::string key = nb::cast<std::string>(nb::str(name));
  // Creates the entry or reuses an existing one. Registering a name again replaces its variable
  // and default and clears its process-wide configuration; accessors made earlier follow, since
  // they hold the name and not the old values.
  Domain& d = domains()[key];
  // With None as the variable's default, get() outside any scope returns None instead of raising
  // LookupError, and the getter reads that as "no override".
  d.var = context_var(nb::str(("ravu_core.capture." + key).c_str()), nb::arg("default") = nb::none());
  d.default_config = default_config;
  d.global = nb::object();

  auto setter = nb::cpp_function(
      [key](nb::object config) {
        Domain& dom = domain(key);
        // The conversion finishes before the assignment, so a rejected configuration leaves the
        // previous one in force.
        dom.global = config.is_none() ? nb::object() : coerce(dom, config);
      },
      nb::arg("config") = nb::none());
  auto getter_impl = nb::cpp_function([key]() -> nb::object {
    Domain& dom = domain(key);
    nb::object scoped = dom.var.attr("get")();
    // A scoped value wins even when the process-wide configuration is changed while the scope is
    // open.
    if (!scoped.is_none()) return scoped;
    if (dom.global.is_valid()) return dom.global;
    return nb::borrow(dom.default_config.get());
  });
  auto override_impl = nb::cpp_function(
      [key](nb::object config) {
        Domain& dom = domain(key);
        nb::list entries;
        // Converted when the override is requested, so a bad configuration fails before any scope
        // is open.
        entries.append(nb::make_tuple(dom.var.get(), coerce(dom, config)));
        return make_scope(entries);
      },
      nb::arg("config"));
  // For the key "lm_trace_content" the names are configure_lm_trace_content and
  // get_lm_trace_content_config.
  std::string setter_name = "configure_" + key;
  std::string getter_name = "get_" + key + "_config";
  nb::object set_fn = rt::py::make_function(
      setter, {setter_name, "", kModule,
               "Sets the process-wide configuration of the domain (None restores the default).",
               rt::py::make_signature({"config="})});
  nb::object get_fn = rt::py::make_function(
      getter_impl, {getter_name, "", kModule,
                    "The configuration in force: the innermost scope's, else the process-wide.",
                    rt::py::make_signature({})});
  // Stored as an attribute of the getter function, so callers write `with
  // get_..._config.override(config):`.
  get_fn.attr("override") = rt::py::make_function(
      override_impl, {"override", getter_name + ".override", kModule,
                      "A scope guard that puts `config` in force while it is open.",
                      rt::py::make_signature({"config"})});
  return nb::make_tuple(set_fn, get_fn);
}

// capture_content(**configs): one scope for several domains, keyed by domain name. A
// None value leaves that domain as it is.
nb::object capture_content(nb::kwargs configs) {
  nb::list entries;
  for (auto [name, config] : configs) {
    // The lookup comes before the None test, so an unknown domain name raises even when its value
    // is None.
    Domain& d = domain(nb::cast<std::string>(name));
    if (config.is_none()) continue;
    entries.append(nb::make_tuple(d.var.get(), coerce(d, config)));
  }
  // When every value is None, or none is given, the guard has no entries and entering it changes
  // nothing.
  return make_scope(entries);
}

void build_capture(nb::module_& m) {
  namespace ty = rt::py::typing;

  m.attr("CaptureDomain") = rt::enums::make_str_enum(
      "CaptureDomain", kModule, "Names of the content-capture domains.",
      {{"LM_TRACE_CONTENT", "lm_trace_content"}});
  m.attr("DEFAULT_MAX_ATTRIBUTE_BYTES") = nb::int_(kDefaultMaxAttributeBytes);

  rt::records::RecordBuilder b("ContentCaptureConfig", kModule);
  b.doc("Base of a domain's content-capture configuration.");
  nb::dict bounds;
  bounds["default"] = nb::int_(kDefaultMaxAttributeBytes);
  // The lower bound is inclusive: 1 is accepted and 0 is not.
  bounds["ge"] = nb::int_(1);
  b.field_info("max_attribute_bytes", ty::builtin("int"),
               rt::records::field_info(nb::borrow<nb::kwargs>(bounds)));
  m.attr("ContentCaptureConfig") = b.build();

  rt::py::ClassBuilder scope("CaptureScope", kModule);
  scope.doc("Puts content-capture configurations in force while it is open.");
  scope.method("__enter__", &scope_enter, nb::arg("self"));
  scope.method("__exit__", &scope_exit, nb::arg("self"), nb::arg("args"));
  // Kept in a static because make_scope instantiates the class on every override; it has to be set
  // before the first scope is made.
  scope_class = scope.build();

  m.def("build_content_capture_accessors", &build_accessors, nb::arg("default_config"),
        nb::kw_only(), nb::arg("name"),
        "Registers a domain; returns its process-wide setter and its getter, whose "
        "`override` opens a scope.");
  m.def("capture_content", &capture_content, nb::arg("configs"),
        "A scope that puts the given per-domain configurations in force.");
  rt::py::set_all(m, {"CaptureDomain", "ContentCaptureConfig", "DEFAULT_MAX_ATTRIBUTE_BYTES",
                      "build_content_capture_accessors", "capture_content"});
}

}  // namespace

void init_capture() {
  nb::module_ m = rt::py::define_module(kModule, "Content-capture configurations and scopes.");
  rt::py::defer_module(m, &build_capture);
}

}  // namespace core
