"""The crash fuzzer's worker: a fork server over every module of both packages.

Run as `python driver.py SETTINGS_JSON`. It imports ravu_core, ravu_inference and every
module they create on first import, prints `modules <json list>`, then reads commands
from stdin:

    run JOB MODULE START DEAD PROGRESS_FILE LOG_FILE     (tab-separated)
    quit

For `run` it forks a child that calls everything MODULE defines with a table of odd
arguments, from call number START on, never making the calls numbered in DEAD (a comma
list: the calls that killed an earlier child), and answers `started JOB PID`; when the
child ends it answers `exit JOB STATUS` (os.waitpid's status). Before each call the child
appends `N<TAB>callable<TAB>call` to PROGRESS_FILE, and `done` after the last, so the
parent knows the call a crashed child was in and resumes after it in a new child. A
Python exception is a pass: only the death of the process, or a hang, is a finding.
"""

import asyncio
import gc
import inspect
import json
import math
import os
import select
import sys
import types

PACKAGES = ("ravu_core", "ravu_inference")
OURS = PACKAGES + ("ravu_rt",)
LOOPBACK = {"127.0.0.1", "::1", "localhost"}

SETTINGS = {
    "drive_seconds": 0.05,  # how long an awaitable or async iterator is driven
    "skip": [],  # calls not made, by label or by callable (known crash sites awaiting a fix)
}


# --- the table of odd arguments ------------------------------------------------------


class Opaque:
    """An object of no type the library knows."""

    def __repr__(self):
        return "object()"


class LongText(str):
    def __repr__(self):
        return "'x' * 100000"


ODD = [
    None,
    0,
    -1,
    2**70,
    1.5,
    math.nan,
    -math.inf,
    True,
    "",
    "x",
    LongText("x" * 100000),
    b"",
    b"\x00\xff",
    [],
    {},
    (),
    [[[None]], {"a": ()}],
    {"a": {"b": [None, {}]}},
    Opaque(),
]
# The values tried for each parameter by name, and for property setters.
ODD_BY_NAME = [None, -1, math.nan, "x", b"\x00\xff", [], {"a": [None]}, Opaque()]


def show(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def label_of(target, args=(), kwargs=None):
    parts = [show(a) for a in args] + [f"{k}={show(v)}" for k, v in (kwargs or {}).items()]
    return f"{target}({', '.join(parts)})"


def parameters(fn):
    """(required positional count, names that can be passed by keyword), or None."""
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    required, names = 0, []
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is p.empty:
            required += 1
        if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            names.append(p.name)
    return required, names


def argument_rows(fn):
    """The (args, kwargs) a callable is tried with."""
    rows = [((), {})]
    rows += [((v,), {}) for v in ODD]
    required, names = parameters(fn) or (0, [])
    if required > 1:
        rows += [((v,) * required, {}) for v in ODD]
    rows.append(((None,) * 8, {}))
    rows.append(((), {"zz_unknown": None}))
    for name in names[:12]:
        rows += [((), {name: v}) for v in ODD_BY_NAME]
    return rows


# --- what a module defines -------------------------------------------------------------


def is_ours(obj):
    module = getattr(obj, "__module__", None)
    return isinstance(module, str) and module.split(".")[0] in OURS


def owners(modules):
    """id(object) -> the one module it is fuzzed in: its __module__ when that module holds
    it, else the first module (by name) that does."""
    owner = {}
    for name in modules:
        for value in vars(sys.modules[name]).values():
            if isinstance(value, types.ModuleType) or not is_ours(value):
                continue
            home = sys.modules.get(value.__module__)
            if home is not None and any(v is value for v in vars(home).values()):
                owner.setdefault(id(value), value.__module__)
            else:
                owner.setdefault(id(value), name)
    return owner


MEMBERS = {}


def our_members(cls, own_only):
    """(name, raw attribute) of the class's members defined by our classes, as they were
    before any call: calls may add some, and every child must see the same list."""
    key = (cls, own_only)
    if key not in MEMBERS:
        members, seen = [], set()
        for klass in cls.__mro__:
            if own_only and klass is not cls:
                break
            if not is_ours(klass):
                continue
            for name, raw in list(vars(klass).items()):
                if name in seen or name in ("__dict__", "__weakref__", "__module__", "__doc__"):
                    continue
                seen.add(name)
                members.append((name, raw))
        MEMBERS[key] = members
    return MEMBERS[key]


def remember_members(modules):
    for name in modules:
        MODULE_ITEMS[name] = list(vars(sys.modules[name]).items())
        for value in list(vars(sys.modules[name]).values()):
            for cls in (value, type(value)):
                if isinstance(cls, type) and is_ours(cls):
                    our_members(cls, own_only=True)
                    our_members(cls, own_only=False)


class Call:
    """One call the child makes: `fn(*args, **kwargs)`. A call that `builds` keeps its
    result for the calls after it, and is made again when a child resumes."""

    def __init__(self, target, fn, args=(), kwargs=None, builds=False, label=None):
        self.target, self.fn, self.args, self.kwargs = target, fn, args, kwargs or {}
        self.label = label or label_of(target, args, kwargs)
        self.builds, self.result = builds, None


MODULE_ITEMS = {}


def tried(target, get):
    """The calls of what `get()` returns, with every argument row. Getting it and reading
    its signature run our code too, so they are a call of their own."""

    def look_up():
        member = get()
        return (member, argument_rows(member)) if callable(member) else None

    found = Call(target, look_up, builds=True, label=target)
    yield found
    if found.result is not None:
        member, rows = found.result
        for args, kwargs in rows:
            yield Call(target, member, args, kwargs)


def calls(module_name, owner):
    for name, value in MODULE_ITEMS[module_name]:
        if isinstance(value, types.ModuleType) or owner.get(id(value)) != module_name:
            continue
        path = f"{module_name}.{name}"
        if isinstance(value, type):
            yield from class_calls(path, value)
        elif callable(value):
            yield from tried(path, lambda v=value: v)
        if is_ours(type(value)) and not isinstance(value, (type, types.FunctionType)):
            yield from instance_calls(path, value)


def class_calls(path, cls):
    instances = []
    for call in tried(path, lambda: cls):
        call.builds = call.builds or not instances
        yield call
        if type(call.result) is cls and not instances:
            instances.append((call.label, call.result))
    for builder, fn in ((f"{path}.__new__({cls.__name__})", lambda: cls.__new__(cls)),
                        (f"{path}.model_construct()", getattr(cls, "model_construct", None))):
        if fn is None:
            continue
        call = Call(builder, fn, builds=True, label=builder)
        yield call
        if call.result is not None:
            instances.append((builder, call.result))
    # Members called through the class, so `self` is an odd argument too.
    for name, raw in our_members(cls, own_only=True):
        if not isinstance(raw, (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
            yield from tried(f"{path}.{name}", lambda n=name: getattr(cls, n))
    for label, instance in instances:
        yield from instance_calls(label, instance)


def instance_calls(label, instance):
    for name, raw in our_members(type(instance), own_only=False):
        where = f"{label}.{name}"
        if isinstance(raw, (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
            yield Call(where, getattr, (instance, name), label=where)
            if getattr(raw, "fset", True) is not None:
                for v in ODD_BY_NAME:
                    yield Call(where, setattr, (instance, name, v), label=f"{where} = {show(v)}")
        elif not isinstance(raw, (staticmethod, classmethod)) and name != "__init_subclass__":
            yield from tried(where, lambda n=name: getattr(instance, n))


# --- running the calls ------------------------------------------------------------------


async def drive(result, seconds):
    """Steps an awaitable or an async iterator for a moment, then cancels it."""

    async def steps():
        if inspect.isawaitable(result):
            await result
        elif hasattr(result, "__anext__"):
            for _ in range(3):
                await result.__anext__()

    try:
        await asyncio.wait_for(steps(), seconds)
    except BaseException as e:  # noqa: BLE001 - any Python exception is a pass
        if isinstance(e, KeyboardInterrupt):
            raise
    aclose = getattr(result, "aclose", None)
    if callable(aclose) and not isinstance(result, type):
        try:
            await asyncio.wait_for(aclose(), seconds)
        except BaseException as e:  # noqa: BLE001
            if isinstance(e, KeyboardInterrupt):
                raise


async def run(module_name, start, dead, progress, owner):
    skip = set(SETTINGS["skip"])
    seconds = SETTINGS["drive_seconds"]
    for n, call in enumerate(calls(module_name, owner)):
        # Calls that build an instance are made again: later calls use it.
        if n < start and not call.builds or n in dead or skip & {call.label, call.target}:
            continue
        line = f"{n}\t{call.target[:300]}\t{call.label[:400]}\n"
        os.write(progress, line.encode("utf-8", "backslashreplace"))
        try:
            result = call.fn(*call.args, **call.kwargs)
            if call.builds:
                call.result = result
            if inspect.isawaitable(result) or hasattr(result, "__anext__"):
                await drive(result, seconds)
        except BaseException as e:  # noqa: BLE001 - any Python exception is a pass
            if isinstance(e, KeyboardInterrupt):
                raise
        result = None
        if n % 200 == 0:
            gc.collect()
    gc.collect()


def child(module_name, start, dead, progress_path, log_path, owner):
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(log, 1)
    os.dup2(log, 2)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    sys.stdin = open(os.devnull)
    progress = os.open(progress_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.set_exception_handler(lambda loop, context: None)
    loop.run_until_complete(run(module_name, start, dead, progress, owner))
    tasks = asyncio.all_tasks(loop)
    for task in tasks:
        task.cancel()
    if tasks:
        loop.run_until_complete(asyncio.wait(tasks, timeout=1))
    loop.close()
    gc.collect()
    os.write(progress, b"done\n")


# --- the fork server ---------------------------------------------------------------------


def refuse_network(event, args):
    """Audit hook: Python code reaches no host but this one."""
    if event == "socket.connect":
        address = args[1]
        if isinstance(address, tuple) and address and address[0] not in LOOPBACK:
            raise ConnectionRefusedError(f"the crash fuzzer reaches no network: {address!r}")
    elif event == "socket.getaddrinfo" and args[0] not in LOOPBACK and args[0] is not None:
        raise OSError(f"the crash fuzzer resolves no host name: {args[0]!r}")


def every_module():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts"))
    from package_walk import import_all

    def note(name, e):  # an optional library may be missing
        print(f"note {name}: {type(e).__name__}: {e}", flush=True)

    return import_all(note)


def serve():
    sys.addaudithook(refuse_network)
    modules = every_module()
    owner = owners(modules)
    remember_members(modules)
    print("modules " + json.dumps(modules), flush=True)
    jobs = {}
    commands = b""
    while True:
        ready, _, _ = select.select([0], [], [], 0.01)
        if ready:
            data = os.read(0, 65536)
            if not data:
                break
            commands += data
        while b"\n" in commands:
            line, commands = commands.split(b"\n", 1)
            words = line.decode().split("\t")
            if words[0] == "quit":
                return
            job, module_name, start, dead, progress_path, log_path = words[1:]
            dead = {int(n) for n in dead.split(",") if n}
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    child(module_name, int(start), dead, progress_path, log_path, owner)
                except BaseException:  # noqa: BLE001
                    import traceback

                    traceback.print_exc()
                    code = 3
                os._exit(code)
            jobs[pid] = job
            print(f"started {job} {pid}", flush=True)
        while jobs:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                break
            print(f"exit {jobs.pop(pid)} {status}", flush=True)


if __name__ == "__main__":
    SETTINGS.update(json.loads(sys.argv[1]))
    serve()
