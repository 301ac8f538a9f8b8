"""xAI's gRPC API on 127.0.0.1: a grpcio server built on the xai-sdk package's published
Chat, Image, Models and Files servicer stubs. It records each request (decoded with xai-sdk's
own messages) with its metadata, and replays scripted replies: messages, chunk streams
(optionally paced or cut) and statuses."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field

import grpc
from fakes.request_schemas import check_grpc
from xai_sdk.proto import (chat_pb2, chat_pb2_grpc, files_pb2, files_pb2_grpc, image_pb2, image_pb2_grpc, models_pb2,
                           models_pb2_grpc)


@dataclass
class Reply:
    """What one call answers: messages (one for a unary call), then a status.
    `initial` sends the headers before an error status (else a trailers-only error)."""

    messages: list = field(default_factory=list)
    code: grpc.StatusCode = grpc.StatusCode.OK
    details: str = ""
    delay: float = 0.0  # before each message
    hang: float = 0.0  # before the end


@dataclass
class Received:
    method: str
    request: object
    metadata: dict


class FakeXAI:
    def __init__(self):
        self.replies: dict[str, list[Reply]] = {}
        self.received: list[Received] = []
        self.port = 0
        self.peers: set[str] = set()  # one per connection: the client's address and port
        self.cancelled = 0  # streams the client stopped before their end
        self._server = None

    def script(self, method: str, *replies: Reply) -> None:
        self.replies.setdefault(method, []).extend(replies)

    def _next(self, method: str) -> Reply:
        queue = self.replies.get(method) or []
        return queue.pop(0) if queue else Reply(code=grpc.StatusCode.UNIMPLEMENTED, details="nothing scripted")

    async def _unary(self, method, request, context):
        check_grpc(method, request)
        self.received.append(Received(method, request, dict(context.invocation_metadata())))
        self.peers.add(context.peer())
        reply = self._next(method)
        if reply.delay or reply.hang:
            await asyncio.sleep(reply.delay + reply.hang)
        if reply.code != grpc.StatusCode.OK:
            await context.abort(reply.code, reply.details)
        return reply.messages[0]

    async def _stream(self, method, request, context):
        check_grpc(method, request)
        self.received.append(Received(method, request, dict(context.invocation_metadata())))
        self.peers.add(context.peer())
        reply = self._next(method)
        # Counted when the call is over before its reply, wherever the cancel found the
        # servicer: in its sleep, or in grpcio's write of a message, outside this generator.
        ended = []
        context.add_done_callback(lambda _: ended or self._count_cancel())
        for message in reply.messages:
            if reply.delay:
                await asyncio.sleep(reply.delay)
            yield message
        if reply.hang:
            await asyncio.sleep(reply.hang)
        ended.append(True)
        if reply.code != grpc.StatusCode.OK:
            await context.abort(reply.code, reply.details)

    def _count_cancel(self) -> None:
        self.cancelled += 1

    async def start(self, credentials: grpc.ServerCredentials | None = None, options=()) -> "FakeXAI":
        fake = self

        class Chat(chat_pb2_grpc.ChatServicer):
            async def GetCompletion(self, request, context):
                return await fake._unary("GetCompletion", request, context)

            async def GetCompletionChunk(self, request, context):
                async for message in fake._stream("GetCompletionChunk", request, context):
                    yield message

        class Image(image_pb2_grpc.ImageServicer):
            async def GenerateImage(self, request, context):
                return await fake._unary("GenerateImage", request, context)

        class Models(models_pb2_grpc.ModelsServicer):
            async def GetLanguageModel(self, request, context):
                return await fake._unary("GetLanguageModel", request, context)

            async def GetImageGenerationModel(self, request, context):
                return await fake._unary("GetImageGenerationModel", request, context)

        class Files(files_pb2_grpc.FilesServicer):
            async def UploadFile(self, request_iterator, context):
                requests = [r async for r in request_iterator]
                return await fake._unary("UploadFile", requests, context)

            async def ListFiles(self, request, context):
                return await fake._unary("ListFiles", request, context)

            async def RetrieveFile(self, request, context):
                return await fake._unary("RetrieveFile", request, context)

            async def DeleteFile(self, request, context):
                return await fake._unary("DeleteFile", request, context)

            async def RetrieveFileContent(self, request, context):
                async for message in fake._stream("RetrieveFileContent", request, context):
                    yield message

        self._server = grpc.aio.server(options=options)
        self._server.add_generic_rpc_handlers((_files_handler(Files()),))
        chat_pb2_grpc.add_ChatServicer_to_server(Chat(), self._server)
        image_pb2_grpc.add_ImageServicer_to_server(Image(), self._server)
        models_pb2_grpc.add_ModelsServicer_to_server(Models(), self._server)
        if credentials is None:
            self.port = self._server.add_insecure_port("127.0.0.1:0")
        else:
            self.port = self._server.add_secure_port("127.0.0.1:0", credentials)
        await self._server.start()
        return self

    async def stop(self) -> None:
        if self._server is not None:
            await self._server.stop(0)

    @property
    def host(self) -> str:
        return f"127.0.0.1:{self.port}"


def _files_handler(servicer) -> grpc.GenericRpcHandler:
    """The Files service as files_pb2_grpc adds it, except that a scripted reply message may be
    bytes, sent as they are (a reply that is no message of its type)."""
    kinds = {(False, False): grpc.unary_unary_rpc_method_handler, (True, False): grpc.stream_unary_rpc_method_handler,
             (False, True): grpc.unary_stream_rpc_method_handler}
    handlers = {}
    for method in files_pb2.DESCRIPTOR.services_by_name["Files"].methods:
        request = getattr(files_pb2, method.input_type.name)
        reply = getattr(files_pb2, method.output_type.name)
        streaming = (method.client_streaming, method.server_streaming)
        handlers[method.name] = kinds[streaming](
            getattr(servicer, method.name), request_deserializer=request.FromString,
            response_serializer=lambda m, reply=reply: m if isinstance(m, bytes) else reply.SerializeToString(m))
    return grpc.method_handlers_generic_handler("xai_api.Files", handlers)


# Small builders of replies, in xai-sdk's own message classes.
def completion(content="", reasoning="", tool_calls=(), finish="REASON_STOP", usage=None, citations=(),
               tool_outputs=()) -> chat_pb2.GetChatCompletionResponse:
    outputs = [chat_pb2.CompletionOutput(
        index=0, finish_reason=finish,
        message=chat_pb2.CompletionMessage(role=chat_pb2.ROLE_ASSISTANT, content=content,
                                           reasoning_content=reasoning, tool_calls=list(tool_calls)))]
    for i, (content_text, call) in enumerate(tool_outputs):
        outputs.insert(0, chat_pb2.CompletionOutput(
            index=0, message=chat_pb2.CompletionMessage(role=chat_pb2.ROLE_TOOL, content=content_text,
                                                        tool_calls=[call])))
    return chat_pb2.GetChatCompletionResponse(id="resp-1", model="grok-test", outputs=outputs,
                                              citations=list(citations), usage=usage)


def function_call(call_id, name, arguments, type_=chat_pb2.TOOL_CALL_TYPE_CLIENT_SIDE_TOOL):
    return chat_pb2.ToolCall(id=call_id, type=type_,
                             function=chat_pb2.FunctionCall(name=name, arguments=arguments))


def chunk(content="", reasoning="", tool_calls=(), finish=0, usage=None, citations=(), index=0,
          role=chat_pb2.ROLE_ASSISTANT) -> chat_pb2.GetChatCompletionChunk:
    return chat_pb2.GetChatCompletionChunk(
        id="resp-1", model="grok-test", citations=list(citations), usage=usage,
        outputs=[chat_pb2.CompletionOutputChunk(
            index=index, finish_reason=finish,
            delta=chat_pb2.Delta(role=role, content=content, reasoning_content=reasoning,
                                 tool_calls=list(tool_calls)))])


def usage(prompt=10, completion=5, reasoning=0, cached=0):
    from xai_sdk.proto import usage_pb2

    return usage_pb2.SamplingUsage(prompt_tokens=prompt, completion_tokens=completion,
                                   reasoning_tokens=reasoning, cached_prompt_text_tokens=cached)


def image_reply(data_url: str) -> image_pb2.ImageResponse:
    return image_pb2.ImageResponse(images=[image_pb2.GeneratedImage(base64=data_url)], model="grok-image")


def language_model(max_prompt_length=131072) -> models_pb2.LanguageModel:
    return models_pb2.LanguageModel(name="grok-test", max_prompt_length=max_prompt_length)


def image_model(max_prompt_length=1024) -> models_pb2.ImageGenerationModel:
    return models_pb2.ImageGenerationModel(name="grok-image", max_prompt_length=max_prompt_length)
