import pytest

from ravu_inference.output_transformer import IdentityOutputTransformer, OutputTransformerChain
from ravu_inference.schema.events import ResponseEvent
from ravu_inference.schema.lm_output import LMOutput, LMOutputItem


class Stage(IdentityOutputTransformer):
    """Records what it sees; "split" becomes two events, "stop" none."""

    def __init__(self, name, log):
        super().__init__()
        self.name, self.log = name, log

    def transform(self, output):
        self.log.append((self.name, output))
        return output

    def _transform_event(self, event):
        self.log.append((self.name, event.value))
        if event.value == "split":
            return [ResponseEvent.content("i", "left"), ResponseEvent.content("i", "right")]
        if event.value == "stop":
            return []
        if event.value == "boom":
            raise RuntimeError("stage failed")
        return [event]


async def test_empty_chain_passes_through(recorder):
    output = LMOutput(outputs=[LMOutputItem(type="text", output="a")])
    before = output.outputs
    chain = OutputTransformerChain([], recorder.emitter)
    assert chain.transform(output) is output and output.outputs is before
    event = ResponseEvent.content("i", "x")
    await chain.emit(event)
    assert recorder.events == [event] and recorder.events[0] is event


async def test_emit_runs_stage_by_stage_before_emitting(recorder):
    log = []
    chain = OutputTransformerChain([Stage("1", log), Stage("2", log)], recorder.emitter)
    await chain.emit(ResponseEvent.content("i", "split"))
    assert log == [("1", "split"), ("2", "left"), ("2", "right")]
    assert [e.value for e in recorder.events] == ["left", "right"]
    log.clear()
    await chain.emit(ResponseEvent.content("i", "stop"))
    assert log == [("1", "stop")] and len(recorder.events) == 2


async def test_failures_in_emit(make_recorder):
    log = []
    sink = make_recorder(fail_on="response")
    chain = OutputTransformerChain([Stage("1", log)], sink.emitter)
    with pytest.raises(RuntimeError, match="stage failed"):
        await chain.emit(ResponseEvent.content("i", "boom"))
    with pytest.raises(RuntimeError, match="sink down"):
        await chain.emit(ResponseEvent.content("i", "split"))
    assert sink.events == []
    with pytest.raises(ValueError, match="^Event emitter must be set to emit events.$"):
        await OutputTransformerChain([]).emit(ResponseEvent.content("i", "x"))


def test_transform_applies_each_public_transform_in_order():
    log = []
    stages = [Stage(str(n), log) for n in range(3)]
    chain = OutputTransformerChain(stages)
    assert chain.transformers is stages
    output = LMOutput()
    assert chain.transform(output) is output
    assert [name for name, _ in log] == ["0", "1", "2"] and all(o is output for _, o in log)


def test_mark_first_chunk_calls_back_once():
    calls = []
    chain = OutputTransformerChain([], first_chunk_callback=lambda: calls.append(1))
    chain.mark_first_chunk()
    chain.mark_first_chunk()
    assert calls == [1]
    OutputTransformerChain([]).mark_first_chunk()

    def fail():
        raise RuntimeError("span closed")

    failing = OutputTransformerChain([], first_chunk_callback=fail)
    with pytest.raises(RuntimeError):
        failing.mark_first_chunk()
    failing.mark_first_chunk()

    reentrant = []
    chain = OutputTransformerChain([], first_chunk_callback=lambda: reentrant.append(chain.mark_first_chunk()))
    chain.mark_first_chunk()
    assert reentrant == [None]


async def test_flush_passes_held_events_through_later_transformers(recorder):
    log = []

    class Holder(IdentityOutputTransformer):
        def flush_events(self):
            return [ResponseEvent.content("i", "split")]

    chain = OutputTransformerChain([Holder(), Stage("2", log)], recorder.emitter)
    await chain.flush()
    assert log == [("2", "split")]
    assert [e.value for e in recorder.events] == ["left", "right"]
    await OutputTransformerChain([Holder()]).flush()  # no stream: nothing to emit
