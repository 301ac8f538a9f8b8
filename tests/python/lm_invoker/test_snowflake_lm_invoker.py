"""SnowflakeLMInvoker: its token from the argument or SNOWFLAKE_PAT, its client settings
and its image-only attachment tables, against a local fake Cortex endpoint."""

import pytest

from ravu_inference.lm_invoker.snowflake_lm_invoker import SnowflakeLMInvoker
from ravu_inference.schema import Attachment, Message, URLAttachment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")
BASE = "https://acct.snowflakecomputing.com/api/v2/cortex/v1/"


@pytest.fixture(autouse=True)
def env(monkeypatch):
    monkeypatch.delenv("SNOWFLAKE_PAT", raising=False)
    return monkeypatch


@pytest.mark.parametrize(
    "api_key, pat, token",
    [("given", "from-env", "given"), (None, "from-env", "from-env"), ("", "from-env", "from-env")],
)
def test_the_token_comes_from_the_argument_or_the_environment(env, api_key, pat, token):
    env.setenv("SNOWFLAKE_PAT", pat)
    inv = SnowflakeLMInvoker("snowflake-arctic-instruct", BASE, api_key=api_key)
    assert inv.client_kwargs["api_key"] == token


@pytest.mark.parametrize("pat", [None, ""])
def test_a_missing_token_is_refused(env, pat):
    if pat is not None:
        env.setenv("SNOWFLAKE_PAT", pat)
    with pytest.raises(ValueError, match="If `api_key` is not provided, the `SNOWFLAKE_PAT` environment variable must be set."):
        SnowflakeLMInvoker("m", BASE)


def test_client_settings_and_model_id():
    inv = SnowflakeLMInvoker("m", BASE, api_key="t", retry_config={"timeout": 60},
                             model_kwargs={"timeout": 1, "max_retries": 9, "api_key": "x", "base_url": "y",
                                           "default_headers": {"X-A": "1"}})
    assert inv.client_kwargs == {"timeout": 60, "max_retries": 0, "api_key": "t", "base_url": BASE,
                                 "default_headers": {"X-A": "1"}}
    assert SnowflakeLMInvoker("m", BASE, api_key="t").client_kwargs["timeout"] == 30.0
    assert inv.model_id == f"snowflake/{BASE}:m"
    assert inv.model_provider == "snowflake" and inv.model_name == "m"
    assert not inv.thinking.enabled and inv.include_raw_response is False


async def test_a_call_sends_the_token_and_images_only_are_accepted(fake_server):
    fake_server.route("POST", "/cortex/chat/completions", json={
        "id": "c", "object": "chat.completion", "created": 1, "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "a dot"}, "finish_reason": "stop"}]})
    inv = SnowflakeLMInvoker("m", fake_server.url + "/cortex/", api_key="pat-token")
    image = Attachment.from_bytes(PNG, filename="dot.png")
    out = await inv.invoke([Message.user(["what?", image, URLAttachment(url="https://x.example/a.png",
                                                                          mime_type="image/png")])])
    assert out.text == "a dot"
    request = fake_server.requests[-1]
    assert request.headers["Authorization"] == "Bearer pat-token"
    assert request.json()["model"] == "m"

    pdf = Attachment.from_bytes(b"%PDF-1.4\n%%EOF\n", filename="doc.pdf")
    with pytest.raises(ValueError, match="Unsupported attachment type: document. Supported types: image"):
        await inv.invoke([Message.user(["read", pdf])])
    with pytest.raises(ValueError, match="Unsupported URL attachment type: video"):
        await inv.invoke([Message.user([URLAttachment(url="https://x.example/a.mp4", mime_type="video/mp4")])])
