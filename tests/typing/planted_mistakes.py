"""Mistakes a checker must catch: mypy has to report each marked line with its code.

tests/typing/run.py checks that the errors mypy reports are exactly the `# E:` marks.
"""

from ravu_inference.catalog import LMRequestProcessorCatalog
from ravu_inference.em_invoker import OpenAIEMInvoker
from ravu_inference.lm_invoker import build_lm_invoker
from ravu_inference.lm_invoker.lm_invoker import BaseLMInvoker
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
    em = OpenAIEMInvoker("text-embedding-3-small", api_key=42)  # E: arg-type
    await em.invoke("Hi", hyperparameters=["dimensions"])  # E: arg-type
    LMRequestProcessorCatalog.from_records("answer.csv")  # E: arg-type
    print(n, same)
