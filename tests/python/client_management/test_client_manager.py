import asyncio
import gc
import logging

import pytest

import ravu_inference.client_management.client_manager as manager_module
from ravu_inference.client_management import ClientManager, HookedClient, ManagedClient
from ravu_inference.schema import ClientConfig

MODULE = "ravu_inference.client_management.client_manager"
IDENTITY_ERROR = (
    "ClientConfig reused across invokers with different connection identity. "
    "Build one ClientConfig per distinct api_key/base_url."
)


class FakeClient:
    """A managed client double: records its closes, optionally failing them."""

    def __init__(self, name="client", error=None, gate=None):
        self.name = name
        self.error = error
        self.gate = gate
        self.closes = 0
        self.closed = False

    async def close(self):
        self.closes += 1
        if self.gate is not None:
            await self.gate.wait()
        if self.error is not None:
            raise self.error
        self.closed = True

    def is_closed(self):
        return self.closed


class Factory:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.made = []

    def __call__(self):
        client = FakeClient(f"client-{len(self.made)}", **self.kwargs)
        self.made.append(client)
        return client


def persistent(manager):
    return ClientConfig(lifecycle="persistent", manager=manager)


def test_managed_client_is_structural():
    assert isinstance(FakeClient(), ManagedClient)
    assert isinstance(HookedClient(FakeClient()), ManagedClient)
    assert not isinstance(object(), ManagedClient)
    assert ManagedClient.close.__doc__ == "Closes the client and releases its connections."
    assert ManagedClient.is_closed.__doc__ == "Returns whether the client is closed."


def test_new_manager_state():
    manager = ClientManager()
    assert (manager._tracked, manager.is_closed, manager.is_closing) == ({}, False, False)
    assert manager_module._PROVIDER_SEPARATOR == "/"


def test_same_config_provider_and_identity_share_one_client():
    manager = ClientManager()
    config, factory = persistent(manager), Factory()
    first = manager.get_or_create(config, factory, {"api_key": "k"}, "openai/gpt")
    second = manager.get_or_create(config, factory, {"api_key": "k"}, "openai/other")
    assert first == second == (factory.made[0], True)
    other_provider = manager.get_or_create(config, factory, {"api_key": "k"}, "anthropic/claude")
    assert other_provider == (factory.made[1], True)
    assert list(manager._tracked) == [id(config)]
    assert [r.provider for r in manager._tracked[id(config)]] == ["openai", "anthropic"]


def test_equal_configs_never_share():
    manager = ClientManager()
    factory = Factory()
    a = manager.get_or_create(persistent(manager), factory, {}, "openai/x")[0]
    config_b = persistent(manager)
    b = manager.get_or_create(config_b, factory, {}, "openai/x")[0]
    assert a is not b


def test_different_identity_is_refused_even_when_cached_client_is_closed():
    manager = ClientManager()
    config, factory = persistent(manager), Factory()
    manager.get_or_create(config, factory, {"api_key": "a"}, "openai/x")
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            manager.get_or_create(config, factory, {"api_key": "b"}, "openai/x")
        assert str(info.value) == IDENTITY_ERROR
        factory.made[0].closed = True
    assert len(factory.made) == 1 and len(manager._tracked[id(config)]) == 1


@pytest.mark.parametrize("model_id_log,provider,inferred", [
    ("openai/gpt-4o", None, "openai"),
    ("azure:openai/model", None, "azure:openai"),
    ("langchain:model", None, "langchain"),
    ("plain", None, None),
    ("openai/gpt", "custom", "custom"),
    ("openai/gpt", "", ""),
])
def test_provider_inference(model_id_log, provider, inferred):
    manager = ClientManager()
    config = persistent(manager)
    manager.get_or_create(config, Factory(), {}, model_id_log, provider=provider)
    assert manager._tracked[id(config)][0].provider == inferred


def test_closed_cached_client_is_rebuilt(caplog):
    manager = ClientManager()
    config, factory = persistent(manager), Factory()
    manager.get_or_create(config, factory, {}, "openai/gpt")
    factory.made[0].closed = True
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        client, tracked = manager.get_or_create(config, factory, {}, "openai/gpt")
    assert client is factory.made[1] and tracked
    assert [r.client for r in manager._tracked[id(config)]] == [client]
    assert "Rebuilding closed manager-tracked client for openai/gpt." in caplog.messages


def test_factory_failure_tracks_nothing():
    manager = ClientManager()
    config = persistent(manager)

    def factory():
        raise ConnectionError("cannot build")

    with pytest.raises(ConnectionError):
        manager.get_or_create(config, factory, {}, "openai/gpt")
    assert manager._tracked == {id(config): []}


def test_factory_result_must_be_a_managed_client():
    manager = ClientManager()
    config = persistent(manager)
    with pytest.raises(ValueError):
        manager.get_or_create(config, object, {}, "openai/gpt")
    assert manager._tracked[id(config)] == []


def test_tracked_record_never_prints_identity():
    manager = ClientManager()
    config = persistent(manager)
    manager.get_or_create(config, Factory(), {"api_key": "sk-secret"}, "openai/gpt")
    record = manager._tracked[id(config)][0]
    assert record.identity == {"api_key": "sk-secret"}
    assert "sk-secret" not in repr(record) and "sk-secret" not in str(record)


async def test_collected_config_with_reused_identity_number_gets_a_new_client():
    manager = ClientManager()
    factory = Factory()
    config = persistent(manager)
    key = id(config)
    manager.get_or_create(config, factory, {}, "openai/gpt")
    # Simulate the identity number being reused by a new config: the old record's
    # reference no longer leads to the config asked for.
    del config
    gc.collect()
    new_config = persistent(manager)
    manager._tracked[id(new_config)] = manager._tracked.pop(key)
    client, tracked = manager.get_or_create(new_config, factory, {}, "openai/gpt")
    assert client is factory.made[1] and tracked
    assert len(manager._tracked[id(new_config)]) == 2
    await manager.release_resources()
    assert [c.closes for c in factory.made] == [1, 1]


async def test_release_closes_every_client_once_and_ends_closed(caplog):
    manager = ClientManager()
    factory = Factory()
    configs = [persistent(manager), persistent(manager)]
    for config in configs:
        manager.get_or_create(config, factory, {}, "openai/m")
    await manager.release_resources()
    assert [c.closes for c in factory.made] == [1, 1]
    assert manager.is_closed and not manager.is_closing and manager._tracked == {}
    await manager.release_resources()
    assert [c.closes for c in factory.made] == [1, 1]

    with caplog.at_level(logging.WARNING, logger=MODULE):
        client, tracked = manager.get_or_create(persistent(manager), factory, {}, "openai/m")
    assert client is factory.made[-1] and tracked is False and manager._tracked == {}
    assert caplog.messages == [
        "ClientManager is closed or closing; falling back to unmanaged client for openai/m. "
        "This client will not be tracked; call release_resources() on its invoker directly."
    ]


async def test_release_of_empty_manager():
    manager = ClientManager()
    await manager.release_resources()
    assert manager.is_closed


async def test_one_failing_close_is_raised_as_itself(caplog):
    manager = ClientManager()
    config = persistent(manager)
    error = OSError("socket stuck")
    clients = [FakeClient("a"), FakeClient("b", error=error), FakeClient("c")]
    for i, client in enumerate(clients):
        manager.get_or_create(config, lambda c=client: c, {}, f"p{i}/m")
    with caplog.at_level(logging.WARNING, logger=MODULE):
        with pytest.raises(OSError) as info:
            await manager.release_resources()
    assert info.value is error
    assert caplog.messages == ["Failed to close a client tracked by ClientManager (OSError: socket stuck)."]
    assert [c.closes for c in clients] == [1, 1, 1]
    assert not manager.is_closed and not manager.is_closing
    assert [r.client for r in manager._tracked[id(config)]] == [clients[1]]

    clients[1].error = None
    await manager.release_resources()
    assert [c.closes for c in clients] == [1, 2, 1] and manager.is_closed


async def test_several_failing_closes_raise_a_group_in_close_order():
    manager = ClientManager()
    errors = [OSError("first"), ValueError("second")]
    configs = [persistent(manager) for _ in errors]
    for config, error in zip(configs, errors):
        client = FakeClient(error=error)
        manager.get_or_create(config, lambda c=client: c, {}, "openai/m")
    with pytest.raises(ExceptionGroup) as info:
        await manager.release_resources()
    assert info.value.message == "Failed to close one or more managed clients"
    assert list(info.value.exceptions) == errors
    assert isinstance(info.value, Exception)
    assert len(manager._tracked) == 2


async def test_falls_back_while_releasing():
    manager = ClientManager()
    gate = asyncio.Event()
    manager.get_or_create(persistent(manager), lambda: FakeClient(gate=gate), {}, "openai/m")
    release = asyncio.create_task(manager.release_resources())
    await asyncio.sleep(0)
    assert manager.is_closing
    before = dict(manager._tracked)
    client, tracked = manager.get_or_create(persistent(manager), FakeClient, {}, "openai/m")
    assert tracked is False and manager._tracked == before
    gate.set()
    await release


async def test_concurrent_releases_are_serialised():
    manager = ClientManager()
    gate = asyncio.Event()
    client = FakeClient(gate=gate)
    manager.get_or_create(persistent(manager), lambda: client, {}, "openai/m")
    first = asyncio.create_task(manager.release_resources())
    second = asyncio.create_task(manager.release_resources())
    await asyncio.sleep(0)
    assert not second.done()
    gate.set()
    await asyncio.gather(first, second)
    assert client.closes == 1 and manager.is_closed


async def test_cancelled_release_keeps_only_unclosed_clients():
    manager = ClientManager()
    gate = asyncio.Event()
    config_a, config_b = persistent(manager), persistent(manager)
    done_a = FakeClient("a")
    done_b, stuck, later = FakeClient("b"), FakeClient("stuck", gate=gate), FakeClient("later")
    manager.get_or_create(config_a, lambda: done_a, {}, "openai/m")
    for i, client in enumerate([done_b, stuck, later]):
        manager.get_or_create(config_b, lambda c=client: c, {}, f"p{i}/m")

    release = asyncio.create_task(manager.release_resources())
    for _ in range(5):
        await asyncio.sleep(0)
    assert stuck.closes == 1
    release.cancel()
    with pytest.raises(asyncio.CancelledError):
        await release
    assert not manager.is_closing and not manager.is_closed
    assert not manager._release_lock.locked()
    assert list(manager._tracked) == [id(config_b)]
    assert [r.client for r in manager._tracked[id(config_b)]] == [stuck, later]

    gate.set()
    await manager.release_resources()
    assert [c.closes for c in (done_a, done_b, stuck, later)] == [1, 1, 2, 1]
    assert manager.is_closed


async def test_scope_releases_and_propagates_body_error():
    manager = ClientManager()
    client = FakeClient()
    with pytest.raises(KeyError):
        async with manager as entered:
            assert entered is manager
            manager.get_or_create(persistent(manager), lambda: client, {}, "openai/m")
            raise KeyError("body")
    assert client.closes == 1 and manager.is_closed
    async with manager as again:
        assert again is manager
