#include "inference/_audio/codec.h"

#include "inference/_audio/av.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace audio {
namespace {

struct Name {
  const char* name;
  Container container;
};

// Format names as attachments carry them (extensions and MIME subtypes).
constexpr Name kNames[] = {
    {"aac", {"aac", "adts", "aac", true}},
    {"flac", {"flac", "flac", "flac", false}},
    {"m4a", {"mov", "ipod", "aac", true}},
    {"mp3", {"mp3", "mp3", "libmp3lame", true}},
    {"mp4", {"mov", "mp4", "aac", true}},
    {"mpeg", {"mp3", "mp3", "libmp3lame", true}},
    {"ogg", {"ogg", "ogg", "libvorbis", true}},
    {"opus", {"ogg", "opus", "libopus", true}},
    {"wav", {"wav", "wav", nullptr, false}},
    {"wave", {"wav", "wav", nullptr, false}},
    {"webm", {"matroska", "webm", "libopus", true}},
    {"x-wav", {"wav", "wav", nullptr, false}},
};

using av::message;
using av::CodecPtr;
using av::FramePtr;
using av::PacketPtr;
using av::SwrPtr;

// --- in-memory I/O --------------------------------------------------------------------

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

int read_packet(void* opaque, uint8_t* buf, int n) {
  auto* r = static_cast<Reader*>(opaque);
  size_t left = r->size - r->pos;
  if (left == 0) return AVERROR_EOF;
  size_t k = std::min(left, static_cast<size_t>(n));
  std::memcpy(buf, r->data + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

int64_t seek_to(int64_t offset, int whence, int64_t pos, int64_t size) {
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      return offset;
    case SEEK_CUR:
      return pos + offset;
    case SEEK_END:
      return size + offset;
    default:
      return -1;
  }
}

int64_t read_seek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<Reader*>(opaque);
  auto size = static_cast<int64_t>(r->size);
  if (whence & AVSEEK_SIZE) return size;
  int64_t to = seek_to(offset, whence, static_cast<int64_t>(r->pos), size);
  if (to < 0 || to > size) return AVERROR(EINVAL);
  r->pos = static_cast<size_t>(to);
  return to;
}

struct Writer {
  std::string out;
  size_t pos = 0;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_packet(void* opaque, const uint8_t* buf, int n) {
#else
int write_packet(void* opaque, uint8_t* buf, int n) {
#endif
  auto* w = static_cast<Writer*>(opaque);
  auto k = static_cast<size_t>(n);
  if (w->pos + k > w->out.size()) w->out.resize(w->pos + k);
  std::memcpy(w->out.data() + w->pos, buf, k);
  w->pos += k;
  return n;
}

int64_t write_seek(void* opaque, int64_t offset, int whence) {
  auto* w = static_cast<Writer*>(opaque);
  auto size = static_cast<int64_t>(w->out.size());
  if (whence & AVSEEK_SIZE) return size;
  int64_t to = seek_to(offset, whence, static_cast<int64_t>(w->pos), size);
  if (to < 0) return AVERROR(EINVAL);
  if (to > size) w->out.resize(static_cast<size_t>(to));
  w->pos = static_cast<size_t>(to);
  return to;
}

using av::IoPtr;

IoPtr memory_io(Reader* reader, Writer* writer) {
  constexpr int kBuffer = 1 << 16;
  auto* buf = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buf) throw std::bad_alloc();
  AVIOContext* io =
      reader ? avio_alloc_context(buf, kBuffer, 0, reader, &read_packet, nullptr, &read_seek)
             : avio_alloc_context(buf, kBuffer, 1, writer, nullptr, &write_packet, &write_seek);
  if (!io) {
    av_free(buf);
    throw std::bad_alloc();
  }
  return IoPtr(io);
}


// --- owners of FFmpeg objects ---------------------------------------------------------

struct OutputDeleter {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

AVSampleFormat packed_format(int bytes) {
  return bytes == 4 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
}

AVChannelLayout layout_of(int channels) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  return layout;
}

// --- decoding -------------------------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(Pcm& pcm) : pcm_(pcm) {}

  // Converts one decoded frame into the clip's packed samples.
  void append(const AVFrame* frame) {
    if (!swr_ || frame->format != in_format_ || frame->sample_rate != in_rate_ ||
        av_channel_layout_compare(&frame->ch_layout, &in_layout_) != 0)
      configure(frame);
    int room = swr_get_out_samples(swr_.get(), frame->nb_samples);
    if (room < 0) throw DecodeError("Cannot convert the decoded samples.");
    convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, room);
  }

  void finish() {
    if (!swr_) return;
    int room = swr_get_out_samples(swr_.get(), 0);
    if (room > 0) convert(nullptr, 0, room);
  }

  ~Decoder() { av_channel_layout_uninit(&in_layout_); }

 private:
  void configure(const AVFrame* frame) {
    finish();
    if (pcm_.rate == 0) {
      pcm_.rate = frame->sample_rate;
      pcm_.channels = frame->ch_layout.nb_channels;
    }
    if (pcm_.rate <= 0 || pcm_.channels <= 0) throw DecodeError("The audio stream is malformed.");
    av_channel_layout_uninit(&in_layout_);
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      in_layout_ = layout_of(frame->ch_layout.nb_channels);
    else
      av_channel_layout_copy(&in_layout_, &frame->ch_layout);
    in_format_ = frame->format;
    in_rate_ = frame->sample_rate;
    AVChannelLayout out_layout = layout_of(pcm_.channels);
    SwrContext* swr = nullptr;
    int err = swr_alloc_set_opts2(&swr, &out_layout, packed_format(pcm_.bytes_per_sample),
                                  pcm_.rate, &in_layout_, static_cast<AVSampleFormat>(in_format_),
                                  in_rate_, 0, nullptr);
    swr_.reset(swr);
    if (err < 0 || swr_init(swr) < 0) throw DecodeError("Cannot convert the decoded samples.");
  }

  void convert(const uint8_t** in, int count, int room) {
    size_t frame_bytes = static_cast<size_t>(pcm_.bytes_per_sample) * pcm_.channels;
    size_t at = pcm_.data.size();
    pcm_.data.resize(at + static_cast<size_t>(room) * frame_bytes);
    uint8_t* out = pcm_.data.data() + at;
    int got = swr_convert(swr_.get(), &out, room, in, count);
    if (got < 0) throw DecodeError("Cannot convert the decoded samples.");
    pcm_.data.resize(at + static_cast<size_t>(got) * frame_bytes);
  }

  Pcm& pcm_;
  SwrPtr swr_;
  AVChannelLayout in_layout_{};
  int in_format_ = -1;
  int in_rate_ = 0;
};

bool is_wide(const AVCodecParameters* par) {
  return par->bits_per_raw_sample > 16 || av_get_exact_bits_per_sample(par->codec_id) > 16;
}

// --- encoding -------------------------------------------------------------------------

// LAME keeps the sample rate it is given and raises a bitrate that rate cannot carry,
// so low bitrates need lower rates (the rates LAME itself picks for them).
int mp3_rate_cap(int kbps) {
  if (kbps < 32) return 8000;
  if (kbps < 48) return 16000;
  if (kbps < 64) return 22050;
  if (kbps < 80) return 24000;
  if (kbps < 112) return 32000;
  return INT_MAX;
}

int pick_rate(const AVCodec* codec, int source, int kbps) {
  const int* rates = codec->supported_samplerates;
  if (!rates) return source;
  bool mp3 = codec->id == AV_CODEC_ID_MP3 && kbps > 0;
  int limit = mp3 ? std::min(source, mp3_rate_cap(kbps)) : source;
  int below = -1, above = INT_MAX, smallest = INT_MAX, largest = -1;
  for (const int* r = rates; *r; ++r) {
    if (*r == limit) return limit;
    if (*r < limit) below = std::max(below, *r);
    if (*r > limit) above = std::min(above, *r);
    smallest = std::min(smallest, *r);
    largest = std::max(largest, *r);
  }
  // Under a cap the rate may only go down; otherwise prefer the nearest rate above, so
  // that nothing of the signal is lost.
  if (mp3) return below > 0 ? below : smallest;
  return above != INT_MAX ? above : largest;
}

AVSampleFormat pick_format(const AVCodec* codec, int bytes) {
  const AVSampleFormat* fmts = codec->sample_fmts;
  AVSampleFormat packed = packed_format(bytes);
  if (!fmts) return packed;
  AVSampleFormat planar = av_get_planar_sample_fmt(packed);
  for (const AVSampleFormat* f = fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == packed || *f == planar) return *f;
  return fmts[0];
}

void pick_layout(const AVCodec* codec, int channels, AVChannelLayout* out) {
  AVChannelLayout wanted = layout_of(channels);
  const AVChannelLayout* layouts = codec->ch_layouts;
  if (layouts) {
    const AVChannelLayout* stereo = nullptr;
    bool found = false;
    for (const AVChannelLayout* l = layouts; l->nb_channels; ++l) {
      if (av_channel_layout_compare(l, &wanted) == 0) found = true;
      if (l->nb_channels == 2 && !stereo) stereo = l;
    }
    if (!found) {
      av_channel_layout_copy(out, stereo ? stereo : &layouts[0]);
      return;
    }
  }
  av_channel_layout_copy(out, &wanted);
}

AVCodecID wav_codec(const Pcm& pcm) {
  switch (pcm.source_codec) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_F32LE:
      return static_cast<AVCodecID>(pcm.source_codec);
    default:
      return pcm.bytes_per_sample == 4 ? AV_CODEC_ID_PCM_S32LE : AV_CODEC_ID_PCM_S16LE;
  }
}

class Encoder {
 public:
  Encoder(const Container& c, const Pcm& pcm, int kbps) : pcm_(pcm) {
    const AVOutputFormat* ofmt = av_guess_format(c.muxer, nullptr, nullptr);
    AVFormatContext* oc = nullptr;
    if (!ofmt || avformat_alloc_output_context2(&oc, ofmt, nullptr, nullptr) < 0)
      throw EncodeError(std::string("No muxer for ") + c.muxer + ".");
    oc_.reset(oc);
    io_ = memory_io(nullptr, &writer_);
    oc->pb = io_.get();
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* codec = nullptr;
    if (!c.encoder)
      codec = avcodec_find_encoder(wav_codec(pcm));
    else
      codec = avcodec_find_encoder_by_name(c.encoder);
    if (!codec) codec = avcodec_find_encoder(ofmt->audio_codec);
    if (!codec) throw EncodeError(std::string("No audio encoder for ") + c.muxer + ".");

    enc_.reset(avcodec_alloc_context3(codec));
    if (!enc_) throw std::bad_alloc();
    AVCodecContext* enc = enc_.get();
    enc->sample_rate = pick_rate(codec, pcm.rate, c.lossy ? kbps : 0);
    enc->sample_fmt = pick_format(codec, pcm.bytes_per_sample);
    pick_layout(codec, pcm.channels, &enc->ch_layout);
    if (c.lossy && kbps > 0) enc->bit_rate = static_cast<int64_t>(kbps) * 1000;
    enc->time_base = AVRational{1, enc->sample_rate};
    if (ofmt->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(enc, codec, nullptr);
    if (err < 0)
      throw EncodeError(std::string(codec->name) + " refused the settings: " + message(err));

    stream_ = avformat_new_stream(oc, nullptr);
    if (!stream_) throw std::bad_alloc();
    avcodec_parameters_from_context(stream_->codecpar, enc);
    stream_->time_base = enc->time_base;
    err = avformat_write_header(oc, nullptr);
    if (err < 0) throw EncodeError("Cannot write the container header: " + message(err));

    AVChannelLayout in_layout = layout_of(pcm.channels);
    SwrContext* swr = nullptr;
    err = swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &in_layout,
                              packed_format(pcm.bytes_per_sample), pcm.rate, 0, nullptr);
    swr_.reset(swr);
    if (err < 0 || swr_init(swr) < 0) throw EncodeError("Cannot convert the samples for encoding.");
    fifo_.reset(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1));
    if (!fifo_) throw std::bad_alloc();
    frame_size_ = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || enc->frame_size <= 0
                      ? 4096
                      : enc->frame_size;
  }

  std::string run(const Segment& segment) {
    const int frame_bytes = segment.frame_bytes();
    const uint8_t* base = pcm_.data.data() + segment.first_frame * frame_bytes;
    constexpr int64_t kChunk = 4096;
    for (int64_t done = 0; done < segment.frames; done += kChunk) {
      int n = static_cast<int>(std::min(kChunk, segment.frames - done));
      const uint8_t* in = base + done * frame_bytes;
      resample(&in, n);
      drain(false);
    }
    resample(nullptr, 0);
    drain(true);
    send(nullptr);
    int err = av_write_trailer(oc_.get());
    if (err < 0) throw EncodeError("Cannot finish the container: " + message(err));
    avio_flush(io_.get());
    return std::move(writer_.out);
  }

 private:
  void resample(const uint8_t** in, int count) {
    int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) return;
    uint8_t** planes = nullptr;
    AVCodecContext* enc = enc_.get();
    if (av_samples_alloc_array_and_samples(&planes, nullptr, enc->ch_layout.nb_channels, room,
                                           enc->sample_fmt, 0) < 0)
      throw std::bad_alloc();
    int got = swr_convert(swr_.get(), planes, room, in, count);
    if (got > 0) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes), got);
    av_freep(&planes[0]);
    av_freep(&planes);
    if (got < 0) throw EncodeError("Cannot convert the samples for encoding.");
  }

  // Sends whole frames from the FIFO; with `all`, the short rest too.
  void drain(bool all) {
    AVCodecContext* enc = enc_.get();
    while (av_audio_fifo_size(fifo_.get()) >= frame_size_ ||
           (all && av_audio_fifo_size(fifo_.get()) > 0)) {
      int n = std::min(frame_size_, av_audio_fifo_size(fifo_.get()));
      FramePtr frame(av_frame_alloc());
      frame->nb_samples = n;
      frame->format = enc->sample_fmt;
      frame->sample_rate = enc->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n);
      frame->pts = pts_;
      pts_ += n;
      send(frame.get());
    }
  }

  void send(const AVFrame* frame) {
    int err = avcodec_send_frame(enc_.get(), frame);
    if (err < 0) throw EncodeError("The encoder failed: " + message(err));
    PacketPtr pkt(av_packet_alloc());
    while ((err = avcodec_receive_packet(enc_.get(), pkt.get())) >= 0) {
      av_packet_rescale_ts(pkt.get(), enc_->time_base, stream_->time_base);
      pkt->stream_index = stream_->index;
      err = av_interleaved_write_frame(oc_.get(), pkt.get());
      if (err < 0) throw EncodeError("Cannot write the encoded audio: " + message(err));
    }
    if (err != AVERROR(EAGAIN) && err != AVERROR_EOF)
      throw EncodeError("The encoder failed: " + message(err));
  }

  const Pcm& pcm_;
  Writer writer_;
  std::unique_ptr<AVFormatContext, OutputDeleter> oc_;
  IoPtr io_;
  CodecPtr enc_;
  AVStream* stream_ = nullptr;
  SwrPtr swr_;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  int frame_size_ = 0;
  int64_t pts_ = 0;
};

}  // namespace

const Container* container_for(std::string_view name) {
  for (const auto& n : kNames)
    if (name == n.name) return &n.container;
  return nullptr;
}

std::string accepted_demuxers() {
  std::string out;
  for (const auto& n : kNames) {
    std::string d = n.container.demuxer;
    if (("," + out + ",").find("," + d + ",") == std::string::npos) out += (out.empty() ? "" : ",") + d;
  }
  return out;
}

std::string accepted_names() {
  std::string out;
  for (const auto& n : kNames) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

int64_t Segment::duration_ms() const {
  if (!pcm || pcm->rate <= 0) return 0;
  return static_cast<int64_t>(std::nearbyint(1000.0 * static_cast<double>(frames) / pcm->rate));
}

Segment Segment::first(int64_t ms) const {
  int64_t end_ms = std::clamp<int64_t>(ms, 0, duration_ms());
  auto n = static_cast<int64_t>(static_cast<double>(end_ms) * (pcm->rate / 1000.0));
  return Segment{pcm, first_frame, std::min(n, frames)};
}

Segment Segment::last(int64_t ms) const {
  int64_t start_ms = std::max<int64_t>(0, duration_ms() - std::max<int64_t>(ms, 0));
  auto skip =
      std::min(frames, static_cast<int64_t>(static_cast<double>(start_ms) * (pcm->rate / 1000.0)));
  return Segment{pcm, first_frame + skip, frames - skip};
}

Segment decode(std::string_view data, std::string_view name) {
  const Container* c = container_for(name);
  if (!c) throw DecodeError("Audio format '" + std::string(name) + "' is not accepted.");
  Reader reader{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  IoPtr io = memory_io(&reader, nullptr);
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) throw std::bad_alloc();
  fmt->pb = io.get();
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt->io_open = &av::refuse_open;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", c->demuxer, 0);
  int err = avformat_open_input(&fmt, "", av_find_input_format(c->demuxer), &opts);
  av_dict_free(&opts);
  std::string what = "the data as " + std::string(name) + " audio";
  if (err < 0) throw DecodeError("Cannot read " + what + ": " + message(err) + ".");
  av::InputPtr input(fmt);
  if ((err = avformat_find_stream_info(fmt, nullptr)) < 0)
    throw DecodeError("Cannot read " + what + ": " + message(err) + ".");
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || !codec) throw DecodeError("Cannot read " + what + ": it holds no audio stream.");
  const AVCodecParameters* par = fmt->streams[index]->codecpar;
  if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
    throw DecodeError("Cannot read " + what + ": the audio stream is malformed.");

  CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) throw std::bad_alloc();
  avcodec_parameters_to_context(dec.get(), par);
  dec->pkt_timebase = fmt->streams[index]->time_base;
  if ((err = avcodec_open2(dec.get(), codec, nullptr)) < 0)
    throw DecodeError("Cannot decode " + what + ": " + message(err) + ".");

  auto pcm = std::make_shared<Pcm>();
  pcm->bytes_per_sample = is_wide(par) ? 4 : 2;
  pcm->source_codec = par->codec_id;
  Decoder decoder(*pcm);
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  int failures = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      decoder.append(frame.get());
      av_frame_unref(frame.get());
    }
  };
  // Damaged packets are skipped, as players do; only data that gives nothing fails.
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      if (avcodec_send_packet(dec.get(), pkt.get()) < 0) ++failures;
      receive();
    }
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  receive();
  decoder.finish();
  if (pcm->data.empty() && failures > 0)
    throw DecodeError("Cannot decode " + what + ": no sound could be decoded.");
  if (pcm->rate == 0) {
    pcm->rate = par->sample_rate;
    pcm->channels = par->ch_layout.nb_channels;
  }
  int64_t frames = static_cast<int64_t>(pcm->data.size()) / (pcm->bytes_per_sample * pcm->channels);
  return Segment{std::move(pcm), 0, frames};
}

std::string encode(const Segment& segment, std::string_view name, int bitrate_kbps) {
  const Container* c = container_for(name);
  if (!c) throw EncodeError("Audio format '" + std::string(name) + "' is not accepted.");
  Encoder encoder(*c, *segment.pcm, bitrate_kbps);
  return encoder.run(segment);
}

}  // namespace audio
