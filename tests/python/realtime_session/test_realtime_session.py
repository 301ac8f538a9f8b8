import asyncio
import logging

import pytest
from ravu_core import RetryConfig

import ravu_inference.realtime_session.realtime_session as session_module
from ravu_inference.realtime_session._orchestrator import BaseRealtimeOrchestrator
from ravu_inference.realtime_session.input_streamer import KeyboardInputStreamer
from ravu_inference.realtime_session.input_streamer.input_streamer import BaseInputStreamer
from ravu_inference.realtime_session.output_streamer import ConsoleOutputStreamer
from ravu_inference.realtime_session.output_streamer.output_streamer import BaseOutputStreamer
from ravu_inference.realtime_session.realtime_session import BaseRealtimeSession
from ravu_inference.realtime_session.schema import (
    RealtimeActivityType,
    RealtimeEvent,
    RealtimeState,
)

SUCCESS = "Conversation ended successfully."
TERMINATION = RealtimeEvent.activity(RealtimeActivityType.TERMINATION)
INTERRUPT = "interrupt"


class Connection:
    """The provider's side: scripted replies, and what the send loop sent."""

    def __init__(self, replies=()):
        self.replies = list(replies)
        self.sent = []


class ScriptedOrchestrator(BaseRealtimeOrchestrator):
    async def _send_model_input(self):
        while True:
            self.connection.sent.append(await self._next_input())

    async def _receive_model_output(self):
        for step in self.connection.replies:
            if step == INTERRUPT:
                await self.state.set_interruption(True)
            elif callable(step):
                await step(self)
            else:
                self.output_queue.put_nowait(step)
        await asyncio.Event().wait()


class ScriptedSession(BaseRealtimeSession):
    def __init__(self, retry_config=None, replies=()):
        super().__init__(retry_config)
        self.connection = Connection(replies)
        self.attempts = []

    async def _start(self, input_streamers, output_streamers, state):
        self.attempts.append((input_streamers, output_streamers, state, state.get_terminated()))
        try:
            async with asyncio.TaskGroup() as group:
                await ScriptedOrchestrator(self.connection, group, asyncio.Queue(), asyncio.Queue(),
                                           input_streamers, output_streamers, state,
                                           self._logger).start()
        except asyncio.CancelledError:
            if asyncio.current_task().cancelling() == 0:
                self._logger.info(SUCCESS)
            raise


class Input(BaseInputStreamer):
    """Puts its events on the queue, then waits; `fail` names a lifecycle step that raises."""

    def __init__(self, name, log, events=(), fail=None):
        self.name, self.log, self.events, self.fail = name, log, list(events), fail

    async def initialize(self, state, input_queue):
        self.log.append(("initialize", self.name))
        if self.fail == "initialize":
            raise OSError(f"{self.name} initialize")
        await super().initialize(state, input_queue)

    async def stream_input(self):
        self._validate_initialization()
        for event in self.events:
            if callable(event):
                await event(self)
            else:
                await self.input_queue.put(event)
        if self.fail == "stream_input":
            raise OSError(f"{self.name} stream_input")
        await asyncio.Event().wait()

    async def close(self):
        self.log.append(("close", self.name))
        await super().close()
        if self.fail == "close":
            raise OSError(f"{self.name} close")


class Output(BaseOutputStreamer):
    def __init__(self, name, log, fail=None, slow=False):
        self.name, self.log, self.fail, self.slow = name, log, fail, slow

    async def initialize(self, state):
        self.log.append(("initialize", self.name))
        if self.fail == "initialize":
            raise OSError(f"{self.name} initialize")
        await super().initialize(state)

    async def handle(self, event):
        self._validate_initialization()
        if self.slow:
            await asyncio.sleep(0)
        self.log.append(("handle", self.name, event.data))
        if self.fail == "handle":
            raise OSError(f"{self.name} handle")
        if self.fail == "cancel":
            raise asyncio.CancelledError

    async def close(self):
        self.log.append(("close", self.name))
        await super().close()
        if self.fail == "close":
            raise OSError(f"{self.name} close")


def handled(log, name=None):
    return [entry[2] for entry in log if entry[0] == "handle" and name in (None, entry[1])]


def after_outputs(count, then_end=True):
    """A reply step that waits until the first output streamer has handled `count` events,
    then ends the conversation."""

    async def wait(orchestrator):
        first = orchestrator.output_streamers[0]
        while len([e for e in first.log if e[0] == "handle" and e[1] == first.name]) < count:
            await asyncio.sleep(0)
        if then_end:
            orchestrator.input_queue.put_nowait(TERMINATION)

    return wait


def closes(log):
    return [entry[1] for entry in log if entry[0] == "close"]


# --- the session base ------------------------------------------------------------------


def test_abstract_bases_are_refused():
    for cls in (BaseRealtimeSession, BaseRealtimeOrchestrator):
        with pytest.raises(TypeError):
            cls()


def test_retry_configuration():
    assert ScriptedSession().retry_config.timeout == 3600
    assert ScriptedSession().retry_config.max_retries == RetryConfig().max_retries
    given = RetryConfig(max_retries=2)
    assert ScriptedSession(given).retry_config is given


@pytest.mark.parametrize(("inputs", "outputs"), [([], None), (None, []), ([], [])])
async def test_empty_lists_are_refused_before_anything_happens(monkeypatch, inputs, outputs):
    made = []
    monkeypatch.setattr(session_module, "RealtimeState", lambda: made.append(1))
    session = ScriptedSession()
    with pytest.raises(ValueError, match=r"^IO streamers cannot be empty\.$"):
        await session.start(inputs, outputs)
    assert session.attempts == [] and made == []


async def test_missing_lists_get_new_default_streamers_and_each_run_a_new_state(monkeypatch):
    class Quick(ScriptedSession):
        async def _start(self, input_streamers, output_streamers, state):
            self.attempts.append((input_streamers, output_streamers, state))

    session = Quick()
    await session.start()
    await session.start((), ())
    (ins1, outs1, state1), (ins2, outs2, state2) = session.attempts
    for ins, outs in ((ins1, outs1), (ins2, outs2)):
        assert [type(s) for s in ins] == [KeyboardInputStreamer]
        assert [type(s) for s in outs] == [ConsoleOutputStreamer]
    assert ins1[0] is not ins2[0] and outs1[0] is not outs2[0]
    assert type(state1) is RealtimeState and state1 is not state2


async def test_the_run_is_handed_to_retry(monkeypatch):
    calls = []

    async def fake_retry(*args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(session_module, "retry", fake_retry)
    session, log = ScriptedSession(), []
    inputs, outputs = [Input("a", log)], [Output("x", log)]
    await session.start(inputs, outputs)
    ((args, kwargs),) = calls
    assert args[0] == session._run_attempt and args[1] is inputs and args[2] is outputs
    assert type(args[3]) is RealtimeState
    assert kwargs == {"retry_config": session.retry_config}


# --- one run over the orchestrator base -------------------------------------------------


async def test_a_quit_ends_the_run_normally(caplog):
    caplog.set_level(logging.INFO)
    log = []
    session = ScriptedSession()
    inputs = [Input("a", log, [RealtimeEvent.input_text("hi"), TERMINATION, RealtimeEvent.input_text("late")]),
              Input("b", log)]
    outputs = (Output("x", log), Output("y", log))  # any sequence will do
    assert await session.start(inputs, outputs) is None
    assert [e for e in log if e[0] != "handle"] == [
        ("initialize", "a"), ("initialize", "b"), ("initialize", "x"), ("initialize", "y"),
        ("close", "a"), ("close", "b"), ("close", "x"), ("close", "y")]
    assert [e.data for e in session.connection.sent] == ["hi"]
    assert caplog.messages.count(SUCCESS) == 1
    assert all(s.state is None for s in [*inputs, *outputs])


@pytest.mark.parametrize(
    ("where", "fail", "message"),
    [
        ("x", "initialize", "x initialize"),
        ("a", "initialize", "a initialize"),
        ("x", "handle", "x handle"),
        ("b", "stream_input", "b stream_input"),
        ("a", "close", "a close"),
        ("y", "close", "y close"),
    ],
)
async def test_a_failure_gives_an_exception_group_and_closes_every_streamer(caplog, where, fail, message):
    caplog.set_level(logging.INFO)
    log = []
    session = ScriptedSession(replies=[RealtimeEvent.output_text("o"), after_outputs(1)])
    names = {"a": None, "b": None, "x": None, "y": None, where: fail}
    inputs = [Input(n, log, fail=names[n]) for n in "ab"]
    outputs = [Output(n, log, fail=names[n]) for n in "xy"]
    with pytest.raises(ExceptionGroup) as info:
        await session.start(inputs, outputs)
    assert [str(e) for e in info.value.exceptions] == [message]
    assert closes(log) == ["a", "b", "x", "y"]
    assert SUCCESS not in caplog.messages


async def test_the_first_close_failure_is_raised_and_the_others_logged(caplog):
    log = []
    session = ScriptedSession()
    inputs = [Input("a", log, [TERMINATION], fail="close")]
    outputs = [Output("x", log, fail="close"), Output("y", log)]
    with pytest.raises(ExceptionGroup) as info:
        await session.start(inputs, outputs)
    assert [str(e) for e in info.value.exceptions] == ["a close"]
    assert closes(log) == ["a", "x", "y"]
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert str(record.exc_info[1]) == "x close"


async def test_the_interruption_rule_and_the_streamer_order():
    log = []
    text = RealtimeEvent.output_text
    replies = [text("a"), after_outputs(1, then_end=False), INTERRUPT, text("dropped"), RealtimeEvent.output_audio(b"dropped"),
               RealtimeEvent.activity(RealtimeActivityType.TEXT_COMPLETE),
               RealtimeEvent.activity(RealtimeActivityType.INTERRUPTION), text("b"), after_outputs(4)]
    session = ScriptedSession(replies=replies)
    await session.start([Input("a", log)], [Output("x", log), Output("y", log)])
    expected = ["a", "text_complete", "interruption", "b"]
    assert [(e[1], e[2]) for e in log if e[0] == "handle"] == [
        (name, data) for data in expected for name in ("x", "y")]
    assert session.attempts[0][2].interruption is False


async def test_a_dead_output_streamer_is_dropped_alone(caplog):
    log = []
    replies = [RealtimeEvent.output_text(t) for t in "abc"] + [after_outputs(3)]
    session = ScriptedSession(replies=replies)
    live, dead = Output("y", log), Output("x", log, fail="cancel")
    await session.start([Input("a", log)], [live, dead])
    assert handled(log, "x") == ["a"]
    assert handled(log, "y") == ["a", "b", "c"]
    assert closes(log) == ["a", "y", "x"]
    assert any("'Output'" in m and "no further events" in m for m in caplog.messages)


async def test_queued_output_never_reaches_a_closed_streamer():
    log = []
    replies = [RealtimeEvent.output_text(str(i)) for i in range(50)]
    replies.append(after_outputs(0))
    session = ScriptedSession(replies=replies)
    await session.start([Input("a", log)], [Output("x", log, slow=True), Output("y", log, slow=True)])
    closed_at = log.index(("close", "x"))
    assert not any(e[0] == "handle" for e in log[closed_at:])


@pytest.mark.parametrize("end", ["quit", "failure", "cancellation"])
async def test_output_still_queued_is_handed_over_on_a_normal_end_only(end):
    log, running = [], {}

    async def finish(orchestrator):
        while not handled(log, "x"):
            await asyncio.sleep(0)
        if end == "quit":
            orchestrator.input_queue.put_nowait(TERMINATION)
        elif end == "cancellation":
            running["task"].cancel()
        else:
            raise OSError("connection lost")

    queued = [str(i) for i in range(20)]
    session = ScriptedSession(replies=[*map(RealtimeEvent.output_text, queued), finish])
    outputs = [Output("x", log, slow=True), Output("y", log, slow=True)]
    running["task"] = asyncio.ensure_future(session.start([Input("a", log)], outputs))
    if end == "quit":
        await running["task"]
        assert handled(log, "x") == handled(log, "y") == queued
    else:
        with pytest.raises((OSError, ExceptionGroup, asyncio.CancelledError)):
            await running["task"]
        assert len(handled(log, "x")) < len(queued)
    closed_at = log.index(("close", "x"))
    assert closes(log) == ["a", "x", "y"] and not any(e[0] == "handle" for e in log[closed_at:])


async def test_a_retried_attempt_starts_with_termination_clear():
    log = []

    async def first_attempt_fails(streamer):
        if len(session.attempts) == 1:
            streamer.state.set_terminated()
            raise OSError("device lost")
        await streamer.input_queue.put(TERMINATION)

    session = ScriptedSession(RetryConfig(max_retries=1, base_delay=0, jitter=False))
    await session.start([Input("a", log, [first_attempt_fails])], [Output("x", log)])
    (_, _, state1, clear1), (_, _, state2, clear2) = session.attempts
    assert state1 is state2 and clear1 is False and clear2 is False
    assert closes(log) == ["a", "x", "a", "x"]


async def test_an_outside_cancellation_is_no_success(caplog):
    caplog.set_level(logging.INFO)
    log = []
    session = ScriptedSession()
    task = asyncio.create_task(session.start([Input("a", log)], [Output("x", log)]))
    while ("initialize", "x") not in log:
        await asyncio.sleep(0)
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert closes(log) == ["a", "x"]
    assert SUCCESS not in caplog.messages


async def test_the_time_limit_is_no_success(caplog):
    caplog.set_level(logging.INFO)
    log = []
    session = ScriptedSession(RetryConfig(timeout=0.05))
    with pytest.raises(TimeoutError) as caught:
        await session.start([Input("a", log)], [Output("x", log)])
    # the limit that ran out is named
    assert str(caught.value) == "The call did not finish within 0.05 seconds (retry_config.timeout)."
    assert closes(log) == ["a", "x"]
    assert SUCCESS not in caplog.messages


# --- the orchestrator base's hooks ------------------------------------------------------


async def test_the_loops_started_are_those_the_class_has():
    class SendOnly(BaseRealtimeOrchestrator):
        async def _send_model_input(self):
            await self._next_input()

    names = [f.__name__ for f in SendOnly(*[None] * 8)._task_bodies()]
    assert names == ["_stream_output"]
    names = [f.__name__ for f in ScriptedOrchestrator(*[None] * 8)._task_bodies()]
    assert names == ["_receive_model_output", "_stream_output"]


async def test_next_input_passes_events_and_ends_at_termination():
    queue = asyncio.Queue()
    orchestrator = ScriptedOrchestrator(None, None, queue, None, [], [], RealtimeState(), None)
    interruption = RealtimeEvent.activity(RealtimeActivityType.INTERRUPTION)
    for event in (interruption, TERMINATION):
        queue.put_nowait(event)
    assert await orchestrator._next_input() is interruption
    with pytest.raises(asyncio.CancelledError):
        await orchestrator._next_input()
