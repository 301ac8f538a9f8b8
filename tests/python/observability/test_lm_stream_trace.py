import logging

import pytest

from ravu_inference.observability import LMStreamTraceState

KEY = "gen_ai.response.time_to_first_chunk"


class Span:
    def __init__(self, fail=False):
        self.attributes = {}
        self.writes = 0
        self.fail = fail

    def set_attribute(self, key, value):
        self.writes += 1
        if self.fail:
            raise RuntimeError("exporter down")
        self.attributes[key] = value


def test_records_once_from_the_latest_start(monkeypatch):
    import time

    span = Span()
    state = LMStreamTraceState(span)
    state.record_first_chunk()  # not started: nothing, and the flag stays down
    assert span.writes == 0 and state._first_chunk_recorded is False
    state.start_request()
    time.sleep(0.05)
    state.start_request()  # a retry restarts the clock
    time.sleep(0.01)
    state.record_first_chunk()
    elapsed = span.attributes[KEY]
    assert isinstance(elapsed, float) and 0.01 <= elapsed < 0.05
    start = state._request_start_time
    state.start_request()
    state.record_first_chunk()
    assert state._request_start_time == start and span.writes == 1


def test_a_wall_clock_set_back_never_bends_the_duration(monkeypatch):
    import time

    span = Span()
    state = LMStreamTraceState(span)
    state.start_request()
    monkeypatch.setattr(time, "time", lambda: 0.0)
    state.record_first_chunk()
    assert span.attributes[KEY] >= 0.0


def test_a_failing_write_is_logged_and_not_retried(caplog):
    caplog.set_level(logging.ERROR)
    span = Span(fail=True)
    state = LMStreamTraceState(span)
    state.start_request()
    state.record_first_chunk()
    state.record_first_chunk()
    assert span.writes == 1 and state._first_chunk_recorded is True
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Failed to record the time to first chunk."
    assert "exporter down" in str(record.exc_info[1])


def test_cancellation_is_not_swallowed():
    import asyncio

    class Cancelling(Span):
        def set_attribute(self, key, value):
            raise asyncio.CancelledError

    state = LMStreamTraceState(Cancelling())
    state.start_request()
    with pytest.raises(asyncio.CancelledError):
        state.record_first_chunk()


def test_is_a_plain_class_with_bound_callback():
    state = LMStreamTraceState(Span())
    callback = state.record_first_chunk
    assert callback() is None
    assert type(state).__mro__[1:] == (object,)
