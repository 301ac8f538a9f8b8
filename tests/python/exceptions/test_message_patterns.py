"""The strategies' message patterns read each message once, and say what Python's
`re.match(pattern, text, re.IGNORECASE)` says: every table pattern, on the strategies'
own cases, generated texts and corner cases (lines, case, boundaries, Unicode), agrees
with Python's engine, and every strategy picks the same row."""

import importlib.util
import random
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from ravu_inference.exceptions import ProviderInternalError
from ravu_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy, _linear_pattern
from ravu_inference.exceptions.extractor_strategy.openai_strategy import OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS

_spec = importlib.util.spec_from_file_location("strategy_tables", Path(__file__).with_name("test_strategy_tables.py"))
tables = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tables)

TABLE_PATTERNS = list(dict.fromkeys(
    [p for name in tables.STRATEGIES for p in tables.strategy(name).message_pattern_mapping]
    + list(OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS)))

# Forms beyond the tables' own: repetition counts, classes, escapes, lookaheads, flags, and
# forms left to Python's engine (a backreference, an anchor, a non-ASCII letter).
SYNTAX = [
    r"a{2,3}b", r"x{2}y", r"x{,2}y", r"x{1,}y", r"(?s).*token.*tpm", r"[^']+'x", r"\Btok", r"(?:ab|)c",
    r".*\bend\b", r".*foo\d+bar", r"\w+@\w+\.\w+", r"(a|b)*?c", r"(?=.*a)(?!.*b)", r"(?!.*a)", r".*[A-Z]+\s[0-9]",
    r"\x41\u0042", r"(?P<n>k)ey", r"\.\-", r"[\]\-x]+y", r"[a-c-]+d", r".*\bK", r"ß", r"(a)\1", r"a$", r"^a",
    r"(?i:a)b", r"\bé", r"[\s_-]+k", r".*\s\S\W\D", r"(?:x*)*y", r"(?m)a", r"\B", r"\b", r"[\d\w]+!", r"\tk\n",
]


def matcher(pattern):
    """Whether our engine matches `pattern` (as a table row) at the start of a text."""
    single = type("Single", (BaseExtractionStrategy,), {"message_pattern_mapping": {pattern: ProviderInternalError}})()
    return lambda text: single._match_message_pattern(Exception(text)) is not None


FRAGMENTS = [
    "token", "tokens", "per minute", "per min", "perminute", "tpm", "rate limit", "rate_limit", "rate-limited",
    "ratelimiting", "exceeded", "reached", "limited", "quota", "current quota", "plan and billing details",
    "api key", "api_key", "API-Key", "invalid", "missing", "access token", "expired", "incorrect audience",
    "maximum context length is 100 tokens", "maximum context length", "requested", "Requested 10 tokens",
    "max 5 tokens", "context", "context window", "input", "request", "prompt", "too long", "too large", "overflow",
    "limit", "usage", "account", "tier", "billing", "organization", "spend limit", "spend cap", "enforced",
    "insufficient balance", "insufficient credits", "no healthy upstream", "unauthorized", "could not authenticate",
    "authentication failed", "expected maxLength: 5, actual: 7", "model", "model identifier", "'x'", "is invalid",
    "invalid model", "payload size exceeds the limit", "exceeds the limit: 5 bytes", "input token (5)", "exceeds",
    "maximum", "credit balance is too low", "prompt is too long", "5 tokens > 3 maximum", "text", "token length",
    "less than", "max tokens", "token limit", "exceed", "length", "not set", "(12)", "42", "é", "x",
]
SEPARATORS = [" ", "", "\n", "  ", "_", "-", ".", "x", "\t", " \n ", ": ", "\r\n"]


def generated(count=700, seed=81):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        pieces = [rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 6))]
        text = pieces[0]
        for p in pieces[1:]:
            text += rng.choice(SEPARATORS) + p
        out.append(rng.choice([str, str.upper, str.title, str.lower])(text))
    return out


CORNERS = [
    "", "\n", " ", "token\nper minute", "token \n per minute", "token per\nminute", "tokens per minutes",
    "tpm.", "xtpm", "tpmx", "TOKEN PER MINUTE", "Token\tper\tmin", "rate\nlimit exceeded", "rate limit\nexceeded",
    "exceeded\nrate limit", "ınvalid api key", "İnvalid api key", "invalid api \u212aey", "ſpend limit reached",
    "rate\u00a0limit exceeded", "rate\u2028limit reached", "maximum context length is \u0663 tokens",
    "Requested \u0661\u0660 tokens, max \u0665 tokens", "Requested 10 tokens, max 5 tokens per minute",
    "Requested 10 tokens\nmax 5 tokens", "prompt_exceeded", "prompt exceeded_", "the_request too long",
    "model 'a' is invalid", "model 'a\nb' is invalid", "invalid model identifiers", "\ud800 token tpm",
    "usage\nlimit rate", "a quota", "aab", "aaab", "ab", "xxy", "xy", "y", "AB", "k", "Key", "\u212aey", "end",
    "the end", "endx", "x'x", "'x", "ttok", "tok", "c", "abc", "ac", "bc", "a\nb", "b", "ba", "foo12bar",
    "a@b.c", "-.", ".-", "]-xy", "a-d", "ab-cd", "ß", "SS", "\u1e9e", "aa", "a\n", "Ab", "é", "É", "\n\n",
    "  k", "_k", "x y\t!9", "xxxy", "y!", "\tk\n", "TOKEN" * 50 + " PER MINUTE", "token " * 200 + "\nper minute",
]

TEXTS = list(dict.fromkeys([case[1] for case in tables.PATTERNS] + [
    "rate limit", "Rate Limit, overloaded", "Quota hit", "daily quota", "first line\nquota", "over quota\nsecond",
    "quota exhausted", "Requests have exceeded token rate limit of your tier", "Limit on tokens per min reached",
    "quota\nexceeded token rate limit",
    "Incorrect API key provided: sk-te****. You can find your API key at https://x.example.",
] + CORNERS + generated()))


@pytest.mark.parametrize("pattern", TABLE_PATTERNS + SYNTAX)
def test_each_pattern_says_what_pythons_engine_says(pattern):
    ours, python = matcher(pattern), re.compile(pattern, re.IGNORECASE)
    wrong = [text for text in TEXTS if ours(text) != (python.match(text) is not None)]
    assert wrong == []


@pytest.mark.parametrize("name", list(tables.STRATEGIES))
def test_every_strategy_picks_the_row_pythons_engine_picks(name):
    strategy = tables.strategy(name)
    rows = [(key, re.compile(key, re.IGNORECASE)) for key in strategy.message_pattern_mapping]
    for text in TEXTS:
        expected = next((key for key, python in rows if python.match(text)), None)
        assert strategy._match_message_pattern(Exception(text)) == expected, text
    if hasattr(strategy, "_matches_transient_throttle_prose"):
        throttle = [re.compile(p, re.IGNORECASE) for p in OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS]
        for text in TEXTS:
            assert strategy._matches_transient_throttle_prose(Exception(text)) == any(p.match(text) for p in throttle)


# Characters whose case or class Python's engine reads in its own way: the Latin ranges,
# letters that fold to ASCII (Kelvin sign, dotted and dotless i, long s), Unicode spaces
# and digits, a lone surrogate and the last code point.
CHARS = [chr(c) for c in range(0x600)] + [chr(c) for c in (
    0x130, 0x131, 0x17F, 0x212A, 0x212B, 0x1E9E, 0x1E9B, 0x2028, 0x2029, 0x3000, 0x0660, 0xFF10, 0xFF21, 0x1D7CE,
    0xD800, 0x10FFFF, 0x3C2, 0x3A3, 0x1F88)]
# Every letter Python's engine folds beyond the lowercase form, from its own table: a new
# fold that reaches ASCII is caught here.
if importlib.util.find_spec("re._casefix"):
    import re._casefix
    CHARS += sorted({chr(c) for k, v in re._casefix._EXTRA_CASES.items() for c in (k, *v)} - set(CHARS))
CHAR_PATTERNS = [c for c in "abcdefghijklmnopqrstuvwxyz"] + [
    r"\s", r"\S", r"\d", r"\D", r"\w", r"\W", r".", r"\b", r"\B", r"x\b", r"x\B", r"[^']", r"[\s_-]", r"[a-z]",
    r"[^K]", r"(?s)."]


@pytest.mark.parametrize("pattern", CHAR_PATTERNS)
def test_characters_are_read_as_pythons_engine_reads_them(pattern):
    ours, python = matcher(pattern), re.compile(pattern, re.IGNORECASE)
    for c in CHARS:
        text = "x" + c if pattern.startswith("x") else c
        assert ours(text) == (python.match(text) is not None), (pattern, hex(ord(c)))


@pytest.mark.parametrize("order", [1, -1])
def test_a_table_mixing_forms_picks_the_first_row_that_matches(order):
    """Rows our engine reads and rows left to Python's engine, in one table, either order."""
    keys = (SYNTAX + TABLE_PATTERNS + ["", "(unclosed"])[::order]
    strategy = type("Mixed", (BaseExtractionStrategy,), {"message_pattern_mapping": dict.fromkeys(keys, ProviderInternalError)})()
    rows = [(key, re.compile(key, re.IGNORECASE)) for key in keys if key and key != "(unclosed"]
    for text in TEXTS:
        assert strategy._match_message_pattern(Exception(text)) == next((k for k, p in rows if p.match(text)), None), text


# ---- the linear path --------------------------------------------------------------------


def test_every_table_pattern_is_read_in_one_pass():
    assert [p for p in TABLE_PATTERNS if not _linear_pattern(p)] == []
    # The forms left to Python's engine are told apart.
    assert [p for p in [r"(a)\1", r"a$", r"^a", r"ß", "(unclosed", ""] if _linear_pattern(p)] == []


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter (a crash fails the test, not the run): its output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return done.stdout


# A pattern whose automaton passes its bound of states on a long text of a and b, so that
# its table is cleared again and again while it reads.
GROWING = r".*a.{11}c"
CHILD_PRELUDE = """
    import random, re, sys
    from ravu_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy

    def ab(n, seed):
        rng = random.Random(seed)
        return "".join(rng.choice("ab") for _ in range(n))

    def strategy(table):
        return type("Table", (BaseExtractionStrategy,), {"message_pattern_mapping": table})()

    def expected(table, text):
        return next((k for k in table if re.match(k, text, re.IGNORECASE)), None)
"""


def test_a_table_listing_one_pattern_twice_reads_it_as_pythons_engine_does():
    out = run_child(CHILD_PRELUDE + f"""
    p = {GROWING!r}
    text = ab(20_000, 1)
    for table in ([p, p], (p, p), [p, "zz", p]):
        for t in (text, text + "a" + "b" * 11 + "c", "a" * 12 + "c"):
            got = strategy(table)._match_message_pattern(Exception(t))
            print(type(table).__name__, len(t), got == expected(table, t), got is None)
    """)
    lines = out.splitlines()
    assert len(lines) == 9 and all(" True " in line for line in lines), out


def test_two_threads_reading_one_table_at_once_read_it_as_pythons_engine_does():
    """A reading asks Python's engine about a row while the automata of its other rows are
    mid-text; Python code may run then (here a signal handler, which Python's engine lets
    run while it reads) and let another thread read the same table meanwhile."""
    out = run_child(CHILD_PRELUDE + f"""
    import signal, threading

    # The first row settles at the "d" in the middle of the text; Python's engine then
    # reads the backreference row to the end while the growing pattern is mid-text.
    table = [r"[ab]*y", r".*(z)\\1", {GROWING!r}]
    shared = strategy(table)
    second = ab(20_000, 3)
    ask, answered = threading.Semaphore(0), threading.Semaphore(0)
    answers, state = [], {{"armed": False, "busy": False}}

    def other():
        while True:
            ask.acquire()
            if not state["armed"]:
                return
            answers.append(shared._match_message_pattern(Exception(second)))
            answered.release()

    def hand_over(signum, frame):
        if state["armed"] and not state["busy"]:
            state["busy"] = True
            ask.release()
            answered.acquire()
            state["busy"] = False

    reader = threading.Thread(target=other)
    reader.start()
    signal.signal(signal.SIGALRM, hand_over)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    wrong, handed = [], 0
    for seed in range(40):
        first = ab(10_000, seed) + "d" + ab(10_000, seed + 100) + "a" + "b" * 11 + "c"
        answers.clear()
        state["armed"] = True
        got = shared._match_message_pattern(Exception(first))
        state["armed"] = False
        handed += len(answers)
        if got != expected(table, first) or answers != [expected(table, second)] * len(answers):
            wrong.append(seed)
    signal.setitimer(signal.ITIMER_REAL, 0)
    ask.release()
    reader.join()
    print(wrong, handed > 0)
    """)
    assert out.strip() == "[] True", out


def test_the_package_imports_without_pythons_private_case_table():
    """The letters Python's engine folds to ASCII (dotless i, long s) are matched as it
    matches them even when `re._casefix` has no table of them."""
    out = run_child("""
        import re, re._casefix
        del re._casefix._EXTRA_CASES
        import ravu_inference
        from ravu_inference.exceptions import ProviderInternalError
        from ravu_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy
        for pattern in ("invalid", "s", "k", "i", ".*\\\\bspend"):
            s = type("One", (BaseExtractionStrategy,), {"message_pattern_mapping": {pattern: ProviderInternalError}})()
            for text in ("\\u0131nvalid", "\\u0130nvalid", "\\u017f", "\\u212a", "\\u0131", "\\u017fpend"):
                print(pattern, hex(ord(text[0])), (s._match_message_pattern(Exception(text)) is not None)
                      == (re.match(pattern, text, re.IGNORECASE) is not None))
    """)
    lines = out.splitlines()
    assert len(lines) == 30 and all(line.endswith("True") for line in lines), out


# For each table, words that open a row whose rest never follows, so that Python's engine
# reads the rest of the body again from each of them: seconds for 200 KB where one pass
# takes milliseconds (bench/error_classifier_bench.py keeps the figures).
ADVERSARIAL = {
    "OpenAIExtractionStrategy": "token ",
    "AnthropicExtractionStrategy": "prompt is too long ",
    "BedrockExtractionStrategy": "input ",
    "GoogleExtractionStrategy": "input token ",
    "CohereExtractionStrategy": "input ",
    "TwelveLabsExtractionStrategy": "exceeds ",
    "VoyageExtractionStrategy": "exceeds ",
}


def table_owner(strategy):
    return next(c.__name__ for c in type(strategy).__mro__ if "message_pattern_mapping" in vars(c))


@pytest.mark.parametrize("name", [n for n in tables.STRATEGIES if tables.strategy(n).message_pattern_mapping])
def test_a_long_adversarial_body_is_read_in_one_pass(name):
    strategy = tables.strategy(name)
    unit = ADVERSARIAL[table_owner(strategy)]
    body = (unit * (200_000 // len(unit) + 1))[:200_000]
    # The same words, short enough for Python's engine: no row matches them.
    assert [k for k in strategy.message_pattern_mapping if re.match(k, body[:1000], re.IGNORECASE)] == []
    start = time.perf_counter()
    found = strategy._match_message_pattern(Exception(body))
    if hasattr(strategy, "_matches_transient_throttle_prose"):
        assert not strategy._matches_transient_throttle_prose(Exception(body))
    elapsed = time.perf_counter() - start
    assert found is None
    assert elapsed < 2.0, f"{elapsed:.2f} s for 200 KB"
