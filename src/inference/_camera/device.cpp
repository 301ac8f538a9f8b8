/*
 * Captures video through FFmpeg's v4l2 input and turns pictures into frames that own their pixels
 * and can be saved as JPEG. Opening a device finds its video stream but creates no decoder, so a
 * restart must come before the first read. A read alternates between asking the decoder for a
 * picture and feeding it packets, then copies the result out. One mutex covers the input, the
 * decoder and the generation number that ties a reader to its decoder; the interrupt flag stays
 * outside it, so that a read holding the mutex can still be told to stop.
 */
#include "inference/_camera/device.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <vips/vips.h>

#include "inference/_audio/av.h"
#include "inference/_image/vips_error.h"

#include <cstring>
#include <mutex>

namespace camera {
namespace {

using audio::av::FramePtr;
using audio::av::message;

// Only format and size are set before the buffer is allocated, and av_frame_copy adds the pixels,
// not properties such as timestamps. The caller owns the returned frame and must free it.
AVFrame* copy_of(const AVFrame* source) {
  FramePtr copy(av_frame_alloc());
  if (!copy) throw std::bad_alloc();
  copy->format = source->format;
  copy->width = source->width;
  copy->height = source->height;
  if (av_frame_get_buffer(copy.get(), 0) < 0 || av_frame_copy(copy.get(), source) < 0)
    throw CameraError("Cannot copy the decoded frame.");
  return copy.release();
}

// A frame decoded from one compressed picture with the codec `name`.
FramePtr decode_picture(const std::string& data, int width, int height, const std::string& name) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
  if (!codec) throw CameraError("No decoder named " + name + ".");
  AVCodecContext* raw = avcodec_alloc_context3(codec);
  if (!raw) throw std::bad_alloc();
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(raw, [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  // These are starting values; the resulting frame has the size the decoder reports.
  ctx->width = width;
  ctx->height = height;
  if (avcodec_open2(raw, codec, nullptr) < 0) throw CameraError("Cannot open the " + name + " decoder.");
  AVPacket* pkt = av_packet_alloc();
  // av_new_packet also allocates the zeroed padding that decoders may read beyond the data, which
  // the string itself does not promise.
  if (!pkt || av_new_packet(pkt, static_cast<int>(data.size())) < 0) {
    av_packet_free(&pkt);
    throw std::bad_alloc();
  }
  std::memcpy(pkt->data, data.data(), data.size());
  int err = avcodec_send_packet(raw, pkt);
  av_packet_free(&pkt);
  FramePtr frame(av_frame_alloc());
  // The null packet starts draining, so a decoder that holds pictures back still gives up this
  // single one.
  if (err >= 0) avcodec_send_packet(raw, nullptr);
  if (err < 0 || (err = avcodec_receive_frame(raw, frame.get())) < 0)
    throw CameraError("Cannot decode the " + name + " picture: " + message(err) + ".");
  return frame;
}


}  // namespace

Frame::Frame(const AVFrame* source) : frame_(copy_of(source)) {}
Frame::~Frame() { av_frame_free(&frame_); }

std::unique_ptr<Frame> Frame::from_bytes(const std::string& data, int width, int height,
                                         const std::string& format) {
  if (width <= 0 || height <= 0) throw CameraError("A frame has a positive width and height.");
  // The name is tried as a pixel format first and as a decoder only if that fails: "nv12" takes
  // the raw path, "mjpeg" the decoding one.
  AVPixelFormat pix = av_get_pix_fmt(format.c_str());
  if (pix == AV_PIX_FMT_NONE) {
    FramePtr decoded = decode_picture(data, width, height, format);
    return std::make_unique<Frame>(decoded.get());
  }
  // Alignment 1 means rows without padding. A 640x480 yuyv422 frame takes 2 bytes per pixel, so
  // exactly 614400 bytes are accepted.
  int size = av_image_get_buffer_size(pix, width, height, 1);
  if (size < 0 || static_cast<size_t>(size) != data.size())
    throw CameraError("A " + std::to_string(width) + "x" + std::to_string(height) + " " + format +
                      " frame holds " + std::to_string(size) + " bytes, not " +
                      std::to_string(data.size()) + ".");
  FramePtr view(av_frame_alloc());
  if (!view) throw std::bad_alloc();
  view->format = pix;
  view->width = width;
  view->height = height;
  // The view only points into `data` and owns no buffer; the Frame constructor copies the pixels
  // before either goes away.
  av_image_fill_arrays(view->data, view->linesize, reinterpret_cast<const uint8_t*>(data.data()),
                       pix, width, height, 1);
  return std::make_unique<Frame>(view.get());
}

int Frame::width() const { return frame_->width; }
int Frame::height() const { return frame_->height; }
std::string Frame::format() const {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format));
  return name ? name : "";
}

std::string Frame::to_jpeg() const {
  int w = frame_->width, h = frame_->height;
  // Source and target sizes are equal, so this changes only the pixel format, including bringing
  // subsampled chroma to full resolution.
  SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame_->format), w, h,
                                   AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) throw CameraError("Cannot convert " + format() + " pixels to RGB.");
  // libvips expects rows packed without padding: a width of 640 gives 1920 bytes per row.
  size_t stride = static_cast<size_t>(w) * 3;
  std::string rgb(stride * static_cast<size_t>(h), '\0');
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
  int strides[1] = {static_cast<int>(stride)};
  int rows = sws_scale(sws, frame_->data, frame_->linesize, 0, h, planes, strides);
  sws_freeContext(sws);
  if (rows != h) throw CameraError("Cannot convert " + format() + " pixels to RGB.");

  // The image refers to the memory of `rgb` without copying it, so `rgb` must live until the image
  // is released below.
  VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  if (!image) throw CameraError("libvips: " + image_engine::vips_message());
  void* buf = nullptr;
  size_t len = 0;
  int err = vips_jpegsave_buffer(image, &buf, &len, nullptr);
  g_object_unref(image);
  if (err) {
    // The reason is read before the clear, which empties libvips' error buffer.
    std::string reason = image_engine::vips_message();
    vips_error_clear();
    throw CameraError("libvips: " + reason);
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// FFmpeg polls this from inside blocking calls, and a nonzero result asks it to give up. It can
// run while a read holds the mutex, so it touches only the atomic flag.
int Device::interrupted(void* self) {
  return static_cast<Device*>(self)->interrupt_.load() ? 1 : 0;
}

Device::Device(const std::string& path, const std::string& framerate) {
  static std::once_flag registered;
  std::call_once(registered, [] { avdevice_register_all(); });
  const AVInputFormat* v4l2 = av_find_input_format("v4l2");
  if (!v4l2) throw CameraError("FFmpeg has no v4l2 input.");
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) throw std::bad_alloc();
  // Set before opening so that it covers the open as well. FFmpeg keeps the `this` pointer, so the
  // object must stay at its address.
  fmt->interrupt_callback = {&Device::interrupted, this};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "framerate", framerate.c_str(), 0);
  int err = avformat_open_input(&fmt, path.c_str(), v4l2, &opts);
  av_dict_free(&opts);
  // A failed avformat_open_input has already freed the context, so nothing is left to close here.
  if (err < 0) throw CameraError("Cannot open " + path + ": " + message(err) + ".");
  input_ = fmt;
  try {
    if ((err = avformat_find_stream_info(fmt, nullptr)) < 0)
      throw CameraError("Cannot read " + path + ": " + message(err) + ".");
    for (unsigned i = 0; i < fmt->nb_streams && stream_ < 0; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream_ = static_cast<int>(i);
    if (stream_ < 0) throw CameraError(path + " has no video stream.");
  } catch (...) {
    avformat_close_input(&input_);
    throw;
  }
}

Device::~Device() { close(); }

void Device::restart() {
  std::lock_guard lock(mutex_);
  if (!input_) throw CameraError("The device is closed.");
  // The old decoder goes first: if a later step fails, decoder_ is null and reads return null
  // until a restart succeeds.
  avcodec_free_context(&decoder_);
  const AVCodecParameters* par = input_->streams[stream_]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) throw CameraError("No decoder for the camera's video.");
  decoder_ = avcodec_alloc_context3(codec);
  if (!decoder_) throw std::bad_alloc();
  avcodec_parameters_to_context(decoder_, par);
  int err = avcodec_open2(decoder_, codec, nullptr);
  if (err < 0) {
    avcodec_free_context(&decoder_);
    throw CameraError("Cannot open the camera's decoder: " + message(err) + ".");
  }
  ended_ = false;
  ++generation_;
}

unsigned Device::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The mutex is held for the whole call, including the wait for the device, so restarts and close
// wait for it.
std::unique_ptr<Frame> Device::read(unsigned generation) {
  std::lock_guard lock(mutex_);
  if (!input_ || !decoder_ || generation != generation_ || ended_) return nullptr;
  FramePtr frame(av_frame_alloc());
  AVPacket* pkt = av_packet_alloc();
  if (!frame || !pkt) {
    av_packet_free(&pkt);
    throw std::bad_alloc();
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(pkt, [](AVPacket* p) { av_packet_free(&p); });
  // The decoder is asked first because one packet may yield several pictures or none; only EAGAIN,
  // its request for more input, leads to reading another packet.
  for (;;) {
    int err = avcodec_receive_frame(decoder_, frame.get());
    if (err >= 0) return std::make_unique<Frame>(frame.get());
    if (err == AVERROR_EOF) {
      ended_ = true;
      return nullptr;
    }
    if (err != AVERROR(EAGAIN)) throw CameraError("Cannot decode a frame: " + message(err) + ".");
    if (interrupt_) return nullptr;
    err = av_read_frame(input_, pkt);
    if (err == AVERROR_EOF) {
      // Draining lets the pictures still inside the decoder come out before it reports the end and
      // ended_ is set.
      avcodec_send_packet(decoder_, nullptr);
      continue;
    }
    if (err < 0) {
      // An error after an interrupt is taken as its result and ends the sequence quietly.
      if (interrupt_) return nullptr;
      throw CameraError("Cannot read a frame: " + message(err) + ".");
    }
    // For a packet of another stream, err keeps the success of av_read_frame and the packet is
    // just dropped.
    if (pkt->stream_index == stream_) err = avcodec_send_packet(decoder_, pkt);
    av_packet_unref(pkt);
    if (err < 0 && err != AVERROR(EAGAIN)) throw CameraError("Cannot decode a frame: " + message(err) + ".");
  }
}

// Nothing clears the flag, so it also stops the reads of decoders started later.
void Device::interrupt() { interrupt_ = true; }

void Device::close() {
  // The flag is set before locking; otherwise close would wait on a read that had not been told to
  // stop. Both pointers become null below, so a second call, such as the destructor's, releases
  // nothing twice.
  interrupt_ = true;
  std::lock_guard lock(mutex_);  // a read in flight ends first
  avcodec_free_context(&decoder_);
  if (input_) avformat_close_input(&input_);
}

}  // namespace camera
