// Small operations on client objects of unknown type, shared by the lifecycle modules.
#pragma once

#include "rt/py/object.h"

namespace inference::client_management {

// The member `name` of `obj`, or an invalid object when reading it fails with
// AttributeError; any other error propagates.
nb::object member(nb::handle obj, const char* name);
nb::object member(nb::handle obj, nb::handle name);

using rt::py::interned;
using rt::py::truthy;
bool is_callable(nb::handle obj);
bool is_awaitable(nb::handle obj);        // inspect.isawaitable
bool is_coroutine(nb::handle obj);        // a coroutine object (collections.abc.Coroutine)
// inspect.iscoroutinefunction, and asyncio's own test (which also accepts functions
// marked the older way).
bool inspect_coroutine_function(nb::handle fn);
bool asyncio_coroutine_function(nb::handle fn);

using rt::py::raise_instance;

// A new asyncio.Lock (needs no running loop).
nb::object new_lock();

// The class HookedClient.
nb::handle hooked_client_type();

}  // namespace inference::client_management
