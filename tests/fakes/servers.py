"""The fake server a provider kind is served by: HTTP for most, Bedrock's signed HTTP,
xAI's gRPC."""

from fakes.http_server import FakeServer


def new_server(kind):
    if kind == "bedrock":
        from fakes.bedrock import FakeBedrock

        return FakeBedrock()
    if kind == "xai":
        from fakes.xai_grpc import FakeXAI

        return FakeXAI()
    return FakeServer()
