"""Local benchmark servers: `serve(sock)` in a few forked processes sharing one socket on
127.0.0.1, so the server side is never the client's bottleneck."""

from __future__ import annotations

import contextlib
import multiprocessing
import socket
import time


@contextlib.contextmanager
def forked_servers(serve, processes: int):
    """Yields the servers' base URL; the processes end on exit."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(4096)
    context = multiprocessing.get_context("fork")
    servers = [context.Process(target=serve, args=(sock,), daemon=True) for _ in range(processes)]
    for p in servers:
        p.start()
    time.sleep(1.0)
    try:
        yield "http://127.0.0.1:%d" % sock.getsockname()[1]
    finally:
        for p in servers:
            p.terminate()
        sock.close()
