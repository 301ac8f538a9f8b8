"""A JSON element in C++ is had only from a lookup that succeeded: a default-made or unset
simdjson element belongs to no document, and reading it crashes the process. A source
check in the test run refuses both."""
import importlib.util
import json
import pathlib
import re
import shlex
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
    # simdjson's own element may be default-made (in a container too): it is named only
    # where rt::json::Element is made.
    ("std::array<dom::element, 2> a;", True),
    ("for (simdjson::dom::element item : items) use(item);", True),
    ("using simdjson::dom::element_type;", False),
    # An array or an object held by a template that may default-make it, or by an alias.
    ("std::vector<simdjson::dom::array> v(3);", True),
    ("std::pair<simdjson::dom::object, int> p;", True),
    ("using A = simdjson::dom::array; A a;", True),
    ("std::optional<simdjson::dom::array> list = array_member(e, key);", False),
    ("for (Element c : simdjson::dom::array(found.value_unsafe())) use(c);", False),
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


# Each form that makes an element without a document, and what the readers do with one.
REFUSED_FORMS = {
    "plain": ["Element plain;", "(void)plain;"],
    "vector": ["std::vector<Element> v(3);"],
    "pair": ["std::pair<Element, int> p;", "(void)p;"],
    "alias": ["using E = Element;", "E x;", "(void)x;"],
    "array": ["std::array<Element, 2> a;", "(void)a;"],
}
ALLOWED_FORMS = """\
int allowed(const rt::json::Document& d, simdjson::dom::element given) {
  Element root = d.root();
  Element from_simdjson = given;
  std::optional<Element> member;
  if (auto found = root["data"]; !found.error()) member = found.value_unsafe();
  std::vector<Element> kept{root, from_simdjson};
  kept.push_back(root.at_pointer("/x").value_unsafe());
  int n = 0;
  if (member && member->is_array())
    for (Element item : member->get_array().value_unsafe()) n += item.is_object();
  for (auto [key, value] : root.get_object().value_unsafe()) n += Element(value).is_null() + int(key.size());
  return n + int(kept.size());
}
"""


def snippet_compiler(build):
    """The compiler command of the JSON document's own source, to check a snippet's syntax."""
    commands = json.loads((build / "compile_commands.json").read_text())
    entry = next(e for e in commands if e["file"].endswith("src/rt/json/document.cpp"))
    args, keep = shlex.split(entry["command"]), []
    skip = {"-o", "-c", "-include", "-MF", "-MT", "-MQ"}
    i = 0
    while i < len(args):
        if args[i] in skip:
            i += 2
            continue
        if args[i] not in ("-Winvalid-pch", "-MD"):
            keep.append(args[i])
        i += 1
    return keep, entry["directory"]


def test_the_compiler_refuses_an_element_without_a_document(tmp_path):
    """rt::json::Element has no default constructor: the compiler refuses every form that
    would make one (alone, in a container or a pair, through an alias), and the readers'
    own uses compile."""
    build = pathlib.Path(importlib.util.find_spec("_rt_testing").origin).resolve().parents[1]
    compiler, directory = snippet_compiler(build)
    lines = ["#include <array>", "#include <optional>", "#include <utility>", "#include <vector>",
             '#include "rt/json/document.h"', "using rt::json::Element;"]
    at = {}
    for name, code in REFUSED_FORMS.items():
        lines.append(f"void {name}() {{")
        for c in code:
            lines.append("  " + c)
            if not c.startswith("(void)"):
                at[name] = len(lines)  # the line that makes the element
        lines.append("}")
    first_allowed = len(lines) + 1
    lines += ALLOWED_FORMS.splitlines()
    snippet = tmp_path / "snippet.cpp"
    snippet.write_text("\n".join(lines) + "\n")
    done = subprocess.run([*compiler, "-fsyntax-only", "-fmax-errors=0", str(snippet)], cwd=directory,
                          capture_output=True, text=True, timeout=300)
    # An error at a line of the snippet, or an error within a template made from there.
    flagged = {int(n) for n in re.findall(r"snippet\.cpp:(\d+):\d+: (?:error: (?!.*\[-Werror)|  required from here)",
                                          done.stderr)}
    assert done.returncode != 0
    assert {name for name, line in at.items() if line not in flagged} == set(), done.stderr[-4000:]
    assert sorted(n for n in flagged if n >= first_allowed) == [], done.stderr[-4000:]
