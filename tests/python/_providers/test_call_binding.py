"""The provider clients bind a call's arguments as a Python function of the provider
library's signature would: a missing argument, an unknown keyword, one given twice and
too many positional arguments are refused in the interpreter's own words, sending nothing."""

import pytest

from ravu_inference._providers import bedrock
from ravu_inference._providers.anthropic_client import AsyncAnthropic
from ravu_inference._providers.cohere_client import AsyncClientV2
from ravu_inference._providers.huggingface_client import AsyncInferenceClient
from ravu_inference._providers.openai_client import AsyncOpenAI
from ravu_inference._providers.portkey_client import AsyncPortkey
from ravu_inference._providers.twelvelabs_client import TwelveLabs
from ravu_inference._providers.voyage_client import AsyncClient as AsyncVoyage

URL = "http://127.0.0.1:9"  # never reached: every call here is refused before it is sent
OPENAI_OPTIONS = "extra_headers=None, extra_query=None, extra_body=None, timeout=None"


# (the method, its qualified name, the parameters of the library's signature after self)
METHODS = {
    "openai files.retrieve": (lambda: AsyncOpenAI(api_key="k", base_url=URL).files.retrieve,
                              "AsyncFiles.retrieve", f"file_id, *, {OPENAI_OPTIONS}"),
    "openai vector_stores.files.retrieve": (
        lambda: AsyncOpenAI(api_key="k", base_url=URL).vector_stores.files.retrieve,
        "AsyncVectorStoreFiles.retrieve", f"file_id, *, vector_store_id, {OPENAI_OPTIONS}"),
    "openai files.create": (lambda: AsyncOpenAI(api_key="k", base_url=URL).files.create, "AsyncFiles.create",
                            f"*, file, purpose, expires_after=None, {OPENAI_OPTIONS}"),
    "openai batches.create": (lambda: AsyncOpenAI(api_key="k", base_url=URL).batches.create, "AsyncBatches.create",
                              "*, completion_window, endpoint, input_file_id, metadata=None, "
                              f"output_expires_after=None, {OPENAI_OPTIONS}"),
    "openai responses.create": (lambda: AsyncOpenAI(api_key="k", base_url=URL).responses.create,
                                "AsyncResponses.create", f"*, model=None, input=None, {OPENAI_OPTIONS}"),
    "anthropic messages.create": (lambda: AsyncAnthropic(api_key="k", base_url=URL).beta.messages.create,
                                  "AsyncMessages.create",
                                  f"*, max_tokens, messages, model, system=None, betas=None, {OPENAI_OPTIONS}"),
    "anthropic messages.stream": (lambda: AsyncAnthropic(api_key="k", base_url=URL).beta.messages.stream,
                                  "AsyncMessages.stream", f"*, max_tokens, messages, model, {OPENAI_OPTIONS}"),
    "anthropic models.retrieve": (lambda: AsyncAnthropic(api_key="k", base_url=URL).models.retrieve,
                                  "AsyncModels.retrieve", f"model_id, *, {OPENAI_OPTIONS}"),
    "anthropic versions.retrieve": (
        lambda: AsyncAnthropic(api_key="k", base_url=URL).beta.skills.versions.retrieve,
        "AsyncVersions.retrieve", f"version, skill_id, *, betas=None, {OPENAI_OPTIONS}"),
    "cohere embed": (lambda: AsyncClientV2(api_key="k", base_url=URL).embed, "AsyncClientV2.embed",
                     "*, texts=None, model, input_type, request_options=None"),
    "voyage embed": (lambda: AsyncVoyage(api_key="k", base_url=URL).embed, "AsyncClient.embed",
                     "texts, *, model=None, input_type=None"),
    "voyage contextualized_embed": (lambda: AsyncVoyage(api_key="k", base_url=URL).contextualized_embed,
                                    "AsyncClient.contextualized_embed", "inputs, *, model=None, chunk_fn=None"),
    "huggingface feature_extraction": (lambda: AsyncInferenceClient(model=URL + "/m", token="k").feature_extraction,
                                       "AsyncInferenceClient.feature_extraction", "text, *, model=None"),
    "portkey chat.completions.create": (lambda: AsyncPortkey(api_key="k", base_url=URL).chat.completions.create,
                                        "AsyncCompletions.create", "*, messages, **kwargs"),
    "twelvelabs embed.create": (lambda: TwelveLabs(api_key="k", base_url=URL).embed.create, "EmbedClient.create",
                                "*, model_name, text=None, request_options=None"),
    "twelvelabs tasks.retrieve": (lambda: TwelveLabs(api_key="k", base_url=URL).embed.tasks.retrieve,
                                  "TasksClient.retrieve", "task_id, *, embedding_option=None, request_options=None"),
    "bedrock session.client": (lambda: bedrock.Session().client, "client",
                               "service_name, region_name=None, *, endpoint_url=None, verify=None, config=None"),
}


def twin(qualname, params):
    """A pure-Python method of those parameters: what the interpreter says of a call to it
    is what ours must say."""
    namespace = {}
    exec(f"def twin(self, {params}): pass", namespace)
    fn = namespace["twin"]
    fn.__qualname__ = qualname
    return fn


def refusal(call):
    with pytest.raises(TypeError) as caught:
        call()
    return str(caught.value)


def parameters(params):
    """(positional names, names without a default, whether any keyword is taken)."""
    names = [p.strip() for p in params.split(",") if p.strip()]
    star = names.index("*") if "*" in names else len(names)
    positional = [p.split("=")[0] for p in names[:star] if not p.startswith("*")]
    required = [p for p in names if p != "*" and "=" not in p and not p.startswith("*")]
    return positional, required, any(p.startswith("**") for p in names)


def calls(params):
    """(label, args, kwargs) of calls that do not fit these parameters."""
    positional, required, any_keyword = parameters(params)
    keywords = {name: "x" for name in required if name not in positional}
    first = ["x"] if positional else []
    if required:
        yield "nothing given", [], {}
    if not any_keyword:
        yield "an unknown keyword", first, {**keywords, "zzz_not_a_parameter": 1}
    yield "too many positional", ["x"] * (len(positional) + 1), keywords
    if positional:
        yield "a positional one given twice", ["x"], {**keywords, positional[0]: "y"}
    for name in list(keywords)[:1]:
        yield "a keyword left out", first, {k: v for k, v in keywords.items() if k != name}


# A task's calls count their positional arguments as the library's callers match them.
WORDED_OTHERWISE = {"twelvelabs tasks.retrieve: too many positional"}

CASES = [(f"{label}: {what}", label, args, kwargs)
         for label, (_, _, params) in METHODS.items() for what, args, kwargs in calls(params)
         if f"{label}: {what}" not in WORDED_OTHERWISE]


@pytest.mark.parametrize("case, label, args, kwargs", CASES, ids=[c[0] for c in CASES])
def test_a_misfit_call_is_refused_in_the_interpreters_words(case, label, args, kwargs):
    make, qualname, params = METHODS[label]
    expected = refusal(lambda: twin(qualname, params)(None, *args, **kwargs))
    assert refusal(lambda: make()(*args, **kwargs)) == expected


def test_a_keyword_the_client_does_not_take_keeps_its_error_class():
    # The invokers read which call refused which keyword (a caller's invalid argument).
    with pytest.raises(TypeError) as caught:
        AsyncOpenAI(api_key="k", base_url=URL).files.retrieve("f", zzz_not_a_parameter=1)
    assert (caught.value.callee, caught.value.argument) == ("AsyncFiles.retrieve", "zzz_not_a_parameter")


@pytest.mark.parametrize("make, call, path", [
    (AsyncOpenAI, lambda c: c.files.retrieve("f1"), "/v1/files/f1"),
    (AsyncOpenAI, lambda c: c.files.retrieve(file_id="f1"), "/v1/files/f1"),
    (AsyncOpenAI, lambda c: c.vector_stores.files.retrieve("f1", vector_store_id="v1"), "/v1/vector_stores/v1/files/f1"),
    (AsyncAnthropic, lambda c: c.beta.skills.versions.retrieve("3", "s1"), "/v1/skills/s1/versions/3"),
    (AsyncAnthropic, lambda c: c.beta.skills.versions.retrieve(skill_id="s1", version="3"), "/v1/skills/s1/versions/3"),
], ids=["openai by position", "openai by keyword", "openai both ways", "anthropic by position",
        "anthropic by keyword"])
async def test_path_parameters_are_bound_by_position_or_keyword(fake_server, make, call, path):
    fake_server.route("GET", path, json={"id": "x", "type": "skill_version"})
    client = make(api_key="k", base_url=fake_server.url + ("/v1" if make is AsyncOpenAI else ""))
    await call(client)
    assert [r.path for r in fake_server.requests] == [path]
    await client.close()
