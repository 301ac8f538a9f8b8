// The errors of our Bedrock client (ravu_inference._providers.bedrock) as botocore
// names and words them: BotoCoreError and the classes under it, the transport's
// failures told as botocore's, and EventStreamError for a fault that ends a stream.
// Error replies of the service are the module's ClientError (error_extractor).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "inference/_providers/event_stream.h"

namespace inference::providers::bedrock {

namespace nb = nanobind;

inline constexpr const char* kModule = "ravu_inference._providers.bedrock";

// Defines the classes in the client's module `m`, beside its ClientError, and makes
// them the errors of faults in AWS event streams.
void define_errors(nb::module_& m);

// botocore's error class `name` (NoCredentialsError, ...), of the module's table.
nb::handle error_class(std::string_view name);

// Raises botocore's error `name`, made with the keyword `fields`.
template <class... Fields>
[[noreturn]] void raise_botocore(std::string_view name, Fields&&... fields) {
  nb::object error = error_class(name)(std::forward<Fields>(fields)...);
  raise_error(error);
}

// botocore's class for a transport failure `e` of a request to `url`, with the
// failure as its cause (taken out of `e`); an invalid object for any other error.
nb::object transport_error(nb::python_error& e, const std::string& url);

}  // namespace inference::providers::bedrock
