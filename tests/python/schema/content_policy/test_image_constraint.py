import logging

import pydantic
import pytest

from ravu_inference.schema.content_policy import ImageConstraint, ImageUnit
from ravu_inference.schema.content_policy.image_constraint import DefaultImageCompressionConfig

from .media import image_attachment, image_size, png

LOGGER = "ravu_inference.schema.content_policy.constraint"


class FakeImage:
    """Stands in for a decoded image in the arithmetic tests: no pixels, only a size."""

    format = "PNG"

    def __init__(self, size):
        self.size = size

    def resize(self, width, height):
        return FakeImage((width, height))


class ByteModel(ImageConstraint):
    """Encodes a fake image to `pixels / ratio` bytes and records every encode."""

    ratio: float = 6.0
    floor: int = 0
    encoded: list = pydantic.Field(default_factory=list)

    def _encode_image(self, image, image_format):
        self.encoded.append(image.size)
        w, h = image.size
        return b"\0" * max(self.floor, int(w * h / self.ratio))


def test_surface():
    assert [m.value for m in ImageUnit] == ["pixels", "bytes"]
    assert (DefaultImageCompressionConfig.BYTE_RESIZE_SAFETY_FACTOR,
            DefaultImageCompressionConfig.MAX_BYTE_RESIZE_ATTEMPTS) == (0.85, 5)
    assert list(ImageConstraint.model_fields) == ["max_size", "min_size", "on_violation",
                                                   "transform_func", "unit"]
    with pytest.raises(pydantic.ValidationError, match="unit"):
        ImageConstraint(max_size=10)
    assert ImageConstraint(max_size=[800, 600], unit="pixels").max_size == (800, 600)
    assert ImageConstraint._as_pair(5) == (5, 5)
    assert ImageConstraint._as_pair(None) == (None, None)


@pytest.mark.parametrize("fields, message", [
    ({"unit": "pixels"}, "At least one of `max_size` or `min_size` must be set."),
    ({"min_size": 0, "unit": "pixels"}, r"Expected a positive int, got 0\."),
    ({"max_size": (800, -1), "unit": "pixels"}, r"Expected a positive int, got -1\."),
    ({"min_size": (800, 600), "max_size": 700, "unit": "pixels"},
     r"min_size width \(800\) cannot be greater than max_size width \(700\)\."),
    ({"min_size": (100, 600), "max_size": 500, "unit": "pixels"},
     r"min_size height \(600\) cannot be greater than max_size height \(500\)\."),
    ({"max_size": (800, 600), "unit": "bytes"},
     "`min_size`/`max_size` must be a single int when `unit=BYTES`."),
    ({"min_size": 10, "max_size": 5, "unit": "bytes"},
     r"min_size \(10\) cannot be greater than max_size \(5\)\."),
])
def test_invalid_bounds(fields, message):
    with pytest.raises(pydantic.ValidationError, match=message):
        ImageConstraint(**fields)


@pytest.mark.parametrize("size, min_size, max_size, expected", [
    ((3000, 2000), None, 1024, (1024, 682)),
    ((3000, 2000), None, (1024, 768), (1024, 682)),
    ((2000, 3000), None, (1024, 768), (512, 768)),
    ((300, 200), 512, None, (768, 512)),
    # a wide, flat image crosses a lower and an upper bound: each axis is clamped
    ((1000, 50), (100, 100), (400, 400), (400, 100)),
    ((600, 400), 512, 512, (512, 512)),
    # truncation happens on the double-precision product
    ((333, 1000), None, (1000, 500), (166, 500)),
])
def test_pixel_resize_arithmetic(size, min_size, max_size, expected):
    constraint = ImageConstraint(min_size=min_size, max_size=max_size, unit="pixels")
    assert constraint._resize_pixel(FakeImage(size)).size == expected


def test_pixel_resize_keeps_an_image_that_fits():
    image = FakeImage((100, 100))
    assert ImageConstraint(max_size=100, unit="pixels")._resize_pixel(image) is image


def test_downscale_of_a_real_image(policy_logs):
    item = image_attachment(png(3000, 2000), filename="wide.png")
    result = ImageConstraint(max_size=(1024, 768), unit="pixels").enforce(item)
    assert image_size(result.data) == (1024, 682)
    assert (result.filename, result.mime_type, result.extension) == ("wide.png", "image/png", "png")
    assert item.data == png(3000, 2000)
    assert [r.getMessage() for r in policy_logs.records if r.name == LOGGER] == [
        "Content size 3000x2000 violates ImageConstraint constraint (max_size=(1024, 768), "
        "min_size=None, unit=pixels); transforming."]


def test_upscale_of_a_real_image():
    result = ImageConstraint(min_size=512, unit="pixels").enforce(image_attachment(png(300, 200)))
    assert image_size(result.data) == (768, 512)


@pytest.mark.parametrize("size, fields, message", [
    ((300, 200), {"min_size": 512, "max_size": 700},
     "Size is now 768x512 (pixels), still outside [min_size=512, max_size=700]."),
    # 11 * (229 / 11) is just below 229 in double precision
    ((11, 11), {"min_size": 229},
     "Size is now 228x228 (pixels), still outside [min_size=229, max_size=None]."),
])
def test_pixel_rewrites_still_out_of_bounds(size, fields, message):
    with pytest.raises(ValueError) as info:
        ImageConstraint(unit="pixels", **fields).enforce(image_attachment(png(*size)))
    assert str(info.value) == message


@pytest.mark.parametrize("size, fields, actual", [
    ((300, 200), {"max_size": 100}, "min_size=None, max_size=100 (pixels), actual size=300x200."),
    ((30, 20), {"min_size": (10, 25), "max_size": 40},
     "min_size=(10, 25), max_size=40 (pixels), actual size=30x20."),
])
def test_pixel_refusal_names_both_bounds(size, fields, actual):
    with pytest.raises(ValueError) as info:
        ImageConstraint(unit="pixels", on_violation="raise", **fields).enforce(
            image_attachment(png(*size)))
    assert str(info.value) == "Content violates ImageConstraint constraint: " + actual


def test_byte_shrink_arithmetic():
    constraint = ByteModel(max_size=500_000, unit="bytes", ratio=6.0)
    data = constraint._resize_bytes(FakeImage((4000, 3000)), "PNG", 500_000)
    # the first encode keeps the size; each attempt aims at 0.85 of the target
    assert constraint.encoded[:2] == [(4000, 3000), (1843, 1382)]
    assert len(data) <= 500_000


def test_byte_shrink_stops_after_five_attempts():
    # an encoder whose output never gets small enough
    constraint = ByteModel(max_size=5_000, unit="bytes", floor=10_000, ratio=1e12)
    data = constraint._resize_bytes(FakeImage((4000, 3000)), "PNG", 5_000)
    assert len(constraint.encoded) == 6
    assert constraint.encoded[-1] == (470, 352)
    assert len(data) == 10_000


def test_byte_shrink_stops_at_one_pixel():
    constraint = ByteModel(max_size=10, unit="bytes", floor=100)
    constraint._resize_bytes(FakeImage((1, 1)), "PNG", 10)
    assert constraint.encoded == [(1, 1)]


def test_byte_shrink_of_a_real_image():
    item = image_attachment(png(400, 300, noise=True), filename="noise.png")
    assert len(item.data) > 300_000
    result = ImageConstraint(max_size=100_000, unit="bytes").enforce(item)
    assert len(result.data) <= 100_000
    width, height = image_size(result.data)
    assert width < 400 and abs(width / height - 4 / 3) < 0.02
    assert (result.filename, result.mime_type) == ("noise.png", "image/png")


def test_bytes_min_only_returns_the_same_item_to_the_recheck():
    item = image_attachment(png(8, 8))
    constraint = ImageConstraint(min_size=10_000, unit="bytes")
    assert constraint._default_transform(item, _loaded(constraint, item)) is item
    with pytest.raises(ValueError, match=r"^Size is now \d+ \(bytes\), still outside "
                                         r"\[min_size=10000, max_size=None\]\.$"):
        constraint.enforce(item)


def test_bytes_with_both_bounds_reencodes_an_image_below_min_size():
    item = image_attachment(png(8, 8))
    constraint = ImageConstraint(min_size=1, max_size=100_000, unit="bytes")
    result = constraint._default_transform(item, _loaded(constraint, item))
    assert result is not item and image_size(result.data) == (8, 8)


def test_alpha_is_dropped_for_a_format_without_it():
    from ravu_inference import _image

    constraint = ImageConstraint(max_size=10, unit="pixels")
    rgba = _image.decode(png(16, 16, alpha=True))
    assert rgba.has_alpha
    jpeg = _image.decode(constraint._encode_image(rgba, "JPEG"))
    assert (jpeg.format, jpeg.bands, jpeg.size) == ("JPEG", 3, (16, 16))


@pytest.mark.parametrize("image_format", ["PNG", "JPEG", "WEBP", "GIF", "TIFF"])
def test_the_source_format_is_kept(image_format):
    from ravu_inference import _image

    data = _image.decode(png(64, 48)).encode(image_format)
    result = ImageConstraint(max_size=32, unit="pixels").enforce(image_attachment(data))
    decoded = _image.decode(result.data)
    assert (decoded.format, decoded.size) == (image_format, (32, 24))


def test_undecodable_data():
    junk = image_attachment(b"not an image at all")
    with pytest.raises(ValueError, match="not an image in a supported format"):
        ImageConstraint(max_size=10, unit="pixels").enforce(junk)
    # under BYTES only a violation decodes
    assert ImageConstraint(max_size=100, unit="bytes").enforce(junk) is junk
    with pytest.raises(ValueError, match="not an image"):
        ImageConstraint(max_size=5, unit="bytes").enforce(junk)


@pytest.mark.parametrize("unit, size", [("pixels", 10), ("bytes", 5)])
def test_missing_engine_gives_the_install_hint(without_engine, unit, size):
    without_engine("ravu_inference._image")
    with pytest.raises(ImportError) as info:
        ImageConstraint(max_size=size, unit=unit).enforce(image_attachment(png(16, 16)))
    message = str(info.value)
    assert message.startswith("libvips is required to process image attachments")
    assert message.endswith('pip install "ravu-inference[image]".')


def _loaded(constraint, item):
    from ravu_inference.schema.content_policy.constraint import _LazyLoad

    return _LazyLoad(lambda: constraint._load(item))
