// Audio decoding and encoding in memory with the FFmpeg libraries. No Python here: the
// module binding calls these with the GIL released.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// The containers outside input may name, and how each is read and written. Anything
// else is refused, so a name can never select a demuxer that opens other files or URLs.
struct Container {
  const char* demuxer;
  const char* muxer;
  const char* encoder;  // preferred encoder; the muxer's default codec when absent
  bool lossy;           // whether a bitrate applies
};

// The container for a format name ("mp3", "x-wav", ...), or null when it is not accepted.
const Container* container_for(std::string_view name);

// The demuxers of the accepted containers, comma separated, as FFmpeg's
// "format_whitelist" takes them.
std::string accepted_demuxers();

// Accepted names, comma separated, for messages.
std::string accepted_names();

class DecodeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
class EncodeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decoded audio: interleaved signed integer samples, 2 or 4 bytes each.
struct Pcm {
  std::vector<uint8_t> data;
  int rate = 0;
  int channels = 0;
  int bytes_per_sample = 2;
  int source_codec = 0;  // AVCodecID of the decoded stream, reused when writing WAV
};

// A view of part of a decoded clip; slices share the samples.
struct Segment {
  std::shared_ptr<const Pcm> pcm;
  int64_t first_frame = 0;
  int64_t frames = 0;

  int frame_bytes() const { return pcm->bytes_per_sample * pcm->channels; }
  // Duration in whole milliseconds, rounded half to even.
  int64_t duration_ms() const;
  // The first or last `ms` milliseconds (all of it when shorter).
  Segment first(int64_t ms) const;
  Segment last(int64_t ms) const;
};

// Decodes `data` as `name`; DecodeError when it cannot.
Segment decode(std::string_view data, std::string_view name);

// Encodes `segment` as `name`, at `bitrate_kbps` when positive and the format is lossy;
// EncodeError when the encoder or muxer fails.
std::string encode(const Segment& segment, std::string_view name, int bitrate_kbps);

}  // namespace audio
