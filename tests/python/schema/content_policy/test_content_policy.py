import pytest

import ravu_inference.schema as schema
import ravu_inference.schema.content_policy as package
from ravu_inference.schema import Attachment, UploadedAttachment, URLAttachment
from ravu_inference.schema.content_policy import (ContentPolicy, ImageConstraint, OnViolation,
                                                  TextConstraint)

from .media import image_attachment, image_size, png

LOGGER = "ravu_inference.schema.content_policy.content_policy"
NAMES = ["AudioConstraint", "AudioUnit", "ContentPolicy", "ImageConstraint", "ImageUnit",
         "OnViolation", "TextConstraint", "TextUnit"]


def test_package_exports():
    assert package.__all__ == NAMES
    for name in NAMES:
        assert getattr(schema, name) is getattr(package, name)
        assert name in schema.__all__
    assert list(ContentPolicy.model_fields) == ["text", "image", "audio"]


def test_an_empty_policy_changes_nothing():
    policy = ContentPolicy()
    text, image = "x" * 10_000, image_attachment(png(4, 4))
    assert policy.enforce(text) is text
    assert policy.enforce(image) is image
    result = policy.enforce((text, image))
    assert type(result) is tuple and result == (text, image) and result[1] is image
    assert policy.enforce(()) == ()
    assert ContentPolicy(text=[]).enforce(text) is text


def test_entries_may_be_mappings():
    policy = ContentPolicy.model_validate({"text": [{"max_size": 3, "truncate_side": "LEFT"}]})
    assert isinstance(policy.text[0], TextConstraint)
    assert policy.enforce("abcdef") == "def"


def test_tuple_members_are_dispatched_by_kind():
    policy = ContentPolicy(text=[TextConstraint(max_size=2)],
                           image=[ImageConstraint(max_size=8, unit="pixels")])
    text, image = policy.enforce(("abc", image_attachment(png(16, 16))))
    assert text == "ab" and image_size(image.data) == (8, 8)
    assert policy.enforce(("abc", ("defg",))) == ("ab", ("de",))


def test_a_failing_tuple_member_fails_the_whole_item():
    policy = ContentPolicy(text=[TextConstraint(max_size=2, on_violation="raise")])
    with pytest.raises(ValueError, match="actual size=3"):
        policy.enforce(("ok", "bad"))


@pytest.mark.parametrize("item, line", [
    (URLAttachment(url="https://example.com/a.png", mime_type="image/png"),
     "Skipping constraint enforcement for URLAttachment ''."),
    (UploadedAttachment(id="file-1", provider="openai", filename="it's.png", mime_type="image/png"),
     """Skipping constraint enforcement for UploadedAttachment "it's.png"."""),
])
def test_provider_references_pass_untouched(policy_logs, item, line):
    policy = ContentPolicy(image=[ImageConstraint(max_size=1, unit="pixels",
                                                  on_violation="raise")])
    assert policy.enforce(item) is item
    assert [(r.name, r.levelname, r.getMessage()) for r in policy_logs.records] == [
        (LOGGER, "DEBUG", line)]


@pytest.mark.parametrize("item", [
    Attachment(data=b"%PDF-1.4", filename="a.pdf", mime_type="application/pdf", extension="pdf"),
    Attachment(data=b"\0", filename="a.mp4", mime_type="video/mp4", extension="mp4"),
    # the prefix test is case-sensitive
    Attachment(data=b"\0", filename="a.png", mime_type="Image/png", extension="png"),
    42, None, {"type": "tool_call"},
])
def test_other_contents_pass_untouched(item):
    refuse = {"max_size": 1, "on_violation": "raise"}
    policy = ContentPolicy(text=[refuse], image=[dict(refuse, unit="pixels")],
                           audio=[dict(refuse, unit="bytes")])
    assert policy.enforce(item) is item


def test_refusing_constraints_run_first_on_the_incoming_item():
    rewrite, refuse = TextConstraint(max_size=100), TextConstraint(max_size=50,
                                                                  on_violation=OnViolation.RAISE)
    with pytest.raises(ValueError) as info:
        ContentPolicy(text=[rewrite, refuse]).enforce("x" * 80)
    assert str(info.value) == \
        "Content violates TextConstraint constraint: max_size=50 (chars), actual size=80."
    # a rewrite never makes a refusal fire that the incoming text does not
    policy = ContentPolicy(text=[TextConstraint(max_size=200, on_violation="raise"),
                                 TextConstraint(max_size=100)])
    assert policy.enforce("y" * 120) == "y" * 100


def test_rewriting_constraints_chain_in_order():
    policy = ContentPolicy(text=[TextConstraint(max_size=6), TextConstraint(max_size=3,
                                                                           truncate_side="LEFT")])
    assert policy.enforce("abcdefghij") == "def"


def test_a_pixel_cap_then_a_byte_cap_on_one_image():
    item = image_attachment(png(400, 300, noise=True))
    pixel_cap = ImageConstraint(max_size=200, unit="pixels")
    byte_cap = ImageConstraint(max_size=60_000, unit="bytes")
    result = ContentPolicy(image=[pixel_cap, byte_cap]).enforce(item)
    width, height = image_size(result.data)
    assert width <= 200 and height <= 150 and len(result.data) <= 60_000


def test_a_rewrite_that_still_fails_stops_the_chain():
    calls = []
    later = TextConstraint(max_size=1, transform_func=lambda s: calls.append(s) or s[:1])
    with pytest.raises(ValueError, match="^Size is now"):
        ContentPolicy(text=[TextConstraint(min_size=5), later]).enforce("abc")
    assert calls == []


def test_the_contents_of_a_message():
    from ravu_inference.schema import Message, Thinking, ToolCall, ToolResult

    call, result, thinking = (ToolCall(id="1", name="f", args={"q": "x" * 50}),
                              ToolResult(id="1", output="y" * 50), Thinking(thinking="z" * 50))
    message = Message.user(["a" * 50, image_attachment(png(16, 16)), call, result, thinking])
    policy = ContentPolicy(text=[TextConstraint(max_size=5)],
                           image=[ImageConstraint(max_size=4, unit="pixels")])
    text, image, *rest = [policy.enforce(content) for content in message.contents]
    assert text == "aaaaa" and image_size(image.data) == (4, 4)
    assert rest[0] is call and rest[1] is result and rest[2] is thinking
