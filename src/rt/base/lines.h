// Incremental line splitting for streamed bodies: lines may end in LF, CRLF or (for
// event streams) a lone CR, and a terminator may be split across chunks.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rt::base {

// "<What> passed the client's limit of <limit>", the limit in MiB, KiB or bytes: the
// words of every refusal of a peer's data over one of our own bounds.
std::string limit_text(std::string_view what, size_t limit);

// Something a peer sent passed one of our bounds (a line, an event, a body, a frame):
// what() says what and which bound, `limit` is that bound in bytes.
struct TooLarge : std::runtime_error {
  TooLarge(std::string_view what, size_t limit_bytes)
      : std::runtime_error(limit_text(what, limit_bytes)), limit(limit_bytes) {}
  size_t limit;
};

class LineSplitter {
 public:
  // With `cr_ends_line` a lone CR ends a line (event streams); without it only LF
  // does, and a CR before the LF is dropped (JSON Lines). A line longer than
  // `max_line` bytes throws TooLarge, having kept no more than that.
  LineSplitter(bool cr_ends_line, size_t max_line) : max_line_(max_line), cr_ends_line_(cr_ends_line) {}

  // Calls `on_line(std::string_view)` for every line that `chunk` completes, without
  // its terminator. The view is valid only during the call.
  template <typename F>
  void feed(std::string_view chunk, F&& on_line);

  // Calls `on_line` for a last line that had no terminator.
  template <typename F>
  void finish(F&& on_line);

 private:
  [[noreturn]] void too_long();

  std::string partial_;
  size_t max_line_;
  bool after_cr_ = false;  // the previous chunk ended in CR: a leading LF belongs to it
  bool cr_ends_line_;
};

template <typename F>
void LineSplitter::feed(std::string_view chunk, F&& on_line) {
  size_t i = 0, n = chunk.size();
  if (after_cr_ && n > 0) {
    after_cr_ = false;
    if (chunk[0] == '\n') i = 1;
  }
  size_t start = i;
  while (i < n) {
    char c = chunk[i];
    if (c != '\n' && !(c == '\r' && cr_ends_line_)) {
      ++i;
      continue;
    }
    std::string_view line = chunk.substr(start, i - start);
    if (partial_.size() + line.size() > max_line_) too_long();
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (!cr_ends_line_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    partial_.clear();
    if (c == '\r') {
      if (i + 1 == n)
        after_cr_ = true;
      else if (chunk[i + 1] == '\n')
        ++i;
    }
    start = ++i;
  }
  if (partial_.size() + (n - start) > max_line_) too_long();
  partial_.append(chunk.substr(start));
}

template <typename F>
void LineSplitter::finish(F&& on_line) {
  after_cr_ = false;
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  std::string_view view = line;
  if (!cr_ends_line_ && !view.empty() && view.back() == '\r') view.remove_suffix(1);
  on_line(view);
}

// JSON Lines: one JSON text per LF- or CRLF-terminated line; blank lines are skipped.
class JsonLinesDecoder {
 public:
  explicit JsonLinesDecoder(size_t max_line) : lines_(false, max_line) {}
  // Appends every record that `chunk` completes to `out`.
  void feed(std::string_view chunk, std::vector<std::string>& out);
  // Appends a last record that had no line end.
  void finish(std::vector<std::string>& out);

 private:
  LineSplitter lines_;
};

}  // namespace rt::base
