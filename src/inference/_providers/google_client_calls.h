// What the files of our Google Gen AI client (ravu_inference._providers.google_genai_client)
// share: the client's state, the `client.aio` resource views, and the authenticated
// request every call makes (google_client.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "inference/_providers/api_client.h"
#include "inference/_providers/google_client.h"

namespace inference::providers::google {

struct GoogleClient {
  std::unique_ptr<ApiClient> api;
  bool vertex = false;
  std::string version, project, location, api_key;
  nb::object credentials = nb::none();
  nb::object auth_lock = nb::none();  // the refresh lock of the loop that refreshed last
  nb::object auth_lock_loop = nb::none();  // a weak reference to that loop
  nb::object auth_request = nb::none();
  nb::object error;  // the construction error, raised at the first use

  GoogleClient() = default;
  GoogleClient(const GoogleClient&) = delete;
  GoogleClient& operator=(const GoogleClient&) = delete;
  // The last reference may go while a call's error is being raised: closing the
  // transport runs Python code, so the error indicator is kept across it.
  ~GoogleClient() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    api.reset();
    PyErr_Restore(type, value, traceback);
  }
};

struct View {
  nb::object client;
};
struct AsyncClientView : View {};
struct AsyncModels : View {};
struct AsyncFiles : View {};
struct AsyncBatches : View {};
struct AsyncFileSearchStores : View {};
struct AsyncOperations : View {};
struct AsyncLive : View {};

// The client behind `h`; raises its construction error, if it had one.
GoogleClient& of(nb::handle h);

// A member of an options mapping or record (HttpOptions), None when absent.
nb::object option(nb::handle options, const char* name);
std::string text_arg(nb::handle v, const char* what);

// The per-request authentication headers (Vertex AI credentials; none otherwise).
rt::coro::Task<rt::http::Pairs> auth_headers(nb::object client);
// The model's resource path under the API version.
std::string model_path(const GoogleClient& c, const std::string& model);
// A request to `path` under the base URL, with the client's headers, `auth` and timeout.
rt::http::Request make_request(GoogleClient& c, const char* method, const std::string& path,
                               rt::http::Pairs auth);
// The parsed body of a reply, ours or an httpx-style one.
DocRef body_of(nb::handle response);
// One authenticated request to `path` (under the base URL); gives the reply's body.
rt::coro::Task<DocRef> send(nb::object client, const char* method, std::string path,
                            std::optional<std::string> body, rt::http::Pairs query = {});
// One JSON call: `verb` after the model's path, or a path of its own.
rt::coro::Task<nb::object> json_call(nb::object client, const char* method, std::string path,
                                     std::optional<std::string> body);

// Binds `client.aio.files`, `.batches`, `.file_search_stores`, `.operations` and the
// listing pager (google_client_resources.cpp).
void bind_resources(nb::module_& m);
// Binds `client.aio.live` and its session types (google_client_live.cpp).
void bind_live(nb::module_& m);

}  // namespace inference::providers::google
