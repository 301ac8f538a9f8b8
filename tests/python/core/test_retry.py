import asyncio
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
