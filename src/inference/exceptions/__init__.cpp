// ravu_inference.exceptions: the invoker errors, their classification and translation.
#include "inference/exceptions/modules.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions {

// Assembles the Python package in three steps: it defines the package module, runs the
// initialisers of its parts, and lifts their public names onto the package. The reexport calls
// import modules by name, so they have to come after the initialisers that define them. A new
// public name must be added both to the reexport of its module and to the final list.
void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.exceptions",
      "Provides custom exception classes, error handling and parsing utilities.", true);
  // The extractors build on the error classes and on the strategies, so both are set up before
  // them.
  init_exceptions();
  strategy::init_package();
  extractor::init_package();
  init_error_translator();

  rt::py::reexport(pkg, rt::py::import("ravu_inference.exceptions.error_extractor"),
                   {"get_all_provider_extractors", "get_error_extractor"});
  rt::py::reexport(pkg, rt::py::import("ravu_inference.exceptions.error_translator"),
                   {"InvokerErrorTranslator"});

  rt::py::reexport(pkg, rt::py::import("ravu_inference.exceptions.exceptions"),
                   {"APIConnectionError", "APITimeoutError", "BaseInvokerError",
                    "ContextOverflowError", "ErrorStrMode", "FileOperationError",
                    "InvokerRuntimeError", "MissingOutputItemError", "ModelNotFoundError",
                    "OperationUnsupportedError", "ProviderAuthError", "ProviderBillingError",
                    "ProviderConflictError", "ProviderInternalError", "ProviderInvalidArgsError",
                    "ProviderOverloadedError", "ProviderRateLimitError", "SkillOperationError"});
  // Holds the same names as the three reexport calls together, so the lists have to change in
  // step.
  rt::py::set_all(
      pkg, {"APIConnectionError", "APITimeoutError", "BaseInvokerError", "InvokerErrorTranslator",
            "ContextOverflowError", "ErrorStrMode", "FileOperationError", "InvokerRuntimeError",
            "MissingOutputItemError", "ModelNotFoundError", "OperationUnsupportedError",
            "ProviderAuthError", "ProviderBillingError", "ProviderConflictError",
            "ProviderInternalError", "ProviderInvalidArgsError", "ProviderOverloadedError",
            "ProviderRateLimitError", "SkillOperationError", "get_all_provider_extractors",
            "get_error_extractor"});
}

}  // namespace inference::exceptions
