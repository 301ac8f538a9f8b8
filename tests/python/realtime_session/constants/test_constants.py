from ravu_inference.realtime_session.constants import (
    InputAudioConfig,
    InputImageConfig,
    NoiseThreshold,
    OutputAudioConfig,
)


def test_values():
    assert (InputAudioConfig.SAMPLE_RATE, InputAudioConfig.CHANNELS, InputAudioConfig.CHUNK_DURATION,
            InputAudioConfig.BYTES_PER_SAMPLE) == (16000, 1, 0.1, 2)
    assert (OutputAudioConfig.SAMPLE_RATE, OutputAudioConfig.CHANNELS, OutputAudioConfig.DELAY) == (
        24000, 1, 0.01)
    assert (NoiseThreshold.RMS, NoiseThreshold.SPIKE, NoiseThreshold.SPIKE_RATIO) == (0.001, 0.9, 0.01)
    assert (InputImageConfig.DEVICE_PATH, InputImageConfig.FPS, InputImageConfig.MAX_CONSECUTIVE_READ_ERRORS,
            InputImageConfig.RETRY_BACKOFF_SECONDS) == ("/dev/video0", 3, 30, 0.1)


def test_derived_sizes():
    chunk = int(InputAudioConfig.SAMPLE_RATE * InputAudioConfig.CHANNELS
                * InputAudioConfig.CHUNK_DURATION * InputAudioConfig.BYTES_PER_SAMPLE)
    assert chunk == 3200
    assert OutputAudioConfig.SAMPLE_RATE * OutputAudioConfig.CHANNELS * InputAudioConfig.BYTES_PER_SAMPLE == 48000
    assert not hasattr(OutputAudioConfig, "CHUNK_DURATION")
    assert not hasattr(OutputAudioConfig, "BYTES_PER_SAMPLE")
