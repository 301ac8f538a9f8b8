// ravu_inference.catalog.catalog: the base of every catalog, its three table sources
// (CSV file, Google Sheets worksheet, records) and the readers of its cells.
#include <cmath>
#include <string>
#include <vector>

#include "inference/catalog/modules.h"
#include "inference/client_management/support.h"
#include "inference/companion.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::catalog {
namespace {

constexpr const char* kModule = "ravu_inference.catalog.catalog";
constexpr const char* kFileMissingMember =
    "The credential file is missing 'client_email' or 'private_key'.";
constexpr const char* kCredentialsRequired =
    "Authentication failed: 'client_email' and 'private_key' are required.";

using client_management::truthy;

// Set by `init_catalog`; the column check and the component builder write their warnings to it.
rt::py::Logger g_logger;
// Holds the BaseCatalog class once `init_catalog` has built it.
rt::py::Immortal g_base;

}  // namespace

namespace {

void require_record(nb::handle data) {
  if (!rt::py::is_mapping(data))
    rt::py::raise_type_error(std::string("A catalog record must be a mapping, not ") +
                             Py_TYPE(data.ptr())->tp_name + ".");
}

}  // namespace

// The cell under `key`, or None when the record has no such key. A dict, subclasses included, is
// read directly, so an overridden `get` is consulted only on other mappings; anything that is no
// mapping raises TypeError.
nb::object record_cell(nb::handle data, nb::handle key) {
  if (PyDict_Check(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    // A null result means either a missing key or a failed hash or comparison; only the pending
    // error tells them apart.
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  require_record(data);
  return data.attr("get")(key);
}

namespace {

nb::object parse_json(nb::handle text) {
  static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};
  return loads(text);
}

// Tells malformed JSON from other failures of the parser, such as a TypeError for input of the
// wrong type.
bool is_json_error(nb::python_error& e) {
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  return e.matches(decode_error.get());
}

// Column names joined with ", ", in the order of their texts.
std::string joined_names(nb::handle names) {
  static constinit rt::py::Once sorted{[] { return rt::py::lookup("builtins.sorted"); }};
  static constinit rt::py::Once str_type{[] { return rt::py::lookup("builtins.str"); }};
  std::string text;
  // Sorting by text lets names of different types stand together: 2 and "a" cannot be compared
  // with each other, but give "2, a" here.
  for (nb::handle name : sorted(names, nb::arg("key") = *str_type)) {
    if (!text.empty()) text += ", ";
    text += rt::py::display(name);
  }
  return text;
}

// Always a new set, empty for None or an empty collection, so callers can use set methods whatever
// collection they were given.
nb::object name_set(nb::handle names) {
  if (names.is_none() || !truthy(names)) return nb::steal(PySet_New(nullptr));
  PyObject* set = PySet_New(names.ptr());
  if (!set) throw nb::python_error();
  return nb::steal(set);
}

// --- the CSV source --------------------------------------------------------------

nb::list read_rows(nb::handle file) {
  static constinit rt::py::Once reader_of{[] { return rt::py::lookup("csv.reader"); }};
  nb::object reader = reader_of(file);
  // One NaN object stands for every empty cell of the file.
  nb::object nan = nb::float_(std::nan(""));
  nb::list records;
  nb::object header;
  Py_ssize_t columns = 0;
  while (true) {
    nb::object first_line = reader.attr("line_num");  // the record starts on the line after
    nb::object row = nb::steal(PyIter_Next(reader.ptr()));
    // PyIter_Next returns null both at the end and on failure, so the pending error has to be
    // checked before stopping.
    if (!row.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    Py_ssize_t cells = PyList_GET_SIZE(row.ptr());
    // Blank lines are skipped before the header as well, so the first line with cells names the
    // columns.
    if (cells == 0) continue;  // a blank line
    if (!header.is_valid()) {
      // A repeated name would make the later column silently overwrite the earlier one in each
      // record's dict, so it is refused.
      nb::set seen;
      for (nb::handle name : row) {
        if (seen.contains(name))
          rt::py::raise_value_error("The CSV header repeats the column " + rt::py::repr(name) + ".");
        seen.add(name);
      }
      header = row;
      columns = cells;
      continue;
    }
    // Surplus cells have no column to go to and are an error, whereas a short row is filled up
    // below.
    if (cells > columns) {
      std::string line = std::to_string(nb::cast<long long>(first_line) + 1);
      rt::py::raise_value_error("Line " + line + " of the CSV file has " + std::to_string(cells) +
                                " cells, but its header names " + std::to_string(columns) +
                                " columns.");
    }
    nb::dict record;
    for (Py_ssize_t i = 0; i < columns; ++i) {
      // With the header a,b,c the row `1,` has two cells and becomes a = "1", b = NaN, c = NaN: b
      // was empty and c was missing.
      PyObject* value = i < cells ? PyList_GET_ITEM(row.ptr(), i) : nan.ptr();
      if (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0) value = nan.ptr();
      record[PyList_GET_ITEM(header.ptr(), i)] = nb::handle(value);
    }
    records.append(record);
  }
  return records;
}

// The records of the CSV file at `path`: excel dialect, UTF-8 with or without a byte-order
// mark, cells kept as text, an empty or missing cell as NaN.
nb::list read_csv(nb::handle path) {
  static constinit rt::py::Once open{[] { return rt::py::lookup("builtins.open"); }};
  static constinit rt::py::Once fspath{[] { return rt::py::lookup("os.fspath"); }};
  // The csv module needs newline="" to see line ends inside quoted cells unchanged. Going through
  // os.fspath refuses a bare integer, which `open` would take as a file descriptor.
  nb::object file = open(fspath(path), "r", nb::arg("encoding") = "utf-8-sig", nb::arg("newline") = "");
  try {
    nb::list records = read_rows(file);
    file.attr("close")();
    return records;
  } catch (nb::python_error&) {
    // The file is closed on failure too, and the original error then goes on to the caller.
    file.attr("close")();
    throw;
  }
}

// --- operations -----------------------------------------------------------------------

nb::object build_catalog(nb::handle cls, nb::handle data_list, nb::handle objects) {
  // Builds all components first and then calls the class with them, so a failing record means no
  // catalog object is created.
  nb::dict components = build_components(cls, data_list, objects);
  return cls(nb::arg("components") = components);
}

// Calls `_build_catalog` through the class, as the other two sources do, so a subclass that
// overrides it is respected by all three.
nb::object from_records(nb::handle cls, nb::handle records, nb::handle objects) {
  return cls.attr("_build_catalog")(records, nb::arg("objects") = objects);
}

nb::object from_csv(nb::handle cls, nb::handle csv_path, nb::handle objects) {
  // The whole file is read into records before the first component is built.
  return cls.attr("_build_catalog")(read_csv(csv_path), nb::arg("objects") = objects);
}

nb::object from_gsheets(nb::handle cls, nb::handle sheet_id, nb::handle worksheet_id,
                        nb::handle credential_file_path, nb::handle client_email,
                        nb::handle private_key, nb::handle objects) {
  // Credentials are settled before the worksheet is requested, so incomplete ones fail without a
  // load.
  nb::tuple credentials = rt::py::unpack(
      cls.attr("_get_gsheets_credentials")(credential_file_path, client_email, private_key), 2);
  nb::object load_gsheets = rt::py::import("ravu_core.utils").attr("load_gsheets");
  nb::object rows = load_gsheets(credentials[0], credentials[1], sheet_id, worksheet_id);
  return cls.attr("_build_catalog")(rows, nb::arg("objects") = objects);
}

// Returns the pair (client_email, private_key). Errors leave in their own types;
// `get_gsheets_credentials` turns them into one ValueError.
nb::tuple read_credential_file(nb::handle path) {
  static constinit rt::py::Once open{[] { return rt::py::lookup("builtins.open"); }};
  static constinit rt::py::Once fspath{[] { return rt::py::lookup("os.fspath"); }};
  nb::object file = open(fspath(path), "r", nb::arg("encoding") = "utf-8");
  nb::object text;
  try {
    text = file.attr("read")();
    file.attr("close")();
  } catch (nb::python_error&) {
    file.attr("close")();
    throw;
  }
  nb::object document = parse_json(text);
  // Valid JSON may also be a list or a number, which has no members to read.
  if (!PyDict_Check(document.ptr()))
    rt::py::raise_value_error("The credential file must hold a JSON object, not " +
                              json_kind(document) + ".");
  nb::object email = document.attr("get")("client_email");
  nb::object key = document.attr("get")("private_key");
  // An absent member and an empty one are treated alike, since `get` gives None for the first and
  // both are false.
  if (!truthy(email) || !truthy(key)) rt::py::raise_value_error(kFileMissingMember);
  return nb::make_tuple(email, key);
}

// A credential file takes precedence over the two direct values, and a failure to read it is
// final: they are not tried as a fallback.
nb::tuple get_gsheets_credentials(nb::handle credential_file_path, nb::handle client_email,
                                  nb::handle private_key) {
  if (truthy(credential_file_path)) {
    try {
      return read_credential_file(credential_file_path);
    } catch (nb::python_error& e) {
      // KeyboardInterrupt and other exceptions outside Exception pass unchanged; the rest become a
      // ValueError with the original as its cause.
      if (!e.matches(PyExc_Exception)) throw;
      nb::object error = rt::py::error_value(e);
      rt::py::raise_from(PyExc_ValueError, "Error reading credential file: " + rt::py::display(error),
                         error);
    }
  }
  if (!truthy(client_email) || !truthy(private_key))
    rt::py::raise_value_error(kCredentialsRequired);
  return nb::make_tuple(client_email, private_key);
}

// Python calls `__getattr__` only after the normal lookup has failed, so real fields and methods
// win over components of the same name. Special names and pydantic's private attributes go to
// pydantic's own version; any other name is looked up among the components.
nb::object get_attribute(nb::handle self, nb::str name) {
  static constinit rt::py::Once pydantic_getattr{
      [] { return rt::py::lookup("pydantic.BaseModel.__getattr__"); }};
  static constinit rt::py::Once two_underscores{[] { return nb::str("__"); }};
  Py_ssize_t size = PyUnicode_GET_LENGTH(name.ptr());
  auto ends = [&](int direction) {
    // A direction of -1 tests the start of the name and 1 its end; a negative result is an error,
    // not a mismatch.
    Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), two_underscores.ptr(), 0, size, direction);
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  // The length test keeps a name made only of underscores from counting: "____" has 4 characters
  // and fails, "__a__" has 5 and passes.
  bool dunder = size > 4 && ends(-1) && ends(1);
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  bool pydantic_private = false;
  // A leading underscore alone does not rule a component out: only names the class declares as
  // private attributes are passed on, so an undeclared "_x" is still looked up.
  if (!dunder && size > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
    int found = PySequence_Contains(cls.attr("__private_attributes__").ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    pydantic_private = found == 1;
  }
  if (dunder || pydantic_private) return pydantic_getattr(self, name);
  static constinit rt::py::Once dict_name{[] { return nb::str("__dict__"); }};
  // Reads `__dict__` by the generic lookup, which does not come back into `__getattr__`. Asking
  // for self.components here could recurse without end on an instance whose fields are not set
  // yet.
  nb::object state = nb::steal(PyObject_GenericGetAttr(self.ptr(), dict_name.ptr()));
  if (!state.is_valid()) throw nb::python_error();
  // Both held: looking the name up runs its own __hash__ and __eq__, which may change them.
  nb::object components;
  if (PyDict_Check(state.ptr())) {
    static constinit rt::py::Once components_name{[] { return nb::str("components"); }};
    PyObject* found = PyDict_GetItemWithError(state.ptr(), components_name.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found) components = nb::borrow(found);
  }
  // Without a components dict, as on an instance that is not initialised, pydantic's version
  // answers.
  if (!components.is_valid() || !PyDict_Check(components.ptr())) return pydantic_getattr(self, name);
  PyObject* component = PyDict_GetItemWithError(components.ptr(), name.ptr());
  if (component) return nb::borrow(component);
  if (PyErr_Occurred()) throw nb::python_error();
  // This KeyError is never raised by itself; it becomes the cause of the AttributeError. The
  // latter type is what hasattr and getattr with a default rely on.
  nb::object missing = nb::handle(PyExc_KeyError)(name);
  std::string message = "The " + nb::cast<std::string>(cls.attr("__name__")) + " has no " +
                        rt::py::repr(name) + " component. Error message: " + rt::py::str(missing);
  rt::py::raise_from(PyExc_AttributeError, message, missing);
}

}  // namespace

// Valid only after `init_catalog` has stored the class.
nb::handle base_catalog() { return *g_base; }

// Gives "" for a missing key, None, NaN and any other false value, 0 included. Other values come
// back as they are and are not turned into text, so a cell holding 5 gives the number 5.
nb::object extract_string_data(nb::handle data, nb::handle key) {
  nb::object value = record_cell(data, key);
  static constinit rt::py::Once nan_text{[] { return nb::str("nan"); }};
  // NaN is recognised by its text, because it is true and unequal to itself. The comparison is
  // exact: a cell reading "nan" counts as empty too, while "NaN" is kept.
  int nan = PyObject_RichCompareBool(nb::str(value).ptr(), nan_text.ptr(), Py_EQ);
  if (nan < 0) throw nb::python_error();
  if (nan == 1 || !truthy(value)) return nb::str("");
  return value;
}

// Accepts a mapping or JSON text. Empty or malformed text gives an empty dict, but well-formed
// JSON of another kind is returned as parsed: "[1]" gives a list, which `mapping_cell` then
// refuses.
nb::object extract_dict_data(nb::handle data, nb::handle key) {
  nb::object value = record_cell(data, key);
  if (rt::py::is_mapping(value)) {
    // A shallow copy: adding or removing keys in the result leaves the record alone, while nested
    // values are shared with it.
    PyObject* copy = PyDict_New();
    if (!copy || PyDict_Merge(copy, value.ptr(), 1) < 0) {
      Py_XDECREF(copy);
      throw nb::python_error();
    }
    return nb::steal(copy);
  }
  nb::object text = extract_string_data(data, key);
  // A value that is neither a mapping nor text, such as the number 5, is refused here with the
  // column's name before it can reach the JSON parser.
  if (!PyUnicode_Check(text.ptr())) require_mapping(text, rt::py::display(key));
  try {
    return parse_json(text);
  } catch (nb::python_error& e) {
    if (!is_json_error(e)) throw;
    return nb::dict();
  }
}

// Names a value's kind in JSON terms for the error messages; a type JSON does not have gives its
// Python name.
std::string json_kind(nb::handle value) {
  if (value.is_none()) return "null";
  // Tested before numbers, because a Python bool is also an int and True would be called a number.
  if (PyBool_Check(value.ptr())) return "boolean";
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "number";
  if (PyUnicode_Check(value.ptr())) return "string";
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return "array";
  if (rt::py::is_mapping(value)) return "object";
  return Py_TYPE(value.ptr())->tp_name;
}

void require_mapping(nb::handle value, std::string_view column) {
  if (rt::py::is_mapping(value)) return;
  rt::py::raise_value_error("Column " + rt::py::quoted(column) + " must hold a JSON object, got " +
                            json_kind(value) + ".");
}

// The strict form of `extract_dict_data`: a cell of "[1]" raises ValueError with "got array",
// though malformed text still passes as an empty dict.
nb::object mapping_cell(nb::handle data, const char* column) {
  nb::object value = extract_dict_data(data, nb::str(column));
  require_mapping(value, column);
  return value;
}

// Missing required columns raise ValueError, extra ones are only logged. With "id" required and
// "note" optional, a record of "id" and "x" passes with a warning about x, and one of "note" alone
// fails for id.
void validate_columns(nb::handle data, nb::handle required, nb::handle optional) {
  require_record(data);
  nb::object present = name_set(data.attr("keys")());
  nb::object required_set = name_set(required);
  nb::object missing = required_set.attr("difference")(present);
  if (truthy(missing))
    rt::py::raise_value_error("Missing required columns: " + joined_names(missing));
  // What remains after removing both the required and the optional names.
  nb::object extra = present.attr("difference")(required_set, name_set(optional));
  if (truthy(extra)) g_logger.warning("Ignoring extra columns: " + joined_names(extra));
}

// Works through any iterable of records in order, turning each into a (name, component) pair by
// the `_init_component` of the class.
nb::dict build_components(nb::handle cls, nb::handle data_list, nb::handle objects,
                          const std::function<void(nb::handle, nb::handle)>& each) {
  nb::object iterator = nb::steal(PyObject_GetIter(data_list.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  // Fetched once from the class, so the subclass's version serves every record.
  nb::object init_component = cls.attr("_init_component");
  nb::dict components;
  while (true) {
    nb::object record = nb::steal(PyIter_Next(iterator.ptr()));
    if (!record.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    nb::tuple pair = rt::py::unpack(init_component(record, nb::arg("objects") = objects), 2);
    nb::handle name = pair[0];
    // A repeated name is no error: the later component takes over the entry, which keeps the place
    // of the first one in the dict's order.
    if (components.contains(name))
      g_logger.warning("Duplicate component name " + rt::py::repr(name) +
                       ": the later record replaces the earlier one.");
    components[name] = pair[1];
    // Runs after the component is stored, and for a repeated name it runs again with the later
    // record.
    if (each) each(record, name);
  }
  return components;
}

void init_catalog(nb::module_& m) {
  namespace ty = rt::py::typing;
  // Set before the class exists, since the validators and builders bound below log through it.
  g_logger = companion_logger("Catalog");
  nb::object abc = rt::py::import("abc");
  nb::object typing = rt::py::import("typing");
  nb::object model = rt::py::lookup("pydantic.BaseModel");
  nb::object type_var = typing.attr("TypeVar")("T");
  m.attr("T") = type_var;

  rt::records::RecordBuilder b("BaseCatalog", kModule);
  b.doc("Base of the catalogs: named components of one kind, built from a table (a CSV file, "
        "a Google Sheets worksheet or a list of records), one component per record, and "
        "reached as members of the catalog by their names.");
  b.base(abc.attr("ABC"));
  b.base(model);
  b.base(typing.attr("Generic"));
  // The real bases must be plain classes, so the subscripted Generic[T] is recorded here, where
  // typing looks for the type parameters.
  b.attr("__orig_bases__",
         nb::make_tuple(abc.attr("ABC"), model, typing.attr("Generic")[type_var]));
  // Lets `components` hold objects of classes for which pydantic has no schema.
  b.config("arbitrary_types_allowed", nb::bool_(true));
  b.field("components", ty::dict_of(ty::builtin("str"), type_var));
  b.classmethod("from_gsheets", &from_gsheets, nb::arg("cls"), nb::arg("sheet_id").none(),
                nb::arg("worksheet_id").none() = "0",
                nb::arg("credential_file_path").none() = nb::none(),
                nb::arg("client_email").none() = nb::none(),
                nb::arg("private_key").none() = nb::none(), nb::arg("objects").none() = nb::none(),
                "Builds a catalog from a Google Sheets worksheet, authenticated with a "
                "service-account credential file or its client email and private key.");
  b.classmethod("from_csv", &from_csv, nb::arg("cls"), nb::arg("csv_path").none(),
                nb::arg("objects").none() = nb::none(),
                "Builds a catalog from a CSV file whose first line names the columns.");
  b.classmethod("from_records", &from_records, nb::arg("cls"), nb::arg("records").none(),
                nb::arg("objects").none() = nb::none(),
                "Builds a catalog from a list of records, one mapping per table row.");
  // Takes the place of pydantic's own `__getattr__`, which is why `get_attribute` hands some names
  // back to it.
  b.method("__getattr__", &get_attribute, nb::arg("self"), nb::arg("name"),
           "The component stored under `name`.");
  b.classmethod("_build_catalog", &build_catalog, nb::arg("cls"), nb::arg("data_list").none(),
                nb::arg("objects").none() = nb::none());
  // The body only raises NotImplementedError. `build_components` calls the method through the
  // class, so a subclass supplies the real conversion and must return exactly two items.
  b.staticmethod(
      "_init_component",
      [](nb::handle, nb::handle) -> nb::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
      },
      nb::arg("data").none(), nb::arg("objects").none() = nb::none(),
      "Turns one record into the pair (component name, component).");
  b.mark_abstract("_init_component");
  b.staticmethod("_extract_string_data", &extract_string_data, nb::arg("data").none(),
                 nb::arg("key").none());
  b.staticmethod("_extract_dict_data", &extract_dict_data, nb::arg("data").none(),
                 nb::arg("key").none());
  b.staticmethod("_validate_columns", &validate_columns, nb::arg("data").none(),
                 nb::arg("required_columns").none() = nb::none(),
                 nb::arg("optional_columns").none() = nb::none());
  b.staticmethod("_get_gsheets_credentials", &get_gsheets_credentials,
                 nb::arg("credential_file_path").none(), nb::arg("client_email").none(),
                 nb::arg("private_key").none());
  constexpr const char* kObjects = "Mapping[str, Any] | None";
  constexpr const char* kRecords = "Sequence[Mapping[str, Any]]";
  constexpr const char* kRecord = "Mapping[str, Any]";
  rt::py::method_types(b, "from_gsheets",
                       {{"sheet_id", "str"},
                        {"worksheet_id", "str"},
                        {"credential_file_path", "str | None"},
                        {"client_email", "str | None"},
                        {"private_key", "str | None"},
                        {"objects", kObjects},
                        {"return", "Self"}});
  rt::py::method_types(
      b, "from_csv",
      {{"csv_path", "str | os.PathLike[str]"}, {"objects", kObjects}, {"return", "Self"}});
  rt::py::method_types(b, "from_records",
                       {{"records", kRecords}, {"objects", kObjects}, {"return", "Self"}});
  rt::py::method_types(b, "_build_catalog",
                       {{"data_list", kRecords}, {"objects", kObjects}, {"return", "Self"}});
  rt::py::method_types(b, "_init_component",
                       {{"data", kRecord}, {"objects", kObjects}, {"return", "tuple[str, Any]"}});
  rt::py::method_types(b, "_extract_string_data",
                       {{"data", kRecord}, {"key", "str"}, {"return", "str"}});
  rt::py::method_types(b, "_extract_dict_data",
                       {{"data", kRecord}, {"key", "str"}, {"return", "dict[str, Any]"}});
  rt::py::method_types(b, "_validate_columns",
                       {{"data", kRecord},
                        {"required_columns", "Collection[str] | None"},
                        {"optional_columns", "Collection[str] | None"},
                        {"return", "None"}});
  // Built only after all fields, methods and their types have been declared, then kept in g_base
  // for `base_catalog` as well as published in the module.
  g_base = b.build();
  m.attr("BaseCatalog") = *g_base;
  rt::py::set_all(m, {"BaseCatalog"});
}

}  // namespace inference::catalog
