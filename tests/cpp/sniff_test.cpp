#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rt/base/codec/sniff.h"

using rt::base::codec::sniff_kind;
using namespace std::string_literals;

namespace {

std::string kind(const std::string& data) {
  auto k = sniff_kind(data);
  return k ? std::string(k->extension) + " " + std::string(k->mime_type) : "none";
}

std::string zip_entry(const std::string& name) {
  std::string h = "PK\x03\x04"s + std::string(22, '\0');
  h += static_cast<char>(name.size());
  h += "\0\0\0"s;
  return h + name;
}

}  // namespace

TEST(Sniff, KnowsCommonKinds) {
  EXPECT_EQ(kind("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s), "png image/png");
  EXPECT_EQ(kind("\xff\xd8\xff\xe0\0\x10JFIF"s), "jpg image/jpeg");
  EXPECT_EQ(kind("GIF89a\x01\0"s), "gif image/gif");
  EXPECT_EQ(kind("RIFF\x24\0\0\0WAVEfmt "s), "wav audio/wav");
  EXPECT_EQ(kind("RIFF\x24\0\0\0WEBPVP8 "s), "webp image/webp");
  EXPECT_EQ(kind("\0\0\0\x18" "ftypmp42\0\0\0\0"s), "mp4 video/mp4");
  EXPECT_EQ(kind("\0\0\0\x18" "ftypisom\0\0\0\0"s), "mp4 video/mp4");
  EXPECT_EQ(kind("\0\0\0\x14" "ftypqt  \0\0\0\0"s), "mov video/quicktime");
  EXPECT_EQ(kind("\0\0\0\x18" "ftypM4A \0\0\0\0"s), "m4a audio/mp4");
  EXPECT_EQ(kind("\0\0\0\x18" "ftypheic\0\0\0\0"s), "heic image/heic");
  EXPECT_EQ(kind("%PDF-1.7\n"), "pdf application/pdf");
  EXPECT_EQ(kind("ID3\x04\0\0"s), "mp3 audio/mpeg");
  EXPECT_EQ(kind("\xff\xfb\x90\x64"s), "mp3 audio/mpeg");
  EXPECT_EQ(kind("fLaC\0\0\0\x22"s), "flac audio/flac");
  EXPECT_EQ(kind("OggS\0\x02"s), "ogg audio/ogg");
  EXPECT_EQ(kind("\x1a\x45\xdf\xa3\x9f\x42\x82\x84webm"s), "webm video/webm");
  EXPECT_EQ(kind("\x1f\x8b\x08\0"s), "gz application/gzip");
}

TEST(Sniff, TellsZipBasedDocumentsApart) {
  EXPECT_EQ(kind(zip_entry("[Content_Types].xml")), "zip application/zip");
  EXPECT_EQ(kind(zip_entry("word/document.xml")),
            "docx application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(kind(zip_entry("mimetypeapplication/epub+zip")), "epub application/epub+zip");
}

TEST(Sniff, LeavesTextAndShortInputToLibmagic) {
  EXPECT_EQ(kind(""), "none");
  EXPECT_EQ(kind("hello world\n"), "none");
  EXPECT_EQ(kind("BMW makes cars, and this text is long"), "none");
  EXPECT_EQ(kind("\x89PN"s), "none");
  EXPECT_EQ(kind("RIFF"), "none");
}

// Every prefix of every signature, and noise: no read past the end (run under ASan).
TEST(Sniff, TruncatedAndRandomInputStayInBounds) {
  std::string zip = zip_entry("word/document.xml") + std::string(40, 'x') + zip_entry("xl/a");
  std::vector<std::string> samples = {
      zip, "\x89PNG\r\n\x1a\n"s, "RIFF\x24\0\0\0WAVE"s, "\0\0\0\x18" "ftypmp42"s,
      "\x1a\x45\xdf\xa3\x9f\x42\x82\x84webm"s, "BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"s,
      std::string(300, '\0') + "ustar"};
  for (const std::string& s : samples)
    for (size_t n = 0; n <= s.size(); ++n) {
      std::string prefix = s.substr(0, n);  // its own allocation, so ASan sees its end
      (void)sniff_kind(prefix);
    }
  uint32_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::string noise(static_cast<size_t>(i % 64), '\0');
    for (char& c : noise) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    if (i % 3 == 0 && noise.size() >= 4) noise.replace(0, 4, "PK\x03\x04");
    (void)sniff_kind(noise);
  }
}
