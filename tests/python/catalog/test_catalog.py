"""The catalog base: cell readers, the column check, member access, the three sources."""

import copy
import json
import logging
import math
import pickle

import pydantic
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from ravu_inference.catalog import PromptBuilderCatalog
from ravu_inference.catalog.catalog import BaseCatalog

NAN = float("nan")


class RowCatalog(BaseCatalog[dict]):
    """Keeps each record whole, under its "name" cell."""

    @staticmethod
    def _init_component(data, objects=None):
        return BaseCatalog._extract_string_data(data, "name"), dict(data)


class NoteCatalog(BaseCatalog[str]):
    @staticmethod
    def _init_component(data, objects=None):
        BaseCatalog._validate_columns(data, {"name"}, {"note"})
        return data["name"], str(data.get("note", ""))


@pytest.fixture
def catalog_log(caplog):
    caplog.set_level(logging.WARNING, logger="Catalog")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "Catalog"]


# --- cell readers and the column check -------------------------------------------------


@pytest.mark.parametrize("value", [NAN, "nan", None, "", 0, False, [], {}])
def test_empty_text_cells(value):
    assert BaseCatalog._extract_string_data({"c": value}, "c") == ""


@pytest.mark.parametrize("value", ["NaN", "x", 5, 1.5, True, [1]])
def test_filled_text_cells_come_back_unchanged(value):
    assert BaseCatalog._extract_string_data({"c": value}, "c") is value


def test_absent_text_cell():
    assert BaseCatalog._extract_string_data({}, "c") == ""


@pytest.mark.parametrize(
    ("value", "expected"),
    [('{"a": [1, {"b": null}]}', {"a": [1, {"b": None}]}), ("[1, 2]", [1, 2]), ('"s"', "s"),
     ("3", 3), ("null", None), ("", {}), ("nan", {}), (NAN, {}), ("{not json", {}), (0, {}),
     ([], {}), (None, {})],
)
def test_json_cells(value, expected):
    assert BaseCatalog._extract_dict_data({"c": value}, "c") == expected


def test_a_mapping_cell_is_copied():
    cell = {"a": {"b": 1}}
    read = BaseCatalog._extract_dict_data({"c": cell}, "c")
    assert read == cell and read is not cell and type(read) is dict


@pytest.mark.parametrize(("value", "kind"), [(5, "number"), ([1], "array"), (True, "boolean"),
                                              (object(), "object")])
def test_json_cells_that_are_neither_text_nor_mapping(value, kind):
    with pytest.raises(ValueError, match=f"^Column 'config' must hold a JSON object, got {kind}.$"):
        BaseCatalog._extract_dict_data({"config": value}, "config")


@pytest.mark.parametrize(
    ("record", "required", "optional", "warning"),
    [({"a": 1, "b": 2}, {"a", "b"}, None, None),
     ({"a": 1, "c": 2, "b": 3}, {"a"}, {"x"}, "Ignoring extra columns: b, c"),
     ({"b": 1, "a": 2}, None, None, "Ignoring extra columns: a, b"),
     ({"b": 1, "a": 2}, set(), [], "Ignoring extra columns: a, b"),
     ({}, None, None, None)],
)
def test_columns_accepted(catalog_log, record, required, optional, warning):
    assert BaseCatalog._validate_columns(record, required, optional) is None
    assert catalog_log() == ([warning] if warning else [])


def test_missing_columns_are_refused_without_a_warning(catalog_log):
    with pytest.raises(ValueError, match="^Missing required columns: a, c$"):
        BaseCatalog._validate_columns({"b": 1, "x": 2}, {"a", "b", "c"}, {"d"})
    assert catalog_log() == []


@pytest.mark.parametrize("record", [[("name", "a")], "name", None])
def test_records_must_be_mappings(record):
    with pytest.raises(TypeError, match="A catalog record must be a mapping"):
        BaseCatalog._validate_columns(record, {"name"})
    with pytest.raises(TypeError, match="A catalog record must be a mapping"):
        BaseCatalog._extract_string_data(record, "name")


# --- service-account credentials ----------------------------------------------------


def write_json(path, value):
    path.write_text(json.dumps(value) if not isinstance(value, str) else value, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize(
    ("file", "email", "key", "expected"),
    [({"client_email": "f@x", "private_key": "file-key", "type": "service_account"}, "v@x", "value-key",
      ("f@x", "file-key")),
     (None, "v@x", "value-key", ("v@x", "value-key"))],
)
def test_credentials_from_a_file_or_values(tmp_path, file, email, key, expected):
    path = write_json(tmp_path / "sa.json", file) if file else ""
    assert BaseCatalog._get_gsheets_credentials(path, email, key) == expected


@pytest.mark.parametrize(
    ("file", "email", "key", "message"),
    [(None, "v@x", None, "^Authentication failed: 'client_email' and 'private_key' are required.$"),
     (None, "", "secret-key", "^Authentication failed: 'client_email' and 'private_key' are required.$"),
     ({"client_email": "f@x", "private_key": ""}, "v@x", "secret-key",
      "^Error reading credential file: The credential file is missing 'client_email' or 'private_key'.$"),
     ({"private_key": "secret-key"}, None, None,
      "^Error reading credential file: The credential file is missing 'client_email' or 'private_key'.$"),
     ('{"private_key": "secret-key",', None, None, "^Error reading credential file: Expecting"),
     (["secret-key"], None, None, "^Error reading credential file: .*JSON object"),
     ("missing", None, None, "^Error reading credential file: .*No such file")],
)
def test_credential_failures(tmp_path, file, email, key, message):
    if file == "missing":
        path = str(tmp_path / "absent.json")
    else:
        path = write_json(tmp_path / "sa.json", file) if file is not None else None
    with pytest.raises(ValueError, match=message) as info:
        BaseCatalog._get_gsheets_credentials(path, email, key)
    assert "secret-key" not in str(info.value)
    if path:
        assert info.value.__cause__ is not None


# --- building and member access -------------------------------------------------------


def test_members_by_name_and_the_missing_name_error():
    catalog = NoteCatalog.from_records([{"name": "a", "note": "x"}, {"name": "components", "note": "y"},
                                        {"name": "", "note": "z"}, {"name": "from_csv", "note": "w"}])
    assert catalog.a == "x"
    assert isinstance(catalog.components, dict) and catalog.components["components"] == "y"
    assert catalog.components[""] == "z" and callable(catalog.from_csv)
    assert not hasattr(catalog, "b")
    with pytest.raises(AttributeError) as info:
        catalog.b
    assert str(info.value) == "The NoteCatalog has no 'b' component. Error message: 'b'"
    assert isinstance(info.value.__cause__, KeyError)


def test_copies_and_dumps_keep_every_component():
    catalog = NoteCatalog.from_records([{"name": "a", "note": "x"}, {"name": "b", "note": "y"}])
    for other in (copy.copy(catalog), copy.deepcopy(catalog), catalog.model_copy(),
                  pickle.loads(pickle.dumps(catalog))):
        assert type(other) is NoteCatalog and other.components == catalog.components and other.b == "y"
    assert catalog.model_dump() == {"components": {"a": "x", "b": "y"}}
    with pytest.raises(AttributeError, match="__nothing__"):
        catalog.__nothing__


def test_a_repeated_name_keeps_its_place_and_takes_the_later_record(catalog_log):
    catalog = NoteCatalog.from_records([{"name": "a", "note": "1"}, {"name": "b", "note": "2"},
                                        {"name": "a", "note": "3"}])
    assert list(catalog.components.items()) == [("a", "3"), ("b", "2")]
    assert catalog_log() == ["Duplicate component name 'a': the later record replaces the earlier one."]


def test_records_are_passed_with_the_callers_objects_unchanged():
    seen = []
    objects = {"k": object()}

    class Spy(BaseCatalog[str]):
        @staticmethod
        def _init_component(data, objects=None):
            seen.append((data, objects))
            return data["name"], "c"

    records = [{"name": "a"}, {"name": "b"}]
    Spy.from_records(records, objects=objects)
    assert seen == [(records[0], objects), (records[1], objects)]
    assert all(r is records[i] and o is objects for i, (r, o) in enumerate(seen))


@pytest.mark.parametrize(
    ("result", "error"),
    [(("a",), ValueError), (("a", "b", "c"), ValueError), (None, TypeError), ((1, "c"), pydantic.ValidationError),
     (("a", 1), pydantic.ValidationError)],
)
def test_bad_components_fail_the_whole_load(result, error):
    class Bad(BaseCatalog[str]):
        @staticmethod
        def _init_component(data, objects=None):
            return result

    with pytest.raises(error):
        Bad.from_records([{"name": "a"}])


def test_an_empty_table_and_the_abstract_base():
    catalog = NoteCatalog.from_records([])
    assert catalog.components == {}
    with pytest.raises(AttributeError, match="^The NoteCatalog has no 'a' component"):
        catalog.a
    with pytest.raises(TypeError):
        BaseCatalog.from_records([])
    with pytest.raises(NotImplementedError):
        BaseCatalog.from_records([{"name": "a"}])
    with pytest.raises(TypeError):
        NoteCatalog.from_records(42)


# --- CSV files ------------------------------------------------------------------------


def write(tmp_path, data: bytes, name="table.csv"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def test_csv_cells_quoting_and_empty_cells(tmp_path):
    text = ('\ufeffname,system,user,kwargs\r\n'
            'a,"Hello, {x}","He said ""hi""\r\nand left",\r\n'
            '\r\n'
            'b,123,,"{""k"": 1}"\r\n'
            'c,only\r\n'
            ',,,\r\n')
    catalog = RowCatalog.from_csv(write(tmp_path, text.encode()))
    rows = catalog.components
    assert list(rows) == ["a", "b", "c", ""]
    assert rows["a"]["system"] == "Hello, {x}" and rows["a"]["user"] == 'He said "hi"\r\nand left'
    assert rows["b"]["system"] == "123" and rows["b"]["kwargs"] == '{"k": 1}'
    assert list(rows["a"]) == ["name", "system", "user", "kwargs"]
    for row, column in [("a", "kwargs"), ("b", "user"), ("c", "user"), ("c", "kwargs"), ("", "name")]:
        assert math.isnan(rows[row][column])


def test_csv_without_a_byte_order_mark_and_with_plain_newlines(tmp_path):
    path = write(tmp_path, b"name,system,user,kwargs\nq,S,U,{}\n")
    catalog = PromptBuilderCatalog.from_csv(str(path))
    assert catalog.q.system_template == "S" and catalog.q.user_template == "U"


def test_csv_extra_column_is_warned_about(tmp_path, catalog_log):
    path = write(tmp_path, b"name,system,user,kwargs,notes\nq,S,,,n\n")
    assert PromptBuilderCatalog.from_csv(path).q.system_template == "S"
    assert catalog_log() == ["Ignoring extra columns: notes"]


@pytest.mark.parametrize(
    ("data", "message"),
    [(b"name,system\na,b\n\nc,d,e\n", "^Line 4 of the CSV file has 3 cells, but its header names 2 columns.$"),
     (b"name,system,name\na,b,c\n", "^The CSV header repeats the column 'name'.$"),
     # A record over several physical lines is named by the line it starts on.
     (b"name,system\na,b\nc,\"d\nd\",e\n", "^Line 3 of the CSV file has 3 cells, but its header names 2 columns.$")],
)
def test_csv_shapes_refused(tmp_path, data, message):
    with pytest.raises(ValueError, match=message):
        RowCatalog.from_csv(write(tmp_path, data))


@pytest.mark.parametrize("path", [0, False, True, 3.5])
def test_a_number_is_never_taken_as_a_file_descriptor(path):
    with pytest.raises(TypeError):
        RowCatalog.from_csv(path)
    with pytest.raises(ValueError, match="^Error reading credential file: "):
        BaseCatalog._get_gsheets_credentials(path or 1, None, None)


def test_a_cell_with_a_lone_surrogate_reads_as_text():
    assert BaseCatalog._extract_string_data({"c": "a\udcff"}, "c") == "a\udcff"
    assert not hasattr(PromptBuilderCatalog(components={}), "\udcff")


def test_csv_that_is_empty_or_missing(tmp_path):
    assert RowCatalog.from_csv(write(tmp_path, b"")).components == {}
    assert RowCatalog.from_csv(write(tmp_path, b"name,system\n")).components == {}
    with pytest.raises(FileNotFoundError):
        RowCatalog.from_csv(tmp_path / "absent.csv")


# --- Google Sheets ------------------------------------------------------------------------

EMAIL = "catalog@project.iam.gserviceaccount.com"


@pytest.fixture(scope="module")
def private_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


@pytest.fixture
def sheets(threaded_server, monkeypatch):
    """A fake token endpoint and a fake Sheets API holding two worksheets of prompts."""
    server = threaded_server
    monkeypatch.setenv("RAVU_CORE_GOOGLE_TOKEN_URL", server.url + "/token")
    monkeypatch.setenv("RAVU_CORE_GOOGLE_SHEETS_URL", server.url + "/v4/spreadsheets/")
    server.route("POST", "/token", json={"access_token": "tok-1", "expires_in": 3599, "token_type": "Bearer"})
    server.route("GET", "/v4/spreadsheets/sheet-1", json={"sheets": [
        {"properties": {"sheetId": 0, "title": "Prompts"}},
        {"properties": {"sheetId": 5, "title": "Other"}},
    ]})
    server.route("GET", "/v4/spreadsheets/sheet-1/values/'Prompts'", json={"values": [
        ["name", "system", "user", "kwargs"],
        ["greet", "Be kind.", "Hi {name}", '{"key_defaults": {"name": "you"}}'],
        ["ask", "", "{query}"],
    ]})
    server.route("GET", "/v4/spreadsheets/sheet-1/values/'Other'", json={"values": [
        ["name", "system", "user", "kwargs"], ["other", "S", "", ""]]})
    return server


def test_catalog_from_a_worksheet_with_a_credential_file(sheets, tmp_path, private_key):
    path = write_json(tmp_path / "sa.json", {"type": "service_account", "client_email": EMAIL,
                                            "private_key": private_key})
    catalog = PromptBuilderCatalog.from_gsheets("sheet-1", credential_file_path=path)
    assert list(catalog.components) == ["greet", "ask"]
    assert catalog.greet.key_defaults == {"name": "you"} and catalog.ask.user_template == "{query}"
    assert [r.path for r in sheets.requests] == ["/token", "/v4/spreadsheets/sheet-1",
                                                 "/v4/spreadsheets/sheet-1/values/'Prompts'"]


def test_catalog_from_another_worksheet_with_values(sheets, private_key):
    catalog = PromptBuilderCatalog.from_gsheets("sheet-1", "5", client_email=EMAIL, private_key=private_key)
    assert list(catalog.components) == ["other"]


@pytest.mark.parametrize(("kwargs", "message"),
                         [({"client_email": EMAIL}, "^Authentication failed"),
                          ({"credential_file_path": "/nonexistent/sa.json", "client_email": EMAIL,
                            "private_key": "k"}, "^Error reading credential file: ")])
def test_credential_errors_come_before_any_request(sheets, kwargs, message):
    with pytest.raises(ValueError, match=message):
        PromptBuilderCatalog.from_gsheets("sheet-1", **kwargs)
    assert sheets.requests == []
