// The Pipecat frames in C++: the classes protoc generates from frames.proto, the one
// frame the session writes, and parsing with the protocol module's DecodeError.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "frames.pb.h"
#include "rt/py/object.h"

namespace inference::realtime_session::protocol {

// The serialized Frame whose `audio` member holds `pcm` with its rate and channel
// count; `id`, `name` and `pts` are left unset.
nb::bytes audio_frame(std::string_view pcm, uint32_t sample_rate, uint32_t num_channels);

// The Frame that `data` holds; DecodeError of the protocol module when libprotobuf
// rejects the bytes (fields the schema does not declare are skipped, not rejected).
std::shared_ptr<const pipecat::Frame> parse_frame(std::string_view data);

// A read-only view of `msg`, held inside `root`: fields as attributes, `WhichOneof`.
nb::object view(const std::shared_ptr<const pipecat::Frame>& root, const google::protobuf::Message& msg);
// The message such a view shows, or nullptr for any other object.
const google::protobuf::Message* message_of(nb::handle obj);

}  // namespace inference::realtime_session::protocol
