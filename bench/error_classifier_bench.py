"""Error classification benchmark: an OpenAI 500 error whose message repeats "token"
(each occurrence once made Python's engine read the rest of the line again), classified
by the OpenAI error extractor (every stage, every pattern), for a 5 KB and a 500 KB
body. Linear classification gives a ratio near 100; the old reading took about a second
for 15 KB and a minute for 500 KB. Python's `re.match` of the same table on the 5 KB
message is shown for reference.

    PYTHONPATH=build/dev/python .venv/bin/python bench/error_classifier_bench.py
"""

from __future__ import annotations

import re
import time


def best_of(runs: int, fn) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    from ravu_inference._providers import openai as family
    from ravu_inference.exceptions.error_extractor.error_extractor_registry import get_error_extractor
    from ravu_inference.exceptions.extractor_strategy.openai_strategy import OPENAI_MESSAGE_PATTERN_MAPPING

    extractor = get_error_extractor("openai")()
    sizes = {"5 KB": 5_000, "500 KB": 500_000}
    times = {}
    for label, size in sizes.items():
        message = ("token " * (size // 6 + 1))[:size]
        error = family._error_for_status(500, {"error": {"message": message, "type": "server_error"}})
        classified = extractor.resolve(error, class_name="Bench")
        times[label] = best_of(5, lambda: extractor.resolve(error, class_name="Bench"))
        print(f"{label:>7} body: {times[label] * 1e3:8.2f} ms  -> {type(classified).__name__}")
    print(f"  ratio 500 KB / 5 KB: {times['500 KB'] / times['5 KB']:.0f} (size ratio 100)")

    message = ("token " * 834)[:5_000]
    text = str(family._error_for_status(500, {"error": {"message": message}}))
    compiled = [re.compile(p, re.IGNORECASE) for p in OPENAI_MESSAGE_PATTERN_MAPPING]
    python = best_of(3, lambda: [p.match(text) for p in compiled])
    print(f"  Python's re.match of the same table, 5 KB: {python * 1e3:8.2f} ms")

    # Each strategy's own table on a 200 KB body of words that open a row whose rest never
    # follows (the bodies of tests/python/exceptions/test_message_patterns.py).
    import importlib
    bodies = {"openai": "token ", "anthropic": "prompt is too long ", "bedrock": "input ",
              "google": "input token ", "cohere": "input ", "twelvelabs": "exceeds ", "voyage": "exceeds "}
    prefix = "ravu_inference.exceptions.extractor_strategy."
    for name, unit in bodies.items():
        module = importlib.import_module(f"{prefix}{name}_strategy")
        cls = next(v for k, v in vars(module).items() if k.endswith("ExtractionStrategy") and "message_pattern_mapping" in vars(v))
        error = Exception((unit * (200_000 // len(unit) + 1))[:200_000])
        took = best_of(3, lambda: cls()._match_message_pattern(error))
        print(f"  {name:>10} table, 200 KB: {took * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
