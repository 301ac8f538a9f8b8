"""SnowflakeEMInvoker against fake `snowflake.connector` modules: one whose cursors run
statements to their end (execute, fetchall) and one with the connector's asynchronous
queries (execute_async, status polls, get_results_from_sfqid, abort_query)."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time
import types

import pytest

from ravu_inference.em_invoker import SnowflakeEMInvoker
from ravu_inference.exceptions import InvokerRuntimeError, ProviderInternalError

ROW = "SELECT {} AS idx, AI_EMBED(%s, %s)::ARRAY AS vector"


def vector_of(text):
    return [float(len(text)), float(sum(map(ord, text)) % 97)]


def statement(count):
    return "SELECT idx, vector FROM (" + " UNION ALL ".join(ROW.format(i) for i in range(count)) + ") ORDER BY idx"


class Database:
    """What the fake connector's connections share: every connect, statement, abort and
    close, and knobs for slow or failing work."""

    def __init__(self, asynchronous):
        self.asynchronous = asynchronous
        self.connects = []
        self.statements = []
        self.aborted = []
        self.closed_cursors = 0
        self.closed_connections = 0
        self.connect_failures = 0
        self.connect_delay = 0.0
        self.polls_until_done = 0  # status polls that still answer "RUNNING"
        self.hold = None  # a threading.Event the query waits for (asynchronous: until aborted)
        self.rows = None  # replaces the computed rows: rows(texts) -> rows
        self.status_error = None
        self.queries = {}  # query id -> status polls so far
        self.lock = threading.Lock()

    def run(self, command, params):
        assert command.count("%s") == len(params)
        with self.lock:
            self.statements.append((command, list(params)))
        texts = params[1::2]
        if self.rows is not None:
            return self.rows(texts)
        # JSON text and arrays both occur: alternate them.
        return [(i, json.dumps(vector_of(t)) if i % 2 else vector_of(t)) for i, t in enumerate(texts)]


class Cursor:
    def __init__(self, db):
        self.db = db
        self._rows = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        with self.db.lock:
            self.db.closed_cursors += 1

    def execute(self, command, params):
        if self.db.hold is not None:
            self.db.hold.wait(5)
        self._rows = self.db.run(command, params)
        return self

    def fetchall(self):
        return self._rows


class AsyncCursor(Cursor):
    def execute_async(self, command, params):
        self.sfqid = f"q{len(self.db.statements)}"
        self._pending = (command, params)
        self.db.queries[self.sfqid] = 0
        return {"queryId": self.sfqid}

    def get_results_from_sfqid(self, sfqid):
        assert sfqid == self.sfqid
        self._rows = self.db.run(*self._pending)

    def abort_query(self, sfqid):
        with self.db.lock:
            self.db.aborted.append(sfqid)
        return True


class Connection:
    def __init__(self, db, kwargs):
        self.db = db
        self.kwargs = kwargs

    def cursor(self):
        return (AsyncCursor if self.db.asynchronous else Cursor)(self.db)

    def close(self):
        self.db.closed_connections += 1


class AsyncConnection(Connection):
    def get_query_status_throw_if_error(self, sfqid):
        if self.db.status_error:
            raise self.db.status_error
        if sfqid in self.db.aborted:
            return "ABORTED"
        polls = self.db.queries[sfqid] = self.db.queries[sfqid] + 1
        if self.db.hold is not None and not self.db.hold.is_set():
            return "RUNNING"
        return "RUNNING" if polls <= self.db.polls_until_done else "SUCCESS"

    def is_still_running(self, status):
        return status == "RUNNING"


def install(monkeypatch, asynchronous):
    db = Database(asynchronous)

    def connect(**kwargs):
        time.sleep(db.connect_delay)
        with db.lock:
            db.connects.append(kwargs)
            if db.connect_failures:
                db.connect_failures -= 1
                raise ConnectionError("cannot reach the account")
        return (AsyncConnection if asynchronous else Connection)(db, kwargs)

    package = types.ModuleType("snowflake")
    connector = types.ModuleType("snowflake.connector")
    connector.connect = connect
    package.connector = connector
    monkeypatch.setitem(sys.modules, "snowflake", package)
    monkeypatch.setitem(sys.modules, "snowflake.connector", connector)
    return db


CONFIG = {"user": "u", "password": "secret", "account": "acme", "warehouse": "wh"}


@pytest.fixture(params=[False, True], ids=["plain", "async-query"])
def db(request, monkeypatch):
    return install(monkeypatch, request.param)


def invoker(**kwargs):
    return SnowflakeEMInvoker("snowflake-arctic-embed-m-v1.5", CONFIG, **kwargs)


@pytest.mark.parametrize("texts", [["one"], ["one", "two"], ["it's; DROP TABLE t; --", "\"q\" UNION ALL"]])
async def test_statement_binds_texts_and_restores_order(db, texts):
    vectors = await invoker().invoke(texts)
    assert vectors == [vector_of(t) for t in texts]
    (command, params), = db.statements
    assert command == statement(len(texts))
    assert params == [x for t in texts for x in ("snowflake-arctic-embed-m-v1.5", t)]
    assert db.connects == [CONFIG] and db.closed_cursors == 1


async def test_one_text_statement_exactly(db):
    assert await invoker().invoke("hello") == vector_of("hello")
    assert db.statements[0][0] == (
        "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(%s, %s)::ARRAY AS vector) ORDER BY idx")


async def test_batches_of_at_most_100_texts(db):
    texts = [f"text {i}" for i in range(250)]
    vectors = await invoker().invoke(texts, hyperparameters={"ignored": True})
    assert vectors == [vector_of(t) for t in texts]
    assert [len(p) // 2 for _, p in db.statements] == [100, 100, 50]
    assert [c for c, _ in db.statements] == [statement(100), statement(100), statement(50)]
    assert [p[1::2] for _, p in db.statements] == [texts[:100], texts[100:200], texts[200:]]
    assert len(db.connects) == 1


async def test_fused_tuple_becomes_two_rows(db):
    out = await invoker(vector_fuser="sum").invoke(("ab", "abcd"))
    assert out == [a + b for a, b in zip(vector_of("ab"), vector_of("abcd"))]
    assert len(db.statements[0][1]) == 4


async def test_empty_list_needs_no_connector():
    assert "snowflake.connector" not in sys.modules
    assert await invoker().invoke([]) == []


async def test_missing_connector_names_the_extra():
    with pytest.raises(InvokerRuntimeError) as info:
        await invoker().invoke("hello")
    assert "'snowflake'" in str(info.value.__cause__ or info.value.verbose())


def test_first_install_checks_from_many_threads_at_once():
    # Worker threads that all make the first call at once each get the install hint.
    script = """
import threading
from ravu_inference.em_invoker import SnowflakeEMInvoker
em = SnowflakeEMInvoker("e5-base-v2", connection_config={})
start, errors = threading.Barrier(8), []
def work():
    start.wait()
    try:
        em._embed_batch(["a"])
    except Exception as e:
        errors.append(str(e))
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(errors) == 8 and all("snowflake" in e for e in errors), errors
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=60)


async def test_non_text_fails_before_connecting(db):
    em = invoker()
    with pytest.raises(ValueError):
        await em.invoke(["text", 5])
    with pytest.raises(TypeError, match=r"only supports text \(str\) content, got int\.$"):
        await em._invoke(["text", 5], {})
    assert db.connects == [] and db.statements == []


async def test_concurrent_first_calls_open_one_connection(db):
    db.connect_delay = 0.05
    em = invoker()
    results = await asyncio.gather(*(em.invoke(f"t{i}") for i in range(6)))
    assert results == [vector_of(f"t{i}") for i in range(6)]
    assert len(db.connects) == 1


async def test_failed_connect_is_retried_by_the_next_call(db):
    db.connect_failures = 1
    em = invoker()
    with pytest.raises(InvokerRuntimeError):
        await em.invoke("a")
    assert await em.invoke("a") == vector_of("a")
    assert len(db.connects) == 2


async def test_release_closes_the_connection_and_the_next_call_reconnects(db):
    em = invoker()
    await em.invoke("a")
    await em.release_resources()
    assert db.closed_connections == 1 and em._connection is None
    await em.release_resources()  # nothing open: nothing to close
    assert db.closed_connections == 1
    await em.invoke("b")
    assert len(db.connects) == 2


def wrong_idx(texts):
    return [(1 - i, vector_of(t)) for i, t in enumerate(texts)]


@pytest.mark.parametrize("rows, message", [
    (wrong_idx, "idx 1 for item 0"),
    (lambda texts: [(0, vector_of(texts[0]))], "1 rows for 2 texts"),
    (lambda texts: [(i, vector_of(t)) for i, t in enumerate(texts + ["x"])], "3 rows for 2 texts"),
    (lambda texts: [(0, vector_of(texts[0])), (1, None)], "no vector for item 1"),
    (lambda texts: [(0, vector_of(texts[0])), (1, '{"a": 1}')], "no vector for item 1"),
    (lambda texts: [(0, vector_of(texts[0])), (1, [0.5, None])], "no vector of numbers for item 1: it is a list "
                                                                  "holding null at position 1"),
    (lambda texts: [(0, '["a", "b"]'), (1, vector_of(texts[1]))], "no vector of numbers for item 0: it is a list "
                                                                  "holding a text at position 0"),
    (lambda texts: [(0, vector_of(texts[0])), (True, vector_of(texts[1]))], "idx True for item 1"),
    (lambda texts: [(0, vector_of(texts[0])), (1,)], "without idx and vector for item 1"),
])
async def test_bad_rows_are_provider_errors(db, rows, message):
    db.rows = rows
    with pytest.raises(ProviderInternalError, match=message):
        await invoker().invoke(["a", "b"])


async def test_bad_rows_of_a_later_batch_name_the_item(db):
    db.rows = lambda texts: [(i, vector_of(t)) for i, t in enumerate(texts)] if len(texts) == 100 else wrong_idx(texts)
    with pytest.raises(ProviderInternalError, match="for item 100"):
        await invoker().invoke([f"t{i}" for i in range(102)])


# --- asynchronous queries -----------------------------------------------------------


@pytest.fixture
def adb(monkeypatch):
    return install(monkeypatch, True)


async def test_query_is_polled_until_done(adb):
    adb.polls_until_done = 3
    assert await invoker().invoke("slow") == vector_of("slow")
    assert adb.queries["q0"] == 4 and adb.aborted == []


async def wait_for(condition, seconds=2.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


async def test_cancelled_call_aborts_its_query(adb):
    adb.hold = threading.Event()
    task = asyncio.ensure_future(invoker().invoke("long"))
    await wait_for(lambda: adb.queries.get("q0", 0) > 0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await wait_for(lambda: adb.aborted == ["q0"] and adb.closed_cursors == 1)
    assert adb.statements == []  # results never fetched


async def test_time_limit_aborts_the_query(adb):
    adb.hold = threading.Event()
    with pytest.raises(TimeoutError):
        await invoker(retry_config={"timeout": 0.2}).invoke("long")
    await wait_for(lambda: adb.aborted == ["q0"])


async def test_failed_query_status_is_raised_and_the_query_released(adb):
    adb.status_error = RuntimeError("000630 (57014): Statement reached its statement or warehouse timeout")
    with pytest.raises(InvokerRuntimeError, match="57014"):
        await invoker().invoke("x")
    await wait_for(lambda: adb.aborted == ["q0"] and adb.closed_cursors == 1)


async def test_plain_cursor_cancelled_call_drops_its_result(monkeypatch):
    db = install(monkeypatch, False)
    db.hold = threading.Event()
    em = invoker()
    task = asyncio.ensure_future(em.invoke("long"))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    db.hold.set()
    await wait_for(lambda: db.closed_cursors == 1)
    assert await em.invoke("next") == vector_of("next")
