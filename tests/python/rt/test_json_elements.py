"""A JSON element in C++ is had only from a lookup that succeeded: a default-made or unset
simdjson element belongs to no document, and reading it crashes the process. A source
check in the test run refuses both."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CHECK = ROOT / "scripts" / "check_json_elements.py"


def run_check(*paths):
    return subprocess.run([sys.executable, str(CHECK), *map(str, paths)],
                          capture_output=True, text=True, timeout=60)


def test_sources_hold_no_element_without_a_document():
    done = run_check()
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize("code, refused", [
    ('rt::json::Element v;\nif (item["embedding"].get(v) != simdjson::SUCCESS) return;', True),
    ('rt::json::Element root = w->element(), data, usage;', True),
    ("simdjson::dom::element e;", True),
    ("simdjson::dom::array given;", True),
    ("const Element a = first(x, y), b;", True),
    ("use(merged(usage ? *usage : rt::json::Element(), rest));", True),
    ("data = Element{};", True),
    ("std::optional<rt::json::Element> data;", False),
    ("rt::json::Element root = w->element();", False),
    ("Element v{found.value_unsafe()};", False),
    ("for (rt::json::Element item : items) use(item);", False),
    ('auto data = root["data"], usage = root["usage"];', False),
    ("std::vector<rt::json::Element> out;", False),
    ("Element e = pick(a, b), f = get<A, B>(c);", False),
    ('const char* s = "Element x;";  // Element y;', False),
])
def test_check_refuses_elements_made_without_a_lookup(tmp_path, code, refused):
    planted = tmp_path / "planted.cpp"
    planted.write_text("void f() {\n" + textwrap.indent(code, "  ") + "\n}\n")
    done = run_check(planted)
    assert (done.returncode == 1) == refused, done.stdout
    if refused:
        assert "planted.cpp:2:" in done.stdout and "std::optional" in done.stdout


@pytest.mark.parametrize("code, refused", [
    ("struct Held {\n  DocRef doc;\n  rt::json::Element event;\n};", True),
    # Every constructor but the copy and the move gives the member its value.
    ("struct Held {\n  Held(DocRef d, rt::json::Element e) : doc(d), event(e) {}\n  Held(Held&&) noexcept = default;\n"
     "  DocRef doc;\n  rt::json::Element event;\n};", False),
    ("struct Held {\n  Held() = default;\n  explicit Held(rt::json::Element e) : event(e) {}\n"
     "  rt::json::Element event;\n};", True),
    ("struct Held {\n  Held(DocRef d) : doc(d) {}\n  DocRef doc;\n  rt::json::Element event;\n};", True),
    ("class Document {\n public:\n  Element root() const { return root_.value(); }\n\n private:\n"
     "  std::optional<Element> root_;\n};", False),
    ("nb::object to_python(Element e);\nvoid append(std::string& out, rt::json::Element e);", False),
])
def test_check_refuses_members_no_constructor_sets(tmp_path, code, refused):
    planted = tmp_path / "planted.cpp"
    planted.write_text(code + "\n")
    done = run_check(planted)
    assert (done.returncode == 1) == refused, done.stdout
