import enum

import pytest

from ravu_inference.lm_invoker.schema.openai import (
    FileUploadStatus,
    InputType,
    Key,
    OpenAIBatchStatus,
    OutputType,
    ResponseStatus,
)


def members(cls):
    return {k: v for k, v in vars(cls).items() if k.isupper()}


@pytest.mark.parametrize(
    "cls, count, exceptions",
    [
        (Key, 65, {"DEFS": "$defs", "METHOD_POST": "POST"}),
        (InputType, 20, {"CODE_INTERPRETER_CALL_OUTPUTS": "code_interpreter_call.outputs"}),
        (ResponseStatus, 3, {}),
        (OpenAIBatchStatus, 8, {}),
    ],
)
def test_plain_constants_are_lower_case_names(cls, count, exceptions):
    found = members(cls)
    assert len(found) == count
    for name, value in found.items():
        assert type(value) is str
        assert value == exceptions.get(name, name.lower())


def test_output_types_name_items_and_stream_events():
    found = members(OutputType)
    assert len(found) == 24
    assert OutputType.FUNCTION_CALL == InputType.FUNCTION_CALL == "function_call"
    assert OutputType.REASONING == InputType.REASONING == "reasoning"
    assert OutputType.COMPLETED == "response.completed" and ResponseStatus.COMPLETED == "completed"
    events = {v for k, v in found.items() if v.startswith("response.")}
    assert len(events) == 13


def test_file_upload_status_is_a_str_enum_in_order():
    assert issubclass(FileUploadStatus, enum.StrEnum)
    assert [m.value for m in FileUploadStatus] == ["in_progress", "completed", "failed", "cancelled"]
    assert "completed" == FileUploadStatus.COMPLETED
