"""The frames of the Pipecat protocol, byte for byte against the protobuf package's own
encoding of the same frames.proto."""

import pytest

from ravu_inference.realtime_session.protocol import DecodeError, audio_frame, parse_frame

CHUNK = bytes(range(256)) * 12 + bytes(range(128))  # 3200 bytes: 0.1 s of 16 kHz mono


def test_a_3200_byte_chunk_is_the_3211_byte_message():
    message = audio_frame(CHUNK, 16000, 1)
    assert len(message) == 3211
    assert message == bytes.fromhex("128819" "1a8019") + CHUNK + bytes.fromhex("20807d" "2801")


@pytest.mark.parametrize(
    "audio, rate, channels",
    [(CHUNK, 16000, 1), (b"", 16000, 1), (b"\x01\x02", 0, 0), (b"\xff" * 70000, 48000, 2), (b"ab", 2**32 - 1, 7)],
)
def test_audio_frames_are_the_protobuf_packages_bytes(reference_frame, audio, rate, channels):
    ours = audio_frame(audio, rate, channels)
    theirs = reference_frame()
    theirs.audio.audio, theirs.audio.sample_rate, theirs.audio.num_channels = audio, rate, channels
    assert ours == theirs.SerializeToString()


def encoded(reference_frame, **members):
    frame = reference_frame()
    for member, fields in members.items():
        getattr(frame, member).SetInParent()
        for name, value in fields.items():
            setattr(getattr(frame, member), name, value)
    return frame.SerializeToString()


FIELDS = {
    "text": ["id", "name", "text"],
    "audio": ["id", "name", "audio", "sample_rate", "num_channels", "pts"],
    "transcription": ["id", "name", "text", "user_id", "timestamp"],
    "message": ["data"],
    "interruption": ["id", "name"],
}


@pytest.mark.parametrize(
    "members",
    [
        {"text": {"id": 7, "name": "t", "text": "h\u00e9llo \U0001f600"}},
        {"audio": {"audio": b"\x00\x01" * 5, "sample_rate": 48000, "num_channels": 2, "pts": 0}},
        {"audio": {"audio": b"\x00\x01", "id": 2**64 - 1}},
        {"transcription": {"text": "you said", "user_id": "u", "timestamp": "2026-01-01T00:00:00Z", "name": "n"}},
        {"message": {"data": '{"a": [1, 2]}'}},
        {"interruption": {}},
        {"interruption": {"id": 3, "name": "i"}},
        {},
    ],
)
def test_parsed_frames_read_as_the_protobuf_packages(reference_frame, members):
    data = encoded(reference_frame, **members)
    theirs = reference_frame.FromString(data)
    ours = parse_frame(data)
    assert ours.WhichOneof("frame") == theirs.WhichOneof("frame")
    member = theirs.WhichOneof("frame")
    if member:
        for name in FIELDS[member]:
            assert getattr(getattr(ours, member), name) == getattr(getattr(theirs, member), name), name
        if member == "audio":
            assert ours.audio.HasField("pts") == theirs.audio.HasField("pts")
    assert ours.SerializeToString() == theirs.SerializeToString()


@pytest.mark.parametrize(
    "data, member",
    [
        (b"", None),
        (bytes.fromhex("2a00"), "interruption"),
        (bytes.fromhex("0a041a026869"), "text"),
        (bytes.fromhex("4801"), None),  # field 9 only: skipped, not rejected
        (bytes.fromhex("0a0248012a00"), "interruption"),  # an unknown field inside, then the last member wins
    ],
)
def test_the_examples_and_unknown_fields(reference_frame, data, member):
    assert parse_frame(data).WhichOneof("frame") == reference_frame.FromString(data).WhichOneof("frame") == member
    if member == "text":
        assert parse_frame(data).text.text == "hi"


MALFORMED = {
    "truncated length": bytes.fromhex("0a10"),
    "half a frame": audio_frame(CHUNK, 16000, 1)[:1600],
    "text not UTF-8": bytes.fromhex("0a031a01ff"),
    "transcription not UTF-8": bytes.fromhex("1a04") + bytes.fromhex("2a02c328"),
    "message not UTF-8": bytes.fromhex("2203") + bytes.fromhex("0a01e2"),
    "bad wire type": bytes.fromhex("0f"),
}


@pytest.mark.parametrize("data", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_bytes_raise_decode_error_as_the_protobuf_package_does(reference_frame, data, capfd):
    from google.protobuf.message import DecodeError as TheirDecodeError

    with pytest.raises(TheirDecodeError):
        reference_frame.FromString(data)
    with pytest.raises(DecodeError, match="Error parsing message with type 'pipecat.Frame'") as raised:
        parse_frame(data)
    assert isinstance(raised.value, ValueError)
    if "UTF-8" in raised.value.args[0]:
        assert "invalid UTF-8 data" in raised.value.args[0]
    # libprotobuf's own log line goes into the error, not to stderr.
    assert capfd.readouterr().err == ""


def test_frame_objects_are_read_only_views():
    frame = parse_frame(bytes.fromhex("0a041a026869"))
    assert frame.text.name == "" and frame.audio.sample_rate == 0 and frame.audio.HasField("pts") is False
    with pytest.raises(ValueError, match='no oneof "kind"'):
        frame.WhichOneof("kind")
    with pytest.raises(AttributeError):
        frame.texts
    with pytest.raises(AttributeError):
        frame.text = None
    with pytest.raises(TypeError):
        parse_frame("0a04")
    with pytest.raises(TypeError):
        audio_frame(b"", -1, 1)
