"""The per-call client scope of an invoker: `async with self._get_client()`.

Compares PersistentClientMixin (C++) with the same rules written as a plain Python
mixin on contextlib.asynccontextmanager, for a kept (persistent) client and for a
client built per call (ephemeral).

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/client_scope_bench.py
"""
import asyncio
import contextlib
import time

from ravu_inference.client_management import PersistentClientMixin
from ravu_inference.schema import ClientConfig, ClientLifecycle

N = 50_000


class Client:
    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return None

    async def close(self):
        pass

    def is_closed(self):
        return False


class PythonMixin:
    @contextlib.asynccontextmanager
    async def _get_client(self):
        if self.client_config.lifecycle == ClientLifecycle.EPHEMERAL:
            client = self._create_client()
            async with client as entered:
                yield entered
        else:
            yield await self._ensure_client()

    async def _ensure_client(self):
        if self._client is None or self._client.is_closed():
            async with self._client_lock:
                if self._client is None or self._client.is_closed():
                    self._client = self._create_client()
        return self._client


class Host:
    def __init__(self, lifecycle):
        self.client_config = ClientConfig(lifecycle=lifecycle)
        self._client = Client()
        self._client_is_managed = False
        self._client_lock = asyncio.Lock()

    def _create_client(self):
        return Client()


class Cpp(Host, PersistentClientMixin):
    pass


class Python(Host, PythonMixin):
    pass


async def calls(invoker, n):
    start = time.perf_counter()
    for _ in range(n):
        async with invoker._get_client():
            pass
    return time.perf_counter() - start


async def main():
    for lifecycle in ("persistent", "ephemeral"):
        cpp, py = Cpp(lifecycle), Python(lifecycle)
        await calls(cpp, 1000)
        await calls(py, 1000)
        best = {}
        for _ in range(5):
            for name, invoker in (("cpp", cpp), ("python", py)):
                elapsed = await calls(invoker, N)
                best[name] = min(best.get(name, elapsed), elapsed)
        for name, elapsed in best.items():
            print(f"{lifecycle:10s} {name:7s} {elapsed / N * 1e9:8.1f} ns per call scope")
        print(f"{lifecycle:10s} ratio cpp/python: {best['cpp'] / best['python']:.2f}")


asyncio.run(main())
