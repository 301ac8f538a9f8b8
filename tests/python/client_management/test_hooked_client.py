import asyncio
import threading

import pytest

from ravu_inference.client_management import (
    HookedClient,
    async_aclose_hook,
    async_close_hook,
    noop_hook,
    resolve_default_teardown_hook,
    sync_close_hook,
)

MESSAGE = (
    "Client of type '{}' does not expose a standard close method (aclose, coroutine close, "
    "or sync close). Provide an explicit teardown hook or pass noop_hook for unmanaged clients."
)


class AcloseAndClose:
    async def aclose(self): ...
    def close(self): ...


class CoroutineClose:
    async def close(self): ...


class SyncClose:
    def close(self): ...


class NonCallableAclose:
    aclose = None
    def close(self): ...


class StringClose:
    close = "closed"


class Nothing:
    pass


def marked_close():
    def close():
        return None
    close._is_coroutine = asyncio.coroutines._is_coroutine
    return close


class MarkedClose:
    close = staticmethod(marked_close())


@pytest.mark.parametrize("cls,hook", [
    (AcloseAndClose, async_aclose_hook),
    (CoroutineClose, async_close_hook),
    (MarkedClose, async_close_hook),
    (SyncClose, sync_close_hook),
    (NonCallableAclose, sync_close_hook),
])
def test_resolution(cls, hook):
    assert resolve_default_teardown_hook(cls()) is hook


@pytest.mark.parametrize("cls", [StringClose, Nothing])
def test_resolution_fails_without_close(cls):
    with pytest.raises(ValueError) as info:
        resolve_default_teardown_hook(cls())
    assert str(info.value) == MESSAGE.format(cls.__name__)
    with pytest.raises(ValueError):
        HookedClient(cls())


def test_resolution_propagates_errors_other_than_missing_members():
    class Broken:
        @property
        def aclose(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        resolve_default_teardown_hook(Broken())


def _cpp_method_client():
    # A wrapper's own close is a C++ coroutine method; a wrapper of a client with only a
    # blocking close shows no aclose, so its close decides.
    return HookedClient(SyncClose())


def _cpp_function_client():
    import _rt_testing

    class Client:
        close = staticmethod(_rt_testing.nothing)  # a nanobind-bound C++ async function

    return Client()


def _openai_api_client():
    from ravu_inference._providers.openai_client import AsyncOpenAI

    return AsyncOpenAI(api_key="sk-test", base_url="http://127.0.0.1:9/v1")


@pytest.mark.parametrize("make", [_cpp_method_client, _cpp_function_client, _openai_api_client])
def test_cpp_coroutine_close_counts_as_coroutine_function(make):
    import inspect

    client = make()
    if not (inspect.iscoroutinefunction(client.close) or asyncio.iscoroutinefunction(client.close)):
        pytest.xfail("C++ async functions are not yet reported as coroutine functions")
    assert resolve_default_teardown_hook(client) is async_close_hook


class Recorder:
    """An SDK client double that records its calls."""

    def __init__(self):
        self.calls = []

    async def aclose(self):
        self.calls.append("aclose")


async def test_hook_functions():
    class PlainAclose:
        calls = 0
        def aclose(self):
            type(self).calls += 1

    await async_aclose_hook(PlainAclose())
    assert PlainAclose.calls == 1

    class Coroutine:
        closed = False
        async def close(self):
            self.closed = True

    client = Coroutine()
    await async_close_hook(client)
    assert client.closed

    loop_thread = threading.get_ident()

    class Blocking:
        def __init__(self):
            self.thread = None
            self.after = False
        def close(self):
            self.thread = threading.get_ident()
            return self.finish()
        async def finish(self):
            self.after = threading.get_ident() == loop_thread

    client = Blocking()
    assert await sync_close_hook(client) is None
    assert client.thread != loop_thread and client.after

    assert noop_hook(object()) is None
    assert not asyncio.iscoroutinefunction(noop_hook)


async def test_sync_close_hook_reads_close_before_using_a_thread():
    class Unreadable:
        @property
        def close(self):
            raise RuntimeError("no close")

    with pytest.raises(RuntimeError, match="no close"):
        await sync_close_hook(Unreadable())


async def test_close_runs_hook_once_and_is_closed_follows():
    calls = []
    wrapper = HookedClient(object(), teardown=lambda c: calls.append(c))
    assert not wrapper.is_closed()
    await wrapper.close()
    await wrapper.close()
    assert calls == [wrapper.raw_client] and wrapper.is_closed()


async def test_noop_and_falsy_teardowns_are_stored():
    wrapper = HookedClient(Nothing(), teardown=noop_hook)
    await wrapper.close()
    assert wrapper.is_closed()

    class Falsy:
        calls = 0
        def __bool__(self):
            return False
        def __call__(self, client):
            Falsy.calls += 1

    hook = Falsy()
    wrapper = HookedClient(Nothing(), teardown=hook)
    assert wrapper._teardown is hook
    await wrapper.close()
    assert Falsy.calls == 1


async def test_concurrent_closes_run_the_hook_once_and_wait_for_it():
    gate = asyncio.Event()
    runs = []

    async def hook(client):
        runs.append(client)
        await gate.wait()

    wrapper = HookedClient(object(), teardown=hook)
    first = asyncio.create_task(wrapper.close())
    second = asyncio.create_task(wrapper.close())
    await asyncio.sleep(0)
    assert not second.done()
    gate.set()
    await asyncio.gather(first, second)
    assert len(runs) == 1


async def test_failed_teardown_is_retried_by_the_waiting_closer():
    attempts = []
    gate = asyncio.Event()

    async def hook(client):
        attempts.append(len(attempts))
        if len(attempts) == 1:
            await gate.wait()
            raise OSError("first fails")

    wrapper = HookedClient(object(), teardown=hook)
    first = asyncio.create_task(wrapper.close())
    second = asyncio.create_task(wrapper.close())
    await asyncio.sleep(0)
    gate.set()
    results = await asyncio.gather(first, second, return_exceptions=True)
    assert isinstance(results[0], OSError) and results[1] is None
    assert attempts == [0, 1] and wrapper.is_closed()


async def test_raising_hook_leaves_wrapper_open():
    error = OSError("nope")
    calls = []

    def hook(client):
        calls.append(1)
        if len(calls) == 1:
            raise error

    class Reports:
        def is_closed(self):
            return True

    wrapper = HookedClient(Reports(), teardown=hook)
    with pytest.raises(OSError) as info:
        await wrapper.close()
    assert info.value is error
    assert wrapper._closed is False and not wrapper._close_lock.locked()
    assert wrapper.is_closed()  # the SDK client's own answer
    await wrapper.close()
    await wrapper.close()
    assert len(calls) == 2


async def test_cancelled_waiter_of_blocking_close_cannot_start_a_second_close():
    started, release = threading.Event(), threading.Event()
    closes = []

    class Blocking:
        def close(self):
            closes.append(threading.get_ident())
            started.set()
            release.wait(5)

    wrapper = HookedClient(Blocking())
    first = asyncio.create_task(wrapper.close())
    await asyncio.get_running_loop().run_in_executor(None, started.wait, 5)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    second = asyncio.create_task(wrapper.close())
    await asyncio.sleep(0.05)
    assert len(closes) == 1 and not second.done()
    release.set()
    await second
    assert len(closes) == 1 and wrapper.is_closed()


def _sdk(value):
    class Sdk:
        pass

    sdk = Sdk()
    sdk.is_closed = value
    return sdk


async def _never():
    return True


@pytest.mark.parametrize("reported,answer", [
    (True, True),
    (False, False),
    (1, False),
    ("yes", False),
    (lambda: True, True),
    (lambda: False, False),
    (lambda: None, False),
    (lambda: 1, False),
])
def test_is_closed_answers(reported, answer):
    assert HookedClient(_sdk(reported), teardown=noop_hook).is_closed() is answer


def test_is_closed_without_member_and_with_raising_check():
    assert HookedClient(Nothing(), teardown=noop_hook).is_closed() is False

    def broken():
        raise RuntimeError("check failed")

    assert HookedClient(_sdk(broken), teardown=noop_hook).is_closed() is False

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        HookedClient(_sdk(interrupted), teardown=noop_hook).is_closed()


def test_is_closed_never_runs_coroutines(recwarn):
    made = []

    def returns_coroutine():
        made.append(_never())
        return made[-1]

    assert HookedClient(_sdk(returns_coroutine), teardown=noop_hook).is_closed() is False
    assert made[0].cr_frame is None  # closed unrun

    coroutine = _never()
    assert HookedClient(_sdk(coroutine), teardown=noop_hook).is_closed() is False
    assert coroutine.cr_frame is None

    called = []

    async def coroutine_function():
        called.append(1)
        return True

    assert HookedClient(_sdk(coroutine_function), teardown=noop_hook).is_closed() is False
    assert called == []
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


async def test_flag_wins_over_sdk_report():
    wrapper = HookedClient(_sdk(False), teardown=noop_hook)
    await wrapper.close()
    assert wrapper.is_closed()


class ScopedSdk:
    def __init__(self, exit_result=None):
        self.events = []
        self.exit_result = exit_result

    async def __aenter__(self):
        self.events.append("enter")
        return "sdk-entry"

    async def __aexit__(self, *info):
        self.events.append(("exit", info))
        return self.exit_result

    async def aclose(self):
        self.events.append("aclose")


async def test_scope_forwards_to_sdk_scope():
    sdk = ScopedSdk()
    wrapper = HookedClient(sdk)
    async with wrapper as target:
        assert target is wrapper
    assert sdk.events == ["enter", ("exit", (None, None, None))]
    assert wrapper.is_closed()
    await wrapper.close()
    assert "aclose" not in sdk.events

    # A second scope enters again and finds the wrapper closed on exit.
    async with wrapper:
        pass
    assert sdk.events[2:] == ["enter"]


@pytest.mark.parametrize("exit_result,suppressed,returned", [
    (None, False, None),
    ("truthy", True, True),
    (0, False, False),
])
async def test_scope_exit_result(exit_result, suppressed, returned):
    sdk = ScopedSdk(exit_result)
    wrapper = HookedClient(sdk)
    error = ValueError("body")
    assert await wrapper.__aexit__(ValueError, error, None) is returned
    assert sdk.events == [("exit", (ValueError, error, None))]

    sdk = ScopedSdk(exit_result)
    wrapper = HookedClient(sdk)
    if suppressed:
        async with wrapper:
            raise error
    else:
        with pytest.raises(ValueError):
            async with wrapper:
                raise error


async def test_scope_exit_after_close_skips_sdk_exit():
    sdk = ScopedSdk("truthy")
    wrapper = HookedClient(sdk)
    await wrapper.close()
    assert await wrapper.__aexit__(None, None, None) is None
    assert sdk.events == ["aclose"]


async def test_scope_exit_failure_leaves_wrapper_open():
    class FailingExit(ScopedSdk):
        async def __aexit__(self, *info):
            raise OSError("exit failed")

    wrapper = HookedClient(FailingExit())
    with pytest.raises(OSError):
        await wrapper.__aexit__(None, None, None)
    assert wrapper._closed is False and not wrapper._close_lock.locked()


async def test_scope_without_sdk_scope_closes_through_hook():
    sdk = Recorder()
    wrapper = HookedClient(sdk)
    with pytest.raises(KeyError):
        async with wrapper as target:
            assert target is wrapper
            raise KeyError("body")
    assert sdk.calls == ["aclose"] and wrapper.is_closed()


def test_attribute_fall_through():
    class Sdk:
        def __init__(self):
            self.responses = "responses"
            self._pool = "pool"

        def close(self):
            return "sdk close"

    wrapper = HookedClient(Sdk())
    assert wrapper.responses == "responses"
    with pytest.raises(AttributeError) as info:
        wrapper._pool
    assert str(info.value) == "'HookedClient' object has no attribute '_pool'"
    with pytest.raises(AttributeError) as info:
        wrapper.missing
    assert "'Sdk' object has no attribute 'missing'" in str(info.value)
    # The wrapper's own close and is_closed hide the SDK client's.
    assert asyncio.iscoroutine(coro := wrapper.close()) or hasattr(coro, "__await__")
    coro.close()

    class Sub(HookedClient):
        pass

    half_built = Sub.__new__(Sub)
    with pytest.raises(AttributeError) as info:
        half_built.raw_client
    assert str(info.value) == "'Sub' object has no attribute 'raw_client'"
    with pytest.raises(AttributeError) as info:
        half_built.responses
    assert str(info.value) == "'Sub' object has no attribute 'responses'"


def test_generic_and_plain_identity():
    assert HookedClient[int] is not None
    wrapper = HookedClient(SyncClose())
    assert wrapper == wrapper and wrapper != HookedClient(wrapper.raw_client)
    assert wrapper._teardown is sync_close_hook
