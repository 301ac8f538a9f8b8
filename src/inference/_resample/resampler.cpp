/*
 * Converts 16-bit samples between two rates, either as a stream that keeps one soxr handle across
 * chunks or as a single mono clip. Streaming calls meet in `run`, which feeds soxr until the input
 * is used up and its output is drained; a null input tells soxr that the stream has ended. `flush`
 * therefore clears the handle after draining it, so that it can take a new stream. The clip
 * function holds no state and works in floats instead. Failures are thrown as ResampleError.
 */
#include "inference/_resample/resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace resample {
namespace {

// The negated comparisons also refuse NaN, which no plain `<= 0` test would catch.
void check_rates(double in_rate, double out_rate) {
  if (!(in_rate > 0) || !(out_rate > 0) || !std::isfinite(in_rate) || !std::isfinite(out_rate))
    throw ResampleError("Sample rates must be positive numbers of Hz.");
}

}  // namespace

Resampler::Resampler(double in_rate, double out_rate, unsigned channels)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
  check_rates(in_rate, out_rate);
  // `process` takes a remainder by channels_, so a count of zero must never get past construction.
  if (channels == 0) throw ResampleError("A stream has at least one channel.");
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // the same input always gives the same output
  soxr_error_t err = nullptr;
  // The null quality and runtime specs leave soxr at its defaults.
  soxr_ = soxr_create(in_rate, out_rate, channels, &err, &io, nullptr, nullptr);
  if (err || !soxr_) throw ResampleError(std::string("libsoxr: ") + (err ? err : "out of memory"));
}

Resampler::~Resampler() { soxr_delete(soxr_); }

// Appends to `out`. Lengths given to soxr are frames per channel, so each pointer and vector size
// is scaled by channels_.
void Resampler::run(const int16_t* in, size_t frames, std::vector<int16_t>& out) {
  // Room for what the input gives at the new rate, and more rounds while soxr has more.
  size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * out_rate_ / in_rate_)) + 64;
  size_t consumed = 0;
  for (;;) {
    size_t at = out.size();
    // For 480 frames from 48000 to 16000 Hz, room is 160 + 64 = 224 frames; when flushing, frames
    // is 0 and each round has room for 64.
    out.resize(at + room * channels_);
    size_t used = 0, produced = 0;
    soxr_error_t err = soxr_process(soxr_, in ? in + consumed * channels_ : nullptr,
                                    in ? frames - consumed : 0, &used, out.data() + at, room,
                                    &produced);
    // Cuts off the unfilled tail, so the next round appends right after the real samples.
    out.resize(at + produced * channels_);
    if (err) throw ResampleError(std::string("libsoxr: ") + err);
    consumed += used;
    // Input left over, or a full output buffer: soxr has more to give.
    if ((in && consumed < frames) || produced == room) continue;
    // With 100 frames held back, the rounds give 64, 36 and 0, and the last one ends the loop.
    if (!in && produced > 0) continue;  // flushing: until it gives nothing more
    return;
  }
}

std::vector<int16_t> Resampler::process(std::span<const int16_t> samples) {
  if (samples.size() % channels_) throw ResampleError("The data holds a partial frame.");
  std::vector<int16_t> out;
  size_t frames = samples.size() / channels_;
  // An empty chunk must not reach `run`: the data pointer of an empty span may be null, which
  // would end the stream.
  if (frames > 0) run(samples.data(), frames, out);
  return out;
}

std::vector<int16_t> Resampler::flush() {
  std::vector<int16_t> out;
  run(nullptr, 0, out);
  // After the end-of-input signal soxr takes no more samples until it is cleared; the rates and
  // formats stay as they were.
  soxr_clear(soxr_);
  return out;
}

std::vector<int16_t> resample_once(std::span<const int16_t> samples, double in_rate,
                                   double out_rate) {
  check_rates(in_rate, out_rate);
  std::vector<float> in(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>(samples[i]) / 32768.0f;
  // The expected length to the nearest sample: 441 samples from 44100 to 16000 Hz give 160.
  size_t room = static_cast<size_t>(std::llround(static_cast<double>(in.size()) * out_rate / in_rate));
  std::vector<float> out(room);
  size_t produced = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // soxr_oneshot's own default is lower; the converter's default (high) is meant.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr, out.data(),
                                  room, &produced, &io, &quality, nullptr);
  if (err) throw ResampleError(std::string("libsoxr: ") + err);
  // soxr may give fewer samples than there is room for, so only those produced are converted.
  std::vector<int16_t> pcm(produced);
  // Filtering can overshoot full scale: 1.0 becomes 32768 and is held at 32767, while 0.5 becomes
  // 16384.
  for (size_t i = 0; i < produced; ++i) pcm[i] = saturate_int16(out[i] * 32768.0f);
  return pcm;
}

}  // namespace resample
