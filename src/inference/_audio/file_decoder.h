// Streaming decode of an audio file to the realtime input format (16 kHz mono signed
// 16-bit): one chunk per decoded frame, decoded ahead of the reader by a thread of the
// decoder's own with about a second of audio buffered. No Python here.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "inference/_audio/codec.h"

struct AVFormatContext;
struct AVCodecContext;

namespace audio {

// The file could not be opened at all: `err` is the errno.
struct FileOpenError {
  int err;
};

class FileDecoder {
 public:
  static constexpr int kRate = 16000;
  static constexpr size_t kAhead = 2 * kRate;  // bytes decoded ahead: one second

  // Opens `path` and probes it among the accepted containers only; FileOpenError when
  // it cannot be read, DecodeError when it is no accepted container or holds no audio.
  explicit FileDecoder(const std::string& path);
  ~FileDecoder();
  FileDecoder(const FileDecoder&) = delete;
  FileDecoder& operator=(const FileDecoder&) = delete;

  // The next chunk into `out` (true), or the end of the frames (false); waits while
  // none is decoded yet. DecodeError once decoding failed, after the chunks before it.
  bool next(std::string& out);
  // Whether `next` would return at once.
  bool ready();
  // What the converter still held when the frames ended (empty before that).
  std::string tail();
  // Stops the decoding thread; `next` then returns false. Idempotent.
  void close();

 private:
  struct Media;
  void run();
  void push(std::string chunk);

  std::string path_;
  Media* media_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  std::string tail_;
  std::string error_;
  bool ended_ = false, failed_ = false, stop_ = false;
  std::thread worker_;
};

}  // namespace audio
