"""XAIFileOperations against the grpcio fake of xAI's Files service."""
import datetime
import logging

import grpc
import pytest
from fakes import xai_grpc as fx
from google.protobuf import descriptor_pb2
from google.protobuf.timestamp_pb2 import Timestamp
from ravu_inference._providers import xai
from ravu_inference.exceptions import FileOperationError, OperationUnsupportedError
from ravu_inference.lm_invoker.operations.file_operations import XAIFileOperations
from ravu_inference.schema import Attachment, UploadedAttachment
from xai_sdk.proto import files_pb2

from .conftest import FakeInvoker

CREATED = datetime.datetime(2025, 3, 1, 12, 0, 5, 250000, tzinfo=datetime.timezone.utc)


class XAILMInvoker(FakeInvoker):
    def __init__(self, host):
        super().__init__()
        self.client_params = {"api_key": "xai-key", "api_host": host, "use_insecure_channel": True,
                              "timeout": 30.0, "channel_options": [("grpc.enable_retries", 0)]}


@pytest.fixture
async def fake():
    server = await fx.FakeXAI().start()
    yield server
    await server.stop()


@pytest.fixture
def files(fake):
    return XAIFileOperations(XAILMInvoker(fake.host))


def record(file_id="file-1", filename="a.txt", size=11):
    ts = Timestamp()
    ts.FromDatetime(CREATED.replace(tzinfo=None))
    return files_pb2.File(id=file_id, filename=filename, size=size, created_at=ts)


PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002"
                    "00010005fe02fea70000000049454e44ae426082")


@pytest.mark.parametrize("size, chunks", [(11, [11]), (3 * 1024 * 1024 + 5, [3 * 1024 * 1024, 5])])
async def test_upload_sends_init_then_data_chunks(fake, files, caplog, size, chunks):
    fake.script("UploadFile", fx.Reply([record(size=size)]))
    caplog.set_level(logging.INFO)
    data = b"x" * size
    uploaded = await files.upload(Attachment(data=data, filename="a.txt", mime_type="text/plain", extension="txt"))
    requests = fake.received[0].request
    assert requests[0].WhichOneof("chunk") == "init" and requests[0].init.name == "a.txt"
    assert [len(r.data) for r in requests[1:]] == chunks
    assert b"".join(r.data for r in requests[1:]) == data
    assert isinstance(uploaded, UploadedAttachment) and uploaded.id == "file-1" and uploaded.provider == "xai"
    assert list(uploaded.metadata) == ["filename", "size", "created_at"]
    assert uploaded.metadata == {"filename": "a.txt", "size": size, "created_at": CREATED}
    assert fake.received[0].metadata["authorization"] == "Bearer xai-key"
    assert "Uploaded file with ID: 'file-1'." in caplog.text


async def test_list_reads_the_first_page_only(fake, files, caplog):
    fake.script("ListFiles", fx.Reply([files_pb2.ListFilesResponse(
        data=[record("f1"), record("f2", "b.bin", 3)], pagination_token="more")]))
    caplog.set_level(logging.INFO)
    listed = await files.list()
    assert [(f.id, f.metadata["filename"], f.metadata["size"]) for f in listed] == [("f1", "a.txt", 11),
                                                                                  ("f2", "b.bin", 3)]
    assert len(fake.received) == 1 and not fake.received[0].request.HasField("pagination_token")
    assert "Found 2 files." in caplog.text


async def test_retrieve_download_and_delete(fake, files, caplog):
    fake.script("RetrieveFile", fx.Reply([record("f1")]))
    fake.script("RetrieveFileContent", fx.Reply([files_pb2.FileContentChunk(data=PNG[:10]),
                                                 files_pb2.FileContentChunk(data=PNG[10:])]))
    fake.script("DeleteFile", fx.Reply([files_pb2.DeleteFileResponse(id="f1", deleted=True)]))
    caplog.set_level(logging.INFO)
    assert (await files.retrieve("f1")).id == "f1"
    downloaded = await files.download("f1")
    assert downloaded.data == PNG and downloaded.mime_type == "image/png"
    assert await files.delete(UploadedAttachment(id="f1", provider="openai")) is None
    assert [(r.method, r.request.file_id) for r in fake.received] == [
        ("RetrieveFile", "f1"), ("RetrieveFileContent", "f1"), ("DeleteFile", "f1")]
    assert len(fake.peers) >= 1
    for line in ("Retrieved file with ID: 'f1'.", "Downloaded content for file with ID: 'f1'.",
                 "Deleted file with ID: 'f1'."):
        assert line in caplog.text


async def test_not_found_is_a_file_operation_error(fake, files):
    fake.script("RetrieveFile", fx.Reply(code=grpc.StatusCode.NOT_FOUND, details="file f9 not found"))
    with pytest.raises(FileOperationError, match=r"Failed to execute `file.retrieve\(\)`: .*file f9 not found") as caught:
        await files.retrieve("f9")
    assert caught.value.class_name == "XAIFileOperations"
    cause = caught.value.__cause__
    assert type(cause).__name__ == "AioRpcError" and cause.details() == "file f9 not found"


async def test_empty_file_is_refused_before_any_call(fake, files):
    with pytest.raises(FileOperationError, match="Cannot upload an empty file: 'e.txt'."):
        await files.upload(Attachment(data=b"", filename="e.txt", mime_type="text/plain", extension="txt"))
    assert fake.received == []


async def test_each_operation_has_its_own_channel_closed_after(fake, files, monkeypatch):
    made = []
    original = xai.AsyncClient.close

    async def close(self):
        made.append(self)
        return await original(self)

    monkeypatch.setattr(xai.AsyncClient, "close", close, raising=False)
    fake.script("RetrieveFile", fx.Reply([record("f1")]), fx.Reply([record("f1")]))
    await files.retrieve("f1")
    await files.retrieve("f1")
    assert len(made) == 2 and made[0] is not made[1]


def test_supported_methods_and_files_proto_equal_to_xai_sdk():
    assert XAIFileOperations._supported_methods == {"upload", "list", "retrieve", "download", "delete"}
    theirs = descriptor_pb2.FileDescriptorProto()
    files_pb2.DESCRIPTOR.CopyToProto(theirs)
    ours = [descriptor_pb2.FileDescriptorProto.FromString(d) for d in xai._file_descriptors()]
    ours = next(fd for fd in ours if fd.name == "xai/api/v1/files.proto")
    for message in theirs.message_type:  # the C++ copy leaves out the derived JSON names
        for f in message.field:
            f.ClearField("json_name")
    assert ours.message_type == theirs.message_type
    assert ours.enum_type == theirs.enum_type
    assert [(m.name, m.input_type, m.output_type, m.client_streaming, m.server_streaming)
            for m in ours.service[0].method] == [
        (m.name, m.input_type, m.output_type, m.client_streaming, m.server_streaming) for m in theirs.service[0].method]


async def test_the_fake_files_service_serves_xai_sdk(fake):
    sdk = pytest.importorskip("xai_sdk")
    fake.script("UploadFile", fx.Reply([record()]))
    fake.script("RetrieveFileContent", fx.Reply([files_pb2.FileContentChunk(data=b"ab"),
                                                 files_pb2.FileContentChunk(data=b"c")]))
    client = sdk.AsyncClient(api_key="xai-key", api_host=fake.host, use_insecure_channel=True)
    uploaded = await client.files.upload(b"abc", filename="a.txt")
    assert uploaded.id == "file-1"
    assert fake.received[0].request[0].init.name == "a.txt"
    assert await client.files.content("file-1") == b"abc"


# A reply that is no message of its type.
UNPARSABLE = b"\xff\xff\xff\xff"


@pytest.mark.parametrize("method, op, args", [
    ("UploadFile", "upload", (Attachment(data=b"x", filename="a.txt", mime_type="text/plain", extension="txt"),)),
    ("ListFiles", "list", ()),
    ("RetrieveFile", "retrieve", ("f1",)),
    ("RetrieveFileContent", "download", ("f1",)),
    ("DeleteFile", "delete", (UploadedAttachment(id="f1", provider="xai"),)),
])
async def test_xai_replies_that_cannot_be_parsed_are_file_operation_errors(fake, files, method, op, args):
    fake.script(method, fx.Reply([UNPARSABLE]))
    with pytest.raises(FileOperationError, match=rf"Failed to execute `file\.{op}\(\)`: .*(?i:parse)") as caught:
        await getattr(files, op)(*args)
    assert caught.value.class_name == "XAIFileOperations"
    assert type(caught.value.__cause__).__name__ == "AioRpcError"
    assert caught.value.__cause__.code().name == "INTERNAL"
