import logging

import pytest

from fakes.scripted_em_invoker import Scripted, document, image, model_id, url
from ravu_inference.em_invoker.vector_fuser import SumVectorFuser
from ravu_inference.schema import AttachmentType


class Recording(Scripted):
    """Notes the list each preparation step hands on."""

    def __init__(self, *args, **kwargs):
        self.seen = []
        super().__init__(*args, **kwargs)

    def _format_content(self, content):
        self.seen.append(content)
        return super()._format_content(content)


def kinds(*names):
    class Supporting(Recording):
        _supported_attachments = {AttachmentType(name) for name in names}

    return Supporting


@pytest.mark.parametrize("cls, options, content, message", [
    (Recording, {}, [image()],
     "The 'Recording' does not support attachments: [{0!r}]."),
    (Recording, {}, ["a", url(), ("b", image())],
     "The 'Recording' does not support attachments: [{1!r}]."),
    # The mixed-modality refusal comes before any member's type check.
    (Recording, {}, [("a", 3)],
     "The 'Recording' does not support mixed modalities. Please provide a vector fuser to embed "
     "mixed modality contents."),
    (Recording, {"vector_fuser": "sum"}, [("a", image())],
     "Unsupported attachment type: image. Supported types: None."),
    (kinds("document"), {}, [image()],
     "Unsupported attachment type: image. Supported types: document."),
    (kinds("image", "audio"), {}, [document()],
     "Unsupported attachment type: document. Supported types: audio, image."),
    (kinds("image"), {}, [image(mime_type="video/mp4")],
     "Unsupported attachment type: video. Supported types: image."),
    (kinds("image"), {}, ["a", 3],
     "Content must be a string or Attachment. Invalid content: 3."),
    (kinds("image"), {"vector_fuser": "sum"}, [("a", ("b",))],
     "Content must be a string or Attachment. Invalid content: ('b',)."),
    (kinds("image"), {"vector_fuser": "sum"}, [("a", None)],
     "Content must be a string or Attachment. Invalid content: None."),
    (kinds("image"), {}, [image(mime_type="image")],
     "Invalid MIME type: 'image'."),
    (kinds("image"), {}, [image(mime_type="image/png/x")],
     "Invalid MIME type: 'image/png/x'."),
    # The first failing item ends validation.
    (kinds("image"), {}, [3, image(mime_type="audio/wav")],
     "Content must be a string or Attachment. Invalid content: 3."),
])
async def test_validation_messages(spans, cls, options, content, message):
    inv = cls(model_id(), **options)
    with pytest.raises(ValueError) as info:
        await inv.invoke(content)
    assert str(info.value) == message.format(*content)
    assert inv.calls == [] and inv.seen == [] and spans() == []


@pytest.mark.parametrize("cls, content", [
    (kinds("document"), [document("application/pdf"), document("text/plain")]),
    (kinds("image"), [image(), url()]),
    (kinds("image"), [url("image/jpeg"), "text"]),
    (Recording, []),
])
async def test_accepted_contents_reach_the_provider(cls, content):
    inv = cls(model_id())
    result = await inv.invoke(content)
    assert len(result) == len(content)
    assert inv.calls[0][0] is content


async def test_supported_kinds_read_from_the_instance():
    class PerModel(Recording):
        def __init__(self, *args, kinds, **kwargs):
            super().__init__(*args, **kwargs)
            self._supported_attachments = kinds

    await PerModel(model_id(), kinds={"image"}).invoke(image())
    with pytest.raises(ValueError, match="Supported types: audio"):
        await PerModel(model_id(), kinds={AttachmentType.AUDIO}).invoke(image())


async def test_caller_list_reaches_format_content_unchanged():
    inv = Recording(model_id())
    given = ["a", "b"]
    await inv.invoke(given)
    assert inv.seen[0] is given and given == ["a", "b"]


@pytest.mark.parametrize("side, text, kept, line", [
    ("RIGHT", "abcdefgh", "abcde", "Truncating 8 characters, keeping the first 5 characters."),
    ("LEFT", "abcdefgh", "defgh", "Truncating 8 characters, keeping the last 5 characters."),
    ("RIGHT", "héllo wörld", "héllo", "Truncating 11 characters, keeping the first 5 characters."),
    ("LEFT", "日本語のテキスト", "のテキスト", "Truncating 8 characters, keeping the last 5 characters."),
    ("LEFT", "a😀b😀c😀", "😀b😀c😀", "Truncating 6 characters, keeping the last 5 characters."),
    ("RIGHT", "abcde", "abcde", None),
])
async def test_truncation(caplog, side, text, kept, line):
    caplog.set_level(logging.INFO)
    inv = Recording(model_id(), truncation_config={"max_length": 5, "truncate_side": side})
    await inv.invoke(text)
    assert inv.calls[0][0] == [kept]
    truncating = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Truncating")]
    assert truncating == ([line] if line else [])


async def test_truncation_of_tuple_members_never_attachments():
    inv = kinds("image")(model_id(), truncation_config={"max_length": 2}, vector_fuser="sum")
    picture = image()
    mixed = ("abcd", picture)
    await inv.invoke(["xyz", picture, mixed])
    (content, _), = inv.calls
    assert content == ["xy", picture, "ab", picture]
    assert content[1] is picture and content[3] is picture
    assert mixed == ("abcd", picture)


async def test_truncation_of_tuples_without_fuser():
    class Mixing(kinds("image")):
        _mix_modalities = True

    picture = image()
    inv = Mixing(model_id(), truncation_config={"max_length": 2, "truncate_side": "LEFT"})
    await inv.invoke([("abcd", picture)])
    assert inv.calls[0][0] == [("cd", picture)]


def test_preparation_steps_build_new_lists(make):
    inv = make(vector_fuser="sum", truncation_config={"max_length": 1})
    given = ["ab", ("cd", "ef"), "g"]
    flat, blueprint = inv._prepare_vector_fusion(given)
    assert flat == ["ab", "cd", "ef", "g"] and blueprint == [0, (1, 2), 3]
    assert inv._truncate_input(given) == ["a", ("c", "e"), "g"]
    assert given == ["ab", ("cd", "ef"), "g"]
    assert inv._prepare_vector_fusion([(), "a"]) == (["a"], [(), 0])
    plain = make()
    assert plain._prepare_vector_fusion(given) == (given, [])
    assert plain._prepare_vector_fusion(given)[0] is given
    assert plain._truncate_input(given) is given
    assert plain._enforce_content_policy(given) is given


async def test_content_policy_applied_per_item(make, spans):
    inv = make(content_policy={"text": [{"max_size": 3, "on_violation": "raise"}]})
    with pytest.raises(ValueError):
        await inv.invoke(["ok", "far too long"])
    assert inv.calls == [] and spans() == []


async def test_content_policy_rewrites_items(make):
    inv = make(content_policy={"text": [{"max_size": 3}]})
    await inv.invoke(["abcdef", "ab"])
    assert inv.calls[0][0] == ["abc", "ab"]


async def test_replaced_hooks_are_used():
    class Own(Recording):
        def _validate_content_type(self, content):
            if content == "forbidden":
                raise ValueError("no")

        def _truncate_string(self, text):
            return text.upper()

    inv = Own(model_id(), truncation_config={"max_length": 1})
    await inv.invoke(["ab"])
    assert inv.calls[0][0] == ["AB"]
    with pytest.raises(ValueError, match="^no$"):
        await inv.invoke("forbidden")
    # Also a hook replaced on one instance only.
    inv = Recording(model_id())
    inv._validate_content_type = lambda content: (_ for _ in ()).throw(LookupError(content))
    with pytest.raises(LookupError):
        await inv.invoke("x")


@pytest.mark.parametrize("content, hook, message", [
    (url(), "_parse_url_attachment", "`URLAttachment` is not supported."),
    (image(), "_parse_attachment", "`Attachment` is not supported."),
    ("text", "_parse_text", "Text is not supported."),
])
def test_parse_hooks(make, content, hook, message):
    inv = make()
    with pytest.raises(ValueError) as info:
        inv._parse_content(content)
    assert str(info.value) == message

    class Parsing(Scripted):
        def _parse_url_attachment(self, content):
            return ("url", content)

        def _parse_attachment(self, content):
            return ("attachment", content)

        def _parse_text(self, content):
            return ("text", content)

    kind = {"_parse_url_attachment": "url", "_parse_attachment": "attachment"}.get(hook, "text")
    assert Parsing(model_id())._parse_content(content) == (kind, content)


async def test_parse_hook_inside_invoke_is_translated():
    from ravu_inference.exceptions import BaseInvokerError

    class Parsing(Scripted):
        async def _invoke(self, content, hyperparameters):
            return [self._parse_content(item) for item in content]

    with pytest.raises(BaseInvokerError) as info:
        await Parsing(model_id(), retry_config={"max_retries": 0}).invoke("text")
    assert info.value.debug_info["original_message"] == "Text is not supported."


async def test_formatting_hook_errors_are_not_translated(make, spans):
    class Failing(Scripted):
        def _format_content(self, content):
            raise KeyError("format")

    with pytest.raises(KeyError):
        await Failing(model_id()).invoke("a")
    assert spans() == []


async def test_tuple_on_provider_mixing_natively_without_fuser():
    class Mixing(kinds("image")):
        _mix_modalities = True

    picture = image()
    inv = Mixing(model_id())
    assert await inv.invoke(("a", picture)) == [0.0, 0.5]
    assert inv.calls[0][0] == [("a", picture)]


def test_fuser_flattens_even_for_a_mixing_provider(make):
    class Mixing(Scripted):
        _mix_modalities = True

    inv = Mixing(model_id(), vector_fuser=SumVectorFuser())
    assert inv._prepare_vector_fusion([("a", "b")]) == (["a", "b"], [(0, 1)])
