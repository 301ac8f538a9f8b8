import asyncio
import logging
import math

import pytest

from ravu_inference.exceptions import BaseInvokerError, InvokerRuntimeError, OperationUnsupportedError
from ravu_inference.lm_invoker.operations.batch_operations import BatchOperations
from ravu_inference.lm_invoker.operations.batch_operations.batch_operations import (
    DEFAULT_STATUS_CHECK_INTERVAL)
from ravu_inference.schema.enums import BatchStatus

ALL = frozenset({"create", "status", "retrieve", "list", "cancel", "invoke"})
LOGGER = "tests.lm_invoker.operations"


class FakeBatches(BatchOperations):
    """A provider's batch namespace scripted with the statuses its job reports."""

    _supported_methods = ALL

    def __init__(self, invoker, statuses, batch_id="batch-1", cancel_error=None):
        super().__init__(invoker)
        self.statuses = list(statuses)
        self.batch_id = batch_id
        self.cancel_error = cancel_error
        self.calls = []
        self.status_times = []

    async def create(self, requests, hyperparameters=None):
        self.calls.append(("create", requests, hyperparameters))
        return self.batch_id

    async def status(self, batch_id):
        self.calls.append(("status", batch_id))
        self.status_times.append(asyncio.get_running_loop().time())
        status = self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]
        if isinstance(status, BaseException):
            raise status
        return status

    async def retrieve(self, batch_id, **kwargs):
        self.calls.append(("retrieve", batch_id, kwargs))
        return {"r1": "out-1"}

    async def cancel(self, batch_id):
        self.calls.append(("cancel", batch_id))
        if self.cancel_error:
            raise self.cancel_error

    def names(self):
        return [call[0] for call in self.calls]


def failure_records(caplog):
    return [r for r in caplog.records
            if r.name == LOGGER and r.getMessage().startswith("LM batch invocation failed:\n")]


async def test_job_finished_at_the_first_check_is_collected_without_sleeping(invoker):
    batches = FakeBatches(invoker, [BatchStatus.FINISHED])
    loop = asyncio.get_running_loop()
    start = loop.time()
    assert await batches.invoke({"r1": "hi"}, {"temperature": 0}, 30.0) == {"r1": "out-1"}
    assert loop.time() - start < 5
    assert batches.calls == [("create", {"r1": "hi"}, {"temperature": 0}),
                             ("status", "batch-1"), ("retrieve", "batch-1", {})]


@pytest.mark.parametrize("running,finished", [
    (BatchStatus.IN_PROGRESS, BatchStatus.FINISHED),
    ("in_progress", "finished"),
])
async def test_polls_at_the_interval_until_finished(invoker, running, finished):
    batches = FakeBatches(invoker, [running, running, finished])
    await batches.invoke({"r1": "hi"}, status_check_interval=0.05)
    assert batches.names() == ["create", "status", "status", "status", "retrieve"]
    gaps = [b - a for a, b in zip(batches.status_times, batches.status_times[1:])]
    assert all(0.045 <= gap < 1.0 for gap in gaps), gaps


async def test_zero_interval_still_yields_to_other_tasks(invoker):
    batches = FakeBatches(invoker, [BatchStatus.IN_PROGRESS] * 3 + [BatchStatus.FINISHED])
    ticks = []

    async def ticker():
        for _ in range(3):
            ticks.append(len(batches.status_times))
            await asyncio.sleep(0)

    await asyncio.gather(batches.invoke({}, status_check_interval=0), ticker())
    assert len(batches.status_times) == 4 and ticks[-1] < 4


@pytest.mark.parametrize("max_iterations,checks", [(0, 0), (1, 1), (3, 3)])
async def test_iteration_limit_fails_and_cancels_the_running_job(invoker, caplog,
                                                                  max_iterations, checks):
    batches = FakeBatches(invoker, [BatchStatus.IN_PROGRESS])
    with pytest.raises(InvokerRuntimeError) as caught:
        await batches.invoke({}, status_check_interval=0, max_iterations=max_iterations)
    error = caught.value
    assert error.message == (f"[BedrockLMInvoker] Batch 'batch-1' reached the maximum number "
                             f"of iterations: {max_iterations}.")
    assert error.debug_info["batch_id"] == "batch-1"
    assert batches.names() == ["create"] + ["status"] * checks + ["cancel"]
    [record] = failure_records(caplog)
    assert record.levelno == logging.ERROR and "batch_id: batch-1" in record.getMessage()


@pytest.mark.parametrize("status,shown,cancelled", [
    (BatchStatus.CANCELING, "<BatchStatus.CANCELING: 'canceling'>", False),
    (BatchStatus.FAILED, "<BatchStatus.FAILED: 'failed'>", False),
    (BatchStatus.EXPIRED, "<BatchStatus.EXPIRED: 'expired'>", False),
    (BatchStatus.UNKNOWN, "<BatchStatus.UNKNOWN: 'unknown'>", False),
    ("paused", "'paused'", False),
])
async def test_ended_statuses_fail_at_once(invoker, status, shown, cancelled):
    batches = FakeBatches(invoker, [status])
    loop = asyncio.get_running_loop()
    start = loop.time()
    with pytest.raises(InvokerRuntimeError) as caught:
        await batches.invoke({}, status_check_interval=30)
    assert loop.time() - start < 5
    assert caught.value.message == f"[BedrockLMInvoker] Batch 'batch-1' ended with status: {shown}"
    assert ("cancel" in batches.names()) is cancelled


async def test_batch_id_with_a_single_quote_is_shown_in_double_quotes(invoker):
    batches = FakeBatches(invoker, [BatchStatus.FAILED], batch_id="it's")
    with pytest.raises(InvokerRuntimeError, match='Batch "it\'s" ended with status'):
        await batches.invoke({})


async def test_deadline_cancels_the_job_and_raises_timeout_unlogged(invoker, caplog):
    batches = FakeBatches(invoker, [BatchStatus.IN_PROGRESS])
    loop = asyncio.get_running_loop()
    start = loop.time()
    with pytest.raises(TimeoutError) as caught:
        await batches.invoke({}, status_check_interval=0.05, timeout=0.2)
    elapsed = loop.time() - start
    assert 0.19 <= elapsed < 2
    assert str(caught.value) == "Batch 'batch-1' did not finish within 0.2 seconds."
    assert batches.names()[-1] == "cancel" and batches.names().count("cancel") == 1
    assert failure_records(caplog) == []


async def test_timeout_from_a_request_passes_unchanged(invoker, caplog):
    raised = TimeoutError("status timed out")
    batches = FakeBatches(invoker, [raised])
    with pytest.raises(TimeoutError) as caught:
        await batches.invoke({})
    assert caught.value is raised
    assert batches.names() == ["create", "status", "cancel"]
    assert failure_records(caplog) == []


async def test_each_request_is_retried_on_its_own_without_a_second_job(make_invoker):
    invoker = make_invoker(max_retries=2)
    batches = FakeBatches(invoker, [ConnectionError("reset"), BatchStatus.IN_PROGRESS,
                                    ConnectionError("reset"), BatchStatus.FINISHED])
    assert await batches.invoke({}, status_check_interval=0) == {"r1": "out-1"}
    assert batches.names().count("create") == 1
    assert batches.names().count("status") == 4
    assert "cancel" not in batches.names()


async def test_the_run_is_not_bound_by_the_per_call_time_limit(make_invoker):
    invoker = make_invoker()
    invoker.retry_config = invoker.retry_config.model_copy(update={"timeout": 0.1})
    batches = FakeBatches(invoker, [BatchStatus.IN_PROGRESS] * 3 + [BatchStatus.FINISHED])
    assert await batches.invoke({}, status_check_interval=0.05, timeout=5) == {"r1": "out-1"}


async def test_provider_error_is_resolved_with_the_batch_id(invoker, caplog):
    raised = ValueError("provider said no")
    batches = FakeBatches(invoker, [raised])
    with pytest.raises(BaseInvokerError) as caught:
        await batches.invoke({})
    error = caught.value
    assert error.class_name == "BedrockLMInvoker"
    assert error.__cause__ is raised
    assert error.debug_info["batch_id"] == "batch-1"
    assert batches.names() == ["create", "status", "cancel"]
    [record] = failure_records(caplog)
    assert record.getMessage() == "LM batch invocation failed:\n" + error.verbose()


async def test_failed_cancel_is_logged_and_the_run_failure_kept(make_invoker, caplog):
    batches = FakeBatches(make_invoker(), [BatchStatus.IN_PROGRESS],
                          cancel_error=RuntimeError("cannot cancel"))
    with pytest.raises(InvokerRuntimeError, match="maximum number of iterations"):
        await batches.invoke({}, max_iterations=0)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert "Failed to cancel batch 'batch-1': cannot cancel" in warnings


async def test_provider_without_cancel_is_not_asked_to_cancel(invoker):
    class NoCancel(FakeBatches):
        _supported_methods = ALL - {"cancel"}

    batches = NoCancel(invoker, [BatchStatus.IN_PROGRESS])
    with pytest.raises(InvokerRuntimeError):
        await batches.invoke({}, max_iterations=0)
    assert batches.names() == ["create"]


async def test_cancelling_the_task_cancels_the_job(invoker):
    batches = FakeBatches(invoker, [BatchStatus.IN_PROGRESS])
    task = asyncio.ensure_future(batches.invoke({}, status_check_interval=10))
    while not batches.status_times:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert batches.names() == ["create", "status", "cancel"]


async def test_base_namespace_refuses_through_invoke(invoker, caplog):
    namespace = BatchOperations(invoker)
    assert namespace.supported_methods == frozenset()
    with pytest.raises(OperationUnsupportedError) as caught:
        await namespace.invoke({"r1": "hi"})
    error = caught.value
    assert error.message == ("[BedrockLMInvoker] 'BedrockLMInvoker' does not support "
                             "`batch.create()`.")
    assert error.__cause__ is None and "batch_id" not in error.debug_info
    assert len(failure_records(caplog)) == 1


@pytest.mark.parametrize("kwargs,text", [
    ({"status_check_interval": -1}, "`status_check_interval` must be a non-negative number"),
    ({"status_check_interval": math.nan}, "`status_check_interval` must be a non-negative number"),
    ({"timeout": 0}, "`timeout` must be a positive number of seconds or None."),
])
async def test_bad_arguments_are_refused_before_a_job_is_created(invoker, kwargs, text):
    batches = FakeBatches(invoker, [BatchStatus.FINISHED])
    with pytest.raises(ValueError, match=text):
        await batches.invoke({}, **kwargs)
    assert batches.calls == []


async def test_private_loop_runs_the_same_steps(invoker):
    batches = FakeBatches(invoker, [BatchStatus.FINISHED])
    assert await batches._invoke({"r1": "x"}, None, 0, None) == {"r1": "out-1"}
    assert DEFAULT_STATUS_CHECK_INTERVAL == 2.0


def test_map_batch_status(invoker, caplog):
    namespace = BatchOperations(invoker)
    table = {"ended": BatchStatus.EXPIRED, "void": None}
    assert namespace._map_batch_status("ended", table) is BatchStatus.EXPIRED
    assert caplog.records == []
    for status in ("void", "Ended", "it's"):
        assert namespace._map_batch_status(status, table) is BatchStatus.UNKNOWN
    assert [r.getMessage() for r in caplog.records] == [
        f"Found unknown processing status: {s!r}. Assigning 'BatchStatus.UNKNOWN'."
        for s in ("void", "Ended", "it's")]
