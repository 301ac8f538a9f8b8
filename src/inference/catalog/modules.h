// Module initialisers of ravu_inference.catalog, called in this order by its package,
// and the cell readers its catalogs share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rt/py/object.h"

namespace inference::catalog {

void init_catalog(nb::module_& m);
void init_prompt_builder_catalog(nb::module_& m);
void init_lm_invoker_catalog(nb::module_& m);
void init_lm_request_processor_catalog(nb::module_& m);

// The base catalog class, once its module exists.
nb::handle base_catalog();

// The cell `key` of the record `data` as it stands, or None when it has none.
nb::object record_cell(nb::handle data, nb::handle key);
// The text cell `key` of the record `data`: the cell itself, or "" for a missing,
// empty, false, zero or "nan" cell.
nb::object extract_string_data(nb::handle data, nb::handle key);
// The JSON cell `key`: a copy of a mapping cell, or the parsed JSON text of the cell
// (any JSON value), or {} for an empty or unparsable cell.
nb::object extract_dict_data(nb::handle data, nb::handle key);
// The JSON cell `column` read as keyword arguments: a mapping, or ValueError naming
// the column and the JSON kind of what it holds.
nb::object mapping_cell(nb::handle data, const char* column);
// Refuses a `value` that is not a mapping where the column `column` must hold one.
void require_mapping(nb::handle value, std::string_view column);
// Checks the column names of one record; warns about extra columns on "Catalog".
void validate_columns(nb::handle data, nb::handle required, nb::handle optional);

// The JSON kind of `value` ("object", "array", "string", "number", "boolean", "null"),
// or its class name when it is none of these.
std::string json_kind(nb::handle value);

// The loop behind every source: `_init_component` of `cls` on each record of `data_list`,
// in order, each returning (name, component). A repeated name keeps its first position,
// takes the later record's component and is warned about. `each(record, name)` runs
// after each record's component is stored.
nb::dict build_components(nb::handle cls, nb::handle data_list, nb::handle objects,
                          const std::function<void(nb::handle, nb::handle)>& each = {});

}  // namespace inference::catalog
