import pytest

from ravu_core.component import Component, main


class Adder(Component):
    @main
    async def add(self, a, b=1):
        return a + b


class SyncEntry(Component):
    @main
    def compute(self, x):
        return x * 10


class Child(Adder):
    pass


class Overriding(Adder):
    @main
    async def other(self, a):
        return -a


@pytest.mark.parametrize(
    ("component", "kwargs", "expected"),
    [(Adder(), {"a": 1, "b": 2}, 3), (SyncEntry(), {"x": 2}, 20), (Child(), {"a": 5}, 6),
     (Overriding(), {"a": 5}, -5)],
)
async def test_run_calls_the_entry_method_with_keywords(component, kwargs, expected):
    assert await component.run(**kwargs) == expected


async def test_missing_or_ambiguous_entry_method():
    class Empty(Component):
        pass

    with pytest.raises(TypeError, match="Empty has no method marked with @main"):
        await Empty().run()
    with pytest.raises(TypeError, match="more than one method"):
        class Twice(Component):
            @main
            def a(self):
                pass

            @main
            def b(self):
                pass


async def test_entry_method_errors_reach_the_caller():
    class Failing(Component):
        @main
        async def go(self):
            raise LookupError("no")

    with pytest.raises(LookupError):
        await Failing().run()


def test_instance_logger_is_named_after_the_class_and_can_be_replaced():
    import logging

    class Worker(Component):
        pass

    worker = Worker()
    assert worker._logger is logging.getLogger("Worker") and worker._logger is worker._logger
    worker._logger = logging.getLogger("mine")
    assert worker._logger.name == "mine" and Worker()._logger.name == "Worker"
