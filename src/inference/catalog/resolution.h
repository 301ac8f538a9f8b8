// How catalog cells become the model id, credentials and configuration of an invoker
// factory: environment placeholders, prefixed credential values and object references.
#pragma once

#include "rt/py/object.h"

namespace inference::catalog {

// The value prefixes of catalog cells.
inline constexpr std::string_view kEnvPrefix = "env:";
inline constexpr std::string_view kRawPrefix = "raw:";
inline constexpr std::string_view kObjectPrefix = "obj:";
inline constexpr const char* kModelIdEnvVarPattern = "\\$\\{(.*?)\\}";

// Creates the module logger and the configuration sections; called once at load.
void init_resolution();
// The configuration keys whose mapping values become records, in order.
nb::dict config_schema_map();

nb::object load_model_id(nb::handle data);
nb::object load_credentials(nb::handle data);
nb::dict resolve_credentials_dict(nb::handle credentials);
nb::object resolve_credential_value(nb::handle raw_value);
nb::object load_config(nb::handle data, nb::handle objects);
nb::object resolve_object_references(nb::handle value, nb::handle objects);
nb::object resolve_object_references_recursive(nb::handle value, nb::handle objects,
                                               nb::handle missing_keys);
void validate_env_vars(nb::handle env_var_keys);

}  // namespace inference::catalog
