// ravu_inference.client_management: who creates, reuses and closes provider clients.
// Every name is the very object of its defining module.
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::client_management {

// Builds the package module, then works through the submodules one by one: it runs the
// initializer, imports the module by name and copies the listed names onto the package. Each
// initializer comes before its import, so that the import finds a module that is already defined.
// The public list near the end repeats the copied names, so a name added to or dropped from one
// place must change in the other too.
void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.client_management",
                                          "Client lifecycle management.", true);
  init_client_manager();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.client_management.client_manager"),
                   {"ClientManager", "ManagedClient"});
  init_hooked_client();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.client_management.hooked_client"),
                   {"HookedClient", "TeardownHook", "async_aclose_hook", "async_close_hook",
                    "noop_hook", "resolve_default_teardown_hook", "sync_close_hook"});
  init_persistent_client_mixin();
  rt::py::reexport(
      pkg, nb::module_::import_("ravu_inference.client_management.persistent_client_mixin"),
      {"PersistentClientMixin"});
  rt::py::set_all(pkg, {"ClientManager", "HookedClient", "ManagedClient", "PersistentClientMixin",
                        "TeardownHook", "async_aclose_hook", "async_close_hook", "noop_hook",
                        "resolve_default_teardown_hook", "sync_close_hook"});
  // Created on first import only; nothing loads it.
  rt::py::define_lazy_module("ravu_inference.client_management.registry",
                             [](nb::module_&) {}, "Defines no names: clients are shared through the client manager.");
}

}  // namespace inference::client_management
