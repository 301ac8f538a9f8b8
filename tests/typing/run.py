"""The typing checks of `make test-types`, against the modules on PYTHONPATH.

1. The stubs under stubs/ are what scripts/gen_stubs.py writes from the modules.
2. mypy's stubtest finds them true to the modules (allow-list: stubtest_allowlist.txt).
3. readme_typed.py passes mypy --strict.
4. planted_mistakes.py fails mypy with exactly the errors its `# E: code` marks name.
"""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = ROOT / "tests" / "typing"
STUBS = ROOT / "stubs"
CACHE = ROOT / "build" / "mypy-cache"
MYPY = [sys.executable, "-m", "mypy", "--cache-dir", str(CACHE), "--config-file", str(HERE / "mypy.ini")]
ENV = dict(os.environ, MYPYPATH=str(STUBS))


def run(label, command):
    print(f"typing: {label}", flush=True)
    return subprocess.run(command, env=ENV, cwd=ROOT, text=True, capture_output=True)


def must_pass(label, command):
    done = run(label, command)
    if done.returncode != 0:
        sys.exit(f"{label} failed:\n{done.stdout}{done.stderr}")


def planted():
    source = HERE / "planted_mistakes.py"
    expected = set()
    for number, line in enumerate(source.read_text().splitlines(), 1):
        if mark := re.search(r"# E: ([\w-]+)", line):
            expected.add((number, mark.group(1)))
    done = run("planted mistakes", MYPY + ["--strict", str(source)])
    found = set()
    for line in done.stdout.splitlines():
        if m := re.match(r".*planted_mistakes\.py:(\d+): error: .*\[([\w-]+)\]$", line):
            found.add((int(m.group(1)), m.group(2)))
    if found != expected or done.returncode == 0:
        missed = sorted(expected - found)
        extra = sorted(found - expected)
        sys.exit(f"planted mistakes: missed {missed}, unexpected {extra}\n{done.stdout}{done.stderr}")


def main():
    must_pass("stubs up to date", [sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), "--check", str(STUBS)])
    modules = sorted(p.name for p in STUBS.iterdir() if p.is_dir())
    must_pass("stubtest", [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(HERE / "mypy.ini"),
                           "--allowlist", str(HERE / "stubtest_allowlist.txt"), *modules])
    must_pass("readme_typed.py --strict", MYPY + ["--strict", str(HERE / "readme_typed.py")])
    planted()
    print("typing: all checks passed")


if __name__ == "__main__":
    main()
