"""A short tour of what the library offers so far: model ids, attachments and the
asynchronous HTTP transport against a small local server."""

import asyncio
import base64
import logging

from aiohttp import web

from ravu_inference._http import AsyncClient
from ravu_inference.schema import OTEL_PROVIDER_MAPPING, Attachment, ModelId, ModelProvider
from ravu_inference.schema._helper import redact_url

logging.basicConfig(level=logging.INFO, format="%(message)s")

IDS = [
    "openai/gpt-5-nano",
    "anthropic/claude-sonnet-4-20250514",
    "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0",
    "azure-openai/https://my-resource.openai.azure.com/openai/v1:gpt-4o",
    "langchain/langchain_openai.ChatOpenAI:gpt-4o-mini",
    "vllm/http://localhost:8000/v1:meta-llama/Llama-3.1-8B",
]

for text in IDS:
    model = ModelId.from_string(text)
    provider = OTEL_PROVIDER_MAPPING.get(model.provider, model.provider.value)
    print(f"{model.to_log_string():55} provider={provider:16} path={model.path}")
    assert ModelId.from_string(model.to_string()) == model

try:
    ModelId.from_string("gpt-5")
except ValueError as error:
    print(f"rejected: {error}")

print(f"{len(ModelProvider)} providers known")

# Attachments carry bytes with a type sniffed from the content.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)
image = Attachment.from_bytes(PNG, filename="dot")
print(repr(image))
assert Attachment.from_data_url(image.to_data_url()).data == PNG
print("log-safe:", redact_url("https://bob:secret@example.com:8443/v1/files?token=abc"))


async def stream_demo():
    async def events(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        for word in ["Hello", "from", "a", "local", "stream"]:
            await response.write(f"data: {word}\n\n".encode())
            await asyncio.sleep(0.01)
        return response

    app = web.Application()
    app.router.add_get("/events", events)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    try:
        async with AsyncClient() as client:
            response = await client.request("GET", f"http://127.0.0.1:{port}/events", stream=True)
            words = [event.data async for event in response.aiter_sse()]
            print(f"streamed {response.status_code}:", " ".join(words))
    finally:
        await runner.cleanup()


asyncio.run(stream_demo())
