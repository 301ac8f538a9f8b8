import pydantic
import pytest

from ravu_inference.schema import Attachment, ModelProvider, UploadedAttachment

from .samples import PNG


def test_defaults_and_fresh_metadata():
    a, b = UploadedAttachment(id="file-1", provider="openai"), UploadedAttachment(id="f", provider="x")
    assert isinstance(a, Attachment)
    assert (a.data, a.filename, a.mime_type, a.extension, a.url, a.metadata) == (b"", "", "", "", None, {})
    assert a.metadata is not b.metadata
    assert list(UploadedAttachment.model_fields)[-2:] == ["id", "provider"]


def test_content_fields_are_kept_but_never_dumped():
    a = UploadedAttachment(id="files/abc", provider=ModelProvider.GOOGLE, data=b"x", filename="f.png",
                           mime_type="image/png", extension="png")
    assert (a.data, a.filename, a.mime_type, a.extension) == (b"x", "f.png", "image/png", "png")
    dump = a.model_dump()
    assert list(dump) == ["url", "metadata", "provider_config", "context_config", "id", "provider"]
    assert a.provider == "google"
    assert '"data"' not in a.model_dump_json()


def test_input_hook_fills_metadata_in_the_given_mapping():
    raw = {"id": "f", "provider": "openai"}
    UploadedAttachment.model_validate(raw)
    assert raw["metadata"] == {}
    with pytest.raises(pydantic.ValidationError):
        UploadedAttachment.model_validate({"id": "f", "provider": "openai", "metadata": None})


@pytest.mark.parametrize("fields", [{"id": "f"}, {"provider": "p"}, {"id": 1, "provider": "p"}])
def test_missing_or_wrong_handle_fields(fields):
    with pytest.raises(pydantic.ValidationError):
        UploadedAttachment(**fields)


def test_text_form():
    a = UploadedAttachment(id="file-1", provider="openai", metadata={"purpose": "user_data"})
    text = "UploadedAttachment(id='file-1', provider='openai', url=None, metadata={'purpose': 'user_data'})"
    assert repr(a) == text and str(a) == text


def test_inherited_constructors_need_the_handle_fields():
    with pytest.raises(pydantic.ValidationError):
        UploadedAttachment.from_bytes(PNG)
    with pytest.raises(ValueError, match="Attachment data is empty."):
        UploadedAttachment(id="f", provider="p").to_base64()
