"""The raw gRPC fake (fakes.grpc_h2): a reply held back by the client's window gives up when
the client resets its stream, so the connection's script goes on to the next request."""

import asyncio

import h2.config
import h2.connection
import h2.events
import h2.settings

from fakes.grpc_h2 import RawGrpcServer

BIG = b"x" * 400_000  # far past the stream's window of 1,000 bytes


async def test_a_stream_reset_during_a_blocked_send_leaves_the_connection_answering():
    async def script(connection):
        first = True
        while True:
            request = await connection.request()
            connection.headers(request.stream_id)
            if await connection.send(request.stream_id, BIG if first else b"small"):
                connection.headers(request.stream_id, [("grpc-status", "0")], end=True)
            first = False

    server = await RawGrpcServer(script).start()
    reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    client.initiate_connection()
    # A stream's window small, the connection's large: the first reply stalls on its stream alone.
    client.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
    client.increment_flow_control_window(2**30)

    def ask(stream_id):
        client.send_headers(stream_id, [(":method", "POST"), (":scheme", "http"), (":path", "/x.Y/Z"),
                                        (":authority", server.host), ("content-type", "application/grpc")],
                            end_stream=True)
        writer.write(client.data_to_send())

    async def events_until(done):
        seen = []
        while not done(seen):
            data = await reader.read(65536)
            assert data, "the server closed the connection"
            seen += client.receive_data(data)
            writer.write(client.data_to_send())
        return seen

    try:
        ask(1)
        await asyncio.wait_for(events_until(lambda seen: sum(
            len(e.data) for e in seen if isinstance(e, h2.events.DataReceived)) >= 1000), 5)
        await asyncio.sleep(0.05)  # the server now waits for a window update that never comes
        client.reset_stream(1)
        writer.write(client.data_to_send())
        await asyncio.sleep(0.05)  # the reset read alone, before the next request comes
        ask(3)
        seen = await asyncio.wait_for(events_until(lambda seen: any(
            isinstance(e, h2.events.StreamEnded) and e.stream_id == 3 for e in seen)), 5)
        body = b"".join(e.data for e in seen if isinstance(e, h2.events.DataReceived) and e.stream_id == 3)
        assert body == b"small"
        assert server.connections[0].resets == 1
    finally:
        writer.close()
        await server.stop()
