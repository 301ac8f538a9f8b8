// ravu_inference._image: the image engine on libvips. Decodes bytes held in memory,
// resizes to an exact size and re-encodes; the work runs with the GIL released.
//
// Outside input may only reach the ordinary image loaders (PNG, JPEG, WebP, GIF, TIFF,
// HEIF/AVIF): libvips' untrusted loaders are blocked and the chosen loader is checked
// against that list. Decodes and resizes above a fixed pixel count are refused before any
// pixel buffer is allocated.
#include "rt/py/exit.h"
#include "rt/py/nanobind.h"
#include <nanobind/stl/string.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "inference/_image/vips_error.h"
#include "rt/base/ascii.h"
#include "rt/py/unlocked.h"

namespace nb = nanobind;

namespace {

constexpr uint64_t kMaxPixels = 90'000'000;

struct Format {
  const char* name;    // the engine's format name
  const char* loader;  // class of the libvips loader that decodes it (null: encode only)
  const char* suffix;  // what libvips' savers are chosen by
};

constexpr Format kFormats[] = {
    {"PNG", "VipsForeignLoadPngSource", ".png"},
    {"JPEG", "VipsForeignLoadJpegSource", ".jpg"},
    {"WEBP", "VipsForeignLoadWebpSource", ".webp"},
    {"GIF", "VipsForeignLoadNsgifSource", ".gif"},
    {"TIFF", "VipsForeignLoadTiffSource", ".tif"},
    {"HEIF", "VipsForeignLoadHeifSource", ".heic"},
    {"AVIF", nullptr, ".avif"},
};

struct Extension {
  const char* ext;
  const char* format;
};

constexpr Extension kExtensions[] = {
    {".png", "PNG"},   {".jpg", "JPEG"},  {".jpeg", "JPEG"}, {".jpe", "JPEG"},
    {".jfif", "JPEG"}, {".webp", "WEBP"}, {".gif", "GIF"},   {".tif", "TIFF"},
    {".tiff", "TIFF"}, {".heic", "HEIF"}, {".heif", "HEIF"}, {".avif", "AVIF"},
};

using rt::base::iequals;

const Format* format_named(std::string_view name) {
  for (const auto& f : kFormats)
    if (iequals(f.name, name)) return &f;
  return nullptr;
}

using image_engine::vips_message;

// "<what>." or "<what>: <libvips' reason>."
std::string failed(std::string what) {
  std::string why = vips_message();
  if (!why.empty()) what += ": " + why;
  if (what.back() != '.') what += '.';
  return what;
}

// An owned reference to a GObject of libvips.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  T** out() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using ImageRef = Ref<VipsImage>;

// The outcome of work done without the GIL: an error is raised once it is held again.
struct Failure {
  PyObject* type = nullptr;
  std::string message;
  void set(PyObject* t, std::string m) {
    type = t;
    message = std::move(m);
  }
  void raise_if_set() const {
    if (!type) return;
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
  }
};

std::string pixels_text(uint64_t w, uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

void check_ceiling(uint64_t w, uint64_t h, const char* what, Failure& fail) {
  if (w * h > kMaxPixels)
    fail.set(PyExc_ValueError, std::string(what) + " " + pixels_text(w, h) +
                                   " pixels exceeds the limit of " + std::to_string(kMaxPixels) +
                                   " pixels.");
}

class Image {
 public:
  Image(ImageRef image, std::optional<std::string> format)
      : image_(std::move(image)), format_(std::move(format)) {}

  int width() const { return vips_image_get_width(image_.get()); }
  int height() const { return vips_image_get_height(image_.get()); }
  nb::object size() const { return nb::make_tuple(width(), height()); }
  nb::object format() const {
    return format_ ? nb::object(nb::str(format_->c_str())) : nb::object(nb::none());
  }
  int bands() const { return vips_image_get_bands(image_.get()); }
  bool has_alpha() const { return vips_image_hasalpha(image_.get()); }

  // Resampled to exactly width x height: Lanczos (three lobes) when shrinking, libvips'
  // bicubic interpolator when enlarging. The result is computed here, not lazily.
  Image resize(int width, int height) const {
    if (width < 1 || height < 1) {
      PyErr_Format(PyExc_ValueError, "Image size must be positive, got %dx%d.", width, height);
      throw nb::python_error();
    }
    Failure fail;
    ImageRef out;
    check_ceiling(static_cast<uint64_t>(width), static_cast<uint64_t>(height), "Resizing to", fail);
    if (!fail.type) {
      rt::py::WithoutGil unlocked;
      out = resample(width, height, fail);
    }
    fail.raise_if_set();
    return Image(std::move(out), format_);
  }

  // Three 8-bit sRGB bands; any alpha band is dropped.
  Image to_rgb() const {
    Failure fail;
    ImageRef out;
    {
      rt::py::WithoutGil unlocked;
      ImageRef srgb, rgb;
      if (vips_colourspace(image_.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) ||
          vips_extract_band(srgb.get(), rgb.out(), 0, "n", 3, nullptr) ||
          vips_cast_uchar(rgb.get(), out.out(), nullptr))
        fail.set(PyExc_OSError, failed("Cannot convert the image to RGB"));
    }
    fail.raise_if_set();
    return Image(std::move(out), format_);
  }

  // The image encoded in `format` with the encoder's defaults. An encoder that refuses
  // the image raises OSError.
  nb::bytes encode(const std::string& format) const {
    const Format* f = format_named(format);
    if (!f) {
      PyErr_Format(PyExc_ValueError, "Unknown image format %R.", nb::str(format.c_str()).ptr());
      throw nb::python_error();
    }
    void* buf = nullptr;
    size_t len = 0;
    Failure fail;
    {
      rt::py::WithoutGil unlocked;
      if (vips_image_write_to_buffer(image_.get(), f->suffix, &buf, &len, nullptr))
        fail.set(PyExc_OSError, failed(std::string("Cannot encode the image as ") + f->name));
    }
    fail.raise_if_set();
    nb::bytes out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  }

  nb::str repr() const {
    std::string out = "<Image " +
                      pixels_text(static_cast<uint64_t>(width()), static_cast<uint64_t>(height())) +
                      " bands=" + std::to_string(bands()) +
                      " format=" + (format_ ? *format_ : std::string("None")) + ">";
    return nb::str(out.c_str());
  }

 private:
  ImageRef resample(int width, int height, Failure& fail) const {
    VipsImage* in = image_.get();
    double hscale = static_cast<double>(width) / vips_image_get_width(in);
    double vscale = static_cast<double>(height) / vips_image_get_height(in);
    ImageRef pre, sized, post, cast, exact, out;
    bool alpha = vips_image_hasalpha(in);
    // Colour next to transparent pixels must not bleed in: resample premultiplied.
    if (alpha && vips_premultiply(in, pre.out(), nullptr)) goto failed;
    if (vips_resize(alpha ? pre.get() : in, sized.out(), hscale, "vscale", vscale, "kernel",
                    VIPS_KERNEL_LANCZOS3, nullptr))
      goto failed;
    if (alpha) {
      if (vips_unpremultiply(sized.get(), post.out(), nullptr) ||
          vips_cast(post.get(), cast.out(), vips_image_get_format(in), nullptr))
        goto failed;
      sized = std::move(cast);
    }
    // libvips rounds the scaled size; settle any rounding difference at the edges.
    if (vips_image_get_width(sized.get()) != width ||
        vips_image_get_height(sized.get()) != height) {
      if (vips_gravity(sized.get(), exact.out(), VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height,
                       "extend", VIPS_EXTEND_COPY, nullptr))
        goto failed;
      sized = std::move(exact);
    }
    // Materialised once, so that later encodes do not repeat the resampling.
    out = ImageRef(vips_image_copy_memory(sized.get()));
    if (!out) goto failed;
    return out;
  failed:
    fail.set(PyExc_OSError, failed("Cannot resize the image"));
    return ImageRef();
  }

  ImageRef image_;
  std::optional<std::string> format_;
};

// The engine's name of the format that `loader` decoded.
std::optional<std::string> decoded_format(const char* loader, VipsImage* image) {
  for (const auto& f : kFormats) {
    if (!f.loader || std::strcmp(f.loader, loader) != 0) continue;
    if (std::strcmp(f.name, "HEIF") == 0) {
      const char* compression = nullptr;
      if (vips_image_get_typeof(image, "heif-compression") &&
          !vips_image_get_string(image, "heif-compression", &compression) && compression &&
          std::strcmp(compression, "av1") == 0)
        return std::string("AVIF");
    }
    return std::string(f.name);
  }
  return std::nullopt;
}

bool allowed_loader(const char* loader) {
  for (const auto& f : kFormats)
    if (f.loader && std::strcmp(f.loader, loader) == 0) return true;
  return false;
}

// Reads the header of an image held in `data`; pixels are decoded on first need.
Image decode(nb::bytes data) {
  Failure fail;
  ImageRef image;
  std::string loader_name;
  {
    const char* bytes = data.c_str();
    size_t size = data.size();
    rt::py::WithoutGil unlocked;
    // The source owns a copy, so the image outlives the caller's bytes.
    VipsBlob* blob = vips_blob_copy(bytes, size);
    Ref<VipsSource> source(vips_source_new_from_blob(blob));
    vips_area_unref(VIPS_AREA(blob));
    const char* loader = source ? vips_foreign_find_load_source(source.get()) : nullptr;
    if (!loader) {
      vips_error_clear();
      fail.set(PyExc_ValueError, "The data is not an image in a supported format.");
    } else if (!allowed_loader(loader)) {
      const char* nickname = vips_nickname_find(g_type_from_name(loader));
      fail.set(PyExc_ValueError, std::string("Images read by '") + (nickname ? nickname : loader) +
                                     "' are not accepted; accepted formats: PNG, JPEG, WEBP, "
                                     "GIF, TIFF, HEIF, AVIF.");
    } else {
      loader_name = loader;
      // Fully in memory, never spilled to a temporary file; random access, since one
      // image may be resized and encoded several times.
      VipsImage* out = nullptr;
      if (vips_call(loader, source.get(), &out, "memory", TRUE, nullptr)) {
        fail.set(PyExc_ValueError, failed("Cannot decode the image"));
      } else {
        image = ImageRef(out);
        check_ceiling(static_cast<uint64_t>(vips_image_get_width(out)),
                      static_cast<uint64_t>(vips_image_get_height(out)), "An image of", fail);
      }
    }
  }
  fail.raise_if_set();
  auto format = decoded_format(loader_name.c_str(), image.get());
  return Image(std::move(image), std::move(format));
}

// The format registered for a file extension (".png"), or None.
nb::object format_for_extension(const std::string& extension) {
  for (const auto& e : kExtensions)
    if (iequals(e.ext, extension)) return nb::str(e.format);
  return nb::none();
}

}  // namespace

NB_MODULE(_image, m) {
  rt::py::register_exit_hook();
  m.doc() = "The image engine: decoding, exact-size resizing and encoding in memory.";
  if (VIPS_INIT("ravu_inference")) {
    std::string message = "libvips could not start: " + vips_message();
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw nb::python_error();
  }
  vips_block_untrusted_set(TRUE);
  // Failures reach callers as exceptions; libvips' warnings must not reach the host's
  // stderr.
  g_log_set_handler(
      "VIPS",
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                  G_LOG_LEVEL_DEBUG),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);

  nb::class_<Image>(m, "Image", "A decoded image.")
      .def_prop_ro("width", &Image::width, "Width in pixels.")
      .def_prop_ro("height", &Image::height, "Height in pixels.")
      .def_prop_ro("size", &Image::size, "(width, height) in pixels.")
      .def_prop_ro("format", &Image::format,
                   "Name of the format the image was decoded from, or None.")
      .def_prop_ro("bands", &Image::bands, "Number of bands (channels).")
      .def_prop_ro("has_alpha", &Image::has_alpha, "Whether the image has an alpha band.")
      .def("resize", &Image::resize, nb::arg("width"), nb::arg("height"),
           "A new image resampled to exactly width x height.")
      .def("to_rgb", &Image::to_rgb, "A new image with three 8-bit sRGB bands.")
      .def("encode", &Image::encode, nb::arg("format"),
           "The image encoded in `format`; OSError when the encoder refuses it.")
      .def("__repr__", &Image::repr);
  m.def("decode", &decode, nb::arg("data"), "Decodes an image from its encoded bytes.");
  m.def("format_for_extension", &format_for_extension, nb::arg("extension"),
        "The format name registered for a file extension such as \".png\", or None.");
  m.attr("MAX_PIXELS") = kMaxPixels;
}
