// What the embedding provider invokers share: their class frame on BaseEMInvoker, the
// guard that keeps hyperparameters off the content, client options, JSON requests over
// the HTTP client, bounded concurrent requests and the release of a held client.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "inference/em_invoker/invoker.h"
#include "inference/lm_invoker/provider.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"

namespace inference::em_invoker::provider {

using lm_invoker::field;
using lm_invoker::provider_model_id;
using lm_invoker::resolve_api_key;
using lm_invoker::text;

// A ClassBuilder for the provider class `name` of `module` on BaseEMInvoker (its
// metaclass included).
rt::py::ClassBuilder subclass(const char* name, const char* module, const char* doc);

// Runs BaseEMInvoker's constructor with the seven values, positionally.
void init_base(nb::handle self, nb::handle model_id, nb::handle default_hyperparameters,
               nb::handle retry_config, nb::handle truncation_config, nb::handle vector_fuser,
               nb::handle client_config, nb::handle content_policy);

// A ValueError naming the first of `keys` that `hyperparameters` holds: those keys carry
// the content or the model, which the invoker sets.
void refuse_keys(nb::handle hyperparameters, std::initializer_list<const char*> keys);

// A new dict of the entries of `model_kwargs` (None or empty gives an empty dict); a
// TypeError for anything but a mapping.
nb::dict options_of(nb::handle model_kwargs);

// The `__name__` of the value's type ("int", "NoneType").
std::string type_name_of(nb::handle value);

// `f(*args, **kwargs)`.
nb::object call(nb::handle f, nb::handle args, nb::handle kwargs);

// The retry configuration's time limit (seconds, or None).
nb::object retry_timeout(nb::handle self);

// POSTs the JSON `body` to `path` through `client`: our HTTP client, read in C++, or an
// httpx-style one (`post`, `raise_for_status`, `content`). An error status raises the
// client's status error; the reply body is parsed.
rt::coro::Task<std::shared_ptr<const rt::json::Document>> post_json(nb::object client,
                                                                    std::string path,
                                                                    std::string body);

// The member `key` of `e` (a reply, or an object of it) when it is present and not null,
// of any type; nothing when `e` is not an object: the reader then refuses the reply as one
// without its vectors (raise_no_vectors), in the words of the embeddings. Its list form
// gives nothing for a member that is no list as well.
std::optional<rt::json::Element> reply_member(rt::json::Element e, std::string_view key);
std::optional<simdjson::dom::array> array_member(rt::json::Element e, std::string_view key);

// JSON text of a request body (compact, key order kept, NaN refused).
std::string json_body(nb::handle fields);

// Whether `error` is the GeneratorExit of a coroutine being closed, which may await
// nothing more.
bool closing(nb::handle error);

// Requests made by `start(i)` for i < count, at most `limit` in flight; the results in
// order. The first failure cancels the others, waits for them, then is raised.
rt::coro::Task<nb::object> gather_bounded(size_t count, size_t limit,
                                          std::function<nb::object(size_t)> start);

// Closes the client held in `self.<name>` through HookedClient's teardown, then puts
// `rebuild()` in its place.
rt::coro::Task<void> replace_client(nb::object self, const char* name,
                                    std::function<nb::object()> rebuild);

// A client of `type` built from `options`, which are kept on `self._client_options` so
// that `release_kept_client` can build it again.
nb::object kept_client(nb::handle self, nb::handle type, nb::dict options);
// Closes `self.client` and puts a new client of `type` and the kept options in its place.
rt::coro::Task<void> release_kept_client(nb::object self, nb::object type);
// Our HTTP client (ravu_inference._http.AsyncClient), kept as above.
nb::handle http_client_type();
rt::coro::Task<void> release_http_client(nb::object self);

// The "Authorization" header value of a bearer key.
nb::str bearer(nb::handle key);

// A ProviderInternalError of the invoker's class: with `message` (the class's default
// when empty) and, when valid, `cause` as its cause.
[[noreturn]] void internal_error(nb::handle self, std::string_view message = {},
                                 nb::handle cause = nb::handle());

// `read()`, a refusal of the reply it raises given as the cause of the invoker's
// ProviderInternalError with `message` (the class's default when empty).
template <class Read>
auto refusing(nb::handle self, std::string_view message, Read read) -> decltype(read()) {
  nb::object refused;
  try {
    return read();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
    refused = rt::py::error_value(e);
  }
  internal_error(self, message, refused);
}

// A new list of the items of `content`, each through `self._parse_content`.
nb::list parsed_contents(nb::handle self, nb::handle content);

// `content.to_data_url()` and `content.to_base64()`.
nb::object data_url(nb::handle attachment);
nb::object base64_of(nb::handle attachment);
// The attachment's MIME type and whether it begins with `prefix` ("image", "video").
std::string mime_type(nb::handle attachment);
bool mime_is(nb::handle attachment, std::string_view prefix);

// The value error "The '<model>' model does not support attachments.".
[[noreturn]] void attachments_refused(nb::handle self);

}  // namespace inference::em_invoker::provider
