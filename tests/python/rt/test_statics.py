"""Once-per-process Python values in C++ statics, and the threads that race to them."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CHECK = ROOT / "scripts" / "check_statics.py"


def run_check(*paths):
    return subprocess.run([sys.executable, str(CHECK), *map(str, paths)],
                          capture_output=True, text=True, timeout=60)


def test_sources_hold_no_static_initialised_by_python():
    done = run_check()
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize("code, refused", [
    ('static rt::py::Immortal loads = rt::py::lookup("json.loads");', True),
    ('static Immortal m = import("typing");', True),
    ('static rt::py::Immortal get(rt::py::lookup("asyncio.get_running_loop"));', True),
    ('static nb::handle name = interned("_x");', True),
    ('static PyObject* key = PyUnicode_InternFromString("k");', True),
    ('static const Names n = [] {\n  Names n;\n  n.a = lookup("x.y");\n  return n;\n}();', True),
    ('static PyTypeObject* type = [] {\n  return (PyTypeObject*)PyType_FromSpec(&spec);\n}();', True),
    ('static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};', False),
    ('static constinit rt::py::OnceValue<Names> n{[] { return Names{lookup("x")}; }};', False),
    ('static const char* kName = "lookup(\\"x\\")";  // lookup("y")', False),
    ('static nb::object make(nb::handle value);', False),
    ('static int counter = 0;', False),
])
def test_check_refuses_statics_that_run_python(tmp_path, code, refused):
    planted = tmp_path / "planted.cpp"
    planted.write_text("void f() {\n" + textwrap.indent(code, "  ") + "\n}\n")
    done = run_check(planted)
    assert (done.returncode == 1) == refused, done.stdout
    if refused:
        assert "planted.cpp:2:" in done.stdout and "rt::py::Once" in done.stdout


LOOKUP_MEMBER = '  Immortal message = rt::py::lookup("ravu_inference.schema.Message");'


@pytest.mark.parametrize("members, static, refused", [
    (LOOKUP_MEMBER, "static Types t;", True),
    (LOOKUP_MEMBER, "static const Types* t = new Types();", True),
    ('  rt::py::Logger logger = rt::py::Logger::named("x");', "static Types t;", True),
    ('  nb::handle name = interned("_x");', "static Types t;", True),
    (LOOKUP_MEMBER, "static constinit rt::py::OnceValue<Types> t{[] { return new Types(); }};", False),
    ('  rt::py::Lazy message{"ravu_inference.schema.Message"};\n  int count = 0;', "static Types t;", False),
    ('  nb::object get(nb::handle h) { return lookup("x"); }', "static Types t;", False),
])
def test_check_refuses_statics_of_structs_whose_members_run_python(tmp_path, members, static, refused):
    # The members' initialisers run under the static's guard as a written one would.
    planted = tmp_path / "planted.cpp"
    planted.write_text(f"struct Types {{\n{members}\n}};\n\nvoid types() {{\n  {static}\n}}\n")
    done = run_check(planted)
    assert (done.returncode == 1) == refused, done.stdout
    if refused:
        assert "static '" in done.stdout and "rt::py::Once" in done.stdout


# Each thread makes the process's first call on a loop of its own. Before first-use values
# were published without a C++ guard, one thread held the GIL waiting on the guard while
# the other, inside the guarded import of opentelemetry, waited for the GIL.
FIRST_CALLS = """
import asyncio, sys, threading
sys.path.insert(0, {root!r})
from tests.fakes.http_server import ThreadedServer
from tests.fakes import anthropic, openai_chat_completions as chat
assert "opentelemetry" not in sys.modules
with ThreadedServer() as server:
    url = server.url
    {setup}
    done = []
    def call():
        asyncio.run(inv.invoke("x"))
        done.append(1)
    threads = [threading.Thread(target=call, daemon=True) for _ in range({threads})]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    print("calls", len(done), flush=True)
"""

SETUPS = {
    "chat completions": (
        "chat.route_reply(server, chat.reply())\n"
        "    from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker\n"
        "    inv = OpenAIChatCompletionsLMInvoker('m', api_key='k', base_url=url + '/v1')"),
    "anthropic": (
        "anthropic.route_reply(server, anthropic.minimal_reply())\n"
        "    from ravu_inference.lm_invoker import AnthropicLMInvoker\n"
        "    inv = AnthropicLMInvoker('m', api_key='k', model_kwargs={'base_url': url})"),
}


@pytest.mark.parametrize("threads", [2, 8])
@pytest.mark.parametrize("kind", SETUPS)
def test_first_calls_from_several_threads_at_once_finish(kind, threads):
    code = FIRST_CALLS.format(root=str(ROOT), setup=SETUPS[kind], threads=threads)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=90)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the first calls hung: {e.stdout!r} {e.stderr!r}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["calls", str(threads)], done.stderr


# Walks of process-wide tables. A call into Python inside the walk may let another thread
# take the GIL and change the table under it (a loop's driver list pruned by two threads'
# first calls at once crashed in std::erase_if).
WALK_PRELUDE = """
bool loop_closed(nb::handle loop) { return nb::cast<bool>(loop.attr("is_closed")()); }
struct Driver {
  nb::object loop;
  void close() { loop.attr("remove_reader")(0); }
  bool open() const { return fd >= 0; }
  int fd = 0;
};
std::vector<std::shared_ptr<Driver>>& all() {
  static auto* list = new std::vector<std::shared_ptr<Driver>>();
  return *list;
}
"""


@pytest.mark.parametrize("code, refused", [
    ("static auto* drivers = new std::vector<std::shared_ptr<Driver>>();\n"
     "std::erase_if(*drivers, [](const auto& d) { return loop_closed(d->loop); });", True),
    ("static auto* drivers = new std::vector<std::shared_ptr<Driver>>();\n"
     "for (const auto& d : *drivers)\n  if (d->open()) d->close();", True),
    ("for (auto& d : all()) {\n  if (nb::cast<bool>(d->loop.attr(\"is_running\")())) return;\n}", True),
    ("auto& list = all();\nfor (auto& d : list) d->close();", True),
    ("auto it = std::find_if(all().begin(), all().end(), [](auto& d) { return loop_closed(d->loop); });", True),
    ("static std::map<std::string, nb::object> by_name;\nby_name.erase(\"x\");\n"
     "for (auto& [k, v] : by_name) PyObject_CallNoArgs(v.ptr());", True),
    # A copy is walked, or the table is left before Python runs, or nothing in it runs Python.
    ("static auto* drivers = new std::vector<std::shared_ptr<Driver>>();\n"
     "for (const auto& d : std::vector(*drivers))\n  if (loop_closed(d->loop)) d->close();", False),
    ("std::vector<std::shared_ptr<Driver>> stale;\nstd::erase_if(all(), [&](const auto& d) {\n"
     "  if (d->open()) return false;\n  stale.push_back(d);\n  return true;\n});\nfor (auto& d : stale) d->close();", False),
    ("for (const auto& d : all())\n  if (d->open()) return d;", False),
    # Inserting into a map leaves its iterators valid: only an erase makes the walk unsound.
    ("static std::map<std::string, nb::object> by_name;\nby_name[\"x\"] = nb::none();\n"
     "for (auto& [k, v] : by_name) PyObject_CallNoArgs(v.ptr());", False),
])
def test_check_refuses_walks_of_shared_tables_across_python(tmp_path, code, refused):
    planted = tmp_path / "planted.cpp"
    planted.write_text(WALK_PRELUDE + "\nvoid f() {\n" + textwrap.indent(code, "  ") + "\n}\n")
    done = run_check(planted)
    assert (done.returncode == 1) == refused, done.stdout
    if refused:
        assert "is walked across a call into Python" in done.stdout, done.stdout
