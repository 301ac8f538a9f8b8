import logging

from ravu_core.logging import LoggerManager


def test_manager_is_shared_and_loggers_are_standard():
    assert LoggerManager() is LoggerManager()
    logger = LoggerManager().get_logger("tests.core.logging")
    assert logger is logging.getLogger("tests.core.logging")


def test_levels_finished_texts_and_percent_arguments(caplog):
    logger = LoggerManager().get_logger("tests.core.levels")
    caplog.set_level(logging.DEBUG, logger="tests.core.levels")
    logger.debug("plain %s")  # no arguments: the text is kept as written
    logger.info("found %d items in %s", 3, "box")
    logger.warning("careful")
    logger.error("failed: %r", "x")
    try:
        raise ValueError("inner")
    except ValueError:
        logger.exception("while handling")
    got = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert got == [
        (logging.DEBUG, "plain %s"),
        (logging.INFO, "found 3 items in box"),
        (logging.WARNING, "careful"),
        (logging.ERROR, "failed: 'x'"),
        (logging.ERROR, "while handling"),
    ]
    assert caplog.records[-1].exc_info[0] is ValueError
