// Module initialisers of ravu_inference.output_transformer, called in this order by its
// package, and the helpers its modules share.
#pragma once

#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace inference::output_transformer {

void init_output_transformer();
void init_identity_output_transformer();
void init_json_output_transformer();
void init_think_tag_output_transformer();
void init_event_filter_output_transformer();
void init_validation_output_transformer();
void init_output_transformer_chain();
void init_output_transformer_config();
void init_build_output_transformer();

// Interned attribute names used on the per-event paths.
struct Names {
  PyObject* transform;
  PyObject* transform_event;
  PyObject* flush_events;
  PyObject* transform_output_item;
  PyObject* hook_transform_event;
  PyObject* outputs;
  PyObject* event_emitter;
  PyObject* emit;
  PyObject* type;
  PyObject* value;
  PyObject* output;
};
const Names& names();

// obj.<name>, by an interned name.
nb::object get_attr(nb::handle obj, PyObject* name);

// [value]
nb::list single(nb::handle value);

// self.<name>(arg), or self.<name>() with an invalid `arg`.
nb::object call_method(nb::handle self, PyObject* name, nb::handle arg = nb::handle());

// Appends the elements of `items` (a list, or any iterable) to `out`.
void extend(nb::handle out, nb::handle items);

// Awaits emitter.emit(event) for each of `events`, one after another.
rt::coro::Task<void> emit_each(nb::object emitter, nb::list events);

// The class `name` of the module `module` of this package.
nb::object package_class(const char* module, const char* name);

// super(<the class `name` of `module`>, self).__init__(**kwargs)
void init_base(nb::handle self, const char* module, const char* name, nb::kwargs kwargs = {});

// True when `item.type` equals the output item type `value` ("text", ...).
bool item_type_is(nb::handle item, nb::handle value);

// LMOutputItem(type=..., output=...)
nb::object make_item(nb::handle type, nb::handle output);

// The LMOutputType member named `name`.
nb::object output_type(const char* name);

}  // namespace inference::output_transformer
