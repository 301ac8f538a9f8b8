"""JSON reading (simdjson) and writing in C++ against the host's json module."""

import copy
import gc
import json
import math

import pytest

from ravu_inference import _json

TRICKY = [
    None,
    True,
    0,
    -0,
    -1,
    2**63 - 1,
    -(2**63),
    2**64 - 1,
    2**64,  # beyond 64 bits: exact, as json.loads gives it
    -(2**70),
    12345678901234567890123456789,
    0.1,
    -0.0,
    1e-320,  # subnormal
    1.7976931348623157e308,
    5e-324,
    1e16,
    123456789.123456789,
    "",
    "plain",
    'quote " backslash \\ slash /',
    "\b\f\n\r\t\x00\x01\x1f\x7f",
    "é ü ß 中文 😀 \u2028\u2029",
    "\U0010ffff",
    "\ud800",  # lone surrogates: escaped with ensure_ascii, kept as they are without
    "a\udfffb",
    "\udc00\ud800",  # low before high: no pair
    {"\udc80": ["\ud834"]},
    [],
    {},
    [1, [2, [3, [4, {"a": []}]]]],
    {"z": 1, "a": 2, "m": {"nested": [True, None, 1.5]}},  # key order kept
    {"": "empty key", "ключ": "значение"},
    [{"id": i, "text": "x" * i} for i in range(5)],
]


@pytest.mark.parametrize("value", TRICKY, ids=repr)
@pytest.mark.parametrize(
    "options",
    [{}, {"ensure_ascii": False}, {"separators": (",", ":")}, {"ensure_ascii": False, "separators": (",", ":")}],
    ids=["default", "utf8", "compact", "compact-utf8"],
)
def test_dumps_writes_what_json_dumps_writes(value, options):
    assert _json.dumps(value, **options) == json.dumps(value, **options)


@pytest.mark.parametrize("value", TRICKY, ids=repr)
def test_loads_reads_what_json_loads_reads(value):
    for text in (json.dumps(value), json.dumps(value, ensure_ascii=False)):
        got = _json.loads(text)
        assert got == value and type(got) is type(value)
        assert json.dumps(got) == json.dumps(value)  # same key order, same float text


@pytest.mark.parametrize(
    "text",
    [
        "1e400",  # inf in json.loads
        "-1e400",
        "NaN",
        "[Infinity, -Infinity]",
        '"\\ud800"',  # lone surrogate
        '{"a": 1, "a": 2}',  # the last repeat wins, at the first one's place
        '  {"a" : [1 , 2]}  \n',
        b'{"bytes": "\xc3\xa9"}',
        '"\\u00e9\\ud83d\\ude00"',
    ],
)
def test_loads_agrees_in_corners_simdjson_refuses(text):
    got, want = _json.loads(text), json.loads(text)
    assert repr(got) == repr(want)


@pytest.mark.parametrize("text", ["", "{", "[1,]", '{"a" 1}', "tru", '"abc', "[1] 2", b"\xff",
                                  # NUL is nowhere JSON: not after a value, not before one, not unescaped in a string
                                  "1\x00", "[1]\x00", '{"a": 1}\x00 ', "\x00", "\x001", '"a\x00b"', '{"a":\x001}',
                                  "1\x00garbage", b"[1]\x00", b'{"a": 1}\x00'])
def test_invalid_json_raises_as_json_loads_does(text):
    with pytest.raises(ValueError) as ours:
        _json.loads(text)
    with pytest.raises(ValueError) as theirs:
        json.loads(text)
    assert type(ours.value) is type(theirs.value)


@pytest.mark.parametrize("options", [{}, {"ensure_ascii": False}])
def test_surrogates_written_one_by_one_as_json_writes_them(options):
    # two surrogate code points that would make a pair are still written each alone
    value = {"pair": "\ud83d\ude00", "text": "x\ud800y"}
    assert _json.dumps(value, **options) == json.dumps(value, **options)


@pytest.mark.parametrize("text", ["1\x00", '"a"\x00', "[1]\x00"])
def test_parse_refuses_nul_as_loads_does(text):
    with pytest.raises(json.JSONDecodeError):
        _json.parse(text)


def test_dumps_refuses_what_json_refuses():
    with pytest.raises(ValueError, match="Out of range float"):
        _json.dumps(math.nan, allow_nan=False)
    with pytest.raises(TypeError, match="not JSON serializable"):
        _json.dumps({"a": object()})
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="Circular reference"):
        _json.dumps(looped)


REPLY = {
    "id": "resp_1",
    "object": "response",
    "output": [
        {"type": "message", "content": [{"type": "output_text", "text": "héllo", "annotations": []}]},
        {"type": "reasoning", "summary": []},
    ],
    "usage": {"input_tokens": 3, "output_tokens": 5, "details": None},
    "error": None,
    "model_dump": "a member that the method shadows",
}


@pytest.fixture(params=["native", "fallback"])
def reply(request):
    body = dict(REPLY)
    if request.param == "fallback":  # a number simdjson refuses: json.loads' values back it
        body["big"] = 2**80
    return _json.parse(json.dumps(body)), body


def test_wire_object_reads_members_as_attributes(reply):
    obj, body = reply
    assert obj.id == "resp_1" and obj.error is None
    assert obj.usage.input_tokens == 3 and obj.usage.details is None
    assert obj.output[0].content[0].text == "héllo"
    assert obj.output[0].content[0].annotations == []
    assert [item.type for item in obj.output] == ["message", "reasoning"]
    assert obj.output is obj.output  # built once, then kept
    assert callable(obj.model_dump)


def test_missing_member_raises_attribute_error(reply):
    obj, _ = reply
    with pytest.raises(AttributeError, match="no attribute 'missing'"):
        obj.missing
    assert getattr(obj, "missing", None) is None
    assert not hasattr(obj.usage, "cached_tokens")
    with pytest.raises(AttributeError):
        obj.id = "changed"  # read-only


def test_model_dump_gives_the_whole_body(reply):
    obj, body = reply
    dumped = obj.model_dump()
    assert dumped == body and list(dumped) == list(body)
    dumped["id"] = "mutated"
    assert obj.model_dump()["id"] == "resp_1"  # a fresh copy each time
    assert obj.usage.model_dump(exclude_none=True) == {"input_tokens": 3, "output_tokens": 5}
    assert obj.output[1].model_dump() == body["output"][1]


def test_wire_objects_compare_copy_and_print(reply):
    obj, body = reply
    twin = _json.parse(json.dumps(body))
    assert obj == twin and obj != _json.parse('{"id": "other"}') and obj != body
    assert copy.copy(obj) is obj and copy.deepcopy({"x": obj})["x"] is obj
    assert repr(obj.usage) == "WireObject({'input_tokens': 3, 'output_tokens': 5, 'details': None})"
    with pytest.raises(TypeError):
        hash(obj)


def test_scalar_documents_parse_to_plain_values():
    assert _json.parse("[1, {}, \"x\"]")[1].model_dump() == {}
    assert _json.parse("3") == 3 and _json.parse('"x"') == "x"


def test_cycles_through_kept_members_are_collected():
    obj = _json.parse('{"items": [1]}')
    obj.items.append(obj)  # a list it hands out may be made to hold it
    del obj
    assert gc.collect() >= 1
