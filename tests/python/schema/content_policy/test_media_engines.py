"""The private media engines: what outside input may reach, and the resource ceilings."""
import pytest

from ravu_inference import _audio, _image
from ravu_inference.schema.content_policy import ImageConstraint

from .media import duration_ms, image_attachment, png, png_header_only, wav_tone


@pytest.mark.parametrize("data, message", [
    (b"<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>", "'svgload_source' are not"),
    (b"P6\n2 2\n255\n" + b"\0" * 12, "'ppmload_source' are not"),
    (b"BM" + b"\0" * 60, "not an image in a supported format"),
    (b"", "not an image in a supported format"),
])
def test_only_ordinary_image_loaders_read_outside_input(data, message):
    with pytest.raises(ValueError, match=message):
        _image.decode(data)


def test_a_decode_above_the_pixel_ceiling_is_refused():
    assert _image.MAX_PIXELS == 90_000_000
    with pytest.raises(ValueError, match=r"^An image of 10000x10000 pixels exceeds the limit of "
                                         r"90000000 pixels\.$"):
        _image.decode(png_header_only(10_000, 10_000))
    assert _image.decode(png_header_only(9_000, 10_000)).size == (9_000, 10_000)


def test_an_upscale_above_the_pixel_ceiling_is_refused():
    with pytest.raises(ValueError, match="^Resizing to 20000x20000 pixels exceeds the limit"):
        ImageConstraint(min_size=20_000, unit="pixels").enforce(image_attachment(png(10, 10)))


def test_image_engine_surface():
    image = _image.decode(png(6, 4, alpha=True))
    assert (image.size, image.width, image.height, image.bands, image.format) == \
        ((6, 4), 6, 4, 4, "PNG")
    assert image.resize(3, 2).size == (3, 2) and image.size == (6, 4)
    assert image.to_rgb().bands == 3
    assert [_image.format_for_extension(e) for e in [".JPG", ".jpeg", ".tif", ".xyz"]] == \
        ["JPEG", "JPEG", "TIFF", None]
    with pytest.raises(ValueError, match="Unknown image format 'BMP'"):
        image.encode("BMP")


@pytest.mark.parametrize("name, supported", [
    ("mp3", True), ("mpeg", True), ("wav", True), ("x-wav", True), ("wave", True), ("ogg", True),
    ("opus", True), ("flac", True), ("aac", True), ("m4a", True), ("mp4", True), ("webm", True),
    ("hls", False), ("concat", False), ("MP3", False), ("", False), ("mpegts", False),
])
def test_audio_allow_list(name, supported):
    assert _audio.is_supported(name) is supported


@pytest.mark.parametrize("name, bitrate", [
    ("mp3", "64k"), ("mpeg", "32k"), ("ogg", None), ("opus", "24k"), ("flac", None),
    ("aac", "64k"), ("m4a", "64k"), ("mp4", "64k"), ("webm", "32k"), ("x-wav", None),
    ("wave", None),
])
def test_audio_round_trips(name, bitrate):
    clip = _audio.decode(wav_tone(2.0, rate=22_050), "wav")
    data = clip.encode(name, bitrate)
    # AAC pads its last frame, and raw AAC records no encoder delay either
    slack = 100 if name in ("aac", "m4a", "mp4") else 20
    assert abs(duration_ms(data, name) - 2_000) <= slack


def test_low_mp3_bitrates_are_honoured():
    clip = _audio.decode(wav_tone(10.0, rate=44_100), "wav")
    for kbps in [8, 16, 32, 64, 128]:
        size = len(clip.encode("mp3", f"{kbps}k"))
        assert size <= kbps * 1000 / 8 * 10 * 1.1


def test_audio_engine_surface():
    clip = _audio.decode(wav_tone(2.5, rate=8_000, channels=2), "wav")
    assert (len(clip), clip.duration_ms, clip.frame_rate, clip.channels, clip.sample_width,
            clip.frame_count) == (2_500, 2_500, 8_000, 2, 2, 20_000)
    assert [len(clip.first(1_000)), len(clip.last(1_000)), len(clip.first(10_000)),
            len(clip.last(0))] == [1_000, 1_000, 2_500, 0]
    with pytest.raises(ValueError, match="followed by 'k'"):
        clip.encode("mp3", "64")
    with pytest.raises(ValueError, match="^Audio format 'hls' is not supported; supported formats: "):
        _audio.decode(b"#EXTM3U\n", "hls")


def test_policies_run_in_worker_threads():
    import asyncio

    from ravu_inference.schema.content_policy import AudioConstraint, ContentPolicy

    from .media import audio_attachment

    policy = ContentPolicy(image=[ImageConstraint(max_size=64, unit="pixels")],
                           audio=[AudioConstraint(max_size=1, unit="seconds")])
    items = [image_attachment(png(300 + i, 200)) for i in range(4)] + \
        [audio_attachment(wav_tone(2.0 + i / 10)) for i in range(4)]
    serial = [policy.enforce(item).data for item in items]

    async def main():
        loop = asyncio.get_running_loop()
        return await asyncio.gather(*(loop.run_in_executor(None, policy.enforce, item)
                                      for item in items))

    assert [result.data for result in asyncio.run(main())] == serial
