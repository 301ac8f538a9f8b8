#!/usr/bin/env python3
"""Refuses C++ statics whose initialiser calls into Python.

A `static` initialised by running Python (an import, a look-up, making a text or a
type) holds the C++ initialisation guard while the interpreter may switch threads: a
second thread reaching the same line first waits on the guard with the GIL held, and
the first waits for the GIL. Such values go through `rt::py::Once`, whose constant
initialiser takes no guard. A static of a struct whose members are initialised by
Python (`Immortal x = lookup(...);`) runs that Python too, with no initialiser written.

It also refuses walks of the process's shared tables across a call into Python. Loops
run on threads of their own, and a call into Python may let another thread take the GIL
and change a table of drivers, connections or clients under a walk: a range-for over
such a table, or a standard algorithm over it (std::erase_if, std::find_if, ...), whose
body runs Python is refused. Walk a copy, or finish with the table before Python runs.
A shared table is a static container (held in a static, or returned by a function that
holds it in one); a std::map, std::set or std::list counts only when something erases
from it, since inserting leaves their iterators valid. "Runs Python" is a call of the
C API, nanobind or our helpers, or of a function defined in the sources checked that
does one of these.

Usage: check_statics.py [PATH ...]  (default: the repository's src/). Exit 1 with one
line per offending declaration or walk.
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".h", ".hpp"}

# Calls that enter the interpreter: the C API, nanobind and our own Python helpers.
PYTHON_CALL = re.compile(
    r"\b_?Py[A-Z]\w*\s*\("              # the C API
    r"|\bnb::\w+\s*[({]"                # nanobind objects, casts, functions
    r"|\bpy::\w+\s*\("                  # rt::py helpers (lookup, import, ...)
    r"|(?<![\w:])(?:lookup|import)\s*\("  # the same, called inside rt::py
    r"|\.\s*attr\s*\("
)
# Types whose value is a Python object: a static of one with an initialiser is refused
# whatever the initialiser says.
PYTHON_TYPE = re.compile(r"\b(?:Immortal|Logger|nb::(?:object|str|tuple|dict|list|handle|type_object)|PyObject|PyTypeObject)\b")
SKIP_AFTER = re.compile(r"\s*(?:constexpr|constinit)\b")


def strip(text):
    """Blanks comments and the contents of string and character literals, keeping
    offsets and line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def declarations(code):
    """Yields (offset, head, initialiser) for each `static` variable with an
    initialiser; functions and declarations without one are passed over."""
    for m in re.finditer(r"\bstatic\b", code):
        start = m.end()
        if SKIP_AFTER.match(code, start):
            continue
        depth = 0
        i = start
        while i < len(code) and code[i] not in "=({;":
            if code[i] == "<":
                depth += 1
            elif code[i] == ">":
                depth -= 1
            i += 1
        if i >= len(code) or code[i] == ";":
            continue  # no initialiser
        head = code[start:i]
        if code[i] == "(":
            # A function, or a variable initialised by a call: `static T name(args);`.
            depth, j = 0, i
            while j < len(code):
                depth += code[j] in "([{"
                depth -= code[j] in ")]}"
                j += 1
                if depth == 0:
                    break
            if re.match(r"\s*;", code[j:]) and PYTHON_CALL.search(code[i:j]):
                yield m.start(), head, code[i:j]
            continue
        depth, j = 0, i
        while j < len(code):
            ch = code[j]
            if ch in "({[":
                depth += 1
            elif ch in ")}]":
                depth -= 1
            elif ch == ";" and depth <= 0:
                break
            j += 1
        yield m.start(), head, code[i:j]


MEMBER = re.compile(r"^\s*[\w:<>,*& ]+?\s+\w+\s*(?:=|\{)")


def python_structs(code):
    """Names of the structs and classes whose members' default initialisers call into
    Python."""
    found = set()
    for m in re.finditer(r"\b(?:struct|class)\s+(\w+)\s*(?::[^{;]*)?\{", code):
        depth, i, line_start = 1, m.end(), m.end()
        while i < len(code) and depth > 0:
            ch = code[i]
            if ch == "\n":
                line_start = i + 1
            elif ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
            elif ch == ";" and depth == 1:
                statement = code[line_start:i]
                head = statement.split("=")[0].split("{")[0]
                init = statement[len(head):].strip(" ={}\n")
                if MEMBER.match(statement) and "(" not in head and (PYTHON_CALL.search(statement) or (
                        PYTHON_TYPE.search(head) and init not in ("", "nullptr", "NULL"))):
                    found.add(m.group(1))
            i += 1
    return found


# --- walks of shared tables -------------------------------------------------------------

# Containers whose iterators survive insertions: only an erase makes a walk of one unsound.
NODE_CONTAINER = {"map", "set", "multimap", "multiset", "list", "forward_list"}
CONTAINER = (r"std::(?P<kind>vector|deque|list|forward_list|map|set|multimap|multiset|"
             r"unordered_map|unordered_set|unordered_multimap|unordered_multiset)\b")
# `static auto* name = new std::vector<...>();`, `static std::vector<...>* name = new ...`
HEAP_STATIC = re.compile(r"\bstatic\s+(?:auto|" + CONTAINER.replace("?P<kind>", "?:") + r"[^;=]*?)\s*\*\s*(?P<name>\w+)\s*=\s*new\s+"
                         + CONTAINER)
# `static std::vector<...> name;`
VALUE_STATIC = re.compile(r"\bstatic\s+(?:inline\s+)?" + CONTAINER + r"<[^;()]*>\s+(?P<name>\w+)\s*(?:;|\{|=)")
# Algorithms that call a function of the caller's for elements of a range.
ALGORITHM = re.compile(r"\bstd::(?:ranges::)?(?:erase_if|remove_if|find_if|find_if_not|any_of|all_of|none_of|count_if|"
                       r"for_each|sort|stable_sort|partition|stable_partition|transform|copy_if|"
                       r"replace_if|min_element|max_element|accumulate)\s*\(")
# Members of the standard containers, smart pointers and iterators: a call of one of these
# names is never taken for a function of ours that happens to share the name.
STD_MEMBERS = {
    "begin", "end", "cbegin", "cend", "rbegin", "rend", "size", "empty", "find", "count", "contains", "at",
    "front", "back", "push_back", "emplace_back", "pop_back", "insert", "emplace", "try_emplace",
    "insert_or_assign", "erase", "clear", "swap", "reserve", "resize", "data", "get", "reset", "lock",
    "use_count", "expired", "release", "first", "second", "load", "store", "exchange", "move", "min", "max",
    "c_str", "substr", "compare", "starts_with", "ends_with", "value", "has_value", "is_valid", "is", "ptr",
}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "static_assert",
            "noexcept", "requires", "defined", "operator"}


def balanced(code, i, open_ch, close_ch):
    """The end (exclusive) of the bracketed text starting at code[i] == open_ch."""
    depth = 0
    for j in range(i, len(code)):
        depth += code[j] == open_ch
        depth -= code[j] == close_ch
        if depth == 0:
            return j + 1
    return len(code)


def statement_after(code, i):
    """The statement that starts at or after i: a braced block, or up to its ';'."""
    while i < len(code) and code[i].isspace():
        i += 1
    if i < len(code) and code[i] == "{":
        return code[i:balanced(code, i, "{", "}")]
    depth, j = 0, i
    while j < len(code):
        depth += code[j] in "({["
        depth -= code[j] in ")}]"
        if code[j] == ";" and depth <= 0:
            return code[i:j + 1]
        j += 1
    return code[i:]


FUNCTION_HEAD = re.compile(r"\b(\w+)\s*\(")
AFTER_PARAMS = re.compile(r"\s*(?:const\b\s*|noexcept\b\s*|override\b\s*|final\b\s*|&\s*|->\s*[\w:<>,*& ]+?\s*)*\{")


def function_bodies(code):
    """(name, body) of each function defined in `code`, a rough reading that is enough
    to tell which functions call into Python."""
    for m in FUNCTION_HEAD.finditer(code):
        name = m.group(1)
        if name in KEYWORDS:
            continue
        close = balanced(code, m.end() - 1, "(", ")")
        after = AFTER_PARAMS.match(code, close)
        if not after:
            continue
        start = after.end() - 1
        yield name, code[start:balanced(code, start, "{", "}")]


def python_functions(codes):
    """Names of the functions defined in `codes` that call into Python, directly or
    through one another."""
    bodies = [(name, body) for code in codes for name, body in function_bodies(code)]
    found = {name for name, body in bodies if PYTHON_CALL.search(body)} - STD_MEMBERS
    called = [(name, set(re.findall(r"\b(\w+)\s*\(", body))) for name, body in bodies
              if name not in STD_MEMBERS]
    while True:
        more = {name for name, names in called if name not in found and names & found}
        if not more:
            return found
        found |= more


def calls_of(names):
    if not names:
        return re.compile(r"(?!x)x")
    return re.compile(r"\b(?:%s)\s*\(" % "|".join(sorted(names, key=len, reverse=True)))


def python_call(text, calls):
    m = PYTHON_CALL.search(text) or calls.search(text)
    return " ".join(m.group(0).split()).rstrip("({ ") if m else None


def shared_tables(code):
    """(name, reference pattern) of the shared tables of a file whose walks matter."""
    tables = []
    for pattern in (HEAP_STATIC, VALUE_STATIC):
        for m in pattern.finditer(code):
            name, kind = m.group("name"), m.group("kind")
            name_re = re.escape(name)
            ref = r"\*\s*%s\b|\b%s\s*->" % (name_re, name_re) if pattern is HEAP_STATIC else r"\b%s\b" % name_re
            # A function that hands the table out (`return *name;`) is a name for it too.
            head = code.rfind("{", 0, m.start())
            accessor = re.search(r"(\w+)\s*\(\s*\)\s*\{\s*$", code[:head + 1])
            tail = code[m.end():m.end() + 200]
            if accessor and re.match(r"[^;]*;\s*return\s+\*?\s*%s\s*;\s*\}" % name_re, tail):
                ref += r"|\b%s\s*\(\s*\)" % re.escape(accessor.group(1))
            # A local name for it (`auto& list = all();`) too.
            for alias in re.finditer(r"\bauto\s*&\s*(\w+)\s*=\s*(?:%s)\s*;" % ref, code):
                ref += r"|\b%s\b" % re.escape(alias.group(1))
            if kind in NODE_CONTAINER and not re.search(r"(?:%s)\s*(?:\.|->)\s*(?:erase|clear|extract)\b"
                                                        r"|erase_if\s*\(\s*(?:%s)" % (ref, ref), code):
                continue
            tables.append((name, ref))
    return tables


def walks(code, tables, calls):
    """(offset, table, call) of each walk of a shared table whose body runs Python."""
    for name, ref in tables:
        whole = re.compile(r"\s*(?:%s)\s*$" % ref)
        for m in re.finditer(r"\bfor\s*\(", code):
            close = balanced(code, m.end() - 1, "(", ")")
            head = code[m.end():close - 1]
            if ";" in head or ":" not in head.replace("::", ""):
                continue
            if not whole.match(re.split(r"(?<!:):(?!:)", head)[-1]):
                continue
            call = python_call(statement_after(code, close), calls)
            if call:
                yield m.start(), name, call
        for m in ALGORITHM.finditer(code):
            close = balanced(code, m.end() - 1, "(", ")")
            args = code[m.end():close - 1]
            first = re.split(r",", args, 1)[0]
            if not re.match(r"\s*(?:%s)" % ref, first):
                continue
            call = python_call(args[len(first):], calls)
            if call:
                yield m.start(), name, call


def check(paths):
    problems = []
    files = []
    for root in paths:
        files += [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in SUFFIXES)
    codes = {path: strip(path.read_text(encoding="utf-8", errors="replace")) for path in files}
    calls = calls_of(python_functions(codes.values()))
    for path, code in codes.items():
        for offset, name, call in walks(code, shared_tables(code), calls):
            line = code.count("\n", 0, offset) + 1
            problems.append(f"{path}:{line}: the shared table '{name}' is walked across a call into Python "
                            f"({call}): walk a copy, or finish with the table before Python runs")
    for path, code in codes.items():
        structs = python_structs(code)
        for m in re.finditer(r"\bstatic\s+(?:const\s+)?(\w+)\s+\w+\s*(?:\{\s*\})?;", code):
            if m.group(1) in structs:
                line = code.count("\n", 0, m.start()) + 1
                problems.append(f"{path}:{line}: static '{m.group(1)}' has members initialised by "
                                "Python code: use rt::py::OnceValue")
        named = re.compile(r"\b(?:%s)\b" % "|".join(sorted(structs))) if structs else None
        for offset, head, init in declarations(code):
            if re.search(r"\bOnce\b", head):
                continue
            if PYTHON_TYPE.search(head) or PYTHON_CALL.search(init) or (
                    named and (named.search(head) or named.search(init))):
                line = code.count("\n", 0, offset) + 1
                name = " ".join(head.split())
                problems.append(f"{path}:{line}: static '{name}' is initialised by Python code: use rt::py::Once")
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
