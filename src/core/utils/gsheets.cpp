// ravu_core.utils.gsheets: rows of a Google Sheets worksheet, read with a service account.
//
// A service-account token is obtained with a signed JWT (RS256, rt/crypto) exchanged at
// Google's OAuth token endpoint; the worksheet is then read through the Sheets REST
// API. Both endpoints are settings (environment variables with Google's public URLs
// as defaults). The private key and the tokens never appear in errors or logs.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/modules.h"
#include "rt/base/crypto/crypto.h"
#include "rt/http/client.h"
#include "rt/py/module_tree.h"

namespace core::utils {
namespace {

// Reads one worksheet over HTTP and returns its rows as dicts keyed by the header row.
// load_gsheets trades a signed assertion for a bearer token, looks up the worksheet's title by its
// id, then requests the cell values by that title, so the three requests must run in this order.
// Each goes through send, which turns a failed status into an exception before the body is used.
// to_records shapes the final answer.
constexpr const char* kModule = "ravu_core.utils.gsheets";
constexpr const char* kTokenUrlEnv = "RAVU_CORE_GOOGLE_TOKEN_URL";
constexpr const char* kTokenUrl = "https://oauth2.googleapis.com/token";
constexpr const char* kSheetsUrlEnv = "RAVU_CORE_GOOGLE_SHEETS_URL";
constexpr const char* kSheetsUrl = "https://sheets.googleapis.com/v4/spreadsheets";
constexpr const char* kScope = "https://www.googleapis.com/auth/spreadsheets.readonly";
constexpr long kTokenLifetime = 3600;
constexpr double kRequestTimeout = 60;

// A variable set to an empty text counts as unset and gives the fallback.
std::string setting(const char* env, const char* fallback) {
  const char* value = std::getenv(env);
  return value && *value ? value : fallback;
}

nb::object json_loads(const rt::http::Response& response) {
  static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};
  return loads(response.content());
}

std::string json_dumps(nb::handle value) {
  static constinit rt::py::Once dumps{[] { return rt::py::lookup("json.dumps"); }};
  return nb::cast<std::string>(dumps(value, nb::arg("separators") = nb::make_tuple(",", ":")));
}

// Fails with the status and the provider's own error text (never the request).
void check(const rt::http::Response& response, const char* what) {
  long status = response.status_code();
  // Any status outside 200 to 299 is a failure, including a redirect that reaches this point.
  if (status >= 200 && status < 300) return;
  // Two error shapes are read: a text `error` with an optional `error_description`, which wins,
  // and an `error` object with a `message`. A body that is not JSON or not an object leaves this
  // empty, so the message ends after the status.
  std::string detail;
  try {
    nb::object body = json_loads(response);
    nb::object error = body.attr("get")("error");
    nb::object description = body.attr("get")("error_description");
    if (!description.is_none()) detail = rt::py::str(description);
    else if (PyDict_Check(error.ptr())) detail = rt::py::str(error.attr("get")("message", ""));
    else if (!error.is_none()) detail = rt::py::str(error);
  } catch (nb::python_error&) {
  }
  std::string message = std::string(what) + " failed with status " + std::to_string(status);
  message += detail.empty() ? "." : ": " + detail;
  throw std::runtime_error(message);
}

nb::object send(rt::http::Client& client, rt::http::Request request, const char* what) {
  nb::object response = client.send(std::move(request));
  check(nb::cast<rt::http::Response&>(response), what);
  return json_loads(nb::cast<rt::http::Response&>(response));
}

// Signs a JWT with the account's key and exchanges it for an access token. The key is taken by
// value, so unescaping it here leaves the caller's copy alone.
std::string access_token(rt::http::Client& client, const std::string& client_email,
                         std::string private_key, const std::string& token_url) {
  // Keys pasted from a credential file often keep their "\n" escapes.
  if (private_key.find('\n') == std::string::npos) {
    std::string key;
    key.reserve(private_key.size());
    for (size_t i = 0; i < private_key.size(); ++i) {
      // A backslash followed by `n` becomes one newline, and the extra increment skips the `n`. At
      // the last character the comparison sees one character and cannot match.
      if (private_key.compare(i, 2, "\\n") == 0) {
        key += '\n';
        ++i;
      } else {
        key += private_key[i];
      }
    }
    private_key = std::move(key);
  }
  // Both time claims use this one reading, so they lie exactly 3600 seconds apart: issued at 1000,
  // the assertion expires at 4600.
  long now = static_cast<long>(std::time(nullptr));
  nb::dict header;
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  nb::dict claims;
  claims["iss"] = nb::str(client_email.c_str());
  claims["scope"] = kScope;
  // The audience follows the configured endpoint, so overriding the URL changes the claim along
  // with the request's target.
  claims["aud"] = nb::str(token_url.c_str());
  claims["iat"] = nb::int_(now);
  claims["exp"] = nb::int_(now + kTokenLifetime);
  std::string assertion;
  try {
    assertion = rt::base::crypto::jwt_rs256(json_dumps(header), json_dumps(claims), private_key);
  } catch (const rt::base::crypto::KeyError&) {
    rt::py::raise_value_error("The service-account private key is not a PEM RSA private key.");
  }

  rt::http::Request request;
  request.method = "POST";
  request.url = token_url;
  request.form = {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                  {"assertion", assertion}};
  request.timeout = kRequestTimeout;
  nb::object body = send(client, std::move(request), "The Google token request");
  nb::object token = body.attr("get")("access_token");
  // A successful status does not prove a token came back; a missing or non-text value stops here,
  // before it could reach an Authorization header.
  if (!nb::isinstance<nb::str>(token))
    throw std::runtime_error("The Google token response holds no access token.");
  return nb::cast<std::string>(token);
}

// The empty `safe` makes quote encode "/" as %2F too; left alone, a slash in a sheet name would
// split the path into further segments.
std::string path_segment(const std::string& text) {
  static constinit rt::py::Once quote{[] { return rt::py::lookup("urllib.parse.quote"); }};
  return nb::cast<std::string>(quote(nb::str(text.c_str()), nb::arg("safe") = ""));
}

rt::http::Request api_get(const std::string& url, const std::string& token) {
  rt::http::Request request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  request.timeout = kRequestTimeout;
  return request;
}

// The rows below the header row, each a mapping from header text to cell text; short
// rows are padded with empty texts.
nb::list to_records(nb::handle values) {
  nb::list records;
  // No values, or no rows at all, gives an empty list, not an error.
  if (values.is_none() || nb::len(values) == 0) return records;
  std::vector<nb::object> header;
  nb::set seen;
  for (nb::handle cell : values[0]) {
    nb::object key = nb::str(cell);
    // A repeated header would overwrite the earlier cell in each record, so it is refused. Two
    // blank header cells count as a repeat as well.
    if (seen.contains(key))
      rt::py::raise_value_error("The header row repeats the column " + rt::py::repr(key) + ".");
    seen.add(key);
    header.push_back(key);
  }
  size_t count = nb::len(values);
  for (size_t r = 1; r < count; ++r) {
    nb::object row = values[r];
    size_t cells = nb::len(row);
    nb::dict record;
    // The header sets the width: under columns a and b, the row [1] gives a "1" and b "", while a
    // third cell in a row is ignored.
    for (size_t c = 0; c < header.size(); ++c)
      record[header[c]] = c < cells ? nb::object(nb::str(row[c])) : nb::object(nb::str(""));
    records.append(record);
  }
  return records;
}

nb::list load_gsheets(std::string client_email, std::string private_key, std::string sheet_id,
                      nb::handle worksheet_id) {
  std::string token_url = setting(kTokenUrlEnv, kTokenUrl);
  // Trailing slashes are stripped next, so joining the sheet id adds exactly one.
  std::string sheets_url = setting(kSheetsUrlEnv, kSheetsUrl);
  while (!sheets_url.empty() && sheets_url.back() == '/') sheets_url.pop_back();
  // Ids are compared as text, so the int 0 and the text "0" select the same worksheet.
  std::string gid = rt::py::str(worksheet_id);

  rt::http::Client client;
  std::string token = access_token(client, client_email, std::move(private_key), token_url);
  std::string spreadsheet = sheets_url + "/" + path_segment(sheet_id);

  rt::http::Request meta = api_get(spreadsheet, token);
  // The field mask limits the reply to the ids and titles the lookup below needs.
  meta.params = {{"fields", "sheets.properties(sheetId,title)"}};
  nb::object info = send(client, std::move(meta), "Reading the spreadsheet");
  // Stays invalid until an id matches; no match and a match without a title end in the same error.
  nb::object title;
  for (nb::handle sheet : info.attr("get")("sheets", nb::list())) {
    nb::object props = sheet.attr("get")("properties", nb::dict());
    if (rt::py::str(props.attr("get")("sheetId", "")) == gid) title = props.attr("get")("title");
  }
  if (!title.is_valid() || title.is_none())
    rt::py::raise_value_error("The spreadsheet has no worksheet with id " + rt::py::quoted(gid) + ".");

  // A1 notation: the whole sheet, its name quoted ('' escapes a quote).
  std::string name = rt::py::str(title);
  // For a sheet named Q1's this becomes Q1''s; with the outer quotes added and encoded, the path
  // segment is %27Q1%27%27s%27.
  std::string range;
  for (char c : name) range += c == '\'' ? std::string("''") : std::string(1, c);
  rt::http::Request read = api_get(spreadsheet + "/values/" + path_segment("'" + range + "'"), token);
  // ROWS makes each inner list one row, as to_records expects, and FORMATTED_VALUE asks for cells
  // as they are displayed.
  read.params = {{"majorDimension", "ROWS"}, {"valueRenderOption", "FORMATTED_VALUE"}};
  nb::object values = send(client, std::move(read), "Reading the worksheet");
  // A reply without `values` passes None on, which to_records turns into an empty list.
  return to_records(values.attr("get")("values"));
}

}  // namespace

void init_gsheets() {
  nb::module_ m = rt::py::define_module(kModule, "Reads Google Sheets worksheets.");
  rt::http::define_module("ravu_core._http");
  m.def("load_gsheets", &load_gsheets, nb::arg("client_email"), nb::arg("private_key"),
        nb::arg("sheet_id"), nb::arg("worksheet_id"),
        nb::sig("def load_gsheets(client_email: str, private_key: str, sheet_id: str, "
                "worksheet_id: str | int) -> list[dict[str, Any]]"),
        "The rows of a worksheet (by its id) as mappings keyed by the header row, read with "
        "a service account.");
  rt::py::set_all(m, {"load_gsheets"});
}

}  // namespace core::utils
