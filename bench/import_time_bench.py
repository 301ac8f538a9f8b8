"""Import time: `import ravu_inference` against `import openai` and `import anthropic`.

Each import runs in a fresh interpreter and is timed inside it (interpreter start-up is
left out, as it is the same for all three); the rounds alternate between the packages
and the median of each is reported, with the ratios. Goal: ours at most 0.15 of
`import openai` (which is less than importing pydantic: the import makes no record). The SDKs are installed for the benchmark only, into build/bench-deps
(never into the project's environment), and come after the project's own packages on
sys.path. Also checked: the heavy optional libraries stay out of the import.

    PYTHONPATH=build/dev/python .venv/bin/python bench/import_time_bench.py
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
from pathlib import Path

ROUNDS = 21
DEPS = Path(__file__).resolve().parents[1] / "build" / "bench-deps"
SDKS = {"openai": "openai>=1.60,<4", "anthropic": "anthropic>=0.40,<3"}
# Loaded when first needed, never by `import ravu_inference`.
OPTIONAL = ("pydantic", "opentelemetry", "jinja2", "jsonschema", "yaml", "langchain_core", "google.auth",
            "transformers", "json_repair")

PROBE = """
import sys, time
sys.path.append({deps!r})
start = time.perf_counter()
import {name}
elapsed = time.perf_counter() - start
print(elapsed)
"""


def ensure_sdks() -> None:
    probe = f"import sys; sys.path.append({str(DEPS)!r}); import " + ", ".join(SDKS)
    if subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0:
        return
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--upgrade", "--target", str(DEPS),
                    *SDKS.values()], check=True)


def import_seconds(name: str) -> float:
    code = PROBE.format(deps=str(DEPS), name=name)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


def optional_libraries_loaded() -> list[str]:
    code = ("import sys, json, ravu_inference; "
            f"print(json.dumps([m for m in {OPTIONAL!r} if m in sys.modules]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main() -> None:
    ensure_sdks()
    names = ["ravu_inference", *SDKS]
    for name in names:  # the first import writes the bytecode caches
        import_seconds(name)
    times: dict[str, list[float]] = {name: [] for name in names}
    for _ in range(ROUNDS):
        for name in names:
            times[name].append(import_seconds(name))
    median = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    print(f"import time, median of {ROUNDS} fresh processes:")
    for name in names:
        print(f"  {name:15s} {median[name]:7.1f} ms")
    ours = median["ravu_inference"]
    for sdk in SDKS:
        print(f"  ravu_inference / {sdk}: {ours / median[sdk]:.2f}")
    goal = median["openai"] * 0.15
    print(f"  goal: at most 0.15 of import openai ({goal:.1f} ms): "
          f"{'met' if ours <= goal else 'NOT met'}")
    loaded = optional_libraries_loaded()
    print(f"  optional libraries loaded by the import: {', '.join(loaded) if loaded else 'none'}")


if __name__ == "__main__":
    main()
