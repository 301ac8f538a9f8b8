#!/usr/bin/env python3
"""Refuses JSON elements that did not come from a lookup.

A simdjson `dom::element`, `dom::array` or `dom::object` made by its default constructor
belongs to no document: reading it is undefined behaviour, and a reader that reads one
when a member is absent crashes the process. An element is had only from a lookup that
succeeded; an absent one is an `std::optional` (or the absent branch of the lookup).

`rt::json::Element` has no default constructor, so the compiler refuses every default-made
one (in a container, a pair, through an alias too); simdjson's own `dom::element` is
therefore named only in src/rt/json. Every variable or member of these types is declared
with its value, and none is made empty:

    Element data;                       refused: an unset element
    Element root = w->element(), usage; refused: `usage` is unset
    merged(usage ? *usage : Element())  refused: a default-made element
    std::array<dom::element, 2> a;      refused: simdjson's element outside src/rt/json
    std::vector<dom::array> v(3);       refused: an array or object as a template argument
    using A = dom::array; A a;          refused: the alias is read as the type
    std::optional<Element> data;        allowed
    std::optional<dom::array> list;     allowed
    Element root = w->element();        allowed

An ignored error of `get(value)` is the compiler's to refuse (simdjson marks it
warn_unused_result, and warnings are errors).

Usage: check_json_elements.py [PATH ...]  (default: the repository's src/). Exit 1 with
one line per offence.
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_statics import SUFFIXES, strip  # noqa: E402

TYPES = r"(?:(?:rt::)?json::Element|Element|(?:simdjson::)?dom::(?:element|array|object))"
TYPE = re.compile(r"(?<![\w:])%s\b" % TYPES)
DEFAULT_MADE = re.compile(r"\s*(?:\(\s*\)|\{\s*\})(?!\s*=\s*delete\b)")
# simdjson's element, which may be default-made: named only where rt::json::Element is made.
SIMDJSON_ELEMENT = re.compile(r"(?<![\w:])(?:simdjson::)?dom::element\b")
CONTAINER = re.compile(r"(?:simdjson::)?dom::(?:array|object)$")
ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=\s*(%s)\s*;" % TYPES)
# Templates that hold an array or an object only when it was found.
HOLDS_FOUND = re.compile(r"(?:std::)?optional|(?:simdjson::)?simdjson_result")
JSON_DIR = pathlib.Path(__file__).resolve().parent.parent / "src" / "rt" / "json"
# What may stand before the type of a declaration: the end of a statement or block, an
# access label, and specifiers.
STATEMENT_START = re.compile(r"(?:[;{}]|(?<!:):)\s*(?:(?:const|static|mutable|inline|thread_local)\s+)*$")
NAME = re.compile(r"\s*([A-Za-z_]\w*)\s*(\[[^\]]*\]\s*)?")
CLOSERS = {"(": ")", "{": "}", "[": "]"}


def closing(code, i):
    """The offset just past the bracket that closes the one at code[i]."""
    want = []
    for j in range(i, len(code)):
        c = code[j]
        if c in CLOSERS:
            want.append(CLOSERS[c])
        elif want and c == want[-1]:
            want.pop()
            if not want:
                return j + 1
    return len(code)


def initialiser_end(code, i):
    """The offset of the ',' or ';' after the initialiser at code[i] ('=', '(' or '{'), or
    None when the declaration is no variable's (a function's definition)."""
    if code[i] in "({":
        j = closing(code, i)
        while j < len(code) and code[j].isspace():
            j += 1
        return j if code[j:j + 1] in (",", ";") else None
    j = i + 1
    while j < len(code):
        c = code[j]
        if c in CLOSERS:
            j = closing(code, j)
            continue
        if c in ")]}":
            return None
        if c in ",;":
            return j
        j += 1
    return None


def unset_names(code, start):
    """The names a declaration whose type ends at `start` leaves unset."""
    unset = []
    i = start
    while True:
        m = NAME.match(code, i)
        if not m:
            return unset  # a pointer, a reference, a cast or a template argument
        i = m.end()
        ch = code[i:i + 1]
        if ch in ("=", "{", "("):
            i = initialiser_end(code, i)
            if i is None:
                return unset
            ch = code[i]
        elif ch in (",", ";"):
            unset.append((m.start(1), m.group(1)))
        else:
            return unset  # a range-for's `:`, a parameter's `)`
        if ch == ";":
            return unset
        i += 1


def enclosing_class(code, offset):
    """(name, body start, body end) of the innermost struct or class whose body holds
    `offset`, or None."""
    found = None
    for m in re.finditer(r"\b(?:struct|class)\s+(\w+)[^;{()]*\{", code[:offset]):
        end = closing(code, m.end() - 1)
        if end > offset:
            found = (m.group(1), m.end(), end)
    return found


def set_by_every_constructor(code, offset, name):
    """Whether the member `name` declared at `offset` is given its value by each of its
    class's constructors (all written in the class), there being at least one. Copies
    and moves take it from another such object."""
    owner = enclosing_class(code, offset)
    if not owner:
        return False
    cls, start, end = owner
    body = code[start:end]
    made = 0
    for m in re.finditer(r"(?<![~\w:])%s\s*\(" % cls, body):
        params_end = closing(body, m.end() - 1)
        params = body[m.end():params_end - 1]
        if re.fullmatch(r"\s*(?:const\s+)?%s\s*&{1,2}\s*\w*\s*" % cls, params):
            continue  # a copy or a move
        rest = body[params_end:]
        head = re.match(r"\s*(?:noexcept\s*)?(:[^;{]*(?:\{[^{};]*\}[^;{]*)*)?\{", rest)
        if not head or not head.group(1) or not re.search(r"\b%s\s*[({]" % name, head.group(1)):
            return False
        made += 1
    return made > 0


def template_of(code, offset):
    """The name of the template whose argument list holds `offset` at its own depth, or
    None when it is in none (a call's arguments, a statement)."""
    depth = 0
    for j in range(offset - 1, -1, -1):
        c = code[j]
        if c in ">)]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                return None
            depth -= 1
        elif c == "<":
            if depth == 0:
                name = re.search(r"[\w:]*$", code[:j].rstrip())
                return name.group(0) if name and name.group(0) else None
            depth -= 1
        elif c == ";" and depth == 0:
            return None
    return None


def in_json_dir(path):
    try:
        path.resolve().relative_to(JSON_DIR)
        return True
    except ValueError:
        return False


def check(paths):
    problems = []
    files = []
    for root in paths:
        files += [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in SUFFIXES)
    for path in files:
        code = strip(path.read_text(encoding="utf-8", errors="replace"))
        if not in_json_dir(path):
            for m in SIMDJSON_ELEMENT.finditer(code):
                line = code.count("\n", 0, m.start()) + 1
                problems.append(f"{path}:{line}: simdjson's '{m.group(0)}' may be default-made: "
                                "name rt::json::Element, which cannot be (an absent one is an std::optional)")
        aliases = [a.group(1) for a in ALIAS.finditer(code)]
        types = TYPE if not aliases else re.compile(
            r"(?<![\w:])(?:%s|%s)\b" % (TYPES, "|".join(map(re.escape, aliases))))
        for m in types.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            if CONTAINER.search(m.group(0)):
                holder = template_of(code, m.start())
                if holder and not HOLDS_FOUND.fullmatch(holder):
                    problems.append(f"{path}:{line}: '{m.group(0)}' in {holder}<...> may be default-made there: "
                                    "hold it in an std::optional")
                    continue
            if DEFAULT_MADE.match(code, m.end()):
                problems.append(f"{path}:{line}: a default-made '{m.group(0)}' belongs to no document: "
                                "an absent element is an std::optional")
                continue
            before = code[max(0, m.start() - 200):m.start()]
            if not STATEMENT_START.search((";" if m.start() <= 200 else "") + before):
                continue
            for offset, name in unset_names(code, m.end()):
                if set_by_every_constructor(code, offset, name):
                    continue
                line = code.count("\n", 0, offset) + 1
                problems.append(f"{path}:{line}: '{name}' ({m.group(0)}) is declared without its value: "
                                "have it from a lookup that succeeded, or make it an std::optional")
    return problems


def main(argv):
    here = pathlib.Path(__file__).resolve().parent.parent
    paths = [pathlib.Path(a) for a in argv] or [here / "src"]
    problems = check(paths)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
