import shutil
import subprocess
from pathlib import Path

import pytest

FRAMES_PROTO = Path(__file__).resolve().parents[4] / "src" / "inference" / "realtime_session" / "protocol" / "frames.proto"


@pytest.fixture(scope="session")
def reference_frame(tmp_path_factory):
    """The protobuf package's Frame class for the same frames.proto: the schema compiled
    by protoc into a descriptor set and loaded into a pool of its own."""
    pytest.importorskip("google.protobuf")
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc is not installed")
    out = tmp_path_factory.mktemp("proto") / "frames.desc"
    subprocess.run([protoc, f"-I{FRAMES_PROTO.parent}", f"--descriptor_set_out={out}", FRAMES_PROTO.name],
                   check=True)
    files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("pipecat.Frame"))
