#!/usr/bin/env python3
"""Refuses C++ statics whose initialiser calls into Python.

A `static` initialised by running Python (an import, a look-up, making a text or a
type) holds the C++ initialisation guard while the interpreter may switch threads: a
second thread reaching the same line first waits on the guard with the GIL held, and
the first waits for the GIL. Such values go through `rt::py::Once`, whose constant
initialiser takes no guard. A static of a struct whose members are initialised by
Python (`Immortal x = lookup(...);`) runs that Python too, with no initialiser written.

Usage: check_statics.py [PATH ...]  (default: the repository's src/). Exit 1 with one
line per offending declaration.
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


def check(paths):
    problems = []
    for root in paths:
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in SUFFIXES)
        for path in files:
            text = path.read_text(encoding="utf-8", errors="replace")
            code = strip(text)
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
