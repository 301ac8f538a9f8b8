"""Reply bodies generated from the providers' own published reply types: the pydantic models
of the openai, anthropic and google-genai packages, and botocore's output shapes for
bedrock-runtime. Seeded and bounded, so a seed always gives the same body.

    gen = Models(seed=3, overrides={"ChatCompletionMessageFunctionToolCall.function": fn})
    body = gen.model(ChatCompletion)                    # a dict, as the service sends it
    chunk = gen.model(ChatCompletionChunk, usage=OMIT)  # members pinned: given, or left out

    shapes = Shapes(seed=3)
    body = shapes.output("Converse")                    # botocore's ConverseResponse

Every optional member is left out, null or present (as the type allows); a union is taken
case by case (its members in turn across one generator's calls); every object may carry an
unknown member, and a list of a tagged union an unknown item (`UNKNOWN_TYPE`). `overrides`
give the value of a member by "Class.member" or "member" (a callable of the generator);
`fixups` mend a whole object by class name after it is made (usage that must add up);
`skip` names union members never taken, and "Class.member" lists that get no unknown item.
"""

from __future__ import annotations

import base64
import datetime
import enum
import functools
import gzip
import json
import random
import types
import typing
from pathlib import Path
from typing import Any, Callable

import pydantic

OMIT = object()  # a pinned member left out of the object
UNKNOWN_TYPE = "x_unknown_kind"
WORDS = ("alpha", "beta", "gamma", "delta", "omega", "Oslo", "Lima", "red", "sea", "sky")
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=")
PNG_B64 = base64.b64encode(PNG).decode()


class _Base:
    def __init__(self, seed: int, *, overrides: dict[str, Callable] | None = None,
                 fixups: dict[str, Callable] | None = None, skip: set[str] = frozenset(),
                 max_depth: int = 5, max_items: int = 2, unknown: float = 0.3) -> None:
        self.rng = random.Random(seed)
        self.overrides = overrides or {}
        self.fixups = fixups or {}
        self.skip = set(skip)
        self.max_depth, self.max_items, self.unknown = max_depth, max_items, unknown
        self._turns: dict[str, int] = {}

    # ---- values every walker shares ----
    def word(self) -> str:
        return self.rng.choice(WORDS) + " " + self.rng.choice(WORDS)

    def count(self, top: int = 20) -> int:
        return self.rng.randint(0, top)

    def any_json(self, depth: int = 0) -> Any:
        kind = self.rng.randrange(6 if depth < 2 else 4)
        if kind == 0:
            return self.word()
        if kind == 1:
            return self.count()
        if kind == 2:
            return self.rng.choice([True, False])
        if kind == 3:
            return None
        if kind == 4:
            return [self.any_json(depth + 1) for _ in range(self.rng.randint(0, 2))]
        return {f"k{i}": self.any_json(depth + 1) for i in range(self.rng.randint(0, 2))}

    def arguments(self) -> dict:
        """Tool arguments that read the same before and after any normalisation."""
        return {"city": self.word(), "n": self.count()}

    def turn(self, key: str, options: list) -> Any:
        """The options in turn, one per call for the same key."""
        n = self._turns.get(key, self.rng.randrange(len(options)))
        self._turns[key] = n + 1
        return options[n % len(options)]

    def presence(self, nullable: bool) -> str:
        """How an optional member appears: "absent", "null" or "present"."""
        return self.rng.choice(["absent", "null", "present", "present"] if nullable else ["absent", "present"])

    def _override(self, owner: str, name: str):
        return self.overrides.get(f"{owner}.{name}", self.overrides.get(name))

    def _extra(self, out: dict, depth: int) -> None:
        if self.rng.random() < self.unknown:
            out["x_extra_" + self.rng.choice(WORDS).lower()] = self.any_json(depth)


# ---- pydantic models (openai, anthropic, google-genai) --------------------------------------

# Members the google-genai models hold for the caller, never sent by the service.
_NOT_WIRE = {"sdk_http_response", "automatic_function_calling_history", "parsed"}


def _discriminator(tp) -> str | None:
    for meta in getattr(tp, "__metadata__", ()):
        d = getattr(meta, "discriminator", None)
        if isinstance(d, str):
            return d
    return None


class Models(_Base):
    """Instances of pydantic models, as the service's JSON (members by their wire names)."""

    def model(self, cls: type[pydantic.BaseModel], depth: int = 0, **pins) -> dict:
        out: dict = {}
        for name, field in cls.model_fields.items():
            if name in _NOT_WIRE:
                continue
            key = field.alias or name
            if name in pins:
                if pins[name] is not OMIT:
                    out[key] = pins[name]
                continue
            tp = field.annotation
            nullable = _nullable(tp)
            override = self._override(cls.__name__, name)
            if not field.is_required():
                how = self.presence(nullable)
                if depth >= self.max_depth and override is None:
                    how = "absent"
                if how == "absent":
                    continue
                if how == "null":
                    out[key] = None
                    continue
            if override is not None:
                out[key] = override(self)
            else:
                out[key] = self.value(tp, depth + 1, f"{cls.__name__}.{name}" not in self.skip)
        self._extra(out, depth)
        fix = self.fixups.get(cls.__name__)
        if fix is not None:
            fix(self, out)
        return out

    def value(self, tp, depth: int, unknown_items: bool = True) -> Any:
        origin = typing.get_origin(tp)
        if origin is typing.Annotated:
            inner = typing.get_args(tp)[0]
            return self.value(inner, depth, unknown_items)
        if origin in (typing.Union, types.UnionType):
            options = [a for a in typing.get_args(tp) if a is not type(None)
                       and getattr(a, "__name__", "") not in self.skip]
            return self.value(self.turn(repr(tp), options), depth, unknown_items)
        if origin is typing.Literal:
            return self.rng.choice(typing.get_args(tp))
        if origin in (list, typing.List, tuple, set):
            (item,) = typing.get_args(tp)[:1] or (Any,)
            n = 0 if depth >= self.max_depth else self.rng.randint(0, self.max_items)
            items = [self.value(item, depth) for _ in range(n)]
            if (unknown_items and _discriminator(item) and depth < self.max_depth
                    and self.rng.random() < self.unknown):
                items.insert(self.rng.randint(0, len(items)), {_discriminator(item): UNKNOWN_TYPE,
                                                               "id": "unknown_1", "x_data": self.word()})
            return items
        if origin in (dict, typing.Dict):
            args = typing.get_args(tp)
            vt = args[1] if len(args) == 2 else Any
            return {f"key{i}": self.value(vt, depth + 1) for i in range(self.rng.randint(0, 2))}
        if isinstance(tp, type):
            if issubclass(tp, pydantic.BaseModel):
                return self.model(tp, depth)
            if issubclass(tp, enum.Enum):
                return self.rng.choice(list(tp)).value
            if tp is bool:
                return self.rng.choice([True, False])
            if tp is int:
                return self.count()
            if tp is float:
                return self.count() / 4
            if tp is str:
                return self.word()
            if tp is bytes:
                return PNG_B64
            if tp in (datetime.datetime, datetime.date):
                return "2025-01-02T03:04:05Z"
        if tp is typing.Any or tp is object:
            return self.any_json()
        return self.any_json()


def _nullable(tp) -> bool:
    if typing.get_origin(tp) is typing.Annotated:
        tp = typing.get_args(tp)[0]
    return typing.get_origin(tp) in (typing.Union, types.UnionType) and type(None) in typing.get_args(tp)


# ---- botocore shapes (bedrock-runtime) ------------------------------------------------------

_SCHEMAS = Path(__file__).resolve().parent / "schemas"


@functools.cache
def bedrock_model():
    """botocore's service model of bedrock-runtime, from the installed botocore, else from the
    copy of its document in the tests' schemas."""
    import botocore.model
    import botocore.session

    try:
        return botocore.session.get_session().get_service_model("bedrock-runtime")
    except Exception:  # an install without the service's data: the document we keep
        path = next(iter(sorted(_SCHEMAS.glob("bedrock-runtime-*.json.gz"))))
        return botocore.model.ServiceModel(json.loads(gzip.decompress(path.read_bytes())), "bedrock-runtime")


class Shapes(_Base):
    """Instances of botocore shapes, as the service's JSON (blobs in Base64, as rest-json
    sends them)."""

    def output(self, operation: str, **pins) -> dict:
        return self.shape(bedrock_model().operation_model(operation).output_shape, 0, **pins)

    def shape(self, shape, depth: int = 0, **pins) -> Any:
        kind = shape.type_name
        if kind == "structure":
            if shape.metadata.get("union"):
                return self._union(shape, depth, **pins)
            return self._structure(shape, depth, **pins)
        if kind == "list":
            n = 0 if depth >= self.max_depth else self.rng.randint(0, self.max_items)
            return [self.shape(shape.member, depth + 1) for _ in range(n)]
        if kind == "map":
            return {f"key{i}": self.shape(shape.value, depth + 1) for i in range(self.rng.randint(0, 2))}
        if kind == "string":
            return self.rng.choice(shape.enum) if shape.enum else self.word()
        if kind in ("integer", "long"):
            return self.count()
        if kind in ("float", "double"):
            return self.count() / 4
        if kind == "boolean":
            return self.rng.choice([True, False])
        if kind == "blob":
            return PNG_B64
        if kind == "timestamp":
            return 1700000000
        if shape.metadata.get("document"):
            return self.any_json()
        return self.any_json()

    def _structure(self, shape, depth: int, **pins) -> dict:
        out: dict = {}
        required = set(shape.required_members)
        for name, member in shape.members.items():
            if member.serialization.get("location") or member.metadata.get("eventstream"):
                continue  # headers and the event stream itself are not members of the JSON body
            if name in pins:
                if pins[name] is not OMIT:
                    out[name] = pins[name]
                continue
            override = self._override(shape.name, name)
            if name not in required and (depth >= self.max_depth or self.presence(False) == "absent"):
                continue
            out[name] = override(self) if override is not None else self.shape(member, depth + 1)
        self._extra(out, depth)
        fix = self.fixups.get(shape.name)
        if fix is not None:
            fix(self, out)
        return out

    def _union(self, shape, depth: int, **pins) -> dict:
        """One member set, as a tagged union is sent; now and then an unknown member instead."""
        if pins:
            return {k: v for k, v in pins.items() if v is not OMIT}
        if depth < self.max_depth and self.rng.random() < self.unknown / 2:
            return {UNKNOWN_TYPE: {"x_data": self.word()}}
        names = [n for n in shape.members if f"{shape.name}.{n}" not in self.skip]
        name = self.turn(shape.name, names)
        override = self._override(shape.name, name)
        return {name: override(self) if override is not None else self.shape(shape.members[name], depth + 1)}
