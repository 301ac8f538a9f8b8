import asyncio
import collections.abc
import contextvars
import gc
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import warnings
import weakref

import pytest

import _rt_testing as t
from fakes.loop_steps import eventually, open_from_loop


@pytest.fixture(autouse=True)
async def no_frames_left():
    yield
    await eventually(lambda: t.live_count() == 0)


async def py_value(value):
    return value


async def py_raise_chained():
    await asyncio.sleep(0)
    try:
        raise KeyError("inner")
    except KeyError as e:
        raise ValueError("outer") from e


def done_future(value):
    f = asyncio.get_running_loop().create_future()
    f.set_result(value)
    return f


# --- plain await and the coroutine protocol ----------------------------------

@pytest.mark.parametrize("make,expected", [
    (lambda: t.answer(), 42),
    (lambda: t.nothing(), None),
    (lambda: t.sleep_then(0.001, "slept"), "slept"),
    (lambda: t.await_obj(py_value((1, 2))), (1, 2)),
    (lambda: t.await_obj(asyncio.sleep(0.001, "py")), "py"),
    (lambda: t.await_obj(done_future("done")), "done"),
    (lambda: t.await_obj(t.sleep_then(0, "nested")), "nested"),
    (lambda: t.await_twice(py_value(1), t.sleep_then(0, 2)), (1, 2)),
])
async def test01_await_results(make, expected):
    assert await make() == expected
    assert await asyncio.create_task(make()) == expected


async def test02_is_a_coroutine():
    c = t.sleep_then(0, 1)
    assert isinstance(c, collections.abc.Coroutine)
    assert asyncio.iscoroutine(c)
    assert c.__name__ == "sleep_then" and c.__qualname__ == "sleep_then"
    assert repr(c).startswith("<coroutine object sleep_then at ")
    c.__qualname__ = "Owner.renamed"
    assert c.__name__ == "renamed" and "Owner.renamed" in repr(c)
    assert c.__await__() is c
    assert c.close() is None  # closing an unstarted coroutine just discards it
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)


def test03_asyncio_run_accepts_it():
    assert asyncio.run(t.sleep_then(0, "ran")) == "ran"
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(t.chain(5, "sleep")) == 5
    finally:
        loop.close()


async def test04_async_method_from_class_builder():
    counter = t.Counter()
    c = counter.bump(3)
    assert c.__qualname__ == "Counter.bump"
    assert await c == 3
    assert await counter.bump(4) == 7 and counter.value == 7
    c.close()


async def test05_send_returns_through_stop_iteration():
    c = t.answer()
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == 42
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)
    with pytest.raises(StopIteration) as info:
        next(t.answer())  # the iterator protocol, as `await` in Python 3.12 steps it
    assert info.value.value == 42
    with pytest.raises(StopIteration) as info:
        next(t.nothing())
    assert info.value.value is None
    c = t.answer()
    with pytest.raises(TypeError, match="just-started"):
        c.send(1)
    c.close()


async def test06_send_yields_the_awaited_future_then_throw_cancels_it():
    c = t.sleep_then(30, 1)
    fut = c.send(None)
    assert isinstance(fut, asyncio.Future) and fut._asyncio_future_blocking
    assert t.live_count() == 1 and not c.cr_running
    err = ValueError("boom")
    with pytest.raises(ValueError) as info:
        c.throw(err)
    assert info.value is err
    assert fut.cancelled() and t.live_count() == 0
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


@pytest.mark.parametrize("thrown", [ValueError, ValueError("x")])
async def test07_throw_into_unstarted_coroutine_raises_at_once(thrown):
    c = t.sleep_then(30, 1)
    with pytest.raises(ValueError):
        c.throw(thrown)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


async def test08_throw_reaches_a_delegated_python_coroutine():
    async def handles():
        try:
            await asyncio.sleep(30)
        except ValueError as e:
            return f"handled {e}"

    c = t.await_obj(handles())
    c.send(None)
    with pytest.raises(StopIteration) as info:
        c.throw(ValueError("x"))
    assert info.value.value == "handled x"


async def sleep_logging(log, text):
    """Sleeps long; logs `text` however it ends."""
    try:
        await asyncio.sleep(30)
    finally:
        log.append(text)


async def test09_close_unwinds_cpp_and_closes_the_delegate():
    log = []

    c = t.await_obj(sleep_logging(log, "closed"))
    c.send(None)
    assert t.live_count() == 1
    assert c.close() is None
    assert log == ["closed"] and t.live_count() == 0
    assert c.close() is None


async def test10_dropped_suspended_coroutine_is_closed():
    log = []

    c = t.await_obj(sleep_logging(log, "closed"))
    c.send(None)
    del c
    gc.collect()
    assert log == ["closed"] and t.live_count() == 0


# --- keep-alive, synchronous completion, deep chains ------------------------

async def test11_await_without_a_reference_keeps_running():
    stop = False

    async def collector():
        while not stop:
            gc.collect()
            await asyncio.sleep(0)

    task = asyncio.create_task(collector())
    # `await f()` holds nothing but what the driving Task holds.
    assert await t.sleep_then(0.01, "alive") == "alive"
    assert await t.await_obj(t.sleep_then(0.01, "inner")) == "inner"
    assert await t.chain(50, "sleep") == 50
    stop = True
    await task


async def test12_synchronous_completion_needs_no_loop_iteration():
    ran = []
    asyncio.get_running_loop().call_soon(ran.append, 1)
    assert await t.answer() == 42
    assert await t.await_obj(py_value(5)) == 5
    assert await t.await_obj(done_future(6)) == 6
    assert await t.chain(100, "value") == 100
    assert ran == []


@pytest.mark.parametrize("mode", ["value", "sleep"])
async def test13_deep_chain_of_cpp_awaits(mode):
    assert await t.chain(10_000, mode) == 10_000


async def test14_deep_nesting_through_python_coroutine_objects():
    # An unstarted C++ coroutine object awaited from C++ is taken over directly.
    assert await t.nest(10_000) == 10_000
    started = t.sleep_then(0.001, "started")
    await asyncio.wait([started.send(None)])  # the timer's future
    assert await t.await_obj(started) == "started"  # a started one is stepped


async def test14_deep_chain_unwinds_an_exception():
    with pytest.raises(RuntimeError, match="bottom of the chain"):
        await t.chain(10_000, "raise")
    assert t.live_count() == 0


# --- exceptions both ways ----------------------------------------------------

async def test15_python_exception_keeps_type_and_cause():
    with pytest.raises(ValueError, match="outer") as info:
        await t.await_obj(py_raise_chained())
    assert isinstance(info.value.__cause__, KeyError)


async def test16_cpp_can_catch_a_python_exception():
    exc = await t.catch_error(py_raise_chained())
    assert type(exc) is ValueError and isinstance(exc.__cause__, KeyError)
    assert await t.catch_error(py_value(1)) is None


@pytest.mark.parametrize("make,kind,message", [
    (lambda: t.raise_cpp("engine failed"), RuntimeError, "engine failed"),
    (lambda: t.blocking_sum([]), RuntimeError, "nothing to add"),
    (lambda: t.raise_from(LookupError, "with cause", KeyError("k")), LookupError, "with cause"),
])
async def test17_cpp_failures_become_python_exceptions(make, kind, message):
    with pytest.raises(kind, match=message) as info:
        await make()
    if kind is LookupError:
        assert isinstance(info.value.__cause__, KeyError)


# --- cancellation ------------------------------------------------------------

def suspended_in_delegate(log):
    return t.await_obj(sleep_logging(log, "cleaned"))


@pytest.mark.parametrize("where", ["sleep", "delegate", "chain"])
@pytest.mark.parametrize("how", ["wait_for", "timeout"])
async def test18_timeouts_cancel_a_suspended_cpp_coroutine(where, how):
    log = []
    make = {
        "sleep": lambda: t.sleep_then(30, 1),
        "delegate": lambda: suspended_in_delegate(log),
        "chain": lambda: t.await_obj(t.sleep_then(30, 1)),
    }[where]
    with pytest.raises(TimeoutError):
        if how == "wait_for":
            await asyncio.wait_for(make(), 0.01)
        else:
            async with asyncio.timeout(0.01):
                await make()
    assert t.live_count() == 0
    assert log == (["cleaned"] if where == "delegate" else [])


async def test19_cancelled_error_leaves_unchanged():
    task = asyncio.create_task(t.sleep_then(30, 1))
    await asyncio.sleep(0.001)
    task.cancel("stop here")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert info.value.args == ("stop here",)
    assert task.cancelled() and t.live_count() == 0


# --- context, threads, gather, locks -----------------------------------------

async def test20_context_variables_across_awaits():
    var = contextvars.ContextVar("var")
    var.set("outer")
    assert await t.contextvar_roundtrip(var, "inner") == "inner"
    assert var.get() == "inner"  # the same Task, so the same context
    assert await asyncio.create_task(t.contextvar_roundtrip(var, "task")) == "task"
    assert var.get() == "inner"  # a new Task runs in a copy

    async def read_later():
        await asyncio.sleep(0.001)
        return var.get()

    var.set("before")
    assert await t.await_obj(read_later()) == "before"


async def test21_run_blocking_uses_a_worker_and_keeps_the_loop_running():
    task = asyncio.create_task(t.blocking_wait())
    for _ in range(3):  # the loop runs while the worker waits
        await asyncio.sleep(0.005)
    assert not task.done()
    t.release_blocking()
    released, ident = await asyncio.wait_for(task, 30)
    assert released and ident != threading.get_ident()
    assert await t.blocking_sum([1, 2, 3]) == 6


async def test22_gather_returns_results_in_order():
    items = [t.sleep_then(0.001 * (i % 7), i) for i in range(200)]
    items += [py_value("py"), asyncio.sleep(0.002, "sleep"), t.answer()]
    assert await t.gather_all(items) == list(range(200)) + ["py", "sleep", 42]
    assert await t.gather_all([]) == []
    many = [asyncio.create_task(t.sleep_then(0.001 * (i % 3), i)) for i in range(500)]
    assert await asyncio.gather(*many) == list(range(500))


async def waits(cancelled):
    """Sleeps long; notes its cancellation in `cancelled`."""
    try:
        await asyncio.sleep(30)
    except asyncio.CancelledError:
        cancelled.append("py")
        raise


async def test23_gather_first_failure_cancels_the_others():
    cancelled = []

    async def fails():
        await asyncio.sleep(0.005)
        raise KeyError("first")

    with pytest.raises(KeyError, match="first"):
        await t.gather_all([waits(cancelled), fails(), t.sleep_then(30, 1)])
    await eventually(lambda: cancelled == ["py"] and t.live_count() == 0)


async def test24_cancelling_a_gather_cancels_its_children():
    cancelled = []

    task = asyncio.create_task(t.gather_all([waits(cancelled), t.sleep_then(30, 1)]))
    await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await eventually(lambda: cancelled == ["py"] and t.live_count() == 0)


async def test25_asyncio_lock_from_cpp():
    lock = asyncio.Lock()
    log = []
    await asyncio.gather(t.with_lock(lock, log, "a", 0.005), t.with_lock(lock, log, "b", 0))
    assert log == ["a in", "a out", "b in", "b out"] and not lock.locked()


async def test26_cancelled_holder_releases_the_lock():
    lock = asyncio.Lock()
    log = []
    holder = asyncio.create_task(t.with_lock(lock, log, "holder", 30))
    await eventually(lambda: log == ["holder in"])
    waiter = asyncio.create_task(t.with_lock(lock, log, "waiter", 0))
    await asyncio.sleep(0.001)
    holder.cancel()
    await asyncio.wait_for(waiter, 30)
    assert log == ["holder in", "waiter in", "waiter out"] and not lock.locked()


async def test27_cancelled_waiter_leaves_the_lock_alone():
    lock = asyncio.Lock()
    await lock.acquire()
    log = []
    waiter = asyncio.create_task(t.with_lock(lock, log, "waiter", 0))
    await asyncio.sleep(0.001)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    assert lock.locked() and log == []
    lock.release()
    assert not lock.locked()


# --- the cyclic GC -----------------------------------------------------------

class Step:
    """Suspends its awaiter once; `owner` may refer back to that awaiter."""

    owner = None

    def __await__(self):
        yield


@pytest.mark.parametrize("through", ["python awaitable", "future"])
async def test28_cycles_through_suspended_cpp_coroutines_are_collected(through):
    loop = asyncio.get_running_loop()
    gc.disable()
    try:
        for _ in range(1000):
            if through == "future":
                awaited = loop.create_future()
                c = t.await_obj(awaited)
                awaited.add_done_callback(lambda f, c=c: None)  # the future holds c back
            else:
                awaited = Step()
                c = t.await_obj(awaited)
                awaited.owner = c
            c.send(None)
        del awaited, c
        assert t.live_count() == 1000
    finally:
        gc.enable()
    gc.collect()
    assert t.live_count() == 0


class Holder:
    """Keeps the coroutine made of its own methods or of itself: a cycle through the call's
    arguments."""

    coro = None

    def make(self):
        return Step()

    async def amake(self):
        await Step()


def _retry(*args):
    from ravu_core.retry import retry

    return retry(*args)


def _scripted_invoker():
    from fakes.scripted_lm_invoker import Scripted, model_id

    return Scripted(model_id())


HOLD_SHAPES = {
    "retry(w.make)": lambda w: _retry(w.make),
    "retry(fn, w)": lambda w: _retry(Holder.make, w),
    "retry(lambda: w)": lambda w: _retry(lambda: w.make()),
    "retry(w.amake)": lambda w: _retry(w.amake),
    "inner C++ frame": lambda w: t.hold(w, Step()),
    "awaited C++ frame": lambda w: t.hold_inner(w, Step()),
    "frame taken over": lambda w: t.await_obj(t.hold(w, Step())),
    "method's self": lambda w: t.Counter.bump(w, 1),
}


@pytest.mark.parametrize("shape,started", [
    (shape, started) for shape in HOLD_SHAPES for started in (True, False)
    if not (started and shape == "method's self")  # bump sleeps on the loop: not stepped by hand
])
async def test31_cycles_through_a_cpp_coroutines_arguments_are_collected(shape, started):
    make = HOLD_SHAPES[shape]
    holder = t.Counter if shape == "method's self" else Holder
    # A first call's look-ups may leave a snapshot of this frame's locals behind.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # closing the outer coroutine drops one it was given
        first = make(holder())
        if started:
            first.send(None)
        first.close()
    refs = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gc.disable()
        try:
            for _ in range(50):
                w = holder()
                w.coro = make(w)
                if started:
                    assert w.coro.send(None) is None  # suspended in Step
                refs.append(weakref.ref(w))
            del w
        finally:
            gc.enable()
        gc.collect()
    assert sum(r() is None for r in refs) == 50
    unawaited = [w for w in caught if "was never awaited" in str(w.message)]
    made = 2 if shape == "frame taken over" else 1  # the outer coroutine and the one it was given
    assert len(unawaited) == (0 if started else 50 * made)
    assert all(w.category is RuntimeWarning for w in unawaited)


async def test32_unawaited_invoke_in_a_cycle_is_collected_and_warns():
    _scripted_invoker().invoke("hi").close()  # first-use look-ups
    refs = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(50):
            inv = _scripted_invoker()
            inv.pending = inv.invoke("hi")
            refs.append(weakref.ref(inv))
        del inv
        gc.collect()
    assert sum(r() is None for r in refs) == 50
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages.count("coroutine 'BaseLMInvoker.invoke' was never awaited") == 50


def test33_unawaited_coroutine_in_a_cycle_warns_under_W_error():
    script = textwrap.dedent("""
        import gc
        from ravu_core.retry import retry

        class W:
            def make(self):
                return None

        w = W()
        w.coro = retry(w.make)
        del w
        gc.collect()
        print("collected", flush=True)
    """)
    run = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "collected\n"
    assert "RuntimeWarning: coroutine 'retry' was never awaited" in run.stderr


async def test29_unawaited_cpp_coroutine_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'sleep_then' was never awaited"):
        t.sleep_then(0, 1)
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = t.sleep_then(0, 1)
        c.close()  # closed unstarted: no warning, as for Python coroutines
        assert await t.await_obj(t.sleep_then(0, 2)) == 2  # taken over: no warning either
        del c
        gc.collect()


def _async_functions():
    from ravu_core.retry import retry
    from ravu_core.utils import parallel_gather
    from ravu_inference.schema import URLAttachment

    return [t.answer, t.Counter.bump, t.Counter().bump, retry, parallel_gather, URLAttachment.aio.create]


def test30_cpp_async_functions_are_coroutine_functions():
    for fn in _async_functions():
        assert inspect.iscoroutinefunction(fn), fn
        assert asyncio.iscoroutinefunction(fn), fn
    assert not inspect.iscoroutinefunction(t.live_count)
    from ravu_inference.schema import URLAttachment

    assert "url" in inspect.signature(URLAttachment.aio.create).parameters  # still its own


@pytest.mark.parametrize("how", ["a child fails", "the gather is cancelled"])
async def test_gather_ends_after_its_cancelled_children(how):
    log = []

    async def slow_to_stop():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            await asyncio.sleep(0.05)  # clean-up that takes a while
            log.append("stopped")
            raise

    async def fails():
        await asyncio.sleep(0.005)
        raise KeyError("first")

    children = [slow_to_stop(), t.sleep_then(30, 1)]
    if how == "a child fails":
        with pytest.raises(KeyError, match="first"):
            await t.gather_all(children + [fails()])
    else:
        task = asyncio.create_task(t.gather_all(children))
        await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert log == ["stopped"] and t.live_count() == 0


# --- signals: frames resumed without a Task step ------------------------------

class Counting:
    """Awaits `coro`, counting the steps its Task takes of it."""

    def __init__(self, coro):
        self.coro, self.steps = coro, 0

    def __await__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.steps += 1
        return self.coro.send(value)

    def throw(self, *args):
        self.steps += 1
        return self.coro.throw(*args)


async def counted(counting):
    return await counting


async def test34_signals_from_loop_callbacks_resume_frames_without_task_steps():
    gate = t.Gate()
    counting = Counting(t.take_from(gate, 100))
    task = asyncio.create_task(counted(counting))
    for i in range(100):
        await open_from_loop(gate, i)
    assert await task == list(range(100))
    assert counting.steps == 2  # the start, and the result


async def test35_directly_resumed_frames_run_in_their_tasks_context():
    var = contextvars.ContextVar("var", default=None)
    seen = []

    def handler(value):
        seen.append((asyncio.current_task(), var.get()))
        var.set(value)

    async def run():
        var.set("start")
        values = await t.take_from(gate, 3, handler)
        return values, var.get()

    gate = t.Gate()
    task = asyncio.create_task(run())
    for i in range(3):
        await open_from_loop(gate, i)
    assert await task == ([0, 1, 2], 2)
    assert seen == [(task, "start"), (task, 0), (task, 1)]
    assert var.get() is None  # the test's own Task has its own context


@pytest.mark.parametrize("taken", [0, 3])
async def test36_cancelling_a_task_whose_frames_wait_on_a_signal(taken):
    gate = t.Gate()
    task = asyncio.create_task(t.take_from(gate, 10))
    for i in range(taken):
        await open_from_loop(gate, i)
    await eventually(lambda: gate.waited)
    task.cancel("enough")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert info.value.args == ("enough",)
    assert gate.log == ["stop"] and not gate.waited and t.live_count() == 0


@pytest.mark.parametrize("how", ["the handler raises", "an error is settled"])
async def test37_errors_in_directly_resumed_frames_end_their_task(how):
    def handler(value):
        if value == 2:
            raise KeyError("from the handler")

    gate = t.Gate()
    task = asyncio.create_task(t.take_from(gate, 10, handler))
    for i in range(2):
        await open_from_loop(gate, i)
    if how == "the handler raises":
        await open_from_loop(gate, 2)
    else:
        await open_from_loop(gate, KeyError("settled"), error=True)
    with pytest.raises(KeyError, match="from the handler" if how == "the handler raises" else "settled"):
        await task
    assert t.live_count() == 0


async def test38_frames_resumed_by_a_signal_await_python_awaitables():
    log = []

    async def handler(value):
        log.append(("in", value, asyncio.current_task() is task))
        await asyncio.sleep(0.001)
        log.append(("out", value))

    gate = t.Gate()
    counting = Counting(t.take_from(gate, 3, handler))
    task = asyncio.create_task(counted(counting))
    for i in range(3):
        await open_from_loop(gate, i)
    assert await task == [0, 1, 2]
    assert log == [("in", 0, True), ("out", 0), ("in", 1, True), ("out", 1), ("in", 2, True), ("out", 2)]
    assert counting.steps < 20


@pytest.mark.parametrize("from_loop", [True, False])
async def test39_signals_settled_inside_a_task_resume_frames_through_theirs(from_loop):
    var = contextvars.ContextVar("var", default=None)

    async def run():
        var.set("theirs")
        return await t.take_from(gate, 3, lambda value: seen.append(var.get()))

    gate = t.Gate()
    seen = []
    task = asyncio.create_task(run())
    for i in range(3):
        await eventually(lambda: gate.waited)
        gate.open(i, from_loop=from_loop)  # while this test's Task runs
    assert await task == [0, 1, 2]
    assert seen == ["theirs"] * 3


async def test40_a_task_cancelled_from_its_directly_resumed_frames():
    def handler(value):
        if value == 1:
            asyncio.current_task().cancel()

    gate = t.Gate()
    task = asyncio.create_task(t.take_from(gate, 10, handler))
    for i in range(2):
        await open_from_loop(gate, i)
    with pytest.raises(asyncio.CancelledError):
        await task
    assert gate.log == ["stop"] and t.live_count() == 0


async def test41_a_chain_waiting_on_a_signal_in_a_cycle_is_collected():
    loop = asyncio.get_running_loop()
    messages = []
    loop.set_exception_handler(lambda loop, context: messages.append(context["message"]))
    try:
        gate = t.Gate()
        task = asyncio.create_task(t.take_from(gate, 10))
        await open_from_loop(gate, 0)
        await eventually(lambda: gate.waited)
        ref = weakref.ref(task)
        del task, gate
        gc.collect()
        assert ref() is None and t.live_count() == 0
        assert messages == ["Task was destroyed but it is pending!"]
    finally:
        loop.set_exception_handler(None)


async def test42_closing_a_coroutine_waiting_on_a_signal_unwinds_it():
    gate = t.Gate()
    coro = t.take_from(gate, 10)
    parked = coro.send(None)  # stepped by hand: what it waits on meanwhile
    assert isinstance(parked, asyncio.Future) and not parked.done() and gate.waited
    gate.open("by hand", from_loop=False)
    assert parked.done()  # the waiter is told to step it again
    assert coro.send(None) is not parked and gate.waited
    coro.close()
    assert gate.log == ["stop"] and t.live_count() == 0
