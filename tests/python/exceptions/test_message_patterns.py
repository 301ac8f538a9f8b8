"""The strategies' message patterns read each message once, and say what Python's
`re.match(pattern, text, re.IGNORECASE)` says: every table pattern, on the strategies'
own cases, generated texts and corner cases (lines, case, boundaries, Unicode), agrees
with Python's engine, and every strategy picks the same row."""

import importlib.util
import random
import re
from pathlib import Path

import pytest

from ravu_inference.exceptions import ProviderInternalError
from ravu_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy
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
