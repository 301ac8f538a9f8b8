// The invoker errors as C++ code builds and raises them.
//
// Every error raised from C++ names its invoker class explicitly: C++ frames are not
// visible to the inference that walks Python frames. An invoker core that runs a call
// holds an `InvokerScope`, so errors built anywhere below it without a class name
// (Python hooks included) are attributed to that invoker.
#pragma once

#include <string_view>

#include "rt/py/object.h"

namespace inference::exceptions {

// The sixteen concrete classes, in their order of definition.
enum class Kind {
  ProviderInvalidArgs,
  ContextOverflow,
  ProviderAuth,
  ProviderRateLimit,
  ProviderBilling,
  ProviderInternal,
  ProviderOverloaded,
  ModelNotFound,
  APIConnection,
  APITimeout,
  ProviderConflict,
  InvokerRuntime,
  MissingOutputItem,
  FileOperation,
  SkillOperation,
  OperationUnsupported,
};

nb::handle error_class(Kind kind);
bool is_invoker_error(nb::handle error);

// kind(message=..., class_name=..., debug_info=..., error=...); an empty message takes
// the class's default message, an invalid debug_info or error handle is left out.
nb::object make_error(Kind kind, std::string_view class_name, std::string_view message = {},
                      nb::handle debug_info = nb::handle(), nb::handle error = nb::handle());
[[noreturn]] void raise_error(Kind kind, std::string_view class_name,
                              std::string_view message = {}, nb::handle debug_info = nb::handle(),
                              nb::handle error = nb::handle());

// Raises the exception instance `error` as it is (its cause and traceback kept).
using rt::py::raise_instance;

// While one is alive on a thread, invoker errors give their clean message as their string
// form and representation, without the one-time notice about the verbose form: the
// library's own span recording and logging are not the caller's str().
class CleanText {
 public:
  CleanText();
  ~CleanText();
  CleanText(const CleanText&) = delete;
  CleanText& operator=(const CleanText&) = delete;
};

// Sets the context variable that names the running invoker for the life of the scope.
class InvokerScope {
 public:
  explicit InvokerScope(std::string_view class_name);
  explicit InvokerScope(nb::handle class_name);
  ~InvokerScope();
  InvokerScope(const InvokerScope&) = delete;
  InvokerScope& operator=(const InvokerScope&) = delete;

 private:
  PyObject* token_ = nullptr;
};

}  // namespace inference::exceptions
