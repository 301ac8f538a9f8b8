import pickle
import threading

import pytest

from ravu_inference.utils import SizeUnit, get_size


def test_size_unit_is_an_int_enum():
    assert [(m.name, int(m)) for m in SizeUnit] == [("BYTES", 0), ("KB", 1), ("MB", 2), ("GB", 3)]
    assert SizeUnit.KB == 1 and SizeUnit.__doc__ == "Defines the valid size units."


def blob_of(length):
    """An object whose highest-protocol pickle is exactly `length` bytes long."""
    overhead = len(pickle.dumps(b"", protocol=pickle.HIGHEST_PROTOCOL))
    obj = b"x" * (length - overhead - 3)
    assert len(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)) == length
    return obj


@pytest.mark.parametrize(
    "unit, expected",
    [(SizeUnit.BYTES, 512.0), (SizeUnit.KB, 0.5), (SizeUnit.MB, 0.00048828125), (SizeUnit.GB, 512 / 1024**3)],
)
def test_sizes_in_units(unit, expected):
    obj = blob_of(512)
    result = get_size(obj, unit)
    assert type(result) is float and result == expected
    assert get_size(obj, unit=unit) == result


def test_default_unit_is_bytes():
    value = {"a": [1, 2, 3]}
    assert get_size(value) == float(len(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)))


def test_unpicklable_object():
    lock = threading.Lock()
    with pytest.raises(ValueError) as info:
        get_size(lock)
    try:
        pickle.dumps(lock, protocol=pickle.HIGHEST_PROTOCOL)
    except TypeError as e:
        expected = str(e)
    assert str(info.value) == "Failed to get the pickle-serialized size of the object: " + expected
    assert isinstance(info.value.__cause__, TypeError)


def test_unit_is_checked_before_serialising():
    class Loud:
        def __reduce__(self):  # pragma: no cover - must not be called
            raise AssertionError("serialised")

    with pytest.raises(ValueError, match="SizeUnit"):
        get_size(Loud(), "KB")
