// Creates the modules of a package by dotted name from C++.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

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

// Sets `__all__` of `module` to `names`, in order. Every name must be bound already
// (AttributeError otherwise).
void set_all(nb::handle module, std::span<const std::string_view> names);
inline void set_all(nb::handle module, std::initializer_list<std::string_view> names) {
  set_all(module, std::span(names.begin(), names.size()));
}

// Binds each of `names` of `from` in `to`: the very same objects. Names of a deferred
// module not built yet are bound in `to` when first read there.
void reexport(nb::handle to, nb::handle from, std::initializer_list<std::string_view> names);

// Defers the contents of the module `m` (made by `define_module`, its docstring set):
// `build(m)` fills it on first use, when an attribute it lacks is read (one of its
// names, `__all__`) or `dir(m)` is asked for. Import stays cheap while what a module
// holds (records, and pydantic with them) is made only when a caller reaches for it.
// Builds run once, one at a time in the process, with the cyclic GC held off; a build
// that fails is tried again on the next use.
using ModuleBuild = void (*)(nb::module_&);
void defer_module(nb::module_& m, ModuleBuild build);
// Runs the pending build of the deferred module `dotted`, if any: for C++ state that the
// build fills and other code reads.
void build_deferred(std::string_view dotted);

// A module created only when it is first imported: `init` fills it.
using ModuleInit = std::function<void(nb::module_&)>;
void define_lazy_module(std::string_view dotted, ModuleInit init, const char* doc = nullptr,
                        bool package = false);

}  // namespace rt::py
