// Indexes a peer gives into the lists its stream grows (outputs, choices, content blocks,
// tool calls, candidates, array elements of streamed arguments). An index is taken when
// it names an element seen, the next one, or one a few places further (parallel answers
// may start out of order); anything beyond is the peer's fault, refused before a single
// element is made for it: a list is never grown by the peer's number.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rt::base {

// How far past the elements seen an index may reach.
constexpr size_t kStreamIndexReach = 128;

// "The stream sent an output index beyond the 2 seen", for `what` "an output".
inline std::string stream_index_text(std::string_view what, size_t seen) {
  return "The stream sent " + std::string(what) + " index beyond the " + std::to_string(seen) + " seen";
}

// what(): the words above; `index` the one sent.
struct StreamIndexError : std::runtime_error {
  StreamIndexError(std::string_view what, long long index, size_t seen)
      : std::runtime_error(stream_index_text(what, seen)), index(index) {}
  long long index;
};

// Whether `index` (of a list holding `seen` elements) is one to take.
constexpr bool stream_index_within(long long index, size_t seen) {
  return index >= 0 && (static_cast<unsigned long long>(index) <= seen ||
                        static_cast<unsigned long long>(index) < kStreamIndexReach);
}

// Throws StreamIndexError, naming `what` ("an output"), for an index not to take.
inline void check_stream_index(std::string_view what, long long index, size_t seen) {
  if (!stream_index_within(index, seen)) throw StreamIndexError(what, index, seen);
}

}  // namespace rt::base
