"""Decision services on a FakeServer, in their published wire formats: the OpenAI
Decisions API (`POST /v1/decisions`) and TypeSafe's System One (`POST /v1/systemone`,
reached through OpenRouter at `/api/v1/systemone`)."""

from __future__ import annotations

OPENAI_PATH = "/v1/decisions"
SYSTEM_ONE_PATH = "/v1/systemone"
OPENROUTER_PATH = "/api/v1/systemone"


def openai_usage(input_tokens=12, output_tokens=4, cached=0, cache_write=0, reasoning=0) -> dict:
    return {"input_tokens": input_tokens, "input_tokens_details": {"cached_tokens": cached, "cache_write_tokens": cache_write},
            "output_tokens": output_tokens, "output_tokens_details": {"reasoning_tokens": reasoning},
            "total_tokens": input_tokens + output_tokens}


def predicate(name, probability=0.75) -> dict:
    return {"name": name, "type": "predicate", "probability": probability}


def choice(name, value="a", confidence=0.8, probabilities=(("a", 0.8), ("b", 0.2))) -> dict:
    return {"name": name, "type": "choice", "choice": value, "confidence": confidence,
            "probabilities": [{"value": v, "probability": p} for v, p in probabilities]}


def score(name, value=1.4, confidence=0.6, levels=(("low", 0.3), ("high", 0.7))) -> dict:
    return {"name": name, "type": "score", "score": value, "confidence": confidence,
            "probabilities": [{"value": i, "label": label, "probability": p} for i, (label, p) in enumerate(levels)]}


def refusal(name) -> dict:
    return {"name": name, "type": "refusal"}


def decision(*answers, usage=None, model="gpt-6-luna") -> dict:
    """A Decision object: answers in question order, the model and the usage."""
    return {"answers": list(answers), "model": model, "usage": openai_usage() if usage is None else usage}


def system_one(answers: dict, *, model="jev-1", usage=(20, 3), provider="TypeSafe", is_byok=False, **extra) -> dict:
    """A System One reply: answers by question name, the model, the usage and the serving
    provider (OpenRouter adds `provider` and `is_byok`)."""
    body = {"model": model, "usage": {"input_tokens": usage[0], "output_tokens": usage[1]}, "answers": answers}
    if provider is not None:
        body["provider"] = provider
    if is_byok is not None:
        body["is_byok"] = is_byok
    body.update(extra)
    return body


def noul_answer(p=0.9) -> dict:
    return {"type": "noul", "noul": p}


def choice_answer(label="calm", confidence=0.7, probabilities=None) -> dict:
    return {"type": "choice", "choice": label, "confidence": confidence,
            "probabilities": probabilities or {label: confidence, "other": round(1 - confidence, 6)}}


def score_answer(value=1.5, confidence=0.5, legend=None, probabilities=None) -> dict:
    return {"type": "score", "score": value, "confidence": confidence,
            "legend": legend or {"0": "can wait", "1": "this week", "2": "today"},
            "probabilities": probabilities or {"0": 0.1, "1": 0.3, "2": 0.6}}
