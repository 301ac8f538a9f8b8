import asyncio

import pytest

from ravu_core.capture import (
    DEFAULT_MAX_ATTRIBUTE_BYTES,
    CaptureDomain,
    ContentCaptureConfig,
    build_content_capture_accessors,
    capture_content,
)


class TraceConfig(ContentCaptureConfig):
    enabled: bool = False


@pytest.fixture
def accessors():
    setter, getter = build_content_capture_accessors(TraceConfig(), name="core_test_content")
    yield setter, getter
    setter(None)


def test_config_record_and_domain():
    assert CaptureDomain.LM_TRACE_CONTENT == "lm_trace_content"
    assert isinstance(DEFAULT_MAX_ATTRIBUTE_BYTES, int)
    assert ContentCaptureConfig().max_attribute_bytes == DEFAULT_MAX_ATTRIBUTE_BYTES
    with pytest.raises(ValueError):
        ContentCaptureConfig(max_attribute_bytes=0)


def test_default_then_process_wide_then_scopes(accessors):
    setter, getter = accessors
    assert getter() == TraceConfig()
    setter(TraceConfig(enabled=True, max_attribute_bytes=10))
    assert getter().max_attribute_bytes == 10
    with getter.override({"max_attribute_bytes": 20}) as entered:
        assert entered is None
        assert getter().max_attribute_bytes == 20
        with capture_content(core_test_content=TraceConfig(max_attribute_bytes=30)):
            assert getter().max_attribute_bytes == 30
            with capture_content(core_test_content=None):  # leaves the domain as it is
                assert getter().max_attribute_bytes == 30
        assert getter().max_attribute_bytes == 20
    assert getter().max_attribute_bytes == 10
    setter(None)
    assert getter() == TraceConfig()


def test_scope_closes_on_error_and_rejects_bad_input(accessors):
    _, getter = accessors
    with pytest.raises(RuntimeError):
        with capture_content(core_test_content={"max_attribute_bytes": 5}):
            raise RuntimeError
    assert getter() == TraceConfig()
    with pytest.raises(ValueError, match="Unknown capture domain 'nope'"):
        capture_content(nope={})
    with pytest.raises(ValueError):
        getter.override({"max_attribute_bytes": "many"})


async def test_scopes_nest_across_awaits_and_are_isolated_between_tasks(accessors):
    _, getter = accessors
    seen = {}

    async def worker(name, size):
        with capture_content(core_test_content={"max_attribute_bytes": size}):
            await asyncio.sleep(0.01)
            seen[name] = getter().max_attribute_bytes
            with getter.override({"max_attribute_bytes": size + 1}):
                await asyncio.sleep(0.01)
                seen[name + "-inner"] = getter().max_attribute_bytes
            await asyncio.sleep(0)
            seen[name + "-after"] = getter().max_attribute_bytes

    with getter.override({"max_attribute_bytes": 1}):
        await asyncio.gather(worker("a", 100), worker("b", 200))
        assert getter().max_attribute_bytes == 1
    assert seen == {"a": 100, "a-inner": 101, "a-after": 100, "b": 200, "b-inner": 201, "b-after": 200}
