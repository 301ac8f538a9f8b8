import pydantic
import pytest

from ravu_inference.schema import Attachment, AttachmentContextConfig, ContextPlacement
from ravu_inference.schema.attachment import attachment as module

DEFAULT_TEMPLATE = "Attachment context:\n{context_json}"


def make(**fields):
    values = dict(data=b"abc", filename="a.txt", mime_type="text/plain", extension="txt")
    values.update(fields)
    return Attachment(**values)


@pytest.fixture
def rendered(monkeypatch):
    """Spies on `render`: the mappings it receives, in order."""
    calls = []
    original = AttachmentContextConfig.render

    def spy(self, values):
        calls.append(list(values.items()))
        return original(self, values)

    monkeypatch.setattr(AttachmentContextConfig, "render", spy)
    return calls


# --- configuration record -------------------------------------------------------------

def test_config_defaults():
    a, b = AttachmentContextConfig(), AttachmentContextConfig()
    assert (a.fields, a.metadata_keys, a.template, a.context_placement) == \
        (["metadata"], None, "{context_json}", ContextPlacement.AFTER)
    assert a.fields is not b.fields
    assert list(AttachmentContextConfig.model_fields) == \
        ["fields", "metadata_keys", "template", "context_placement"]
    from ravu_core.schema import ContextConfig
    assert issubclass(AttachmentContextConfig, ContextConfig)
    assert module._DEFAULT_CONTEXT_TEMPLATE == DEFAULT_TEMPLATE


def test_config_validation():
    assert AttachmentContextConfig(context_placement="before").context_placement is ContextPlacement.BEFORE
    assert [m.value for m in ContextPlacement] == ["before", "after"]
    for bad in [dict(fields=["data"]), dict(context_placement="BEFORE"), dict(template=3)]:
        with pytest.raises(pydantic.ValidationError):
            AttachmentContextConfig(**bad)


# --- configure_context, _format_context, to_context_contents ------------------------

def test_new_attachment_stands_alone():
    a = make()
    assert a._format_context() is None and a.to_context_contents() == [a]


def test_fields_and_metadata_after_the_attachment(rendered):
    a = make(metadata={"page": 2})
    assert a.configure_context(fields=["filename", "metadata"]) is a
    config = a.context_config
    assert (config.template, config.context_placement, config.metadata_keys) == \
        (DEFAULT_TEMPLATE, ContextPlacement.AFTER, None)
    contents = a.to_context_contents()
    assert rendered == [[("filename", "a.txt"), ("metadata", {"page": 2})]]
    assert rendered[0][1][1] is a.metadata  # the value itself, not a copy
    assert contents[0] is a and contents[1].startswith("Attachment context:\n")
    assert len(contents) == 2 and '"page": 2' in contents[1] and "a.txt" in contents[1]


def test_placement_before_given_as_text():
    a = make(url="https://host/a.txt").configure_context(placement="before", fields=["url"])
    contents = a.to_context_contents()
    assert contents[1] is a and "https://host/a.txt" in contents[0]


def test_empty_template_is_still_a_context():
    a = make(url="https://host/a.txt").configure_context(fields=["url"], template="")
    assert a.to_context_contents() == [a, ""]


def test_empty_values_are_dropped_and_repeats_kept_once(rendered):
    a = make(mime_type="", metadata={})
    a.configure_context(fields=["url", "mime_type", "metadata", "metadata"])
    a.to_context_contents()
    assert rendered == [[("metadata", {})]]


def test_metadata_keys_narrow_the_metadata():
    a = make(metadata={"keep": 1, "drop": 2})
    a.configure_context(fields=["metadata"], metadata_keys=["keep"], template="{context_json}")
    text = a._format_context()
    assert "keep" in text and "drop" not in text


def test_a_new_configuration_replaces_the_old_one():
    a = make(metadata={"k": 1})
    a.configure_context(fields=["metadata"], metadata_keys=["k"])
    a.configure_context(fields=["filename"])
    assert a.context_config.metadata_keys is None and a.context_config.fields == ["filename"]


@pytest.mark.parametrize("kwargs,template", [({}, ""), ({"fields": []}, DEFAULT_TEMPLATE)])
def test_configuration_without_fields_renders_nothing(kwargs, template):
    a = make().configure_context(**kwargs)
    assert a.context_config.fields == [] and a.context_config.template == template
    assert a.to_context_contents() == [a]


def test_bad_configuration_keeps_the_previous_one():
    a = make().configure_context(fields=["filename"])
    before = a.context_config
    with pytest.raises(pydantic.ValidationError):
        a.configure_context(fields=["data"])
    with pytest.raises(ValueError, match="'BEFORE' is not a valid ContextPlacement"):
        a.configure_context(placement="BEFORE", fields=["url"])
    assert a.context_config is before


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        make().configure_context("before")
