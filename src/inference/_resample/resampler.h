// Sample-rate conversion of 16-bit PCM with libsoxr, for every realtime session. No
// Python here: callers may run it with the GIL released.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

struct soxr;

namespace resample {

class ResampleError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A streaming converter of interleaved signed 16-bit samples. It keeps its filter state
// across chunks, so a stream cut into chunks converts as it would whole; `flush` hands
// out the samples it still holds at the end of a stream (or before the input rate
// changes, when the caller makes a new converter) and readies it for a new stream.
class Resampler {
 public:
  // Rates in Hz (> 0), channels >= 1; ResampleError otherwise.
  Resampler(double in_rate, double out_rate, unsigned channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Converts whole frames of `samples` (a multiple of `channels()` samples) and returns
  // the converted samples that are ready; the filter's delay is held back.
  std::vector<int16_t> process(std::span<const int16_t> samples);
  // The held-back samples; afterwards the converter starts a new stream.
  std::vector<int16_t> flush();

  double in_rate() const { return in_rate_; }
  double out_rate() const { return out_rate_; }
  unsigned channels() const { return channels_; }

 private:
  void run(const int16_t* in, size_t frames, std::vector<int16_t>& out);

  soxr* soxr_ = nullptr;
  double in_rate_, out_rate_;
  unsigned channels_;
};

// One mono clip converted on its own: samples / 32768 as floats, libsoxr at its default
// (high) quality, then x 32768, clipped to -32768..32767 and truncated toward zero.
std::vector<int16_t> resample_once(std::span<const int16_t> samples, double in_rate,
                                   double out_rate);

// Float to 16-bit: truncation toward zero of `value` (already scaled), saturating at
// the ends of the range; NaN gives 0.
inline int16_t saturate_int16(float value) {
  if (!(value == value)) return 0;
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  return static_cast<int16_t>(value);
}

}  // namespace resample
