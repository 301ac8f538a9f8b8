// ravu_inference.schema.content_policy.image_constraint: pixel and byte-size limits on
// image attachments, with Lanczos rescaling and byte-size shrinking.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "inference/schema/content_policy/constraint.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::content_policy {
namespace {

// Checks images against limits on pixel dimensions or encoded size, and rewrites those that do not
// fit. The unit picks the path: in pixels, the hooks here decode the image and compare each axis,
// while in bytes the checks go to the shared base functions and only the shrinking is done here.
// default_transform is the rewriting entry, leading to resize_pixel or resize_bytes and then
// encode_image. Helpers are mostly called through Python attributes of the object, so an override
// in a subclass takes effect.
constexpr const char* kModule = "ravu_inference.schema.content_policy.image_constraint";
constexpr const char* kEngine = "ravu_inference._image";
// Aims each resize at 85% of the byte limit, because encoded size only roughly follows the pixel
// count and an exact aim could land just above it.
constexpr double kByteResizeSafetyFactor = 0.85;
constexpr int kMaxByteResizeAttempts = 5;

struct State {
  rt::py::Immortal pixels;
  rt::py::Immortal bytes;
};

State& state() {
  static State s;
  return s;
}

using Bound = std::optional<long long>;

// An empty result means there is no limit on that side.
Bound bound_of(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return nb::cast<long long>(value);
}

// Only a tuple counts as separate width and height bounds; as_pair uses any other value for both
// axes.
bool is_pair(nb::handle value) { return PyTuple_Check(value.ptr()); }

bool in_pixels(nb::handle self) { return self.attr(names().unit).equal(*state().pixels); }

nb::object engine() {
  return media_engine(kEngine, "libvips is required to process image attachments", "image");
}

std::pair<long long, long long> size_of(nb::handle image) {
  nb::object size = image.attr("size");
  return {nb::cast<long long>(size[0]), nb::cast<long long>(size[1])};
}

std::string size_text(long long w, long long h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string both_bounds(nb::handle self) {
  return "min_size=" + text(self.attr(names().min_size)) +
         ", max_size=" + text(self.attr(names().max_size));
}

// --- bounds ---------------------------------------------------------------------------

nb::object as_pair(nb::handle value) {
  // Gives callers one shape to index, width first and height second: None becomes (None, None),
  // 512 becomes (512, 512), and a tuple is passed through.
  if (value.is_none()) return nb::make_tuple(nb::none(), nb::none());
  if (is_pair(value)) return nb::borrow(value);
  return nb::make_tuple(value, value);
}

// The smallest accepted bound is 1, so 0 is refused like a negative number. None is skipped, both
// as the whole value and as one component of a pair.
void check_positive(nb::handle value) {
  if (value.is_none()) return;
  auto check = [](nb::handle component) {
    if (!component.is_none() && component < nb::int_(1))
      rt::py::raise_value_error("Expected a positive int, got " + text(component) + ".");
  };
  if (is_pair(value)) {
    for (nb::handle component : value) check(component);
  } else {
    check(value);
  }
}

// Runs as a validator after the fields are set, and so has to return the object itself. The sign
// checks come first because they apply to both units.
nb::object validate_bounds(nb::handle self) {
  require_a_bound(self);
  nb::object min_size = self.attr(names().min_size), max_size = self.attr(names().max_size);
  check_positive(min_size);
  check_positive(max_size);
  // An encoded size has no axes, so pairs are refused in this mode and the two plain values are
  // compared once.
  if (!in_pixels(self)) {
    if (is_pair(min_size) || is_pair(max_size))
      rt::py::raise_value_error("`min_size`/`max_size` must be a single int when `unit=BYTES`.");
    self.attr("_validate_axis_bounds")(min_size, max_size);
    return nb::borrow(self);
  }
  // Widening both bounds to pairs lets a single int meet a tuple: min_size 100 with max_size (50,
  // 200) is checked as 100 against 50 for width and 100 against 200 for height.
  nb::object lo = self.attr(names().as_pair)(min_size), hi = self.attr(names().as_pair)(max_size);
  self.attr("_validate_axis_bounds")(lo[0], hi[0], "width");
  self.attr("_validate_axis_bounds")(lo[1], hi[1], "height");
  return nb::borrow(self);
}

// Bounds are inclusive, and the result is ordered maximum first, then minimum, which callers rely
// on when indexing. Both flags can be true at once: with bounds 100 and 1000, a 2000x50 image is
// too wide and too low.
nb::object check_dimension_bounds(nb::handle self, long long width, long long height) {
  nb::object lo = self.attr(names().as_pair)(self.attr(names().min_size));
  nb::object hi = self.attr(names().as_pair)(self.attr(names().max_size));
  Bound min_w = bound_of(lo[0]), min_h = bound_of(lo[1]);
  Bound max_w = bound_of(hi[0]), max_h = bound_of(hi[1]);
  bool violates_max = (max_w && width > *max_w) || (max_h && height > *max_h);
  bool violates_min = (min_w && width < *min_w) || (min_h && height < *min_h);
  return nb::make_tuple(violates_max, violates_min);
}

// --- checks ---------------------------------------------------------------------------

nb::object initial_check(nb::handle self, nb::handle item, nb::handle loaded) {
  if (!in_pixels(self)) return base_initial_check(self, item, loaded);
  auto [w, h] = size_of(loaded.attr("get")());
  nb::object bounds = self.attr(names().check_dimension_bounds)(w, h);
  return nb::make_tuple(bounds[0], bounds[1], nb::str(size_text(w, h).c_str()));
}

// The pixel message quotes both bounds whichever was broken, so violates_max matters only to the
// base version used for bytes.
void raise_violation(nb::handle self, nb::handle size, nb::handle violates_max) {
  if (!in_pixels(self)) return base_raise_violation(self, size, violates_max);
  rt::py::raise_value_error("Content violates " + class_name(self) +
                            " constraint: " + both_bounds(self) + " (" + unit_text(self) +
                            "), actual size=" + text(size) + ".");
}

// Decodes the rewritten item again to measure what was really stored. A scale chosen for one bound
// can push an axis past the other: 1000x100 with min_size 200 and max_size 1500 is doubled to
// 2000x200 and is refused here.
void post_transformation_check(nb::handle self, nb::handle transformed) {
  if (!in_pixels(self)) return base_post_transformation_check(self, transformed);
  auto [w, h] = size_of(self.attr(names().load)(transformed));
  nb::object bounds = self.attr(names().check_dimension_bounds)(w, h);
  if (nb::cast<bool>(bounds[0]) || nb::cast<bool>(bounds[1]))
    rt::py::raise_value_error("Size is now " + size_text(w, h) + " (" + unit_text(self) +
                              "), still outside [" + both_bounds(self) + "].");
}

// --- decoding and rewriting -----------------------------------------------------------

nb::object load(nb::handle, nb::handle item) {
  return engine().attr("decode")(item.attr(names().data));
}

std::optional<long long> byte_size(nb::handle, nb::handle item) { return data_length(item); }

// The Python-facing form of byte_size, which is also registered as the native measure at the end
// of the build, so both routes count the same way.
nb::object measure(nb::handle self, nb::handle item, nb::handle) {
  return nb::int_(*byte_size(self, item));
}

// With bounds 100 and 1000, a length of 50 becomes 100, 2000 becomes 1000 and 400 stays. A bound
// of None is skipped.
long long clamp_axis(long long length, nb::handle min_bound, nb::handle max_bound) {
  if (!min_bound.is_none() && length < nb::cast<long long>(min_bound))
    return nb::cast<long long>(min_bound);
  if (!max_bound.is_none() && length > nb::cast<long long>(max_bound))
    return nb::cast<long long>(max_bound);
  return length;
}

// The fraction is dropped, and the result never goes below 1, since an axis of zero pixels is no
// image: 3 at a scale of 0.1 gives 1.
long long scaled(long long length, double scale) {
  return std::max(1LL, static_cast<long long>(static_cast<double>(length) * scale));
}

nb::object resize_pixel(nb::handle self, nb::object image) {
  auto [w, h] = size_of(image);
  nb::object lo = self.attr(names().as_pair)(self.attr(names().min_size));
  nb::object hi = self.attr(names().as_pair)(self.attr(names().max_size));
  // up becomes the largest growth a minimum asks for and down the strongest shrink a maximum asks
  // for. For 4000x3000 with max_size 2000 the ratios are 0.5 and 0.67, so down is 0.5 and the
  // image becomes 2000x1500 with its proportions kept.
  double up = 1.0, down = 1.0;
  auto ratio = [](nb::handle bound, long long length) {
    return static_cast<double>(nb::cast<long long>(bound)) / static_cast<double>(length);
  };
  if (!lo[0].is_none()) up = std::max(up, ratio(lo[0], w));
  if (!lo[1].is_none()) up = std::max(up, ratio(lo[1], h));
  if (!hi[0].is_none()) down = std::min(down, ratio(hi[0], w));
  if (!hi[1].is_none()) down = std::min(down, ratio(hi[1], h));
  nb::object new_w, new_h;
  // Proportions are given up in this case: 3000x50 with bounds 100 and 1000 has up 2 and down
  // 0.33, and becomes 1000x100.
  if (up > 1.0 && down < 1.0) {
    // No single factor fits both bounds: each axis is clamped on its own.
    new_w = self.attr("_clamp_axis")(w, lo[0], hi[0]);
    new_h = self.attr("_clamp_axis")(h, lo[1], hi[1]);
  } else if (up > 1.0 || down < 1.0) {
    double scale = up > 1.0 ? up : down;
    new_w = nb::int_(scaled(w, scale));
    new_h = nb::int_(scaled(h, scale));
  } else {
    // Returning the very same object is the signal default_transform uses to leave the item alone.
    return image;
  }
  return image.attr("resize")(new_w, new_h);
}

nb::object encode_image(nb::handle, nb::handle image, nb::handle image_format) {
  try {
    return image.attr("encode")(image_format);
  } catch (nb::python_error& e) {
    // Only an OSError leads to the RGB retry. Other errors pass on, and so does a failure of the
    // retry itself.
    if (!e.matches(PyExc_OSError)) throw;
  }
  // The format cannot hold this pixel mode (an alpha band, say): store it as RGB.
  return image.attr("to_rgb")().attr("encode")(image_format);
}

nb::object resize_bytes(nb::handle self, nb::object image, nb::handle image_format,
                        long long target_size) {
  // Encoding comes before any resizing, since writing the image out again may already bring it
  // under the target at full size.
  nb::object encoded = self.attr("_encode_image")(image, image_format);
  // The loop stops after five resizes even if the data is still above the target, and returns the
  // last result without reporting that.
  for (int attempt = 0; attempt < kMaxByteResizeAttempts; ++attempt) {
    auto length = static_cast<long long>(nb::len(encoded));
    if (length <= target_size) break;
    // Encoded size is taken to grow with the area, so the factor per side is a square root. For
    // 4,000,000 bytes and a target of 1,000,000 it is the root of 0.2125, about 0.461, which turns
    // 4000x3000 into 1843x1382.
    double scale = std::pow(
        static_cast<double>(target_size) * kByteResizeSafetyFactor / static_cast<double>(length),
        0.5);
    auto [w, h] = size_of(image);
    long long new_w = scaled(w, scale), new_h = scaled(h, scale);
    // The scale is below 1 here, so the dimensions can stay the same only at 1x1, where nothing is
    // left to shrink.
    if (new_w == w && new_h == h) break;
    // Each round starts from the last resized image, because the length just measured belongs to
    // that one.
    image = image.attr("resize")(new_w, new_h);
    encoded = self.attr("_encode_image")(image, image_format);
  }
  return encoded;
}

nb::object default_transform(nb::handle self, nb::object item, nb::handle loaded) {
  nb::object image = loaded.attr("get")();
  nb::object image_format = image.attr("format");
  // An image that does not name its format gets it from the item's extension, and PNG if the
  // engine knows none for it. The dot is added for the lookup.
  if (image_format.is_none() || !nb::bool_(image_format)) {
    std::string extension = text(item.attr("extension").attr("lower")());
    image_format = engine().attr("format_for_extension")("." + extension);
    if (image_format.is_none()) image_format = nb::str("PNG");
  }
  nb::object data;
  if (in_pixels(self)) {
    nb::object resized = self.attr("_resize_pixel")(image);
    // Skipping the encoder for an image that already fits keeps the original bytes, with no loss
    // from compressing again.
    if (resized.is(image)) return item;
    data = self.attr("_encode_image")(resized, image_format);
  } else {
    nb::object max_size = self.attr(names().max_size);
    // Byte mode can only shrink, so with just a min_size the item is returned as it is.
    if (max_size.is_none()) return item;
    data = self.attr("_resize_bytes")(image, image_format, max_size);
  }
  return with_data(item, data);
}

void build_image_constraint(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  nb::object unit =
      rt::enums::make_str_enum("ImageUnit", kModule, "Enumeration for image constraint units.",
                               {{"PIXELS", "pixels"}, {"BYTES", "bytes"}});
  s.pixels = unit.attr("PIXELS");
  s.bytes = unit.attr("BYTES");
  m.attr("ImageUnit") = unit;

  rt::py::ClassBuilder config("DefaultImageCompressionConfig", kModule);
  config.doc("Default configuration for image compression.");
  // These attributes are copies for Python readers. resize_bytes uses the C++ constants, so
  // assigning to them does not change its behaviour.
  config.attr("BYTE_RESIZE_SAFETY_FACTOR", nb::float_(kByteResizeSafetyFactor));
  config.attr("MAX_BYTE_RESIZE_ATTEMPTS", nb::int_(kMaxByteResizeAttempts));
  m.attr("DefaultImageCompressionConfig") = config.build();

  nb::object int_t = ty::builtin("int");
  nb::object bound_t = ty::optional(ty::union_of({int_t, ty::tuple_of({int_t, int_t})}));
  rt::records::RecordBuilder b("ImageConstraint", kModule);
  b.doc("Limits an image's pixel dimensions, per axis, or its encoded size in bytes.");
  b.base(base_constraint());
  // Both bounds may be left out on their own, but validate_bounds calls require_a_bound on the
  // pair. The unit is declared without a default.
  b.field("max_size", bound_t, nb::none())
      .field("min_size", bound_t, nb::none())
      .field("unit", unit);
  b.model_after(&validate_bounds, "_validate_bounds");
  b.staticmethod("_as_pair", &as_pair, nb::arg("value").none());
  b.method("_initial_check", &initial_check, nb::arg("self"), nb::arg("item").none(),
           nb::arg("loaded").none());
  b.method("_check_dimension_bounds", &check_dimension_bounds, nb::arg("self"), nb::arg("width"),
           nb::arg("height"));
  b.method("_raise_violation", &raise_violation, nb::arg("self"), nb::arg("size").none(),
           nb::arg("violates_max").none());
  b.method("_post_transformation_check", &post_transformation_check, nb::arg("self"),
           nb::arg("transformed").none());
  b.method("_load", &load, nb::arg("self"), nb::arg("item").none());
  b.method("_measure", &measure, nb::arg("self"), nb::arg("item").none(), nb::arg("loaded").none());
  b.method("_default_transform", &default_transform, nb::arg("self"), nb::arg("item").none(),
           nb::arg("loaded").none());
  // resize_pixel, resize_bytes and default_transform find these helpers by literal name, so a name
  // changed here has to change in those calls too.
  b.method("_resize_pixel", &resize_pixel, nb::arg("self"), nb::arg("image").none());
  b.staticmethod("_clamp_axis", &clamp_axis, nb::arg("length"), nb::arg("min_bound").none(),
                 nb::arg("max_bound").none());
  b.method("_resize_bytes", &resize_bytes, nb::arg("self"), nb::arg("image").none(),
           nb::arg("image_format").none(), nb::arg("target_size"));
  b.method("_encode_image", &encode_image, nb::arg("self"), nb::arg("image").none(),
           nb::arg("image_format").none());
  nb::object cls = b.build();
  register_native_measure(cls, &byte_size);
  m.attr("ImageConstraint") = cls;
  rt::py::set_all(m, {"DefaultImageCompressionConfig", "ImageConstraint", "ImageUnit"});
}

}  // namespace

void init_image_constraint() {
  nb::module_ m = rt::py::define_module(kModule, "Image content constraint schema.");
  rt::py::defer_module(m, &build_image_constraint);
}

}  // namespace inference::schema::content_policy
