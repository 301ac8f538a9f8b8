"""Run as a child process by test_fork.py: `fork_child.py KIND`.

An invoker KIND with a persistent client makes a call on a loop that stays open, then the
process forks. The child calls on a loop of its own and exits normally (its exit hooks run);
then the parent calls again on its loop. Prints what each side got, in that order.
"""

import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # tests/, for the fakes

from fakes import servers  # noqa: E402
from fakes.http_server import ThreadedServer  # noqa: E402

KIND = sys.argv[1]
CHILD_LIMIT = 60


def config():
    from ravu_inference.schema import ClientConfig

    return ClientConfig(lifecycle="persistent")


def chat_completions(server):
    from fakes import openai_chat_completions as f

    from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker

    f.route_reply(server, f.reply())
    return OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=server.url + "/v1", client_config=config())


def responses(server):
    from fakes import openai_responses as f

    from ravu_inference.lm_invoker import OpenAILMInvoker

    f.route_reply(server, f.minimal_reply())
    return OpenAILMInvoker("gpt-test", api_key="sk-test", base_url=server.url + "/v1", client_config=config())


def anthropic(server):
    from fakes import anthropic as f

    from ravu_inference.lm_invoker import AnthropicLMInvoker

    f.route_reply(server, f.minimal_reply())
    f.route_model(server, "claude-test")
    return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": server.url},
                              client_config=config())


def google(server):
    from fakes import google_genai as f

    from ravu_inference.lm_invoker import GoogleLMInvoker

    f.route_reply(server, f.reply({"text": "hello"}))
    inv = GoogleLMInvoker(f.MODEL, api_key="g-key", client_config=config())
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def bedrock(server):
    from fakes.bedrock import KEY_ID, SECRET

    from ravu_inference.lm_invoker import BedrockLMInvoker

    server.reply("converse", {"output": {"message": {"role": "assistant", "content": [{"text": "hello"}]}},
                              "stopReason": "end_turn", "usage": {"inputTokens": 3, "outputTokens": 1,
                                                                  "totalTokens": 4}})
    return BedrockLMInvoker("us.anthropic.claude-3-5-sonnet-20240620-v1:0", KEY_ID, SECRET,
                            model_kwargs={"endpoint_url": server.url}, client_config=config())


def xai(server):
    from fakes import xai_grpc as fx

    from ravu_inference.lm_invoker import XAILMInvoker

    server.script("GetCompletion", *[fx.Reply([fx.completion("hello")])] * 3)
    return XAILMInvoker("grok-test", api_key="sk-secret", client_config=config(),
                        model_kwargs={"api_host": server.host, "use_insecure_channel": True})


KINDS = {"chat_completions": chat_completions, "responses": responses, "anthropic": anthropic, "google": google,
         "bedrock": bedrock, "xai": xai}


def new_server():
    return servers.new_server(KIND)


def outcome(call):
    try:
        out = call()
        return "answered" if out.outputs else f"no outputs: {out!r}"
    except Exception as e:  # noqa: BLE001 - the failure is the finding
        return f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"


def wait_for(pid):
    """The child's exit status; a child still running after CHILD_LIMIT is killed."""
    deadline = time.monotonic() + CHILD_LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "killed"


server_thread = ThreadedServer(new_server())
server = server_thread.__enter__()
invoker = KINDS[KIND](server)
loop = asyncio.new_event_loop()  # left open across the fork, as a running service's loop is
print("parent:", outcome(lambda: loop.run_until_complete(invoker.invoke("hi"))), flush=True)
pid = os.fork()
if pid == 0:
    # The server's thread is the parent's alone; the child only calls it.
    print("child:", outcome(lambda: asyncio.run(invoker.invoke("hi"))), flush=True)
    sys.exit(0)  # a normal exit: the exit hooks run in the child
print("child exit:", wait_for(pid), flush=True)
print("parent again:", outcome(lambda: loop.run_until_complete(invoker.invoke("hi"))), flush=True)
loop.close()
server_thread.__exit__(None, None, None)
