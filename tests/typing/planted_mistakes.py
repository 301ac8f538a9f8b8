"""Mistakes a checker must catch: mypy has to report each marked line with its code.

tests/typing/run.py checks that the errors mypy reports are exactly the `# E:` marks.
"""

from ravu_inference.catalog import LMRequestProcessorCatalog
from ravu_inference.em_invoker import OpenAIEMInvoker
from ravu_inference.lm_invoker import AnthropicLMInvoker, OpenAILMInvoker, build_lm_invoker
from ravu_inference.lm_invoker.lm_invoker import BaseLMInvoker
from ravu_core.retry import retry
from ravu_inference.realtime_session import OpenAIRealtimeSession
from ravu_inference.realtime_session.schema import RealtimeEvent
from ravu_inference.schema import LMOutput, Message


async def mistakes(lm: BaseLMInvoker) -> None:
    await lm.invoke(42)  # E: arg-type
    await lm.invoke("Hello!", max_calls="x")  # E: arg-type
    out = await lm.invoke("Hello!")
    print(out.txet)  # E: attr-defined
    n: int = out.text  # E: assignment
    lm.invoke("Hello!")  # E: unused-coroutine
    same: LMOutput = lm.invoke("Hello!")  # E: assignment
    build_lm_invoker(model="openai/gpt-5-mini")  # E: call-arg
    Message.user("Hi").rol  # E: attr-defined
    OpenAILMInvoker("gpt-5-mini", retry_config="x")  # E: arg-type
    AnthropicLMInvoker("claude-sonnet-4-5", tools="web_search")  # E: arg-type
    tokens: str = await lm.count_input_tokens("Hello!")  # E: assignment
    OpenAIRealtimeSession(model_name=4)  # E: arg-type
    RealtimeEvent.output_audio("not bytes")  # E: arg-type
    late = await retry(lm.invoke, "Hello!")
    text: str = late  # E: assignment
    em = OpenAIEMInvoker("text-embedding-3-small", api_key=42)  # E: arg-type
    await em.invoke("Hi", hyperparameters=["dimensions"])  # E: arg-type
    LMRequestProcessorCatalog.from_records("answer.csv")  # E: arg-type
    print(n, same, tokens, text)
