/*
 * Guesses a file's type from its leading bytes and returns a short extension with a MIME type, or
 * nothing when no signature fits. sniff_kind runs through the tests in a fixed order and the first
 * match wins. Fixed signatures are compared in place, while container formats go to helpers that
 * look further in for the actual kind. A helper that finds its container but not a known kind
 * mostly returns nothing, so the later tests still run; zip falls back to the plain archive type.
 */
#include "rt/base/codec/sniff.h"

#include <array>
#include <cstdint>

namespace rt::base::codec {
namespace {

using Bytes = std::string_view;
using namespace std::string_view_literals;

// Data too short for the signature is simply no match, so callers need no length check of their
// own. Signatures are written with the sv suffix because many contain zero bytes, at which a plain
// C string would end.
bool at(Bytes d, size_t offset, Bytes sig) {
  return d.size() >= offset + sig.size() && d.compare(offset, sig.size(), sig) == 0;
}

// Looks only at the first `limit` bytes, and a needle must lie wholly within them.
bool contains(Bytes d, Bytes needle, size_t limit) {
  return d.substr(0, limit).find(needle) != Bytes::npos;
}

// Little-endian read of at most four bytes without a bounds check; callers test the size of `d`
// first.
uint32_t le(Bytes d, size_t offset, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(d[offset + i])) << (8 * i);
  return v;
}

template <size_t N>
bool any_of(Bytes value, const std::array<Bytes, N>& options) {
  for (Bytes o : options)
    if (value == o) return true;
  return false;
}

// ISO base media files (MP4 family, QuickTime, HEIF, AVIF): "ftyp" box and its major brand.
std::optional<FileKind> iso_media(Bytes d) {
  // The brand fills bytes 8 to 11, so 12 bytes are needed before it can be read.
  if (!at(d, 4, "ftyp"sv) || d.size() < 12) return std::nullopt;
  Bytes brand = d.substr(8, 4);
  static constexpr std::array<Bytes, 8> heic{"heic", "heix", "hevc", "hevx",
                                             "heim", "heis", "hevm", "hevs"};
  if (any_of(brand, heic)) return FileKind{"heic", "image/heic"};
  // These brands keep the "heic" extension but get the more general HEIF type.
  if (brand == "mif1" || brand == "msf1") return FileKind{"heic", "image/heif"};
  if (brand == "avif" || brand == "avis") return FileKind{"avif", "image/avif"};
  // Brands are four bytes long and padded with spaces, which are part of the comparison.
  if (brand == "qt  ") return FileKind{"mov", "video/quicktime"};
  if (brand == "M4A " || brand == "M4B ") return FileKind{"m4a", "audio/mp4"};
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return FileKind{"m4v", "video/x-m4v"};
  if (brand.substr(0, 3) == "3gp") return FileKind{"3gp", "video/3gpp"};
  if (brand.substr(0, 3) == "3g2") return FileKind{"3g2", "video/3gpp2"};
  static constexpr std::array<Bytes, 19> mp4{"avc1", "dash", "iso2", "iso3", "iso4", "iso5",
                                             "iso6", "isom", "mmp4", "mp41", "mp42", "mp4v",
                                             "mp71", "MSNV", "NDAS", "NDSC", "F4V ", "F4P ",
                                             "f4v "};
  if (any_of(brand, mp4)) return FileKind{"mp4", "video/mp4"};
  return std::nullopt;
}

// RIFF containers: WAVE, WebP, AVI.
std::optional<FileKind> riff(Bytes d) {
  // Bytes 4 to 7 hold the chunk size and are not looked at; the form name follows at 8.
  if (!at(d, 0, "RIFF"sv)) return std::nullopt;
  if (at(d, 8, "WAVE"sv)) return FileKind{"wav", "audio/wav"};
  if (at(d, 8, "WEBP"sv)) return FileKind{"webp", "image/webp"};
  if (at(d, 8, "AVI "sv)) return FileKind{"avi", "video/x-msvideo"};
  return std::nullopt;
}

// Matroska and WebM share the EBML header; the document type tells them apart.
std::optional<FileKind> ebml(Bytes d) {
  if (!at(d, 0, "\x1A\x45\xDF\xA3"sv)) return std::nullopt;
  if (contains(d, "webm", 64)) return FileKind{"webm", "video/webm"};
  if (contains(d, "matroska", 64)) return FileKind{"mkv", "video/x-matroska"};
  return std::nullopt;
}

// ZIP archives, with the office and e-book formats built on them.
std::optional<FileKind> zip(Bytes d) {
  if (!at(d, 0, "PK\x03\x04"sv)) return std::nullopt;
  // A local header has 30 fixed bytes and then the name. "mimetype" is 8 long, so an uncompressed
  // entry without extra field has its content at 38. These formats are recognised only when that
  // entry comes first.
  if (at(d, 30, "mimetype"sv)) {
    if (at(d, 38, "application/epub+zip"sv)) return FileKind{"epub", "application/epub+zip"};
    if (at(d, 38, "application/vnd.oasis.opendocument.text"sv))
      return FileKind{"odt", "application/vnd.oasis.opendocument.text"};
    if (at(d, 38, "application/vnd.oasis.opendocument.spreadsheet"sv))
      return FileKind{"ods", "application/vnd.oasis.opendocument.spreadsheet"};
    if (at(d, 38, "application/vnd.oasis.opendocument.presentation"sv))
      return FileKind{"odp", "application/vnd.oasis.opendocument.presentation"};
  }
  // Office Open XML: the part names of the first entries give the document kind.
  size_t p = 0;
  // Goes from one local header to the next, for at most 32 entries. The size test covers the fixed
  // fields read below and keeps p + 30 within the data, as substr throws on a start past the end.
  // Truncated data ends the walk, and the result is then a plain zip.
  for (int entry = 0; entry < 32 && at(d, p, "PK\x03\x04"sv) && d.size() >= p + 30; ++entry) {
    size_t name_len = le(d, p + 26, 2), extra_len = le(d, p + 28, 2);
    Bytes name = d.substr(p + 30, name_len);
    if (name.starts_with("word/"))
      return FileKind{"docx",
                      "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
    if (name.starts_with("xl/"))
      return FileKind{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
    if (name.starts_with("ppt/"))
      return FileKind{
          "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
    // Sizes that follow the data (flag bit 3) leave no way to the next header.
    if (le(d, p + 6, 2) & 0x08) break;
    // Offset 18 holds the compressed size. A first entry "[Content_Types].xml" (19 characters)
    // with no extra field and 400 bytes of data puts the next header at 30 + 19 + 400 = 449.
    p += 30 + name_len + extra_len + le(d, p + 18, 4);
  }
  return FileKind{"zip", "application/zip"};
}

// The mask 0xE0 tests the rest of the sync bits and 0x06 the layer. FF FB passes; FF FE, the
// UTF-16 byte order mark, has both layer bits set and fails.
bool mp3_frame(Bytes d) {
  if (d.size() < 3) return false;
  auto b0 = static_cast<unsigned char>(d[0]), b1 = static_cast<unsigned char>(d[1]);
  // Frame sync, MPEG audio layer III (any version), no free-format oddities checked.
  return b0 == 0xFF && (b1 & 0xE0) == 0xE0 && (b1 & 0x06) == 0x02;
}

// Here the layer bits must be zero, so no header fits both this test and mp3_frame: F1 & F6 is F0
// and passes, FB & F6 is F2 and fails.
bool aac_adts(Bytes d) {
  if (d.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(d[0]), b1 = static_cast<unsigned char>(d[1]);
  return b0 == 0xFF && (b1 & 0xF6) == 0xF0;
}

// The fourth byte is the start code. Its range leaves out 0x00, so an icon file, which begins 00
// 00 01 00, does not match.
bool mpeg_video(Bytes d) {
  return at(d, 0, "\x00\x00\x01"sv) && d.size() >= 4 &&
         static_cast<unsigned char>(d[3]) >= 0xB0 && static_cast<unsigned char>(d[3]) <= 0xBF;
}

// "BM" alone is too common at the start of text: the header sizes must also fit.
bool bmp(Bytes d) {
  // 18 bytes are needed because the last field read is four bytes long and starts at 14.
  if (!at(d, 0, "BM"sv) || d.size() < 18) return false;
  uint32_t dib = le(d, 14, 4);
  return le(d, 6, 4) == 0 &&
         (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 ||
          dib == 124);
}

// The mark lies at offset 257, so at least 262 bytes must be passed in; a shorter sample of an
// archive is not recognised.
bool tar(Bytes d) { return at(d, 257, "ustar"sv); }

}  // namespace

// Works on whatever part of the file it is given, but some marks lie deep inside: 128 for DICOM,
// 257 for tar, and further for office files within a zip. A short sample can therefore give a less
// exact kind or none.
std::optional<FileKind> sniff_kind(Bytes d) {
  // Images.
  if (at(d, 0, "\x89PNG\r\n\x1A\n"sv)) return FileKind{"png", "image/png"};
  if (at(d, 0, "\xFF\xD8\xFF"sv)) return FileKind{"jpg", "image/jpeg"};
  if (at(d, 0, "GIF87a"sv) || at(d, 0, "GIF89a"sv)) return FileKind{"gif", "image/gif"};
  if (auto k = riff(d)) return k;
  if (at(d, 0, "\x00\x00\x00\x0CjP  \r\n\x87\n"sv)) return FileKind{"jp2", "image/jp2"};
  // The two byte orders of TIFF. CR2 files are TIFF files with a further mark at offset 8, so that
  // mark is tested before settling for plain TIFF.
  if (at(d, 0, "II*\x00"sv) || at(d, 0, "MM\x00*"sv)) {
    if (at(d, 8, "CR"sv)) return FileKind{"cr2", "image/x-canon-cr2"};
    return FileKind{"tif", "image/tiff"};
  }
  if (bmp(d)) return FileKind{"bmp", "image/bmp"};
  if (at(d, 0, "\x00\x00\x01\x00"sv)) return FileKind{"ico", "image/x-icon"};
  if (at(d, 0, "8BPS"sv)) return FileKind{"psd", "image/vnd.adobe.photoshop"};
  if (at(d, 128, "DICM"sv)) return FileKind{"dcm", "application/dicom"};
  if (auto k = iso_media(d)) return k;

  // Video.
  if (auto k = ebml(d)) return k;
  if (at(d, 0, "FLV\x01"sv)) return FileKind{"flv", "video/x-flv"};
  if (at(d, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv)) return FileKind{"wmv", "video/x-ms-wmv"};
  if (mpeg_video(d)) return FileKind{"mpg", "video/mpeg"};

  // Audio.
  if (at(d, 0, "ID3"sv) || mp3_frame(d)) return FileKind{"mp3", "audio/mpeg"};
  if (at(d, 0, "fLaC"sv)) return FileKind{"flac", "audio/flac"};
  // The streams inside are not examined, so every Ogg file is reported as audio.
  if (at(d, 0, "OggS"sv)) return FileKind{"ogg", "audio/ogg"};
  if (at(d, 0, "MThd"sv)) return FileKind{"mid", "audio/midi"};
  // As with RIFF, the size stands between the container name and the form type at offset 8.
  if (at(d, 0, "FORM"sv) && (at(d, 8, "AIFF"sv) || at(d, 8, "AIFC"sv)))
    return FileKind{"aiff", "audio/x-aiff"};
  if (at(d, 0, "#!AMR\n"sv)) return FileKind{"amr", "audio/amr"};
  if (aac_adts(d)) return FileKind{"aac", "audio/aac"};

  // Documents and archives.
  if (at(d, 0, "%PDF-"sv)) return FileKind{"pdf", "application/pdf"};
  if (at(d, 0, "{\\rtf"sv)) return FileKind{"rtf", "application/rtf"};
  if (at(d, 0, "%!PS"sv)) return FileKind{"ps", "application/postscript"};
  // This signature belongs to a container that several older office formats share; all of them are
  // reported as "doc".
  if (at(d, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv))
    return FileKind{"doc", "application/msword"};
  if (auto k = zip(d)) return k;
  if (at(d, 0, "\x1F\x8B"sv)) return FileKind{"gz", "application/gzip"};
  // The fourth byte is the compression level, a digit from 1 to 9, which keeps text that merely
  // starts with "BZh" from matching.
  if (at(d, 0, "BZh"sv) && d.size() > 3 && d[3] >= '1' && d[3] <= '9') return FileKind{"bz2", "application/x-bzip2"};
  if (at(d, 0, "7z\xBC\xAF\x27\x1C"sv)) return FileKind{"7z", "application/x-7z-compressed"};
  // The literal is split because a hex escape takes every hex digit that follows: "\xFD7" would be
  // read as one escape. The wasm signature is split for the same reason, since "a" is a hex digit.
  if (at(d, 0, "\xFD" "7zXZ\x00"sv)) return FileKind{"xz", "application/x-xz"};
  if (at(d, 0, "\x28\xB5\x2F\xFD"sv)) return FileKind{"zst", "application/zstd"};
  // Stops before the bytes in which the versions of the format differ, so old and new archives
  // both match.
  if (at(d, 0, "Rar!\x1A\x07"sv)) return FileKind{"rar", "application/vnd.rar"};
  if (tar(d)) return FileKind{"tar", "application/x-tar"};
  if (at(d, 0, "SQLite format 3\x00"sv)) return FileKind{"sqlite", "application/vnd.sqlite3"};
  if (at(d, 0, "\x00" "asm"sv)) return FileKind{"wasm", "application/wasm"};

  // Fonts.
  if (at(d, 0, "wOFF"sv)) return FileKind{"woff", "font/woff"};
  if (at(d, 0, "wOF2"sv)) return FileKind{"woff2", "font/woff2"};
  if (at(d, 0, "OTTO"sv)) return FileKind{"otf", "font/otf"};
  if (at(d, 0, "\x00\x01\x00\x00\x00"sv)) return FileKind{"ttf", "font/ttf"};
  return std::nullopt;
}

}  // namespace rt::base::codec
