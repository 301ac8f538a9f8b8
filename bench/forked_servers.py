"""Local benchmark servers: `serve(sock)` in a few forked processes sharing one socket on
127.0.0.1, so the server side is never the client's bottleneck."""

from __future__ import annotations

import contextlib
import sys
import subprocess
import os
import json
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


def run_child(script: str, *argv: str, env: dict | None = None) -> dict:
    """Runs `script` with `argv` in a fresh interpreter (a measurement of its own) and returns
    the JSON object its last output line holds; a failed run ends the benchmark with its error."""
    done = subprocess.run([sys.executable, script, *argv], capture_output=True, text=True,
                          env=os.environ if env is None else env)
    if done.returncode:
        sys.exit(f"{' '.join(argv)} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def serve_posts(sock, handle) -> None:
    """Answers every POST on the listening `sock` with the aiohttp handler `handle`, until
    the process ends (the body of a forked server)."""
    import asyncio

    from aiohttp import web

    async def main():
        app = web.Application()
        app.router.add_post("/{tail:.*}", handle)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        await web.SockSite(runner, sock).start()
        await asyncio.Event().wait()

    asyncio.run(main())

