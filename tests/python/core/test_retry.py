import asyncio
import gc
import subprocess
import sys
import time

import pytest

from ravu_core.retry import RetryConfig, retry


def translator(error):
    return error


def test_retry_config_defaults_mapping_and_copy():
    config = RetryConfig(timeout=30.0)
    assert config.timeout == 30.0 and config.max_retries == 0 and config.error_translators == []
    assert RetryConfig().timeout is None
    validated = RetryConfig.model_validate({"timeout": 5, "max_retries": 2})
    assert (validated.timeout, validated.max_retries) == (5.0, 2)
    copy = config.model_copy(update={"error_translators": [*config.error_translators, translator]})
    assert copy.error_translators == [translator] and config.error_translators == []
    assert copy.timeout == 30.0


@pytest.mark.parametrize("bad", [{"timeout": -1}, {"max_retries": -1}, {"base_delay": -0.1},
                                 {"timeout": "soon"}])
def test_retry_config_rejects_bad_values(bad):
    with pytest.raises(ValueError):
        RetryConfig.model_validate(bad)


@pytest.mark.parametrize("make", [lambda: RetryConfig(max_retry=3),
                                  lambda: RetryConfig.model_validate({"max_retries": 1, "time_out": 5})])
def test_retry_config_refuses_unknown_keys(make):
    # A misspelt setting is refused by name, not dropped.
    with pytest.raises(ValueError, match=r"(max_retry|time_out)\n  Extra inputs are not permitted"):
        make()


class Flaky:
    """Fails `failures` times, then returns its argument doubled."""

    def __init__(self, failures, error=ValueError):
        self.failures = failures
        self.error = error
        self.calls = 0

    async def __call__(self, value):
        self.calls += 1
        if self.calls <= self.failures:
            raise self.error(f"attempt {self.calls}")
        return value * 2


FAST = {"base_delay": 0.001, "max_delay": 0.005}


@pytest.mark.parametrize(
    ("failures", "max_retries", "succeeds", "calls"),
    [(0, 0, True, 1), (1, 0, False, 1), (2, 2, True, 3), (3, 2, False, 3), (1, 5, True, 2)],
)
async def test_attempt_counts(failures, max_retries, succeeds, calls):
    op = Flaky(failures)
    config = RetryConfig(max_retries=max_retries, **FAST)
    if succeeds:
        assert await retry(op, 21, retry_config=config) == 42
    else:
        with pytest.raises(ValueError, match=f"attempt {calls}"):
            await retry(op, 21, retry_config=config)
    assert op.calls == calls


async def test_defaults_make_one_attempt_and_accept_a_mapping():
    op = Flaky(1)
    with pytest.raises(ValueError):
        await retry(op, 1, retry_config=RetryConfig(timeout=5))
    assert op.calls == 1
    assert await retry(Flaky(1), 2, retry_config={"max_retries": 1, **FAST}) == 4


async def test_time_limit_applies_to_each_attempt():
    calls = 0

    async def slow_first():
        nonlocal calls
        calls += 1
        if calls == 1:
            await asyncio.sleep(30)
        await asyncio.sleep(0.05)
        return "done"

    config = RetryConfig(timeout=0.5, max_retries=1, **FAST)
    assert await retry(slow_first, retry_config=config) == "done"
    assert calls == 2


async def test_time_out_raises_the_standard_timeout_error():
    async def hang():
        await asyncio.sleep(30)

    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await retry(hang, retry_config=RetryConfig(timeout=0.05, max_retries=1, **FAST))
    assert time.monotonic() - started < 10


class Wrapped(Exception):
    pass


async def test_translators_run_in_order_on_every_failure_and_the_last_is_raised():
    seen = []

    def first(error):
        seen.append(("first", str(error)))
        translated = Wrapped(f"first({error})")
        translated.__cause__ = error
        return translated

    def second(error):
        seen.append(("second", str(error)))
        return KeyError(f"second({error})")

    config = RetryConfig(max_retries=1, error_translators=[first, second], **FAST)
    with pytest.raises(KeyError) as info:
        await retry(Flaky(5), 1, retry_config=config)
    assert info.value.args == ("second(first(attempt 2))",)
    assert seen == [("first", "attempt 1"), ("second", "first(attempt 1)"),
                    ("first", "attempt 2"), ("second", "first(attempt 2)")]


async def test_time_out_reaches_the_caller_untranslated():
    async def hang():
        await asyncio.sleep(30)

    async def own_timeout():
        raise TimeoutError("the operation's own")

    translated = []

    def translate(error):
        translated.append(error)
        return Wrapped(type(error).__name__)

    config = RetryConfig(timeout=0.05, max_retries=1, error_translators=[translate], **FAST)
    with pytest.raises(TimeoutError) as info:
        await retry(hang, retry_config=config)
    assert type(info.value) is TimeoutError and translated == []
    with pytest.raises(Wrapped, match="TimeoutError"):  # not the limit's: translated
        await retry(own_timeout, retry_config=config)


@pytest.mark.parametrize("during", ["attempt", "backoff"])
async def test_cancellation_passes_through_untranslated(during):
    translated = []
    started = asyncio.Event()

    async def op():
        started.set()
        if during == "attempt":
            await asyncio.sleep(30)
        raise ValueError("fail")

    config = RetryConfig(max_retries=5, base_delay=30, max_delay=30, jitter=False,
                         error_translators=[lambda e: translated.append(e) or e])
    task = asyncio.create_task(retry(op, retry_config=config))
    await started.wait()
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(translated) == (0 if during == "attempt" else 1)


async def test_backoff_is_bounded_by_max_delay():
    op = Flaky(3)
    config = RetryConfig(max_retries=3, base_delay=100, max_delay=0.02, jitter=False)
    started = time.monotonic()
    assert await retry(op, 1, retry_config=config) == 2
    elapsed = time.monotonic() - started
    assert 0.05 <= elapsed < 10  # three capped waits of 0.02 s


async def test_jittered_backoff_stays_below_the_cap():
    op = Flaky(4)
    config = RetryConfig(max_retries=4, base_delay=0.01, max_delay=0.02, jitter=True)
    started = time.monotonic()
    assert await retry(op, 1, retry_config=config) == 2
    assert time.monotonic() - started < 10


async def test_a_translator_that_returns_no_exception_is_reported():
    config = RetryConfig(error_translators=[lambda error: None])
    with pytest.raises(TypeError, match="must return an exception, got None"):
        await retry(Flaky(1), 1, retry_config=config)


# --- a caller's mistakes, cycles, the time limit on the caller's Task ----------


@pytest.mark.parametrize(
    ("call", "message"),
    [("retry(1)", "needs a callable, got 1"), ("retry('x')", "needs a callable, got 'x'"),
     ("retry([])", "needs a callable"), ("retry({})", "needs a callable"),
     ("retry(needs_one)", "missing 1 required positional argument"),
     ("retry(needs_one, retry_config={'timeout': 1, 'max_retries': 1, 'base_delay': 0})",
      "missing 1 required positional argument")],
)
def test_a_wrong_func_raises_type_error_in_a_surviving_process(call, message):
    # In a child: the failure this guards against took the whole process down.
    code = f"""
import asyncio
from ravu_core.retry import retry
async def needs_one(x):
    return x
async def main():
    try:
        await {call}
    except TypeError as e:
        print("TypeError:", e)
asyncio.run(main())
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert message in done.stdout


class Step:
    """Suspends its awaiter once; `owner` may refer back to that awaiter."""

    owner = None

    def __await__(self):
        yield


async def test_a_suspended_retry_in_a_reference_cycle_is_collected():
    collected = 0

    class Owner:
        def __del__(self):
            nonlocal collected
            collected += 1

    gc.disable()
    try:
        for _ in range(200):
            step = Step()
            handed = [step]
            c = retry(handed.pop)  # func lets go of what it hands over
            step.owner = (c, Owner())
            c.send(None)
        del step, c
    finally:
        gc.enable()
    gc.collect()
    assert collected == 200


async def test_the_time_limit_cancels_the_callers_own_task_and_withdraws_its_request():
    tasks = []

    async def op():
        tasks.append(asyncio.current_task())
        await asyncio.sleep(30)

    me = asyncio.current_task()
    with pytest.raises(TimeoutError) as info:
        await retry(op, retry_config=RetryConfig(timeout=0.02, max_retries=1, **FAST))
    assert tasks == [me, me]  # no Task of its own per attempt
    assert isinstance(info.value.__cause__, asyncio.CancelledError)
    assert me.cancelling() == 0
    await asyncio.sleep(0)  # no cancellation left pending on the caller


async def test_a_cancel_during_a_timed_attempt_is_the_callers():
    started = asyncio.Event()

    async def op():
        started.set()
        await asyncio.sleep(30)

    task = asyncio.create_task(retry(op, retry_config=RetryConfig(timeout=10, max_retries=3)))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_an_attempt_that_survives_its_expired_limit_is_not_a_time_out():
    async def stubborn():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            return "kept going"

    me = asyncio.current_task()
    assert await retry(stubborn, retry_config=RetryConfig(timeout=0.02)) == "kept going"
    assert me.cancelling() == 0


# --- what the raised error tells: its cause, the time limit, the wait it asks for ----------

class Asking(Exception):
    """A translated error whose debug information asks for a wait, as invoker errors do."""

    def __init__(self, retry_after=None):
        super().__init__("asking")
        self.debug_info = {} if retry_after is None else {"retry_after": retry_after}


async def test_the_translated_error_keeps_the_failure_as_its_cause():
    raw = []

    def translate(error):
        raw.append(error)
        return Wrapped("translated")

    with pytest.raises(Wrapped) as info:
        await retry(Flaky(5), 1, retry_config=RetryConfig(error_translators=[translate]))
    assert info.value.__cause__ is raw[-1] and type(raw[-1]) is ValueError
    # a cause the translator set itself stays, and an untranslated error is not its own cause
    own = KeyError("own")
    with pytest.raises(Wrapped) as info:
        await retry(Flaky(5), 1, retry_config=RetryConfig(error_translators=[lambda e: _caused(own)]))
    assert info.value.__cause__ is own
    with pytest.raises(ValueError) as info:
        await retry(Flaky(5), 1, retry_config=RetryConfig(error_translators=[lambda e: e]))
    assert info.value.__cause__ is None


def _caused(cause):
    error = Wrapped("caused")
    error.__cause__ = cause
    return error


async def test_the_time_out_names_its_limit_and_keeps_its_cancellation():
    async def hang():
        await asyncio.sleep(30)

    with pytest.raises(TimeoutError) as info:
        await retry(hang, retry_config=RetryConfig(timeout=0.05))
    assert type(info.value) is TimeoutError
    assert str(info.value) == "The call did not finish within 0.05 seconds (retry_config.timeout)."
    assert isinstance(info.value.__cause__, asyncio.CancelledError)


def asking(failures=5):
    calls = []

    async def op():
        calls.append(time.monotonic())
        if len(calls) <= failures:
            raise ValueError("busy")
        return "done"

    return op, calls


@pytest.mark.parametrize("config, low, high", [
    # at least the delay asked for, although the backoff alone is far shorter
    ({"timeout": 10}, 0.3, 5),
    # a max_delay the caller set caps it
    ({"timeout": 10, "max_delay": 0.05}, 0.04, 0.25),
])
async def test_a_requested_delay_spaces_the_attempts(config, low, high):
    op, calls = asking(failures=1)
    settings = RetryConfig(max_retries=1, base_delay=0.001, error_translators=[lambda e: Asking(0.3)], **config)
    assert await retry(op, retry_config=settings) == "done"
    assert low <= calls[1] - calls[0] < high


async def test_a_requested_delay_past_the_time_limit_raises_at_once():
    op, calls = asking()
    settings = RetryConfig(max_retries=3, timeout=1, error_translators=[lambda e: Asking(5)])
    started = time.monotonic()
    with pytest.raises(Asking):
        await retry(op, retry_config=settings)
    assert len(calls) == 1 and time.monotonic() - started < 0.5


@pytest.mark.parametrize("retry_after", [-1, float("nan"), "1", True])
async def test_unusable_requested_delays_are_ignored(retry_after):
    op, calls = asking()
    settings = RetryConfig(max_retries=1, base_delay=0.001, max_delay=0.005, timeout=5,
                           error_translators=[lambda e: Asking(retry_after)])
    with pytest.raises(Asking):
        await retry(op, retry_config=settings)
    assert len(calls) == 2 and calls[1] - calls[0] < 0.5
