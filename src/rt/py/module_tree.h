// Creates the modules of a package by dotted name from C++.
#pragma once

#include <functional>
#include <initializer_list>

#include "rt/py/object.h"

namespace rt::py {

// Refuses (ImportError) to initialise `package` in any interpreter but the main one:
// its state is process-wide. Call it first in the module's initialisation.
void require_main_interpreter(const char* package);

// Creates the module `dotted` (or returns it when it exists), registers it in
// sys.modules and binds it as an attribute of its parent, which must exist.
nb::module_ define_module(std::string_view dotted, const char* doc = nullptr,
                          bool package = false);

// Marks an existing module (the extension's own root module) as a package.
void make_package(nb::handle module);

// Sets `__all__` of `module` to `names`, in order; every name must be bound already.
void set_all(nb::handle module, std::initializer_list<std::string_view> names);

// Sets `__all__` to those of `order` that are bound, in order (for export lists that
// grow as the package is built up).
void set_all_present(nb::handle module, std::initializer_list<std::string_view> order);

// Binds each of `names` of `from` in `to`: the very same objects.
void reexport(nb::handle to, nb::handle from, std::initializer_list<std::string_view> names);

// A module created only when it is first imported: `init` fills it.
using ModuleInit = std::function<void(nb::module_&)>;
void define_lazy_module(std::string_view dotted, ModuleInit init, const char* doc = nullptr,
                        bool package = false);

}  // namespace rt::py
