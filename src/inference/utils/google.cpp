// ravu_inference.utils.google: client parameters for Google Gen AI (API key) and Vertex AI
// (service-account credentials). google-auth is imported when credentials are first loaded.
#include <string>

#include "inference/utils/modules.h"
#include "rt/py/module_tree.h"

namespace inference::utils {
namespace {

// Turns one of three mutually exclusive credential inputs into a dict of client parameters. An API
// key is returned at once; otherwise service-account info comes from a file or straight from the
// caller's mapping, becomes a credentials object, and is joined by project and location. A
// missing, malformed or unusable file is reported as google-auth's DefaultCredentialsError, while
// conflicting arguments and a wrong credential type are plain ValueErrors. Python lookups sit in
// function-local Once objects, so registering the module does not trigger them.
constexpr const char* kModule = "ravu_inference.utils.google";
constexpr const char* kServiceAccount = "service_account";

// An empty `cause` is passed when no earlier exception exists, as for a missing file.
[[noreturn]] void raise_credentials_error(const std::string& message, nb::handle cause) {
  static constinit rt::py::Once error{
      [] { return rt::py::lookup("google.auth.exceptions.DefaultCredentialsError"); }};
  rt::py::raise_from(*error, message, cause);
}

// The parsed contents of a credentials file. Only service-account files are read: the
// other kinds google-auth knows can name programs to run or URLs to fetch for a token.
nb::object read_service_account_file(nb::handle path) {
  static constinit rt::py::Once exists{[] { return rt::py::lookup("os.path.exists"); }};
  static constinit rt::py::Once open{[] { return rt::py::lookup("io.open"); }};
  static constinit rt::py::Once load{[] { return rt::py::lookup("json.load"); }};
  std::string shown = rt::py::str(path);
  // Tested before opening so that a missing file gets its own message; other failures of `open`,
  // such as denied permission, leave as the OSError Python raised.
  if (!nb::cast<bool>(exists(path))) raise_credentials_error("File " + shown + " was not found.", {});
  nb::object file = open(path, "r");
  nb::object info;
  try {
    info = load(file);
  } catch (nb::python_error& e) {
    // There is no `with` block here, so the file is closed by hand on the failure path and again
    // on the success path below.
    file.attr("close")();
    // Both JSON syntax errors and undecodable bytes are ValueErrors in Python, so one test covers
    // them.
    if (!e.matches(PyExc_ValueError)) throw;
    raise_credentials_error("File " + shown + " is not a valid json file.", rt::py::error_value(e));
  }
  file.attr("close")();
  // JSON may hold a list or a number at the top level, which has no `get`. Such a file is treated
  // as having no type: `[1]` is refused with "no credential type", and `{"type": "x"}` with
  // "credentials of type 'x'".
  nb::object type = PyDict_Check(info.ptr()) ? nb::borrow<nb::dict>(info).attr("get")("type")
                                             : nb::object(nb::none());
  if (!PyUnicode_Check(type.ptr()) || nb::cast<std::string>(type) != kServiceAccount) {
    rt::py::raise_value_error("The credentials file " + rt::py::quoted(shown) + " holds " +
                              (type.is_none() ? std::string("no credential type")
                                              : "credentials of type " + rt::py::repr(type)) +
                              "; only service account credentials (\"type\": \"service_account\") "
                              "are accepted.");
  }
  return info;
}

// google-auth raises ValueError for missing fields or an unreadable key. The file branch of the
// caller translates that error; the mapping branch lets it through unchanged.
nb::object service_account_credentials(nb::handle info) {
  static constinit rt::py::Once from_info{[] {
    return rt::py::lookup("google.oauth2.service_account.Credentials.from_service_account_info");
  }};
  static constinit rt::py::Once scopes{
      [] { return rt::py::lookup("ravu_inference.constants.GOOGLE_SCOPES"); }};
  return from_info(info, nb::arg("scopes") = *scopes);
}

// Goes through `get` so that a missing key gives None and not a KeyError; the project may
// therefore end up None.
nb::object entry(nb::handle map, const char* key) {
  return PyDict_Check(map.ptr()) ? nb::borrow<nb::dict>(map).attr("get")(key)
                                 : map.attr("get")(key);
}

nb::dict build_google_auth_params(nb::handle api_key, nb::handle credentials_path,
                                  nb::handle credentials_info, nb::handle project_id,
                                  nb::handle location) {
  // Only None counts as absent. An empty `api_key` together with a path gives 1 + 1 = 2 and is
  // refused.
  int given = !api_key.is_none() + !credentials_path.is_none() + !credentials_info.is_none();
  if (given > 1)
    rt::py::raise_value_error(
        "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use "
        "`api_key` for Google Gen AI and service account credentials (file path or dict)for "
        "Google Vertex AI.");
  nb::dict params;
  if (!api_key.is_none()) {
    params["api_key"] = api_key;
    // Project and location are not used with an API key.
    return params;
  }
  nb::object credentials, default_project;
  if (!credentials_path.is_none()) {
    nb::object info = read_service_account_file(credentials_path);
    try {
      credentials = service_account_credentials(info);
    } catch (nb::python_error& e) {
      // As google-auth reports a service-account file it cannot use.
      if (!e.matches(PyExc_ValueError)) throw;
      raise_credentials_error(
          "Failed to load service account credentials from " + rt::py::str(credentials_path),
          rt::py::error_value(e));
    }
    default_project = entry(info, "project_id");
  } else if (!credentials_info.is_none()) {
    credentials = service_account_credentials(credentials_info);
    default_project = entry(credentials_info, "project_id");
  } else {
    // With no credentials the dict stays empty, even when a project or location was passed.
    return params;
  }
  // An empty or non-string project counts as not given: `project_id=""` with info holding "p1"
  // yields "p1".
  bool explicit_project = PyUnicode_Check(project_id.ptr()) && PyUnicode_GetLength(project_id.ptr()) > 0;
  params["vertexai"] = true;
  params["credentials"] = credentials;
  params["project"] = explicit_project ? nb::borrow(project_id) : default_project;
  params["location"] = location;
  return params;
}

}  // namespace

void init_google() {
  nb::module_ m = rt::py::define_module(kModule, "Defines Google-related utility functions.");
  m.def("build_google_auth_params", &build_google_auth_params, nb::arg("api_key").none(),
        nb::arg("credentials_path").none(), nb::arg("credentials_info").none(),
        nb::arg("project_id").none(), nb::arg("location").none(),
        nb::sig("def build_google_auth_params(api_key: str | None, credentials_path: str | None, "
                "credentials_info: Mapping[str, Any] | None, project_id: str | None, "
                "location: str | None) -> dict[str, Any]"),
        "Client parameters for Google Gen AI (`api_key`) or Vertex AI (service-account "
        "credentials from a file or a mapping, with project and location).");
  rt::py::set_all(m, {"build_google_auth_params"});
}

}  // namespace inference::utils
