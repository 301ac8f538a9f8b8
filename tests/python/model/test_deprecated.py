import datetime
import logging
import threading

import pytest

from ravu_inference.model.deprecated import Deprecated


@pytest.fixture(autouse=True)
def fresh_warnings():
    Deprecated.reset_warnings()
    yield
    Deprecated.reset_warnings()


def warnings_of(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


def make_table():
    class Table:
        OLD = Deprecated.superseded("old-model", "new-model")
        TWIN = Deprecated.superseded("old-model", "new-model")
        NEW = "new-model"

    return Table


@pytest.mark.parametrize(
    "factory, args, reason",
    [
        ("retired", ("m", datetime.date(2026, 8, 1)), "Retired August 01, 2026."),
        ("retired", ("m", datetime.date(2026, 6, 15)), "Retired June 15, 2026."),
        ("superseded", ("m", "gemini-embedding-001"), "Superseded by gemini-embedding-001."),
        ("preview", ("m", "gemini-embedding-001"), "Superseded by gemini-embedding-001."),
        ("superseded", ("m", "grok-4.5 / grok-4.6"), "Superseded by grok-4.5 / grok-4.6."),
    ],
)
def test_factories_fix_the_reason(factory, args, reason):
    d = getattr(Deprecated, factory)(*args)
    assert type(d) is Deprecated
    assert (d.value, d.reason, d.name) == ("m", reason, "")


def test_first_read_warns_once_on_the_table_module_logger(caplog):
    caplog.set_level(logging.WARNING)
    Table = make_table()
    assert Table.OLD == "old-model" and type(Table.__dict__["OLD"]) is Deprecated
    assert Table().OLD == "old-model"  # an instance read shares the de-duplication
    assert Table.OLD == "old-model"
    assert Table.NEW == "new-model"
    assert warnings_of(caplog) == [
        (__name__, logging.WARNING,
         "Model constant 'Table.OLD' (old-model) is deprecated. Superseded by new-model.")]


def test_each_descriptor_warns_under_its_own_name_and_reset_warns_again(caplog):
    caplog.set_level(logging.WARNING)
    Table = make_table()
    Table.OLD, Table.TWIN, Table.OLD
    Deprecated.reset_warnings()
    Table.OLD
    assert [m for _, _, m in warnings_of(caplog)] == [
        "Model constant 'Table.OLD' (old-model) is deprecated. Superseded by new-model.",
        "Model constant 'Table.TWIN' (old-model) is deprecated. Superseded by new-model.",
        "Model constant 'Table.OLD' (old-model) is deprecated. Superseded by new-model.",
    ]
    d = Table.__dict__["OLD"]
    assert (d.value, d.reason, d.name) == ("old-model", "Superseded by new-model.", "Table.OLD")


def test_an_unbound_descriptor_warns_on_every_read(caplog):
    caplog.set_level(logging.WARNING)

    class Table:
        pass

    Table.LATE = Deprecated.retired("late", datetime.date(2026, 1, 2))
    assert Table.LATE == "late" and Table.LATE == "late"
    assert [m for _, _, m in warnings_of(caplog)] == [
        "Model constant '' (late) is deprecated. Retired January 02, 2026."] * 2


def test_a_subclass_elsewhere_logs_on_its_own_module_under_the_defining_name(caplog):
    from ravu_inference.model import GoogleEM

    caplog.set_level(logging.WARNING)
    Sub = type("Sub", (GoogleEM,), {"__module__": "elsewhere.tables"})
    assert Sub.TEXT_EMBEDDING_005 == "text-embedding-005"
    GoogleEM.TEXT_EMBEDDING_005
    assert warnings_of(caplog) == [
        ("elsewhere.tables", logging.WARNING,
         "Model constant 'GoogleEM.TEXT_EMBEDDING_005' (text-embedding-005) is deprecated. "
         "Superseded by gemini-embedding-001.")]


def test_a_failing_log_call_reaches_the_reader_and_is_retried(monkeypatch):
    Table = make_table()
    logger = logging.getLogger(__name__)
    calls = []

    def broken(message):
        calls.append(message)
        if len(calls) == 1:
            raise RuntimeError("handler down")

    monkeypatch.setattr(logger, "warning", broken)
    with pytest.raises(RuntimeError, match="handler down"):
        Table.OLD
    assert Table.OLD == "old-model" and Table.OLD == "old-model"
    assert len(calls) == 2


def test_writes_replace_or_hide_the_descriptor():
    Table = make_table()
    t = Table()
    t.OLD = "mine"
    assert t.OLD == "mine" and type(Table.__dict__["OLD"]) is Deprecated
    Table.OLD = "plain"
    assert Table.OLD == "plain"


def test_concurrent_first_reads_stop_warning_afterwards(caplog):
    caplog.set_level(logging.WARNING)
    Table = make_table()
    threads = [threading.Thread(target=lambda: [Table.OLD for _ in range(200)]) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    first = len(caplog.records)
    assert 1 <= first <= 8
    Table.OLD
    assert len(caplog.records) == first
