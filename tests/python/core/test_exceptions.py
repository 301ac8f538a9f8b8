import pickle

import pytest

from ravu_core.exceptions import BaseError, DebugInfo


def test_message_debug_info_and_string_form():
    error = BaseError("it failed", debug_info={"class_name": "X"})
    assert isinstance(error, Exception)
    assert error.message == "it failed"
    assert str(error) == "it failed"
    assert isinstance(error.debug_info, DebugInfo)
    assert error.debug_info == {"class_name": "X"}
    assert BaseError("x").debug_info == {}


def test_debug_info_is_a_mutable_mapping():
    info = DebugInfo({"a": 1})
    info.update(b=2)
    assert info.get("b") == 2 and dict(info.items()) == {"a": 1, "b": 2}


def test_subclass_registration_keywords_and_code():
    class Family(BaseError, abstract=True):
        pass

    class Concrete(Family):
        code = "X-1"

    assert Family._abstract is True and Concrete._abstract is False
    assert Family.code is None and Concrete("m").code == "X-1"
    with pytest.raises(Concrete):
        raise Concrete("boom")


def test_pickle_keeps_fields():
    error = pickle.loads(pickle.dumps(BaseError("m", debug_info={"k": [1]})))
    assert error.message == "m" and error.debug_info == {"k": [1]}
