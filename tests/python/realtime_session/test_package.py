import importlib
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


def test_the_branch_loads_only_when_imported():
    code = (
        "import sys, ravu_inference\n"
        "print(any(m.startswith('ravu_inference.realtime_session') for m in sys.modules))\n"
        "import ravu_inference.realtime_session.realtime_session\n"
        "print(sorted(m for m in sys.modules if m.startswith('ravu_inference.realtime_session')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = out.stdout.splitlines()
    assert before == "False"
    # The session base loads both streamer packages and with them every streamer module
    # and the constants they read; the orchestrator base waits for its users.
    assert eval(after) == sorted(m for m in MODULES if "orchestrator" not in m)


def test_the_streamer_packages_load_no_media_engine():
    code = (
        "import sys\n"
        "import ravu_inference.realtime_session.input_streamer, ravu_inference.realtime_session.output_streamer\n"
        "print(sorted(m for m in sys.modules if m.split('.')[-1] in "
        "('_audio', '_camera', '_portaudio', '_resample', '_image')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    ("package", "exports"),
    [
        ("ravu_inference.realtime_session", ["LiveKitRealtimeSession", "OpenAIRealtimeSession", "XAIRealtimeSession"]),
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
