import importlib
import importlib.util
import subprocess
import sys

import pytest

MODULES = [
    "ravu_inference.realtime_session",
    "ravu_inference.realtime_session.schema",
    "ravu_inference.realtime_session.schema.realtime_event",
    "ravu_inference.realtime_session.schema.realtime_state",
    "ravu_inference.realtime_session.constants",
    "ravu_inference.realtime_session.constants.audio",
    "ravu_inference.realtime_session.constants.image",
    "ravu_inference.realtime_session.input_streamer",
    "ravu_inference.realtime_session.input_streamer.input_streamer",
    "ravu_inference.realtime_session.input_streamer.event_input_streamer",
    "ravu_inference.realtime_session.input_streamer.file_input_streamer",
    "ravu_inference.realtime_session.input_streamer.keyboard_input_streamer",
    "ravu_inference.realtime_session.input_streamer.linux_camera_input_streamer",
    "ravu_inference.realtime_session.input_streamer.linux_mic_input_streamer",
    "ravu_inference.realtime_session.input_streamer.windows_mic_input_streamer",
    "ravu_inference.realtime_session.output_streamer",
    "ravu_inference.realtime_session.output_streamer.output_streamer",
    "ravu_inference.realtime_session.output_streamer.event_output_streamer",
    "ravu_inference.realtime_session.output_streamer.console_output_streamer",
    "ravu_inference.realtime_session.output_streamer.file_output_streamer",
    "ravu_inference.realtime_session.output_streamer.linux_speaker_output_streamer",
    "ravu_inference.realtime_session.output_streamer.windows_speaker_output_streamer",
    "ravu_inference.realtime_session.realtime_session",
    "ravu_inference.realtime_session._orchestrator",
]


# The provider sessions the package exports, in order, and their modules.
SESSIONS = [
    ("GoogleRealtimeSession", "ravu_inference.realtime_session.google_realtime_session"),
    ("LiveKitRealtimeSession", "ravu_inference.realtime_session.livekit_realtime_session"),
    ("OpenAIRealtimeSession", "ravu_inference.realtime_session.openai_realtime_session"),
    ("PipecatRealtimeSession", "ravu_inference.realtime_session.pipecat_realtime_session"),
    ("XAIRealtimeSession", "ravu_inference.realtime_session.xai_realtime_session"),
]


def built_sessions():
    """The sessions whose modules this build holds; only LiveKit's may be missing yet."""
    built = [(name, module) for name, module in SESSIONS if importlib.util.find_spec(module) is not None]
    assert {name for name, _ in SESSIONS} - {name for name, _ in built} <= {"LiveKitRealtimeSession"}
    return built


# What loading the package loads besides MODULES: each session module and the Pipecat
# frames.
LOADED_WITH_THE_PACKAGE = [module for _, module in SESSIONS] + ["ravu_inference.realtime_session.protocol"]


def loaded_after(statement):
    code = (
        "import sys, ravu_inference\n"
        "print(any(m.startswith('ravu_inference.realtime_session') for m in sys.modules))\n"
        f"{statement}\n"
        "print([m for m in sys.modules if m.startswith('ravu_inference.realtime_session')])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = out.stdout.splitlines()
    assert before == "False"  # `import ravu_inference` loads nothing of the branch
    return eval(after)


def test_the_branch_loads_only_when_imported():
    # Any module of the branch loads its package first, and with it every session module
    # and what they read.
    built = {module for _, module in built_sessions()}
    expected = set(MODULES) | {m for m in LOADED_WITH_THE_PACKAGE if m in built or not m.endswith("_session")}
    loaded = loaded_after("import ravu_inference.realtime_session.realtime_session")
    assert len(loaded) == len(set(loaded)) and set(loaded) == expected


def test_the_package_loads_the_session_modules_in_order_and_no_optional_library():
    code = (
        "import sys\n"
        "import ravu_inference.realtime_session\n"
        "print([m for m in sys.modules if m.endswith('_realtime_session')])\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in "
        "('websockets', 'livekit', 'openai', 'google', 'pydub', 'soxr', 'aiohttp', 'httpx', 'pipecat') "
        "or m.split('.')[-1] in ('_audio', '_camera', '_portaudio', '_resample', '_image')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    order, optional = out.stdout.splitlines()
    assert eval(order) == [module for _, module in built_sessions()]
    assert optional == "[]"


def test_the_package_exports_the_five_sessions_and_nothing_else():
    package = importlib.import_module("ravu_inference.realtime_session")
    built = built_sessions()
    assert package.__all__ == [name for name, _ in built]
    for name, module in built:
        assert getattr(package, name) is getattr(importlib.import_module(module), name)
    namespace = {}
    exec("from ravu_inference.realtime_session import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(name for name, _ in built)
    assert package.__doc__ == ("[BETA] Modules concerning the realtime session modules to interact with "
                               "realtime session models.")
    public = {n for n in vars(package) if not n.startswith("_")} - {"schema", "constants", "input_streamer",
                                                                     "output_streamer", "realtime_session",
                                                                     "protocol"}
    assert public == {name for name, _ in built} | {m.rsplit(".", 1)[1] for _, m in built}


@pytest.mark.parametrize(
    ("package", "exports"),
    [
        ("ravu_inference.realtime_session.schema",
         ["RealtimeActivityType", "RealtimeEventType", "RealtimeDataType", "RealtimeEvent",
          "RealtimeState"]),
        ("ravu_inference.realtime_session.constants",
         ["InputAudioConfig", "InputImageConfig", "NoiseThreshold", "OutputAudioConfig"]),
        ("ravu_inference.realtime_session.input_streamer",
         ["EventInputStreamer", "FileInputStreamer", "KeyboardInputStreamer", "LinuxCameraInputStreamer",
          "LinuxMicInputStreamer", "WindowsMicInputStreamer"]),
        ("ravu_inference.realtime_session.output_streamer",
         ["ConsoleOutputStreamer", "EventOutputStreamer", "FileOutputStreamer", "LinuxSpeakerOutputStreamer",
          "WindowsSpeakerOutputStreamer"]),
    ],
)
def test_export_lists_hold_what_is_built_in_order(package, exports):
    module = importlib.import_module(package)
    assert module.__all__ == exports
    for name in exports:
        obj = getattr(module, name)
        assert obj is getattr(importlib.import_module(obj.__module__), name)


def test_every_module_and_class_is_marked_beta():
    for name in MODULES:
        module = importlib.import_module(name)
        if name.endswith("_orchestrator"):
            continue
        assert module.__doc__.startswith("[BETA]"), name
        for export in getattr(module, "__all__", []):
            obj = getattr(module, export)
            if isinstance(obj, type):
                assert obj.__doc__.startswith("[BETA]"), (name, export)
