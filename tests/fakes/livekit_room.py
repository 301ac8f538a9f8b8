"""A LiveKit room without a server: the call surface of `livekit.rtc.Room` that a
participant uses (connect, disconnect, the local participant's publish_track, `on`,
text stream handlers), audio streams over scripted frames and text stream readers over
scripted chunks. The SDK's own frames, audio source and local track stay real."""

import asyncio
from dataclasses import dataclass, field

from livekit import rtc


@dataclass
class StreamInfo:
    topic: str = "lk.transcription"
    attributes: dict | None = None


class TextReader:
    """A text stream reader yielding `chunks`; records whether it was closed."""

    def __init__(self, chunks=(), attributes=None, fail_after=None):
        self.info = StreamInfo(attributes=attributes)
        self.chunks, self.fail_after, self.closed = list(chunks), fail_after, 0

    def __aiter__(self):
        return self._read()

    async def _read(self):
        for i, chunk in enumerate(self.chunks):
            if self.fail_after == i:
                raise RuntimeError("stream aborted")
            await asyncio.sleep(0)
            yield chunk

    def close(self):
        self.closed += 1


class Track:
    """A remote track; an audio one carries the frame events its stream yields, and
    `hold` keeps its stream open after them until it is closed."""

    def __init__(self, kind=rtc.TrackKind.KIND_AUDIO, frames=(), hold=False):
        self.kind, self.frames, self.hold = kind, list(frames), hold


class AudioStream:
    """Stands for `rtc.AudioStream`: opened on a track with no options."""

    opened: list = []

    def __init__(self, track, **options):
        self.track, self.options, self.closed = track, options, 0
        self._closed = asyncio.Event()
        AudioStream.opened.append(self)

    def __aiter__(self):
        return self._frames()

    async def _frames(self):
        for frame in self.track.frames:
            await asyncio.sleep(0)
            yield rtc.AudioFrameEvent(frame)
        if self.track.hold:
            await self._closed.wait()

    async def aclose(self):
        self.closed += 1
        self._closed.set()


class RecordingSource(rtc.AudioSource):
    """The SDK's audio source, recording what it is given."""

    made: list = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.args, self.frames, self.closed = args, [], 0
        RecordingSource.made.append(self)

    async def capture_frame(self, frame):
        self.frames.append(frame)
        await super().capture_frame(frame)

    async def aclose(self):
        self.closed += 1
        await super().aclose()


@dataclass
class LocalParticipant:
    identity: str = "me"
    published: list = field(default_factory=list)
    fail_publish: bool = False

    async def publish_track(self, track, options):
        if self.fail_publish:
            raise RuntimeError("publish refused")
        self.published.append((track, options))


class Room:
    """Stands for `rtc.Room`. `script(room)`, when set, runs once the room is set up
    (its three handlers registered), as the other participants would act."""

    made: list = []
    script = None
    fail_connect = False
    fail_disconnect = False
    fail_publish = False

    def __init__(self, *args):
        self.args, self.calls = args, []
        self.handlers, self.text_handlers = {}, {}
        self.local_participant = LocalParticipant(fail_publish=Room.fail_publish)
        self.connected = False
        self._script_task = None
        Room.made.append(self)

    async def connect(self, url, token, *rest):
        self.calls.append(("connect", url, token, rest))
        await asyncio.sleep(0)
        if Room.fail_connect:
            raise ConnectionError("could not connect")
        self.connected = True

    async def disconnect(self):
        self.calls.append(("disconnect",))
        if self._script_task is not None and not self._script_task.done():
            self._script_task.cancel()
        if Room.fail_disconnect:
            raise RuntimeError("disconnect failed")
        if self.connected:
            self.connected = False
            self.emit("disconnected", 1)  # CLIENT_INITIATED, as the SDK emits on our own call

    def on(self, event, callback=None):
        self.handlers.setdefault(event, []).append(callback)
        if event == "disconnected" and Room.script is not None:
            self._script_task = asyncio.get_running_loop().create_task(Room.script(self))
        return callback

    def register_text_stream_handler(self, topic, handler):
        if topic in self.text_handlers:
            raise ValueError(f"text stream handler for topic '{topic}' already set")
        self.text_handlers[topic] = handler

    def emit(self, event, *args):
        for callback in list(self.handlers.get(event, [])):
            callback(*args)

    def send_text(self, reader, identity, topic="lk.transcription"):
        handler = self.text_handlers.get(topic)
        if handler is not None:
            handler(reader, identity)

    def subscribe(self, track, participant="agent"):
        self.emit("track_subscribed", track, object(), participant)


def install(monkeypatch):
    """Puts the fakes in place of the room and its audio streams."""
    Room.made, AudioStream.opened, RecordingSource.made = [], [], []
    Room.script, Room.fail_connect, Room.fail_disconnect, Room.fail_publish = None, False, False, False
    monkeypatch.setattr(rtc, "Room", Room)
    monkeypatch.setattr(rtc, "AudioStream", AudioStream)
    monkeypatch.setattr(rtc, "AudioSource", RecordingSource)
