import abc
import asyncio
import logging

import pytest

from ravu_inference.client_management import ClientManager, HookedClient, PersistentClientMixin
from ravu_inference.schema import ClientConfig, ModelId

MODULE = "ravu_inference.client_management.persistent_client_mixin"


class FakeClient:
    """A provider client double: scope entry and exit, close and is_closed, recorded."""

    def __init__(self, n, exit_result=None, enter_error=None, exit_error=None):
        self.n = n
        self.events = []
        self.exit_result = exit_result
        self.enter_error = enter_error
        self.exit_error = exit_error
        self.close_error = None
        self.closed = False

    async def __aenter__(self):
        self.events.append("enter")
        if self.enter_error:
            raise self.enter_error
        return ("entered", self)

    async def __aexit__(self, exc_type, exc, tb):
        self.events.append(("exit", exc_type, exc))
        if self.exit_error:
            raise self.exit_error
        return self.exit_result

    async def close(self):
        self.events.append("close")
        if self.close_error:
            raise self.close_error
        self.closed = True

    def is_closed(self):
        return self.closed


class InvokerBase(abc.ABC):
    """Stands for the invoker bases: sets the configuration and passes releases on."""

    def __init__(self, model_id, client_config=None):
        self._model_id = ModelId.from_string(model_id)
        self.client_config = ClientConfig.model_validate(client_config or {})

    async def release_resources(self):
        following = getattr(super(), "release_resources", None)
        if following is not None:
            await following()


class Host:
    def __init__(self, client_config=None, model_id="openai/gpt-4o", api_key="k", **client_options):
        self.client_kwargs = {"api_key": api_key}
        self.client_options = client_options
        self.built = []
        InvokerBase.__init__(self, model_id, client_config)
        self._register_client()

    def _create_client(self):
        client = FakeClient(len(self.built), **self.client_options)
        self.built.append(client)
        return client

    async def call(self, hold=0):
        async with self._get_client() as client:
            await asyncio.sleep(hold)
            return client


class MixinFirst(Host, PersistentClientMixin, InvokerBase):
    pass


class MixinSecond(Host, InvokerBase, PersistentClientMixin):
    pass


HOSTS = pytest.mark.parametrize("host", [MixinFirst, MixinSecond], ids=["mixin-first", "mixin-second"])
PERSISTENT = {"lifecycle": "persistent"}


def test_mixin_is_a_plain_mixin():
    assert PersistentClientMixin.__bases__ == (object,)
    assert PersistentClientMixin.__slots__ == ()
    assert PersistentClientMixin._create_client.__isabstractmethod__

    class Missing(InvokerBase, PersistentClientMixin):
        pass

    with pytest.raises(TypeError, match="_create_client"):
        Missing("openai/x")


@HOSTS
async def test_ephemeral_calls_each_get_their_own_client(host):
    invoker = host()
    assert invoker._is_ephemeral and invoker.built == [] and invoker._client is None
    results = await asyncio.gather(*(invoker.call(0.01) for _ in range(3)))
    assert [r[1] for r in results] == invoker.built and len(invoker.built) == 3
    assert all(c.events == ["enter", ("exit", None, None)] for c in invoker.built)
    with pytest.raises(RuntimeError, match=r"^Client property is not accessible in ephemeral mode\.$"):
        invoker.client
    with pytest.raises(RuntimeError, match=r"^Client property cannot be set in ephemeral mode\.$"):
        invoker.client = FakeClient(9)
    await invoker.release_resources()
    assert all(c.events[-1] != "close" for c in invoker.built)
    assert not hasattr(invoker, "_client_lock")


@HOSTS
@pytest.mark.parametrize("exit_result", [None, True])
async def test_ephemeral_call_failure_reaches_exit_and_caller(host, exit_result):
    invoker = host(exit_result=exit_result)
    error = KeyError("call failed")
    with pytest.raises(KeyError) as info:
        async with invoker._get_client():
            raise error
    assert info.value is error
    assert invoker.built[0].events == ["enter", ("exit", KeyError, error)]


@HOSTS
async def test_ephemeral_cancelled_call_exits_its_client(host):
    invoker = host()
    task = asyncio.create_task(invoker.call(10))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert invoker.built[0].events[-1][1] is asyncio.CancelledError


@HOSTS
async def test_ephemeral_failed_entry_is_not_exited(host):
    invoker = host(enter_error=OSError("no connection"))
    with pytest.raises(OSError):
        await invoker.call()
    assert invoker.built[0].events == ["enter"]


@HOSTS
async def test_ephemeral_exit_failure_replaces_call_outcome(host):
    invoker = host(exit_error=ConnectionError("exit failed"))
    with pytest.raises(ConnectionError):
        await invoker.call()
    body = ValueError("body")
    with pytest.raises(ConnectionError) as info:
        async with invoker._get_client():
            raise body
    assert info.value.__context__ is body


@HOSTS
def test_ensure_and_register_misuse(host):
    invoker = host()
    with pytest.raises(RuntimeError) as info:
        invoker._ensure_client().send(None)
    assert str(info.value) == (
        "_ensure_client() must not be called in ephemeral mode; use _get_client() instead."
    )
    invoker.client_config = None
    with pytest.raises(RuntimeError) as info:
        invoker._register_client()
    assert str(info.value) == (
        "_register_client() must be called after super().__init__(), which sets self.client_config."
    )
    del invoker.client_config
    with pytest.raises(AttributeError):
        invoker._register_client()


@HOSTS
async def test_persistent_client_built_at_construction_and_reused(host):
    invoker = host(PERSISTENT)
    assert len(invoker.built) == 1 and invoker._client_is_managed is False
    first = invoker.built[0]
    assert invoker.client is first
    results = await asyncio.gather(*(invoker.call() for _ in range(3)))
    assert all(r is first for r in results) and first.events == []


@HOSTS
async def test_closed_client_is_rebuilt_once_under_concurrency(host):
    invoker = host(PERSISTENT)
    invoker.built[0].closed = True
    results = await asyncio.gather(*(invoker.call() for _ in range(10)))
    assert len(invoker.built) == 2
    assert all(r is invoker.built[1] for r in results)


@HOSTS
async def test_release_closes_owned_client_and_next_call_rebuilds(host):
    invoker = host(PERSISTENT)
    first = invoker.built[0]
    await invoker.release_resources()
    assert first.events == ["close"] and invoker.client is None
    await invoker.release_resources()
    assert first.events == ["close"]
    assert await invoker.call() is invoker.built[1]


@HOSTS
async def test_release_drops_client_built_on_caller_transport(host):
    invoker = host({"lifecycle": "persistent", "http_client": object()})
    first = invoker.built[0]
    await invoker.release_resources()
    assert first.events == [] and invoker.client is None
    assert await invoker.call() is invoker.built[1]


@HOSTS
async def test_failed_close_keeps_client_for_next_release(host):
    invoker = host(PERSISTENT)
    client = invoker.built[0]
    client.close_error = OSError("close failed")
    with pytest.raises(OSError):
        await invoker.release_resources()
    assert invoker.client is client and not invoker._client_lock.locked()
    client.close_error = None
    await invoker.release_resources()
    assert client.events == ["close", "close"] and invoker.client is None


@HOSTS
async def test_failed_rebuild_keeps_previous_and_retries(host):
    invoker = host(PERSISTENT)
    old = invoker.built[0]
    old.closed = True
    real = invoker._create_client
    invoker._create_client = lambda: (_ for _ in ()).throw(ConnectionError("down"))
    with pytest.raises(ConnectionError):
        await invoker.call()
    assert invoker._client is old and not invoker._client_lock.locked()
    invoker._create_client = real
    assert await invoker.call() is invoker.built[1]


@HOSTS
def test_failed_first_build_raises_from_constructor(host):
    class Failing(host):
        def _create_client(self):
            raise ConnectionError("cannot build")

    with pytest.raises(ConnectionError):
        Failing(PERSISTENT)


@HOSTS
async def test_client_setter(host):
    invoker = host(PERSISTENT)
    built = invoker.built[0]

    class Raw:
        closes = 0
        async def aclose(self):
            Raw.closes += 1

    raw = Raw()
    invoker.client = raw
    assert invoker.client is raw and invoker._client_is_managed is False
    async with invoker._get_client() as client:
        assert isinstance(client, HookedClient) and client.raw_client is raw

    wrapper = HookedClient(FakeClient(7))
    invoker.client = wrapper
    assert invoker._client is wrapper and invoker.client is wrapper.raw_client

    with pytest.raises(ValueError, match="does not expose a standard close method"):
        invoker.client = object()
    assert invoker._client is wrapper

    # The replaced clients that the invoker owned are closed by the next release.
    await invoker.release_resources()
    assert built.events == ["close"] and Raw.closes == 1
    assert wrapper.raw_client.events == ["close"]
    await invoker.release_resources()
    assert built.events == ["close"] and Raw.closes == 1


@HOSTS
async def test_manager_routing(host, caplog):
    manager = ClientManager()
    config = ClientConfig(lifecycle="persistent", manager=manager)
    first, second = host(config), host(config, model_id="openai/gpt-5")
    assert first._client is second._client is first.built[0] and second.built == []
    assert first._client_is_managed and second._client_is_managed
    record = manager._tracked[id(config)][0]
    assert (record.provider, record.identity) == ("openai", {"api_key": "k"})
    other = host(config, model_id="anthropic/claude")
    assert other._client is other.built[0]
    with pytest.raises(ValueError, match="different connection identity"):
        host(config, api_key="other")

    with caplog.at_level(logging.DEBUG, logger=MODULE):
        await first.release_resources()
    assert caplog.messages == [
        "Skipping release_resources for openai/gpt-4o: client is tracked by a ClientManager."
    ]
    assert first.client is first.built[0] and first.built[0].events == []

    await manager.release_resources()
    assert first.built[0].events == ["close"]
    # The orphaned invoker rebuilds through the closed manager and then owns its client.
    fallback = await second.call()
    assert fallback is second.built[0] and second._client_is_managed is False
    await second.release_resources()
    assert fallback.events == ["close"]


@HOSTS
async def test_orphaned_client_rebuilt_while_manager_is_closing(host):
    manager = ClientManager()
    invoker = host(ClientConfig(lifecycle="persistent", manager=manager))
    tracked = invoker._client
    manager._closing = True
    client = await invoker.call()
    assert client is not tracked and invoker._client_is_managed is False
    manager._closing = False
    # An untracked client is never rebuilt because of the manager's state.
    manager._closed = True
    assert await invoker.call() is client


class OpenAIHost(InvokerBase, PersistentClientMixin):
    """An invoker shape over the project's own OpenAI API client."""

    def __init__(self, client_config=None):
        self.client_kwargs = {"api_key": "sk-test", "base_url": "http://127.0.0.1:9/v1"}
        self.built = []
        super().__init__("openai/gpt-4o", client_config)
        self._register_client()

    def _create_client(self):
        from ravu_inference._providers.openai_client import AsyncOpenAI

        self.built.append(AsyncOpenAI(**self.client_kwargs))
        return self.built[-1]


async def test_lifecycle_of_the_openai_api_client():
    ephemeral = OpenAIHost()
    async with ephemeral._get_client() as client:
        assert client is ephemeral.built[0] and not client.is_closed()
    assert client.is_closed()

    persistent = OpenAIHost(PERSISTENT)
    kept = persistent.built[0]
    async with persistent._get_client() as client:
        assert client is kept
    await persistent.release_resources()
    assert kept.is_closed() and persistent.client is None
    async with persistent._get_client() as client:
        assert client is persistent.built[1]

    # Set by the caller: wrapped in a HookedClient, closed through its own close.
    from ravu_inference._providers.openai_client import AsyncOpenAI

    raw = AsyncOpenAI(api_key="sk-other", base_url="http://127.0.0.1:9/v1")
    persistent.client = raw
    assert persistent.client is raw and persistent._client.raw_client is raw
    await persistent.release_resources()
    assert raw.is_closed() and persistent.built[1].is_closed()


def _lm_host(mixin_first):
    from ravu_inference.lm_invoker import BaseLMInvoker

    bases = (PersistentClientMixin, BaseLMInvoker) if mixin_first else (BaseLMInvoker, PersistentClientMixin)

    def __init__(self, client_config=None):
        self.client_kwargs = {"api_key": "k"}
        self.built = []
        BaseLMInvoker.__init__(self, ModelId.from_string("openai/gpt-4o"), client_config=client_config)
        self._register_client()

    def _create_client(self):
        self.built.append(FakeClient(len(self.built)))
        return self.built[-1]

    async def _invoke(self, *args, **kwargs):
        raise NotImplementedError

    def _format_messages(self, *args, **kwargs):
        raise NotImplementedError

    namespace = {"__init__": __init__, "_invoke": _invoke, "_format_messages": _format_messages}
    incomplete = type("Incomplete", bases, namespace)
    return type("LMHost", bases, {**namespace, "_create_client": _create_client}), incomplete


@pytest.mark.parametrize("mixin_first", [True, False], ids=["mixin-first", "mixin-second"])
async def test_mixin_with_the_lm_invoker_base(mixin_first):
    host, incomplete = _lm_host(mixin_first)
    with pytest.raises(TypeError, match="_create_client"):
        incomplete()
    invoker = host({"lifecycle": "persistent"})
    kept = invoker.built[0]
    async with invoker._get_client() as client:
        assert client is kept
    await invoker.release_resources()
    assert kept.events == ["close"] and invoker.client is None
