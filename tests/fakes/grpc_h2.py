"""A gRPC server on 127.0.0.1 written on the h2 library's state machine (cleartext, prior
knowledge), for what grpcio's server never does: a GOAWAY with a chosen last stream, a
socket closed right after it, frames that break HTTP/2.

    server = await RawGrpcServer(script).start()   # script(connection) per connection
    request = await connection.request()           # the next request received whole
    connection.answer(request.stream_id, message)  # headers, the message, grpc-status 0
    await connection.send(request.stream_id, data)  # body bytes as the client's windows let them go
    connection.goaway(last_stream_id=3)
    connection.write(h2_frame(0x5, 0x4, 1, payload))  # any frame, past the state machine
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass

@dataclass
class RawRequest:
    stream_id: int
    path: str
    headers: dict
    body: bytes = b""


def grpc_frame(message: bytes) -> bytes:
    """One length-prefixed gRPC message."""
    return b"\0" + len(message).to_bytes(4, "big") + message


def h2_frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    """One HTTP/2 frame as bytes, whatever it says: written past the state machine."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


class RawConnection:
    """One client connection of a RawGrpcServer: its requests as they complete, and what
    the script sends."""

    def __init__(self, index, reader, writer, max_streams=None):
        import h2.config
        import h2.connection

        self.index = index
        self._max_streams = max_streams
        self.requests: list[RawRequest] = []
        self.pings = 0  # PINGs the client sent
        self.resets = 0  # streams the client reset (RST_STREAM)
        self._reset: set[int] = set()  # their ids: h2 gives such a stream a window of 0, not an error
        self._reader, self._writer = reader, writer
        self._h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self._open: dict[int, RawRequest] = {}
        self._complete: asyncio.Queue[RawRequest] = asyncio.Queue()
        self._window = asyncio.Event()  # the client's windows grew, or its side ended
        self.closed = asyncio.Event()  # the client's side ended

    async def request(self) -> RawRequest:
        """The next request received whole."""
        return await self._complete.get()

    def answer(self, stream_id: int, *messages: bytes, status: int = 0, details: str = "") -> None:
        """A whole reply: its headers, `messages`, and trailers with `status`."""
        self.headers(stream_id)
        for m in messages:
            self.data(stream_id, grpc_frame(m))
        self.headers(stream_id, [("grpc-status", str(status))] + ([("grpc-message", details)] if details else []),
                     end=True)

    def headers(self, stream_id: int, headers=None, end: bool = False) -> None:
        """The reply's headers (by default a gRPC reply's), or trailers."""
        self._h2.send_headers(stream_id, headers or [(":status", "200"), ("content-type", "application/grpc")],
                              end_stream=end)
        self._flush()

    def data(self, stream_id: int, data: bytes) -> None:
        """Body bytes, in frames the client takes (within the windows: past them, `write`)."""
        size = self._h2.max_outbound_frame_size
        for at in range(0, len(data), size):
            self._h2.send_data(stream_id, data[at:at + size])
        self._flush()

    async def send(self, stream_id: int, data: bytes) -> bool:
        """Body bytes as a server sends them: within the client's windows, waiting for its
        WINDOW_UPDATEs when they are spent. False when the stream or the connection ended
        before all of them went, or the client reset the stream."""
        import h2.exceptions

        while data:
            try:
                window = self._h2.local_flow_control_window(stream_id)
            except h2.exceptions.StreamClosedError:
                return False
            if self.closed.is_set() or stream_id in self._reset:
                return False
            if window <= 0:
                self._window.clear()
                await self._window.wait()
                continue
            n = min(window, self._h2.max_outbound_frame_size, len(data))
            self._h2.send_data(stream_id, data[:n])
            data = data[n:]
            self._flush()
        return True

    def goaway(self, last_stream_id: int, error_code: int = 0) -> None:
        """A GOAWAY, written past the state machine: h2 would send nothing after it, where a
        server still answers the streams up to `last_stream_id`."""
        self.write(h2_frame(0x7, 0, 0, last_stream_id.to_bytes(4, "big") + error_code.to_bytes(4, "big")))

    def write(self, data: bytes) -> None:
        self._writer.write(data)

    def close(self) -> None:
        self._writer.close()

    def _flush(self) -> None:
        if data := self._h2.data_to_send():
            self._writer.write(data)

    async def serve(self) -> None:
        import h2.events
        import h2.exceptions
        import h2.settings

        self._h2.initiate_connection()
        if self._max_streams is not None:
            self._h2.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self._max_streams})
        self._flush()
        try:
            while data := await self._reader.read(65536):
                for event in self._h2.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        headers = dict(event.headers)
                        self._open[event.stream_id] = RawRequest(event.stream_id, headers.get(":path", ""), headers)
                    elif isinstance(event, h2.events.DataReceived):
                        self._open[event.stream_id].body += event.data
                        self._h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        request = self._open.pop(event.stream_id)
                        self.requests.append(request)
                        self._complete.put_nowait(request)
                    elif isinstance(event, h2.events.PingReceived):
                        self.pings += 1
                    elif isinstance(event, h2.events.StreamReset):
                        self.resets += 1
                        self._reset.add(event.stream_id)
                        self._window.set()
                    elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
                        self._window.set()
                self._flush()
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            self.closed.set()
            self._window.set()


class RawGrpcServer:
    """A gRPC server on 127.0.0.1 (cleartext, prior knowledge) on the h2 library's state
    machine, for what grpcio's server never does: a GOAWAY with a chosen last stream, a
    socket closed right after it, frames that break HTTP/2. `script(connection)` runs for
    each connection; by default every request is answered with the message `reply`.
    `max_streams` is the streams at once each connection allows; with `ssl` (a server
    SSLContext offering ALPN "h2") it serves over TLS."""

    def __init__(self, script=None, reply: bytes = b"", max_streams: int | None = None, ssl=None):
        self.max_streams = max_streams
        self._ssl = ssl
        self.connections: list[RawConnection] = []
        self._script = script or self._answer_all
        self._reply = reply
        self._tasks: set[asyncio.Task] = set()
        self.port = 0

    @property
    def host(self) -> str:
        return f"127.0.0.1:{self.port}"

    @property
    def requests(self) -> list[RawRequest]:
        return [r for c in self.connections for r in c.requests]

    async def _answer_all(self, connection: RawConnection) -> None:
        while True:
            request = await connection.request()
            connection.answer(request.stream_id, self._reply)

    async def _serve(self, reader, writer) -> None:
        connection = RawConnection(len(self.connections), reader, writer, self.max_streams)
        self.connections.append(connection)
        script = asyncio.ensure_future(self._script(connection))
        self._tasks.add(script)
        try:
            await connection.serve()
        finally:
            writer.close()
            if not script.done():
                script.cancel()
            await asyncio.gather(script, return_exceptions=True)
            self._tasks.discard(script)

    async def start(self) -> "RawGrpcServer":
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self._ssl)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        self._server.close()
        for c in self.connections:
            c.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()
