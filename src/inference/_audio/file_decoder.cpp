/*
 * Decodes an audio file on a worker thread and hands out mono 16-bit samples in chunks. The
 * constructor opens the file, demuxer and decoder on the caller's thread, so those failures are
 * thrown straight to the caller. The worker then reads packets, decodes and converts them and
 * pushes chunks onto a bounded queue, which next() empties. One mutex guards the queue and the end
 * state, and one condition variable wakes both sides. The FFmpeg state has no lock, so the worker
 * must be joined before it is deleted.
 */
#include "inference/_audio/file_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "inference/_audio/av.h"

namespace audio {

namespace {

// A read of zero bytes is the end of the file, which FFmpeg wants as AVERROR_EOF rather than 0; a
// read interrupted by a signal is repeated.
int read_fd(void* opaque, uint8_t* buf, int n) {
  int fd = *static_cast<int*>(opaque);
  ssize_t got;
  do got = ::read(fd, buf, static_cast<size_t>(n));
  while (got < 0 && errno == EINTR);
  if (got < 0) return AVERROR(errno);
  return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  // AVSEEK_SIZE asks for the file's size and must not move the position.
  if (whence & AVSEEK_SIZE) {
    struct stat info;
    return fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out.
  off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace

// Everything FFmpeg needs, used by the constructor and then by the thread alone.
struct FileDecoder::Media {
  // The I/O callbacks get this field's address, so a Media must stay in place while `io` lives.
  int fd = -1;
  av::IoPtr io;
  av::InputPtr input;
  av::CodecPtr codec;
  av::SwrPtr swr;
  AVChannelLayout in_layout{};
  int in_format = -1, in_rate = 0;
  int stream = -1;

  // The demuxer goes first because it still points at `io`, and the descriptor last because `io`
  // reads through it.
  ~Media() {
    av_channel_layout_uninit(&in_layout);
    input.reset();
    io.reset();
    if (fd >= 0) ::close(fd);
  }

  // The frame's samples as 16 kHz mono s16 bytes, appended to `out`.
  void convert(const AVFrame* frame, std::string& out) {
    // A converter is bound to one input format, rate and layout, so a frame that differs needs a
    // new one.
    if (!swr || frame->format != in_format || frame->sample_rate != in_rate ||
        av_channel_layout_compare(&frame->ch_layout, &in_layout) != 0) {
      // The old converter may still hold samples, which replacing it would lose; on the first
      // frame there is none and this does nothing.
      drain(out);
      av_channel_layout_uninit(&in_layout);
      // An unspecified layout has a channel count but no positions; the default for that count,
      // such as stereo for 2, tells the converter how to mix down.
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
      else
        av_channel_layout_copy(&in_layout, &frame->ch_layout);
      in_format = frame->format;
      in_rate = frame->sample_rate;
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      SwrContext* s = nullptr;
      int err = swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_S16, kRate, &in_layout,
                                    static_cast<AVSampleFormat>(in_format), in_rate, 0, nullptr);
      // Ownership is taken before the checks, so a throw still frees the context.
      swr.reset(s);
      if (err < 0 || in_rate <= 0 || swr_init(s) < 0)
        throw DecodeError("Cannot convert the decoded samples.");
    }
    write(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, out);
  }

  // What the converter holds back, appended to `out`.
  void drain(std::string& out) {
    if (swr) write(nullptr, 0, out);
  }

  void write(const uint8_t** in, int count, std::string& out) {
    // This is an upper bound: if room is 400 and the converter yields 340, `out` grows by 800
    // bytes and is then cut back to 680 new ones.
    int room = swr_get_out_samples(swr.get(), count);
    if (room < 0) throw DecodeError("Cannot convert the decoded samples.");
    // Without room a real frame must still go in, since the converter buffers its samples; only a
    // drain has nothing left to do.
    if (room == 0 && !in) return;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(room) * 2);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    int got = swr_convert(swr.get(), &dst, room, in, count);
    if (got < 0) throw DecodeError("Cannot convert the decoded samples.");
    out.resize(at + static_cast<size_t>(got) * 2);
  }
};

FileDecoder::FileDecoder(const std::string& path) : path_(path), media_(new Media()) {
  Media& m = *media_;
  try {
    m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (m.fd < 0 || fstat(m.fd, &info) != 0) throw FileOpenError{errno};
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) throw FileOpenError{EISDIR};

    constexpr int kBuffer = 1 << 16;
    auto* buf = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buf) throw std::bad_alloc();
    m.io.reset(avio_alloc_context(buf, kBuffer, 0, &m.fd, &read_fd, nullptr, &seek_fd));
    if (!m.io) {
      av_free(buf);
      throw std::bad_alloc();
    }
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) throw std::bad_alloc();
    fmt->pb = m.io.get();
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = &av::refuse_open;
    AVDictionary* opts = nullptr;
    // No demuxer is forced below, so this list is what limits probing to the accepted formats.
    av_dict_set(&opts, "format_whitelist", accepted_demuxers().c_str(), 0);
    // The name serves the probe's look at the extension; the data comes through `io`.
    int err = avformat_open_input(&fmt, path.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (err < 0)
      throw DecodeError("Cannot read " + path + " as audio of an accepted format (" +
                        accepted_names() + "): " + av::message(err) + ".");
    // Owned only from here on, because avformat_open_input frees the context itself when it fails.
    m.input.reset(fmt);
    if ((err = avformat_find_stream_info(fmt, nullptr)) < 0)
      throw DecodeError("Cannot read " + path + ": " + av::message(err) + ".");
    for (unsigned i = 0; i < fmt->nb_streams && m.stream < 0; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) m.stream = static_cast<int>(i);
    if (m.stream < 0) throw DecodeError(path + " holds no audio stream.");
    AVStream* stream = fmt->streams[m.stream];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw DecodeError("No decoder for the audio of " + path + ".");
    m.codec.reset(avcodec_alloc_context3(codec));
    if (!m.codec) throw std::bad_alloc();
    avcodec_parameters_to_context(m.codec.get(), stream->codecpar);
    m.codec->pkt_timebase = stream->time_base;
    if ((err = avcodec_open2(m.codec.get(), codec, nullptr)) < 0)
      throw DecodeError("Cannot decode the audio of " + path + ": " + av::message(err) + ".");
    // Other streams are never read.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (static_cast<int>(i) != m.stream) fmt->streams[i]->discard = AVDISCARD_ALL;
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the media is released
    // here.
    delete media_;
    throw;
  }
  // Started last, since run() uses the opened media without a lock.
  worker_ = std::thread([this] { run(); });
}

FileDecoder::~FileDecoder() {
  close();
  delete media_;
}

// Repeated calls are harmless, as a joined thread is no longer joinable. The flag is set under the
// lock so that a waiter cannot miss it between its check and its sleep.
void FileDecoder::close() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // A thread cannot join itself, so a call from the worker only asks for the stop.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// Blocks the worker while the reader is behind. The limit is tested before adding, so the total
// may pass kAhead by up to one chunk. After a stop it no longer waits.
void FileDecoder::push(std::string chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_ || buffered_ < kAhead; });
  buffered_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
}

// An exception leaving a thread function would end the process, so failures are kept as text for
// next() to throw on the reader's thread.
void FileDecoder::run() {
  Media& m = *media_;
  std::string tail, error;
  bool failed = false;
  try {
    av::PacketPtr packet(av_packet_alloc());
    av::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    auto receive = [&] {
      int err;
      while ((err = avcodec_receive_frame(m.codec.get(), frame.get())) >= 0) {
        std::string chunk;
        m.convert(frame.get(), chunk);
        av_frame_unref(frame.get());
        push(std::move(chunk));
      }
      // EAGAIN means the decoder wants another packet and EOF that it is fully flushed; both end
      // the loop normally.
      if (err != AVERROR(EAGAIN) && err != AVERROR_EOF)
        throw DecodeError("Cannot decode the audio of " + path_ + ": " + av::message(err) + ".");
    };
    auto stopped = [&] {
      std::lock_guard lock(mutex_);
      return stop_;
    };
    int err;
    while (!stopped() && (err = av_read_frame(m.input.get(), packet.get())) != AVERROR_EOF) {
      if (err < 0) throw DecodeError("Cannot read " + path_ + ": " + av::message(err) + ".");
      // Noted before the unref, which resets the packet's fields.
      bool ours = packet->stream_index == m.stream;
      if (ours) err = avcodec_send_packet(m.codec.get(), packet.get());
      av_packet_unref(packet.get());
      if (!ours) continue;
      if (err < 0 && err != AVERROR(EAGAIN))
        throw DecodeError("Cannot decode the audio of " + path_ + ": " + av::message(err) + ".");
      receive();
    }
    if (!stopped()) {
      // A null packet makes the decoder give up its delayed frames; they must pass through the
      // converter before that is drained in turn.
      avcodec_send_packet(m.codec.get(), nullptr);
      receive();
      m.drain(tail);
    }
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  }
  // The end state is published under one lock, so a reader that sees `ended_` also sees the
  // matching error and tail.
  std::lock_guard lock(mutex_);
  ended_ = true;
  failed_ = failed;
  error_ = std::move(error);
  tail_ = std::move(tail);
  changed_.notify_all();
}

// A stop wins over queued chunks, but a failure is thrown only once the chunks decoded before it
// are taken. A chunk may be empty, so true does not promise bytes.
bool FileDecoder::next(std::string& out) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_ || ended_ || !chunks_.empty(); });
  if (stop_) return false;
  if (!chunks_.empty()) {
    out = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= out.size();
    // Wakes push(), which may be waiting for room.
    changed_.notify_all();
    return true;
  }
  if (failed_) throw DecodeError(error_);
  return false;
}

// True also after a stop or the end, so it tells that next() need not wait, not that a chunk
// exists.
bool FileDecoder::ready() {
  std::lock_guard lock(mutex_);
  return stop_ || ended_ || !chunks_.empty();
}

// Does not wait: the converter's last samples are stored when run() ends and never pass through
// next(), so fetch them after it returns false.
std::string FileDecoder::tail() {
  std::lock_guard lock(mutex_);
  return tail_;
}

}  // namespace audio
