import pydantic
import pytest

from ravu_inference.schema import (
    Attachment,
    ChoiceAnswer,
    DMInput,
    DMOutput,
    DMQuestion,
    DMQuestionType,
    NoulAnswer,
    RefusalAnswer,
    ScoreAnswer,
    TokenUsage,
)

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
NOUL_KEYS = "Noul criteria keys must be `true` or `false`."
CHOICE = "Choice questions must have at least one criterion."
SCORE = "Score questions must have at least one criterion."


def nested(depth):
    value = "leaf"
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("factory,criteria", [
    (DMQuestion.noul, None),
    (DMQuestion.noul, {}),
    (DMQuestion.noul, {"true": "yes", "false": None}),
    (DMQuestion.noul, {"false": "no"}),
    (DMQuestion.choice, {"a": None, "b": None}),
    (DMQuestion.choice, {"a": {"why": [1, 2.5, None]}}),
    (DMQuestion.score, ["low", "mid", "high"]),
    (DMQuestion.score, ("low", {"detail": True})),
])
def test_valid_questions(factory, criteria):
    question = factory("Is it good?", criteria)
    assert question.criteria == criteria and question.instructions == "Is it good?"


@pytest.mark.parametrize("kind,criteria,message", [
    ("noul", {"maybe": "x"}, NOUL_KEYS),
    ("noul", ["true", "false"], NOUL_KEYS),
    ("choice", {}, CHOICE),
    ("choice", None, CHOICE),
    ("choice", ["a", "b"], CHOICE),
    ("score", [], SCORE),
    ("score", None, SCORE),
    ("score", {"1": "low"}, SCORE),
])
def test_criteria_messages(kind, criteria, message):
    with pytest.raises(pydantic.ValidationError) as info:
        DMQuestion(type=kind, instructions="q", criteria=criteria)
    errors = info.value.errors()
    assert len(errors) == 1 and errors[0]["msg"] == "Value error, " + message


def test_question_kind_and_strictness():
    assert DMQuestion.noul("q").type is DMQuestionType.NOUL and DMQuestion.noul("q").criteria is None
    assert DMQuestion(type="choice", instructions="q", criteria={"a": None}).type is DMQuestionType.CHOICE
    assert DMQuestion(type="noul", instructions={"k": ["a", "b"]}).instructions == {"k": ["a", "b"]}
    assert isinstance(DMQuestion.noul(Attachment.from_bytes(PNG, "a.png")).instructions, Attachment)


@pytest.mark.parametrize("kwargs", [
    {"type": "CHOICE", "instructions": "q", "criteria": {"a": None}},
    {"type": "noul", "instructions": 3},
    {"type": "noul", "instructions": None},
    {"type": "noul", "instructions": "q", "unknown": 1},
    {"instructions": "q"},
])
def test_question_field_failures(kwargs):
    with pytest.raises(pydantic.ValidationError):
        DMQuestion(**kwargs)


def test_field_failures_are_reported_together_before_the_criteria_check():
    with pytest.raises(pydantic.ValidationError) as info:
        DMQuestion(type="choice", instructions=1, criteria={}, extra=True)
    locations = {e["loc"][0] for e in info.value.errors()}
    assert {"instructions", "extra"} <= locations and CHOICE not in str(info.value)


def test_factories_build_through_the_subclass():
    class Mine(DMQuestion):
        pass

    assert type(Mine.score("q", ["a"])) is Mine


@pytest.mark.parametrize("state,ok", [
    ({"text": "t", "count": 1, "items": ["x", None, True]}, True),
    (["a", 1.5], True),
    ("plain", True),
    (3, False),
    (True, False),
    (None, False),
    ({1: "x"}, False),
    ({"n": {1: "x"}}, False),
    ({"set": {1, 2}}, False),
])
def test_dm_input_state(state, ok):
    if ok:
        record = DMInput(state=state, questions={})
        assert record.state == state and record.hyperparameters is None and record.trace_attributes is None
    else:
        with pytest.raises(pydantic.ValidationError):
            DMInput(state=state, questions={})


def test_dm_input_keeps_question_order():
    questions = {"z": DMQuestion.noul("a"), "a": DMQuestion.choice("b", {"x": None})}
    record = DMInput(state="s", questions=questions, hyperparameters={"t": 1})
    assert list(record.questions) == ["z", "a"] and record.questions["z"] is questions["z"]
    with pytest.raises(pydantic.ValidationError):
        DMInput(state="s", questions={}, extra=1)


def test_nesting_beyond_the_bound_is_refused_clearly():
    assert DMInput(state=nested(100), questions={}).state == nested(100)
    for state in (nested(101), {"k": nested(150)}):
        with pytest.raises(pydantic.ValidationError) as info:
            DMInput(state=state, questions={})
        assert "more than 100 levels deep" in str(info.value) and len(info.value.errors()) == 1
    loop = []
    loop.append(loop)
    with pytest.raises(pydantic.ValidationError, match="100 levels deep"):
        DMQuestion.score(loop, ["a"])
    with pytest.raises(pydantic.ValidationError, match="100 levels deep"):
        ScoreAnswer(score=1, legend={1: nested(101)})


@pytest.mark.parametrize("value,ok", [(0, True), (1, True), (0.5, True), (1.5, False),
                                      (-0.1, False), (True, False), ("0.5", False)])
def test_probability_bounds(value, ok):
    if ok:
        assert NoulAnswer(noul=value).noul == value
    else:
        with pytest.raises(pydantic.ValidationError):
            NoulAnswer(noul=value)


def test_answer_tags_and_defaults():
    assert NoulAnswer(noul=0.2).type is DMQuestionType.NOUL
    assert RefusalAnswer().type == "refusal"
    a, b = ChoiceAnswer(choice="x"), ChoiceAnswer(choice="y")
    a.probabilities["x"] = 1.0
    assert b.probabilities == {} and b.confidence is None
    assert ChoiceAnswer(choice="a", probabilities={"a": 0.3, "b": 0.4}).probabilities["b"] == 0.4
    assert ScoreAnswer(score=3).score == 3
    assert ScoreAnswer(score=2.5, legend={1: {"k": [None]}}, probabilities={1: 0.5}).legend[1] == {"k": [None]}


@pytest.mark.parametrize("cls,kwargs", [
    (NoulAnswer, {}),
    (NoulAnswer, {"type": "choice", "noul": 0.5}),
    (RefusalAnswer, {"reason": "no"}),
    (ChoiceAnswer, {"choice": "a", "probabilities": {"a": 1.2}}),
    (ScoreAnswer, {"score": 1, "legend": {"1": "low"}}),
    (ScoreAnswer, {"score": 1, "probabilities": {"1": 0.5}}),
    (ScoreAnswer, {"score": "1"}),
])
def test_answer_failures(cls, kwargs):
    with pytest.raises(pydantic.ValidationError):
        cls(**kwargs)


def test_answers_from_mappings():
    assert NoulAnswer.model_validate({"type": "noul", "noul": 0.5}).noul == 0.5
    for data in ({"type": "choice", "noul": 0.5}, {"type": "noul", "noul": 0.5, "choice": "a"}):
        with pytest.raises(pydantic.ValidationError):
            NoulAnswer.model_validate(data)


def test_output_tagged_union():
    refusal = RefusalAnswer()
    out = DMOutput(answers={
        "n": {"type": "noul", "noul": 0.9},
        "c": {"type": "choice", "choice": "a"},
        "s": {"type": "score", "score": 4},
        "r": refusal,
    }, token_usage=TokenUsage(input_tokens=3, output_tokens=1))
    assert [type(a) for a in out.answers.values()] == [NoulAnswer, ChoiceAnswer, ScoreAnswer, RefusalAnswer]
    assert out.answers["r"] is refusal and list(out.answers) == ["n", "c", "s", "r"]
    assert out.duration is None and out.metadata == {}
    for bad in ({"x": {"type": "maybe"}}, {"x": {"type": "noul"}}, {"x": {"type": "choice", "noul": 1}}):
        with pytest.raises(pydantic.ValidationError):
            DMOutput(answers=bad)


@pytest.mark.parametrize("kwargs,ok", [
    ({"answers": {}}, True),
    ({"answers": {}, "duration": 0}, True),
    ({"answers": {}, "duration": -1}, False),
    ({}, False),
    ({"answers": {}, "extra": 1}, False),
])
def test_output_fields(kwargs, ok):
    if ok:
        assert DMOutput(**kwargs).answers == {}
    else:
        with pytest.raises(pydantic.ValidationError):
            DMOutput(**kwargs)
