// Video4Linux2 capture with libavdevice, decoded frames kept in memory of their own, and
// JPEG encoding with libswscale and libvips. No Python here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct AVFrame;
struct AVFormatContext;
struct AVCodecContext;

namespace camera {

class CameraError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One decoded picture; it owns its pixels, so it outlives the device that gave it.
class Frame {
 public:
  explicit Frame(const AVFrame* source);  // copies the pixels
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // A frame of raw pixels in an FFmpeg pixel format ("yuyv422", "nv12", ...), or of a
  // compressed picture decoded by the codec of that name ("mjpeg").
  static std::unique_ptr<Frame> from_bytes(const std::string& data, int width, int height,
                                           const std::string& format);

  int width() const;
  int height() const;
  std::string format() const;
  // The whole frame, at its own size, as JPEG at the encoder's defaults.
  std::string to_jpeg() const;

 private:
  AVFrame* frame_;
};

// An open capture device. `read` and `close` may run on different threads: `interrupt`
// makes a waiting read return, and `close` waits for a read in flight before it
// releases the device.
class Device {
 public:
  // Opens `path` with the v4l2 input and the one option "framerate"; CameraError when
  // the device cannot be opened.
  Device(const std::string& path, const std::string& framerate);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A new decoder over the first video stream; the frames of the old one end.
  void restart();
  // The next frame of decoder `generation`; null when that decoder's stream has ended
  // (or was replaced, or the device closed); CameraError when reading or decoding fails.
  std::unique_ptr<Frame> read(unsigned generation);
  unsigned generation();
  void interrupt();
  void close();

 private:
  static int interrupted(void* self);

  std::mutex mutex_;  // held by reads, restarts and close
  std::atomic<bool> interrupt_{false};
  AVFormatContext* input_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  int stream_ = -1;
  unsigned generation_ = 0;
  bool ended_ = false;
};

}  // namespace camera
