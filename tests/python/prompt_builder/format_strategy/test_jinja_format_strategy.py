import subprocess
import sys

import jinja2
import pytest
from jinja2.sandbox import SandboxedEnvironment, unsafe

import ravu_inference.prompt_builder.format_strategy.jinja_format_strategy as module
from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy
from ravu_inference.schema.enums import JinjaEnvType

BLACKLISTED = ["attr", "escape", "forceescape", "safe", "tojson", "xmlattr"]
SAFE = ["range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"]
SUPPORTED = ("autoescape, block_end_string, block_start_string, comment_end_string, "
             "comment_start_string, enable_async, keep_trailing_newline, line_comment_prefix, "
             "line_statement_prefix, lstrip_blocks, newline_sequence, optimized, trim_blocks, "
             "variable_end_string, variable_start_string")

ENVIRONMENTS = [JinjaEnvType.RESTRICTED, "jinja_default", {}, SandboxedEnvironment()]


def test_loading_the_package_does_not_import_jinja():
    code = "import sys, ravu_inference.prompt_builder; print('jinja2' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_module_constants():
    assert module.JINJA_DEFAULT_BLACKLISTED_FILTERS == BLACKLISTED
    assert list(module.JINJA_DEFAULT_SAFE_GLOBALS) == SAFE
    assert module.JINJA_DEFAULT_SAFE_GLOBALS["range"] is jinja2.sandbox.safe_range
    assert module.JINJA_DEFAULT_SAFE_GLOBALS["len"] is len
    assert module.JINJA_DANGEROUS_PATTERNS[1] == r"import\s+" and len(module.JINJA_DANGEROUS_PATTERNS) == 10
    assert (module.PROMPT_BUILDER_VARIABLE_START_STRING, module.PROMPT_BUILDER_VARIABLE_END_STRING) == ("{", "}")
    assert module.ALLOWED_JINJA_ENV_PARAMS == module.ALLOWED_JINJA_BOOL_PARAMS | module.ALLOWED_JINJA_STR_PARAMS
    assert ", ".join(sorted(module.ALLOWED_JINJA_ENV_PARAMS)) == SUPPORTED
    assert not module.ALLOWED_JINJA_BOOL_PARAMS & module.ALLOWED_JINJA_STR_PARAMS
    with pytest.raises(AttributeError, match="no attribute 'MISSING'"):
        module.MISSING


def test_restricted_environment_uses_single_braces():
    strategy = JinjaFormatStrategy(key_defaults={"greeting": "Hello"})
    assert strategy.extract_keys("{greeting} {name}") == {"greeting", "name"}
    assert strategy.format("{greeting} {name}", {"name": "Ann"}) == ["Hello Ann"]
    assert strategy.format("{% for i in range(3) %}{i}{% endfor %}") == ["012"]


@pytest.mark.parametrize("environment,template,keys", [
    (JinjaEnvType.RESTRICTED, "{a} {b|upper} {% for x in xs %}{x}{% endfor %}", {"a", "b", "xs"}),
    (JinjaEnvType.RESTRICTED, "{% set y = 1 %}{y} {z}", {"z"}),
    (JinjaEnvType.RESTRICTED, "{# {hidden} #}{shown}", {"shown"}),
    ("jinja_default", "{{ a }} {a} {% if b %}{% endif %}", {"a", "b"}),
    ({"variable_start_string": "[[", "variable_end_string": "]]"}, "[[ a ]] {b} {{c}}", {"a"}),
])
def test_key_extraction(environment, template, keys):
    assert JinjaFormatStrategy(environment).extract_keys(template) == keys


@pytest.mark.parametrize("environment,defaults,variables,template,text", [
    (JinjaEnvType.RESTRICTED, {"a": "D"}, None, "{a}", "D"),
    (JinjaEnvType.RESTRICTED, {"a": "D"}, {"a": "V"}, "{a}", "V"),
    (JinjaEnvType.RESTRICTED, None, {"a": "<b>"}, "{a}", "<b>"),
    (JinjaEnvType.RESTRICTED, None, None, "{1 + 1}", "2"),
    (JinjaEnvType.RESTRICTED, None, None, "{'{'}", "{"),
    (JinjaEnvType.RESTRICTED, None, {"xs": [3, 1]}, "{xs|sort|join(',')}", "1,3"),
    ({"autoescape": True}, None, {"a": "<b>"}, "{{ a }}", "&lt;b&gt;"),
    ({"trim_blocks": True}, None, None, "{% if 1 %}\nx{% endif %}", "x"),
    ("jinja_default", None, {"a": 1}, "{{ a|tojson }} {{ '<'|escape }}", "1 &lt;"),
])
def test_rendering(environment, defaults, variables, template, text):
    assert JinjaFormatStrategy(environment, defaults).format(template, variables, ["extra"]) == [text, "extra"]


@pytest.mark.parametrize("filter_call", ["attr('real')", "escape", "forceescape", "safe", "tojson", "xmlattr"])
def test_blacklisted_filters_do_not_exist(filter_call):
    strategy = JinjaFormatStrategy()
    template = "{x|" + filter_call + "}"
    name = filter_call.split("(")[0]
    # Key discovery compiles the template, so the missing filter is found there already.
    with pytest.raises(ValueError) as info:
        strategy.extract_keys(template)
    assert str(info.value).startswith(
        f"JinjaFormatStrategy: Failed to extract keys from Jinja template: No filter named '{name}'.")
    with pytest.raises(ValueError) as info:
        strategy.format(template, {"x": 1})
    assert str(info.value).startswith(
        f"JinjaFormatStrategy {strategy.jinja_env}: Failed to format Jinja template: No filter named '{name}'.")


def test_default_environment_keeps_the_engine_delimiters():
    strategy = JinjaFormatStrategy("jinja_default")
    assert strategy.extract_keys("Hello {name}") == set()
    assert strategy.format("Hello {name}", {"name": "Ann"}) == ["Hello {name}"]
    assert strategy.format("Hello {{ name }}", {"name": "Ann"}) == ["Hello Ann"]


@pytest.mark.parametrize("environment", [None, 5, "RESTRICTED", ["restricted"], jinja2.Environment()])
def test_invalid_environment(environment):
    with pytest.raises(ValueError) as info:
        JinjaFormatStrategy(environment)
    assert str(info.value) == f"Invalid Jinja environment: {environment}"


def test_caller_environment_is_kept_unsanitised():
    env = SandboxedEnvironment()
    strategy = JinjaFormatStrategy(environment=env)
    assert strategy.jinja_env is env
    assert "tojson" in env.filters and "lipsum" in env.globals


@pytest.mark.parametrize("params,message", [
    ({"foo": 1, "trim_blocks": 1, "bar": 2},
     "Unsupported Jinja environment parameters: bar, foo. Supported parameters: " + SUPPORTED),
    ({"trim_blocks": 1}, "Parameter 'trim_blocks' must be a boolean, got int"),
    ({"autoescape": "yes", "trim_blocks": 0}, "Parameter 'autoescape' must be a boolean, got str"),
    ({"line_statement_prefix": None}, "Parameter 'line_statement_prefix' must be a string, got NoneType"),
    ({"block_start_string": True}, "Parameter 'block_start_string' must be a string, got bool"),
    ({"enable_async": True}, "Parameter 'enable_async' must be False: templates are rendered synchronously."),
])
def test_refused_parameters(params, message):
    with pytest.raises(ValueError) as info:
        JinjaFormatStrategy(params)
    assert str(info.value) == message


def test_engine_refusal_is_wrapped_with_its_cause():
    params = {"block_start_string": "{", "variable_start_string": "{"}
    with pytest.raises(ValueError) as info:
        JinjaFormatStrategy.create_custom_environment(params)
    assert str(info.value).startswith(
        "Failed to create Jinja environment with params "
        "{'block_start_string': '{', 'variable_start_string': '{'}: ")
    assert info.value.__cause__ is not None


@pytest.mark.parametrize("environment", [JinjaEnvType.RESTRICTED, {}, {"trim_blocks": True}])
def test_built_environments_are_sanitised(environment):
    env = JinjaFormatStrategy(environment).jinja_env
    assert isinstance(env, SandboxedEnvironment)
    assert not set(BLACKLISTED) & set(env.filters) and "upper" in env.filters
    assert list(env.globals) == SAFE
    strategy = JinjaFormatStrategy(env)
    template = "{x|tojson}" if environment is JinjaEnvType.RESTRICTED else "{{ x|tojson }}"
    with pytest.raises(ValueError, match="tojson"):
        strategy.format(template, {"x": 1})


def test_empty_parameters_give_engine_delimiters():
    strategy = JinjaFormatStrategy({})
    assert strategy.format("{{ name }} {name}", {"name": "A"}) == ["A {name}"]


def test_each_environment_has_its_own_globals():
    first, second = JinjaFormatStrategy(), JinjaFormatStrategy()
    first.jinja_env.globals["leak"] = "x"
    assert "leak" not in second.jinja_env.globals
    assert "leak" not in module.JINJA_DEFAULT_SAFE_GLOBALS


def test_safe_globals_work_and_others_are_undefined():
    strategy = JinjaFormatStrategy()
    template = "{len(xs)} {max(xs)} {sum(xs)} {abs(-2)} {round(2.5)} {zip(xs, xs)|list|length} [{lipsum}]"
    assert strategy.format(template, {"xs": [1, 2]}) == ["2 2 3 2 2 2 []"]


def test_range_is_bounded():
    with pytest.raises(ValueError, match="Range too big") as info:
        JinjaFormatStrategy().format("{range(10**9)|length}")
    assert isinstance(info.value.__cause__, OverflowError)


def quoted(pattern):
    return "Template contains dangerous pattern: " + repr(pattern)


@pytest.mark.parametrize("template,pattern", [
    ("{x.__class__}", 0),
    ("_____", 0),
    ("please import this", 1),
    ("from os import path", 1),
    ("from os\nimport", 2),
    ("EVAL(", 3),
    ("medieval (", 3),
    ("exec(", 4),
    ("reopen(", 5),
    ("compile (", 6),
    ("getattr(", 7),
    ("setattr(", 8),
    ("delattr(", 9),
    ("import os {% if", 1),  # dangerous and malformed: the pattern is reported
])
@pytest.mark.parametrize("environment", ENVIRONMENTS, ids=["restricted", "default", "params", "object"])
def test_dangerous_patterns_are_refused_in_every_environment(template, pattern, environment):
    strategy = JinjaFormatStrategy(environment)
    with pytest.raises(ValueError) as info:
        strategy.format(template, {"x": 1})
    assert str(info.value) == quoted(module.JINJA_DANGEROUS_PATTERNS[pattern])
    assert info.value.__cause__ is None


def test_import_message_shows_the_pattern_quoted():
    with pytest.raises(ValueError) as info:
        JinjaFormatStrategy().format("import x")
    assert str(info.value) == "Template contains dangerous pattern: 'import\\\\s+'"


@pytest.mark.parametrize("template", ["evaluate (x)", "____", "important", "from x"])
def test_harmless_texts_pass_the_check(template):
    JinjaFormatStrategy()._check_dangerous_pattern(template)


def test_only_the_template_is_checked():
    strategy = JinjaFormatStrategy()
    assert strategy.format("{a} {b}", {"a": "__class__", "b": "import os"}) == ["__class__ import os"]
    assert strategy.extract_keys("please import this") == set()


def test_sandbox_refusals_become_render_failures():
    @unsafe
    def danger():
        return "ran"

    strategy = JinjaFormatStrategy()
    with pytest.raises(ValueError) as info:
        strategy.format("{f()}", {"f": danger})
    assert str(info.value).startswith(f"JinjaFormatStrategy {strategy.jinja_env}: Failed to format Jinja template: ")
    assert isinstance(info.value.__cause__, jinja2.exceptions.SecurityError)


def test_malformed_templates_name_the_subclass():
    class Custom(JinjaFormatStrategy):
        pass

    strategy = Custom()
    with pytest.raises(ValueError) as info:
        strategy.extract_keys("{% if %}")
    assert str(info.value).startswith("Custom: Failed to extract keys from Jinja template: ")
    assert isinstance(info.value.__cause__, jinja2.TemplateSyntaxError)
    with pytest.raises(ValueError) as info:
        strategy.format('{"key": "value"}')  # a JSON sample is an expression here
    assert str(info.value).startswith(f"Custom {strategy.jinja_env}: Failed to format Jinja template: ")


@pytest.mark.parametrize("template", [None, ""])
def test_empty_templates_have_no_keys(template):
    assert JinjaFormatStrategy().extract_keys(template) == set()


def test_undefined_variables_render_empty():
    assert JinjaFormatStrategy().format("[{missing}]") == ["[]"]


# --- resource bounds of the environments we build -------------------------------------------

OUTPUT = "Template output exceeds the bound of 1048576 characters."
LOOPS = "Template loops exceed the bound of 100000 iterations per render."
VALUE = "Template value exceeds the bound of 1048576 characters or items."
NUMBER = "Template number exceeds the bound of 16384 bits."

BOUND_CASES = {
    "nested loops": ("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", LOOPS),
    "loops over a variable": ("{% for a in xs %}{% for b in xs %}{% for c in xs %}{% endfor %}{% endfor %}{% endfor %}",
                              LOOPS),
    "recursive loop": ("{% for i in range(10) recursive %}{% if loop.depth < 9 %}{loop(range(10))}{% endif %}"
                       "{% endfor %}", LOOPS),
    "output": ("{% for i in range(2000) %}{'x' * 1000}{% endfor %}", OUTPUT),
    "center filter": ("{'x'|center(1000000000)}", VALUE),
    "center method": ("{'x'.center(1000000000)}", VALUE),
    "rjust method": ("{'x'.rjust(10 ** 9)}", VALUE),
    "indent filter": ("{'a\\nb'|indent(10 ** 9, true)}", VALUE),
    "chained replace": ("{'ab'|replace('a', 'aaaaaaaaaa')|replace('a', 'aaaaaaaaaa')|replace('a', 'aaaaaaaaaa')"
                        "|replace('a', 'aaaaaaaaaa')|replace('a', 'aaaaaaaaaa')|replace('a', 'aaaaaaaaaa')"
                        "|replace('a', 'aaaaaaaaaa')}", VALUE),
    "replace method": ("{('a' * 1000).replace('a', 'a' * 2000)}", VALUE),
    "text repetition": ("{'a' * 10 ** 10}", VALUE),
    "list repetition": ("{([0] * 10 ** 7)|length}", VALUE),
    "join of repeated texts": ("{(['a' * 1000] * 2000)|join}", VALUE),
    "concatenation doubling": ("{% macro f(s, n) %}{% if n %}{f(s ~ s, n - 1)}{% endif %}{% endmacro %}{f('x', 40)}",
                               VALUE),
    "list growth": ("{% set xs = [1] %}{% for i in range(40) %}{xs.extend(xs) or ''}{% endfor %}", VALUE),
    "printf width": ("{'%1000000000s'|format('x')}", VALUE),
    "printf star width": ("{'%*s' % (10 ** 9, 'x')}", VALUE),
    "format width": ("{'{:>1000000000}'.format('x')}", VALUE),
    "format nested width": ("{'{:>{w}}'.format('x', w=10 ** 9)}", VALUE),
    "power": ("{10 ** (10 ** 7)}", NUMBER),
    "product": ("{% set n = 10 ** 4000 %}{n * n * n * n * n}", NUMBER),
}

CHILD = r"""
import json, os, resource, sys
# AddressSanitizer reserves far more address space than any such limit.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy
out = {}
for name, template in json.loads(sys.argv[1]).items():
    strategy = JinjaFormatStrategy()
    try:
        strategy.format(template, {"xs": list(range(100))})
        out[name] = ("rendered", "")
    except ValueError as e:
        prefix = f"JinjaFormatStrategy {strategy.jinja_env}: Failed to format Jinja template: "
        text = str(e)
        out[name] = (type(e.__cause__).__name__, text[len(prefix):] if text.startswith(prefix) else text)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def bound_outcomes():
    """What rendering each case gave, in one child process with its time and memory bounded
    (without the bounds, several cases would run for minutes or exhaust memory)."""
    import json

    templates = {name: template for name, (template, _) in BOUND_CASES.items()}
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps(templates)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)


@pytest.mark.parametrize("case", list(BOUND_CASES))
def test_a_bound_reached_is_a_format_error_naming_it(bound_outcomes, case):
    assert bound_outcomes[case] == ["SecurityError", BOUND_CASES[case][1]]


@pytest.mark.parametrize("environment", [JinjaEnvType.RESTRICTED, JinjaEnvType.JINJA_DEFAULT, {"trim_blocks": True}])
def test_every_built_environment_is_bounded(environment):
    strategy = JinjaFormatStrategy(environment)
    single = environment is JinjaEnvType.RESTRICTED
    template = "{'a' * 10 ** 10}" if single else "{{ 'a' * 10 ** 10 }}"
    with pytest.raises(ValueError, match="Template value exceeds the bound") as info:
        strategy.format(template)
    assert isinstance(info.value.__cause__, jinja2.exceptions.SecurityError)


@pytest.mark.parametrize("template, text", [
    ("{'-' * 3}{[1, 2] * 2}{2 ** 100}{7 % 3}{'%5s|%-3d|%.2f' % ('ab', 7, 1.5)}", "---[1, 2, 1, 2]" + str(2 ** 100)
     + "1   ab|7  |1.50"),
    ("{'x'|center(5)}|{'a\\nb'|indent(2)}|{'%03d'|format(7)}|{'{:>4}{:.1f}'.format('y', 2.25)}", "  x  |a\n  b|007|   y2.2"),
    ("{'{a}-{b}'.format_map({'a': 1, 'b': 2})}{'abc'|replace('b', 'BB')}{'ab'.replace('a', 'xy')}", "1-2aBBcxyb"),
    ("{% for i in range(3) %}{loop.index}/{loop.length}{% endfor %}", "1/32/33/3"),
    ("{% for i in xs if i > 1 %}{i}{% else %}none{% endfor %}", "23"),
    ("{% for n in [[1, [2]], [3]] recursive %}{% if n is iterable %}{loop(n)}{% else %}{n}{% endif %}{% endfor %}",
     "123"),
    ("{% macro m(s) %}<{s ~ '!'}>{% endmacro %}{m('a' ~ 'b')}{(['a', 'b'] + ['c'])|join('-')}", "<ab!>a-b-c"),
    ("{% set s %}{% for i in range(2) %}{i}{% endfor %}{% endset %}{s * 2}", "0101"),
])
def test_templates_within_the_bounds_render_as_before(template, text):
    assert JinjaFormatStrategy().format(template, {"xs": [1, 2, 3]}) == [text]


def test_many_loops_within_the_budget_render():
    template = "{% for i in range(300) %}{% for j in range(300) %}{% endfor %}{% endfor %}done"
    assert JinjaFormatStrategy().format(template) == ["done"]  # 90,300 iterations
    strategy = JinjaFormatStrategy()
    assert strategy.format(template) == strategy.format(template) == ["done"]  # a budget per render


def test_instrumentation_adds_no_keys():
    strategy = JinjaFormatStrategy()
    assert strategy.extract_keys("{% for i in xs %}{a ~ i}{% endfor %}{b * 2}") == {"xs", "a", "b"}
