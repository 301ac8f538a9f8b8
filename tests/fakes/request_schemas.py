"""Every request a fake server receives, checked against its provider's published schema.

The fakes call `check_http` (through LocalApp, the base of every HTTP fake) or
`check_grpc` (FakeXAI) before they answer. A violation is recorded here with the path of
the offending member, and the test that caused it fails (the pytest hook in
fakes.fixtures); the fake still answers as scripted, so the failure names the request
rather than a confused client.

    problems("openai:CreateChatCompletionRequest", body)  -> ["$.messages[0].role: ..."]

The schemas (tests/fakes/schemas/, README.md there names each source and version):
- OpenAI: the OpenAPI 3.1 components, read as JSON Schema 2020-12 (the document's own
  `nullable: true` honoured, its overlapping `oneOf`s read as any of; every `$ref` must
  resolve).
- Anthropic: the `anthropic` package's request TypedDicts, validated by pydantic on an
  eager copy of each TypedDict that refuses keys it does not name.
- Gemini API and Vertex AI: the protos, parsed with the proto3 JSON mapping, unknown fields
  refused.
- Bedrock: botocore's service model, with botocore's own ParamValidator.
- xAI: the request messages as grpc decodes them with xai-sdk's classes: unknown fields refused.

Beyond the documents' own words: OpenAI objects refuse members their schema does not name
(as the service does: the document leaves its objects open), and a schema sent under
`"strict": true` must meet strict mode at every level.

Where a document lags what the service takes, the member is allowed by name, with its reason,
in the *_ALLOWED tables below; the check itself is never loosened. A provider that speaks a
dialect of a published API (DeepSeek, OpenRouter, ...) is named by its tests
(`pytest.mark.dialect`), and its own documented members are allowed by name in DIALECTS.
"""

from __future__ import annotations

import base64
import copy
import functools
import gzip
import json
import os
import re
import threading
import typing
from pathlib import Path
from typing import Any
from urllib.parse import unquote

SCHEMAS = Path(__file__).resolve().parent / "schemas"

_lock = threading.Lock()
VIOLATIONS: list[str] = []  # since the last `take_violations`
_MAX_KEPT = 50  # a load test that sends thousands of bad bodies keeps only the first ones


def take_violations() -> list[str]:
    with _lock:
        out = VIOLATIONS[:]
        VIOLATIONS.clear()
    return out


def _record(where: str, schema: str, found: list[str]) -> None:
    if not found:
        return
    with _lock:
        if len(VIOLATIONS) < _MAX_KEPT:
            VIOLATIONS.append(f"{where} is not a valid {schema}: " + "; ".join(found))


# ---- OpenAI: the OpenAPI components as JSON Schema 2020-12 ----------------------------------

# Members the service takes where the document admits none, each with its reason.
# schema location (a JSON pointer into the document) -> what is added there
OPENAI_ALLOWED: dict[str, tuple[dict, str]] = {
    # An assistant turn given back to the Responses API carries its text as `output_text`
    # parts (the service refuses `input_text` for assistant content); the document's
    # InputMessageContentList admits only `input_*` parts. As input the part needs no
    # `annotations` or `logprobs` (OutputTextContent, the output form, requires both).
    "/components/schemas/InputMessageContentList/items": (
        {"type": "object", "additionalProperties": False, "required": ["type", "text"],
         "properties": {"type": {"enum": ["output_text"]}, "text": {"type": "string"},
                        "annotations": {"$ref": "#/components/schemas/OutputTextContent/properties/annotations"},
                        "logprobs": {"$ref": "#/components/schemas/OutputTextContent/properties/logprobs"}}},
        "assistant turns carry their text as output_text parts, which the service requires"),
}


def _as_json_schema(node: Any) -> Any:
    """The document's OpenAPI readings as JSON Schema: `nullable: true` (kept in some
    members) admits null; `oneOf` is read as "one of these shapes", as the document's
    generators mean it: its branches overlap (a message without `type` is both an
    EasyInputMessage and an InputMessage item, its `discriminator`s name an optional
    member), so a body that two documented shapes admit is documented, and a body that
    none admits is still refused."""
    if isinstance(node, list):
        return [_as_json_schema(x) for x in node]
    if not isinstance(node, dict):
        return node
    out = {("anyOf" if k == "oneOf" and "anyOf" not in node else k): _as_json_schema(v) for k, v in node.items()}
    if out.pop("nullable", False) is True and "type" in out:
        kind = out["type"]
        out["type"] = (kind if isinstance(kind, list) else [kind]) + ["null"]
    return out


def _pointer(doc: dict, pointer: str) -> Any:
    node = doc
    for part in pointer.lstrip("/").split("/"):
        node = node[int(part)] if isinstance(node, list) else node[part.replace("~1", "/").replace("~0", "~")]
    return node


def _all_refs(node: Any):
    if isinstance(node, dict):
        if isinstance(node.get("$ref"), str):
            yield node["$ref"]
        for v in node.values():
            yield from _all_refs(v)
    elif isinstance(node, list):
        for v in node:
            yield from _all_refs(v)


def _close_objects(doc: dict) -> None:
    """Refuses members an object's schema does not name (`unevaluatedProperties: false`),
    as the service does ("Unrecognized request argument"): the document leaves almost every
    object open. Left open: objects that are parts of an `allOf` (their members are named by
    the whole), and the branches of a union whose holder names members of its own."""
    schemas = doc["components"]["schemas"]
    parts: set[str] = set()

    def note_parts(node):
        if isinstance(node, dict):
            for item in node.get("allOf", []):
                ref = item.get("$ref", "") if isinstance(item, dict) else ""
                if ref.startswith("#/components/schemas/"):
                    parts.add(ref.rsplit("/", 1)[1])
            for v in node.values():
                note_parts(v)
        elif isinstance(node, list):
            for v in node:
                note_parts(v)

    note_parts(doc)

    def close(node, part: bool) -> None:
        if isinstance(node, list):
            for v in node:
                close(v, part)
            return
        if not isinstance(node, dict):
            return
        if not part and ("properties" in node or "allOf" in node) and \
                "additionalProperties" not in node and "unevaluatedProperties" not in node:
            node["unevaluatedProperties"] = False
        for key, v in node.items():
            if key == "allOf":
                close(v, True)
            elif key in ("anyOf", "oneOf"):
                close(v, part or "properties" in node)
            elif key == "properties" and isinstance(v, dict):
                for member in v.values():
                    close(member, False)
            elif key in ("items", "additionalProperties", "prefixItems", "not", "if", "then", "else"):
                close(v, False)

    for name, schema in schemas.items():
        close(schema, name in parts)


@functools.cache
def _openai_document() -> dict:
    doc = _as_json_schema(json.loads((SCHEMAS / "openai-openapi-subset.json").read_text()))
    _close_objects(doc)
    for pointer, (addition, _reason) in OPENAI_ALLOWED.items():
        parent, _, key = pointer.rpartition("/")
        node = _pointer(doc, parent)
        node[key] = {"anyOf": [node[key], addition]}
    for ref in _all_refs(doc):
        if not ref.startswith("#/"):
            raise ValueError(f"the OpenAI schema refers outside itself: {ref}")
        _pointer(doc, ref[1:])  # raises KeyError for a reference to nothing
    return doc


@functools.cache
def _openai_validator(name: str):
    from jsonschema import Draft202012Validator
    from referencing import Registry, Resource
    from referencing.jsonschema import DRAFT202012

    doc = _openai_document()
    if name not in doc["components"]["schemas"]:
        raise KeyError(f"no OpenAI schema {name}")
    uri = "urn:openai-openapi"
    registry = Registry().with_resource(uri, Resource.from_contents(doc, default_specification=DRAFT202012))
    return Draft202012Validator({"$ref": f"{uri}#/components/schemas/{name}"}, registry=registry)


def _json_path(path) -> str:
    out = "$"
    for part in path:
        out += f"[{part}]" if isinstance(part, int) else f".{part}"
    return out


def _mismatched_tag(error) -> bool:
    # A branch whose `type`/`role`/`object` tag differs is another kind of member, not this one.
    return error.validator in ("enum", "const") and bool(error.relative_path) and \
        error.relative_path[-1] in ("type", "role", "object")


def _deepest(error) -> list:
    """The errors most likely to name the real fault: for oneOf/anyOf, those of the branch
    whose tag matched (else that got furthest), down to the leaves."""
    if not error.context:
        return [error]
    branches: dict[Any, list] = {}
    for e in error.context:
        branches.setdefault(e.schema_path[0] if e.schema_path else 0, []).append(e)

    def score(errors):
        return (any(_mismatched_tag(e) for e in errors), -max(len(e.absolute_path) for e in errors), len(errors))

    best = min(branches.values(), key=score)
    return [leaf for e in best for leaf in _deepest(e)]


def strict_schema_problems(schema: Any, path: str) -> list[str]:
    """Where a JSON schema sent with `"strict": true` breaks strict mode, as OpenAI's
    Structured Outputs publishes it: every object closes its members
    (`additionalProperties: false`) and requires every one, at every level."""
    out: list[str] = []

    def walk(node: Any, where: str) -> None:
        if not isinstance(node, dict):
            return
        kinds = node.get("type")
        if kinds == "object" or (isinstance(kinds, list) and "object" in kinds) or "properties" in node:
            if node.get("additionalProperties") is not False:
                out.append(f"{where}: strict mode needs additionalProperties: false")
            missing = sorted(set(node.get("properties", {})) - set(node.get("required", [])))
            if missing:
                out.append(f"{where}: strict mode needs every property required, not {missing}")
        for key, sub in node.get("properties", {}).items() if isinstance(node.get("properties"), dict) else ():
            walk(sub, f"{where}.properties.{key}")
        if isinstance(node.get("items"), dict):
            walk(node["items"], f"{where}.items")
        for key in ("anyOf", "allOf", "oneOf", "prefixItems"):
            for i, sub in enumerate(node.get(key, []) if isinstance(node.get(key), list) else []):
                walk(sub, f"{where}.{key}[{i}]")
        for key in ("$defs", "definitions"):
            for name, sub in (node.get(key) or {}).items() if isinstance(node.get(key), dict) else ():
                walk(sub, f"{where}.{key}.{name}")

    walk(schema, path)
    return out


def _strict_schemas(name: str, value: Any):
    """(where, schema) of each schema a request sends under `"strict": true`."""
    if not isinstance(value, dict):
        return
    if name == "CreateChatCompletionRequest":
        form = value.get("response_format")
        if isinstance(form, dict) and isinstance(form.get("json_schema"), dict) and form["json_schema"].get("strict"):
            yield "$.response_format.json_schema.schema", form["json_schema"].get("schema")
        for i, tool in enumerate(value.get("tools") or []):
            function = tool.get("function") if isinstance(tool, dict) else None
            if isinstance(function, dict) and function.get("strict"):
                yield f"$.tools[{i}].function.parameters", function.get("parameters")
    elif name == "CreateResponse":
        form = (value.get("text") or {}).get("format") if isinstance(value.get("text"), dict) else None
        if isinstance(form, dict) and form.get("type") == "json_schema" and form.get("strict"):
            yield "$.text.format.schema", form.get("schema")
        for i, tool in enumerate(value.get("tools") or []):
            if isinstance(tool, dict) and tool.get("type") == "function" and tool.get("strict"):
                yield f"$.tools[{i}].parameters", tool.get("parameters")


def openai_problems(name: str, value: Any) -> list[str]:
    errors = sorted(_openai_validator(name).iter_errors(value), key=lambda e: list(map(str, e.absolute_path)))
    leaves = [inner for error in errors[:8] for inner in _deepest(error)[:3]]
    # A member that fails its schema drops the names that schema gave its object, so the
    # object then reports them as unknown too: only the member's own fault is kept.
    def under(inner, outer) -> bool:
        return inner is not outer and list(inner.absolute_path)[:len(outer.absolute_path)] == list(outer.absolute_path) \
            and (inner.validator != "unevaluatedProperties" or len(inner.absolute_path) > len(outer.absolute_path))

    leaves = [e for e in leaves if e.validator != "unevaluatedProperties" or not any(under(r, e) for r in leaves)]
    out = [f"{_json_path(e.absolute_path)}: {e.message[:300]}" for e in leaves][:8]
    for where, schema in _strict_schemas(name, value):
        out += strict_schema_problems(schema, where)
    return out


# The endpoint of a batch line's `url`, and of the fake's paths.
OPENAI_ENDPOINTS = {"/v1/chat/completions": "CreateChatCompletionRequest", "/v1/responses": "CreateResponse",
                    "/v1/embeddings": "CreateEmbeddingRequest"}


def openai_batch_file_problems(data: bytes) -> list[str]:
    """Each line of a batch input file: a BatchRequestInput whose body its endpoint accepts."""
    out = []
    for n, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
        if not line.strip():
            continue
        try:
            item = json.loads(line)
        except ValueError as e:
            out.append(f"line {n}: not JSON ({e})")
            continue
        out += [f"line {n}: {p}" for p in openai_problems("BatchRequestInput", item)]
        endpoint = OPENAI_ENDPOINTS.get(item.get("url") if isinstance(item, dict) else None)
        if endpoint is None:
            out.append(f"line {n}: $.url: no endpoint {item.get('url') if isinstance(item, dict) else item!r}")
        elif isinstance(item.get("body"), dict):
            out += [f"line {n}: $.body{p[1:]}" for p in openai_problems(endpoint, item["body"])]
    return out


def _form_value(parts, name: str):
    return next((p for p in parts if p.name == name), None)


def openai_file_problems(parts) -> list[str]:
    """A multipart CreateFileRequest: its form fields as the JSON object they stand for
    (`expires_after[anchor]` is `expires_after.anchor`); the file itself a binary string."""
    value: dict[str, Any] = {}
    for part in parts:
        if part.name == "file":
            value["file"] = "<binary>"
            continue
        text = part.data.decode("utf-8", "replace")
        m = re.fullmatch(r"(\w+)\[(\w+)\]", part.name or "")
        if m:
            inner = int(text) if text.isdigit() else text
            value.setdefault(m.group(1), {})[m.group(2)] = inner
        else:
            value[part.name] = text
    out = openai_problems("CreateFileRequest", value)
    upload = _form_value(parts, "file")
    if value.get("purpose") == "batch" and upload is not None:
        out += [f"file: {p}" for p in openai_batch_file_problems(upload.data)]
    return out


# ---- Anthropic: the package's request TypedDicts --------------------------------------------

# TypedDict -> {member: (type, reason)}: members the API documents and this version of the
# package's types omit.
def _anthropic_allowed() -> dict:
    from anthropic.types import message_count_tokens_params as count, message_create_params as create
    from anthropic.types.beta import message_create_params as beta_create

    sampling = {
        "temperature": (float, "documented by the Messages API, missing from anthropic 2.22's types"),
        "top_p": (float, "documented by the Messages API, missing from anthropic 2.22's types"),
        "top_k": (int, "documented by the Messages API, missing from anthropic 2.22's types"),
    }
    allowed = {create.MessageCreateParamsNonStreaming: sampling, create.MessageCreateParamsStreaming: sampling,
               beta_create.MessageCreateParamsNonStreaming: sampling, beta_create.MessageCreateParamsStreaming: sampling}
    return {k: {m: v for m, v in members.items() if m not in typing.get_type_hints(k)}
            for k, members in allowed.items()} | {count.MessageCountTokensParams: {}}


def _is_model(tp) -> bool:
    from pydantic import BaseModel

    if typing.get_origin(tp) is typing.Annotated:
        tp = typing.get_args(tp)[0]
    if typing.get_origin(tp) is typing.Union:
        return all(_is_model(a) for a in typing.get_args(tp))
    return isinstance(tp, type) and issubclass(tp, BaseModel)


class _Eager:
    """Copies of a TypedDict tree that pydantic checks whole: each TypedDict refuses keys it
    does not name, `Iterable[X]` (which pydantic validates lazily, on iteration) becomes
    `list[X]`, header-only members (`betas`) are dropped."""

    def __init__(self, allowed: dict) -> None:
        self._allowed = allowed
        self._done: dict[Any, Any] = {}

    def __call__(self, tp: Any) -> Any:
        import collections.abc

        from typing_extensions import is_typeddict

        if is_typeddict(tp):
            return self._typed_dict(tp)
        origin, args = typing.get_origin(tp), typing.get_args(tp)
        if origin is typing.IO or tp is os.PathLike or origin is os.PathLike:
            return bytes  # a file the SDK reads for the caller: in a JSON body, its text
        if origin is typing.Annotated:
            return typing.Annotated[(self(args[0]), *tp.__metadata__)]
        if origin in (collections.abc.Iterable, collections.abc.Sequence, list, typing.List):
            return list[self(args[0])] if args else list
        if origin is typing.Union:
            # The package lets a caller give back the reply's own blocks (pydantic models
            # that keep any extra key); on the wire they are the matching *Param dicts.
            kept = [self(a) for a in args if not _is_model(a)]
            return typing.Union[tuple(kept)] if kept else tp
        if origin in (dict, typing.Dict, collections.abc.Mapping) and args:
            return dict[args[0], self(args[1])]
        return tp

    def _typed_dict(self, tp):
        from pydantic import ConfigDict
        from typing_extensions import NotRequired, Required, TypedDict

        if tp in self._done:
            return self._done[tp]
        copy_ = TypedDict(tp.__name__, {}, total=False)  # filled below, after recursion can find it
        copy_.__pydantic_config__ = ConfigDict(extra="forbid")
        self._done[tp] = copy_
        # The package's modules postpone annotations, so the class's __required_keys__ miss
        # its Required[...] members: they are read from the hints.
        hints = typing.get_type_hints(tp, include_extras=True)
        fields, required = {}, set(tp.__required_keys__)
        for key, hint in hints.items():
            if key == "betas":  # sent as the anthropic-beta header
                continue
            while typing.get_origin(hint) in (Required, NotRequired):
                if typing.get_origin(hint) is Required:
                    required.add(key)
                hint = typing.get_args(hint)[0]
            fields[key] = self(hint)
        for key, (hint, _reason) in self._allowed.get(tp, {}).items():
            fields[key] = hint
        copy_.__annotations__ = {k: (Required[v] if k in required else NotRequired[v]) for k, v in fields.items()}
        copy_.__required_keys__ = frozenset(k for k in fields if k in required)
        copy_.__optional_keys__ = frozenset(k for k in fields if k not in required)
        return copy_


@functools.cache
def _anthropic_adapter(name: str):
    from anthropic.types import message_count_tokens_params as count, message_create_params as create
    from anthropic.types.beta import message_count_tokens_params as beta_count
    from anthropic.types.beta import message_create_params as beta_create
    from anthropic.types.beta.messages import batch_create_params as beta_batch
    from anthropic.types.messages import batch_create_params as batch
    from pydantic import TypeAdapter

    types = {
        "messages": typing.Union[create.MessageCreateParamsNonStreaming, create.MessageCreateParamsStreaming],
        "count_tokens": count.MessageCountTokensParams,
        "batches": batch.BatchCreateParams,
        "beta:messages": typing.Union[beta_create.MessageCreateParamsNonStreaming,
                                      beta_create.MessageCreateParamsStreaming],
        "beta:count_tokens": beta_count.MessageCountTokensParams,
        "beta:batches": beta_batch.BatchCreateParams,
    }
    return TypeAdapter(_Eager(_anthropic_allowed())(types[name]))


_TYPE_NAMES = {"str", "int", "float", "bool", "bytes", "list", "dict", "none", "literal", "is-instance"}


def _loc(loc) -> str:
    # pydantic puts the name of the union member tried into the location: keep only the data's path
    return _json_path([p for p in loc if isinstance(p, int) or not (
        p[:1].isupper() or "[" in p or p in _TYPE_NAMES)])


def _is_branch(part) -> bool:
    return isinstance(part, str) and (part[:1].isupper() or "[" in part or part in _TYPE_NAMES)


def _select(errors: list[dict], depth: int = 0) -> list[dict]:
    """pydantic reports every union member's complaints, under the member's name in the
    location: at each union keep only the member that came closest (fewest faults, then
    the deepest), which names the real fault."""
    out = [x for x in errors if len(x["loc"]) <= depth]
    groups: dict[Any, list] = {}
    for x in errors:
        if len(x["loc"]) > depth:
            groups.setdefault(x["loc"][depth], []).append(x)
    chosen = {k: _select(v, depth + 1) for k, v in groups.items()}
    members = [k for k in chosen if _is_branch(k)]
    if members:
        best = min(members, key=lambda k: (len(chosen[k]), -max(len(x["loc"]) for x in chosen[k])))
        chosen = {k: v for k, v in chosen.items() if not _is_branch(k) or k == best}
    return out + [x for v in chosen.values() for x in v]


def _pydantic_faults(errors: list[dict]) -> list[str]:
    out = []
    for x in _select(errors):
        line = f"{_loc(x['loc'])}: {x['msg']}"
        if line not in out:
            out.append(line)
    return out[:6]


def anthropic_problems(name: str, value: Any) -> list[str]:
    from pydantic import ValidationError

    try:
        # As JSON, strictly: a JSON string is no bool or number, as the service reads it.
        _anthropic_adapter(name).validate_json(json.dumps(value), strict=True)
    except ValidationError as e:
        return _pydantic_faults(e.errors(include_url=False))
    return []


# ---- Google: the Gemini API and Vertex AI protos, proto3 JSON mapping -----------------------

# message full name -> {json member: reason}: members google-genai sends that the protos lag.
_THINKING_LEVEL = "google-genai 1.75's ThinkingConfig.thinking_level, which the services take; the protos lag"
_FILE_SEARCH = ("google-genai 1.75's FileSearch (file_search_store_names, top_k, metadata_filter), the form the "
                "Gemini API takes; the protos still have the older retrievalResources form")
GOOGLE_ALLOWED: dict[str, dict[str, str]] = {
    "google.ai.generativelanguage.v1beta.ThinkingConfig": {"thinkingLevel": _THINKING_LEVEL},
    "google.cloud.aiplatform.v1beta1.GenerationConfig.ThinkingConfig": {"thinkingLevel": _THINKING_LEVEL},
    "google.ai.generativelanguage.v1beta.FileSearch": {
        "fileSearchStoreNames": _FILE_SEARCH, "topK": _FILE_SEARCH, "metadataFilter": _FILE_SEARCH},
}


def _camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(w[:1].upper() + w[1:] for w in rest)


@functools.cache
def _google_pool(api: str):
    from google.protobuf import descriptor_pb2, descriptor_pool

    names = {"gemini": "generativelanguage-v1beta.fds.pb", "vertex": "aiplatform-v1beta1.fds.pb"}
    files = descriptor_pb2.FileDescriptorSet.FromString((SCHEMAS / names[api]).read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return pool


GOOGLE_PACKAGES = {"gemini": "google.ai.generativelanguage.v1beta", "vertex": "google.cloud.aiplatform.v1beta1"}


def _strip_allowed(message_descriptor, value: Any) -> Any:
    allowed = GOOGLE_ALLOWED.get(message_descriptor.full_name, {})
    if not isinstance(value, dict):
        return value
    out = {}
    for key, v in value.items():
        if _camel(key) in allowed:  # the proto3 JSON mapping takes either spelling
            continue
        field = message_descriptor.fields_by_camelcase_name.get(key) or message_descriptor.fields_by_name.get(key)
        if field is not None and field.message_type is not None and not field.message_type.GetOptions().map_entry:
            if isinstance(v, list):
                v = [_strip_allowed(field.message_type, x) for x in v]
            else:
                v = _strip_allowed(field.message_type, v)
        out[key] = v
    return out


def _locate_in_proto(descriptor, value: Any, path: str) -> str:
    """The path of the member the proto3 JSON parser refuses: each member parsed alone,
    down into the one that fails."""
    from google.protobuf import json_format, message_factory

    if not isinstance(value, dict) or descriptor.full_name.startswith("google.protobuf."):
        return path
    cls = message_factory.GetMessageClass(descriptor)

    def refused(member: dict) -> bool:
        try:
            json_format.ParseDict(member, cls(), ignore_unknown_fields=False)
        except json_format.ParseError:
            return True
        return False

    for key, v in value.items():
        if not refused({key: v}):
            continue
        field = descriptor.fields_by_camelcase_name.get(key) or descriptor.fields_by_name.get(key)
        if field is None or field.message_type is None or field.message_type.GetOptions().map_entry:
            return f"{path}.{key}"
        if field.is_repeated and isinstance(v, list):
            for i, item in enumerate(v):
                if refused({key: [item]}):
                    return _locate_in_proto(field.message_type, item, f"{path}.{key}[{i}]")
            return f"{path}.{key}"
        return _locate_in_proto(field.message_type, v, f"{path}.{key}")
    return path


def google_problems(api: str, message: str, value: Any) -> list[str]:
    from google.protobuf import json_format, message_factory

    descriptor = _google_pool(api).FindMessageTypeByName(f"{GOOGLE_PACKAGES[api]}.{message}")
    cls = message_factory.GetMessageClass(descriptor)
    try:
        json_format.ParseDict(_strip_allowed(descriptor, value), cls(), ignore_unknown_fields=False)
    except json_format.ParseError as e:
        reason = str(e).split("\n")[0].rpartition("field: ")[2][:300]
        return [f"{_locate_in_proto(descriptor, value, '$')}: {reason}"]
    return []


def gemini_batch_problems(value: Any) -> list[str]:
    """A batch job of the Gemini API: its method is not in the published protos, so only the
    requests it holds inline are checked, each a GenerateContentRequest."""
    try:
        items = value["batch"]["inputConfig"]["requests"]["requests"]
    except (KeyError, TypeError):
        return []  # a job that reads its requests from a file
    out = []
    for i, item in enumerate(items if isinstance(items, list) else []):
        where = f"$.batch.inputConfig.requests.requests[{i}].request"
        request = item.get("request") if isinstance(item, dict) else None
        if not isinstance(request, dict):
            out.append(f"{where}: missing")
            continue
        out += [where + p[1:] for p in google_problems("gemini", "GenerateContentRequest", request)]
    return out


# ---- Bedrock: botocore's input shapes, botocore's validator ----------------------------------

@functools.cache
def _bedrock_model():
    from botocore.model import ServiceModel

    raw = json.loads(gzip.decompress((SCHEMAS / "bedrock-runtime-2023-09-30.service-2.json.gz").read_bytes()))
    return ServiceModel(raw, "bedrock-runtime")


def _from_json(shape, value: Any) -> Any:
    """A JSON value as botocore's rest-json parser would hand it to Python: blobs decoded
    from base64, timestamps as numbers, unknown members left for the validator to name."""
    kind = shape.type_name
    if kind == "structure" and isinstance(value, dict):
        if shape.is_document_type:
            return value
        by_wire = {m.serialization.get("name", name): name for name, m in shape.members.items()}
        out = {}
        for key, v in value.items():
            member = by_wire.get(key)
            out[member or key] = _from_json(shape.members[member], v) if member else v
        return out
    if kind == "list" and isinstance(value, list):
        return [_from_json(shape.member, x) for x in value]
    if kind == "map" and isinstance(value, dict):
        return {k: _from_json(shape.value, v) for k, v in value.items()}
    if kind == "blob" and isinstance(value, str):
        try:
            return base64.b64decode(value, validate=True)
        except ValueError:
            return value  # the validator then names it
    return value


def bedrock_problems(operation: str, model_id: str, body: bytes) -> list[str]:
    from botocore.validate import ParamValidator

    shape = _bedrock_model().operation_model(operation).input_shape
    try:
        value = json.loads(body) if body else {}
    except ValueError as e:
        return [f"$: not JSON ({e})"]
    if not isinstance(value, dict):
        return ["$: not an object"]
    # Members the model places in the URI or headers (modelId, ...) do not belong in the body.
    for key in value:
        where = shape.members[key].serialization.get("location") if key in shape.members else None
        if where:
            return [f"$.{key}: sent in the body, where the model has it in the {where}"]
    params = _from_json(shape, value)
    params["modelId"] = model_id  # from the path, as botocore would have it
    report = ParamValidator().validate(params, shape)
    if report.has_errors():
        return [line.strip() for line in report.generate_report().splitlines()
                if line.strip() and not line.startswith("Parameter validation failed")]
    return []


# ---- xAI: protobuf messages decoded by grpc with xai-sdk's classes --------------------------

def proto_unknown_fields(message, path: str = "$") -> list[str]:
    """Paths of fields the message's class does not know (kept by the decoder as unknown)."""
    from google.protobuf.unknown_fields import UnknownFieldSet

    out = [f"{path}: unknown field number {f.field_number}" for f in UnknownFieldSet(message)]
    for field, value in message.ListFields():
        if field.message_type is None:
            continue
        if field.message_type.GetOptions().map_entry:
            if field.message_type.fields_by_name["value"].message_type is not None:
                for k, v in value.items():
                    out += proto_unknown_fields(v, f"{path}.{field.name}[{k!r}]")
        elif field.is_repeated:
            for i, item in enumerate(value):
                out += proto_unknown_fields(item, f"{path}.{field.name}[{i}]")
        else:
            out += proto_unknown_fields(value, f"{path}.{field.name}")
    return out


def check_grpc(method: str, message) -> None:
    """Checks a request message (or each message of a client stream, given as a list)."""
    for i, one in enumerate(message if isinstance(message, list) else [message]):
        where = f"gRPC {method}" + (f" message {i}" if isinstance(message, list) else "")
        _record(where, type(one).DESCRIPTOR.full_name, proto_unknown_fields(one))


# ---- providers that speak a dialect of a published API ---------------------------------------

# A fake that stands for one of these providers (FakeServer.dialect, set by the test module's
# `pytest.mark.dialect(name)`) checks against the published schema with the provider's own
# documented members allowed by name, or not at all where no schema of it is published.
# name -> (members allowed, each "where.member": reason) or (None, why it is not checked)
DIALECTS: dict[str, tuple[dict[str, str] | None, str]] = {
    "deepseek": ({
        "$.thinking": "DeepSeek's switch of thinking mode ({\"type\": \"enabled\"|\"disabled\"})",
        "$.messages[].reasoning_content": "DeepSeek asks for an assistant turn's reasoning back within a tool loop",
    }, "DeepSeek's Chat Completions API"),
    "openrouter": ({
        "$.provider": "OpenRouter's provider routing preferences",
        "$.reasoning": "OpenRouter's unified reasoning settings",
        "$.plugins": "OpenRouter's plugins (web search, file parsing)",
        "$.models": "OpenRouter's model fallbacks",
        "$.transforms": "OpenRouter's prompt transforms",
        "$.usage": "OpenRouter's usage accounting switch",
    }, "OpenRouter's Chat Completions API"),
    "portkey": ({
        "$.thinking": "Portkey passes Anthropic's thinking setting to Anthropic models",
    }, "Portkey's gateway (a routing configuration names the model, so a body may have none)"),
    "datasaur": (None, "a Datasaur deployment's own Chat Completions dialect (no model, `url` parts): no published schema"),
    "jina": (None, "Jina's embeddings API ({\"text\"|\"image\"} inputs, task, late_chunking): no published schema here"),
    "vllm": (None, "vLLM's chat-form embeddings (messages): no published schema here"),
    "voyage": (None, "Voyage's own embeddings API, compared with the voyageai SDK's bodies in its tests"),
}


# Required members a dialect may leave out, with the value the check assumes for them.
DIALECT_DEFAULTS: dict[str, dict[str, Any]] = {
    "portkey": {"model": "(named by the routing configuration)"},
}


def _drop_allowed(value: Any, allowed: dict[str, str], defaults: dict[str, Any]) -> Any:
    """`value` without the members a dialect documents (paths like "$.a", "$.b[].c")."""
    value = copy.deepcopy(value)
    for where in allowed:
        parts = where[2:].split(".")

        def drop(node, rest):
            if not rest or not isinstance(node, dict):
                return
            key, many = (rest[0][:-2], True) if rest[0].endswith("[]") else (rest[0], False)
            if len(rest) == 1:
                node.pop(key, None)
            elif many and isinstance(node.get(key), list):
                for item in node[key]:
                    drop(item, rest[1:])
            else:
                drop(node.get(key), rest[1:])

        drop(value, parts)
    if isinstance(value, dict):
        for key, default in defaults.items():
            value.setdefault(key, default)
    return value


# ---- which schema a request path names --------------------------------------------------------

GOOGLE_METHODS = {"generateContent": "GenerateContentRequest", "streamGenerateContent": "GenerateContentRequest",
                  "batchGenerateContent": "batchGenerateContent",
                  "countTokens": "CountTokensRequest", "embedContent": "EmbedContentRequest",
                  "batchEmbedContents": "BatchEmbedContentsRequest", "predict": "PredictRequest"}


def http_schema(method: str, path: str, headers) -> str | None:
    """The schema of a request body, named from its method and path: None for paths no
    provider schema covers (a fake's own test routes, uploads of raw bytes, GET and DELETE)."""
    if method != "POST":
        return None
    m = re.search(r"/(v1beta1?|v1)/(.+):(\w+)$", path)
    if m:
        api = "vertex" if m.group(1) == "v1beta1" or "/projects/" in path or "publishers/" in path else "gemini"
        message = GOOGLE_METHODS.get(m.group(3))
        if message is None or (api == "gemini" and message == "PredictRequest"):
            return None
        return f"{api}:{message}"
    if path.endswith("/upload/v1beta/files"):
        return "gemini:CreateFileRequest"
    beta = "beta:" if "anthropic-beta" in headers else ""
    if "anthropic-version" in headers or path.endswith(("/v1/messages", "/v1/messages/count_tokens",
                                                        "/v1/messages/batches")):
        for suffix, name in (("/messages", "messages"), ("/messages/count_tokens", "count_tokens"),
                             ("/messages/batches", "batches")):
            if path.endswith(suffix):
                return f"anthropic:{beta}{name}"
        return None
    for suffix, name in (("/chat/completions", "CreateChatCompletionRequest"), ("/responses", "CreateResponse"),
                         ("/responses/input_tokens", "TokenCountsBody"), ("/embeddings", "CreateEmbeddingRequest"),
                         ("/batches", "CreateBatchRequest"), ("/vector_stores", "CreateVectorStoreRequest")):
        if path.endswith(suffix):
            return f"openai:{name}"
    if re.search(r"/vector_stores/[^/]+/files$", path):
        return "openai:CreateVectorStoreFileRequest"
    if path.endswith("/files") and headers.get("Content-Type", "").startswith("multipart/"):
        return "openai:CreateFileRequest"
    return None


def problems(schema: str, value: Any, *, parts=(), path: str = "") -> list[str]:
    """What is wrong with `value` (a decoded JSON body) as `schema` ("openai:Name",
    "anthropic:messages", "gemini:GenerateContentRequest", "bedrock:Converse"); `parts` are a
    multipart body's, `path` Bedrock's model id."""
    family, _, name = schema.partition(":")
    if family == "openai" and name == "CreateFileRequest":
        return openai_file_problems(parts)
    if family == "openai":
        return openai_problems(name, value)
    if family == "anthropic":
        return anthropic_problems(name, value)
    if family == "gemini" and name == "batchGenerateContent":
        return gemini_batch_problems(value)
    if family in ("gemini", "vertex"):
        return google_problems(family, name, value)
    if family == "bedrock":
        return bedrock_problems(name, path, json.dumps(value).encode())
    raise KeyError(f"no schema family {family}")


def check_http(method: str, path: str, headers, body: bytes, parts=(), schema: str | None = "",
               dialect: str | None = None) -> None:
    """Checks one HTTP request; `schema` "" names it from the path, None skips the check;
    `dialect` names the provider a fake stands for (DIALECTS)."""
    if schema == "":
        schema = http_schema(method, path, headers)
    if schema is None:
        return
    if dialect:
        allowed, _ = DIALECTS[dialect]
        if allowed is None:
            return
        schema = f"{schema}+{dialect}"
    where = f"{method} {path}"
    try:
        _check_http(where, schema, path, body, parts)
    except Exception as e:  # a checker's own fault fails the test too, never the fake
        _record(where, schema, [f"the check itself failed: {e!r}"])


def _check_http(where: str, schema: str, path: str, body: bytes, parts) -> None:
    family, _, name = schema.partition(":")
    if family == "openai" and name.startswith("CreateFileRequest"):
        _record(where, schema, openai_file_problems(parts))
        return
    model_id = unquote(path.split("/")[2]) if family == "bedrock" else ""
    check = _body_problems if len(body) < 1 << 16 else _body_problems.__wrapped__
    _record(where, schema, list(check(schema, model_id, body)))


@functools.lru_cache(maxsize=512)  # load tests send one body many times
def _body_problems(schema: str, model_id: str, body: bytes) -> tuple[str, ...]:
    schema, _, dialect = schema.partition("+")
    family, _, name = schema.partition(":")
    if family == "bedrock":
        return tuple(bedrock_problems(name, model_id, body))
    if not body and schema == "openai:CreateVectorStoreRequest":
        body = b"{}"  # an empty body asks for a store with every default
    try:
        value = json.loads(body)
    except ValueError as e:
        return (f"$: not JSON ({e})",)
    if dialect:
        value = _drop_allowed(value, DIALECTS[dialect][0] or {}, DIALECT_DEFAULTS.get(dialect, {}))
    return tuple(problems(schema, value))

