// ravu_core: the base package (logging, retry, events, components, tools, capture,
// concurrency and value helpers, errors) that ravu_inference builds on.
#include "core/modules.h"
#include "rt/py/exit.h"
#include "rt/py/gc.h"
#include "rt/py/module_tree.h"
#include "rt/py/package_info.h"

NB_MODULE(ravu_core, m) {
  rt::py::GcPause gc_pause;
  rt::py::require_main_interpreter("ravu_core");
  rt::py::register_exit_hook();
  m.doc() = "Base services shared by model clients: logging, retry, events and helpers.";
  rt::py::make_package(m);
  core::init_exceptions();
  core::init_utils();
  core::init_logging();
  core::init_retry();
  core::init_event();
  core::init_component();
  core::init_schema();
  core::init_capture();

  // Every public name is also reachable from the package root.
  struct Source {
    const char* module;
    std::initializer_list<std::string_view> names;
  };
  const Source sources[] = {
      {"ravu_core.exceptions", {"BaseError", "DebugInfo"}},
      {"ravu_core.utils",
       {"LoggerManager", "asyncify", "check_optional_packages", "cosine", "deprecated",
        "get_value_repr", "is_valid_url", "load_gsheets", "parallel_gather", "syncify",
        "validate_enum"}},
      {"ravu_core.retry", {"RetryConfig"}},
      {"ravu_core.event", {"Event", "EventEmitter", "EventLevel", "EventType", "EventTypeSuffix"}},
      {"ravu_core.component", {"Component", "main"}},
      {"ravu_core.schema", {"Chunk", "ContextConfig", "Tool"}},
      {"ravu_core.capture",
       {"CaptureDomain", "ContentCaptureConfig", "DEFAULT_MAX_ATTRIBUTE_BYTES",
        "build_content_capture_accessors", "capture_content"}},
  };
  for (const Source& s : sources) rt::py::reexport(m, rt::py::import(s.module), s.names);
  // As a package whose __init__ runs `from .retry import retry`: the root's `retry` is the
  // function; the submodule stays reachable through sys.modules.
  rt::py::reexport(m, rt::py::import("ravu_core.retry"), {"retry"});
  rt::py::set_all(
      m, {"BaseError", "CaptureDomain", "Chunk", "Component", "ContentCaptureConfig",
          "ContextConfig", "DEFAULT_MAX_ATTRIBUTE_BYTES", "DebugInfo", "Event", "EventEmitter",
          "EventLevel", "EventType", "EventTypeSuffix", "LoggerManager", "RetryConfig", "Tool",
          "asyncify", "build_content_capture_accessors", "capture_content",
          "check_optional_packages", "cosine", "deprecated", "get_value_repr", "is_valid_url",
          "load_gsheets", "main", "parallel_gather", "retry", "syncify", "validate_enum"});
  // The stand-in ships in the ravu_inference distribution.
  rt::py::define_version(m, "ravu_inference");
  rt::py::expose_functions("ravu_core");
}
