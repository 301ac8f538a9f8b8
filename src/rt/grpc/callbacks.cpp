// nghttp2's callbacks of a gRPC connection: a request body's bytes, the reply's headers,
// data and end, streams reset or refused, and breaches of HTTP/2 nghttp2 found. They
// touch C++ state only; the streams they change are woken once nghttp2 has returned.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rt/base/lines.h"
#include "rt/grpc/connection.h"

namespace rt::grpc::h2 {

namespace {

constexpr size_t kMaxHeaderBytes = 100 * 1024;   // of one header block
constexpr size_t kMaxViolationText = 200;  // of nghttp2's account of a breach

// What grpcio reports for a stream the server reset.
Code code_for_reset(uint32_t error) {
  switch (error) {
    case NGHTTP2_REFUSED_STREAM: return Code::Unavailable;
    case NGHTTP2_CANCEL: return Code::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM: return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY: return Code::PermissionDenied;
    default: return Code::Internal;
  }
}

std::string frame_name(uint8_t type) {
  static constexpr const char* names[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                          "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  return type < std::size(names) ? names[type] : "type " + std::to_string(type);
}

}  // namespace

ssize_t Connection::on_data_source(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s->body_.size() - s->sent_);
  std::memcpy(buf, s->body_.data() + s->sent_, n);
  s->sent_ += n;
  if (s->sent_ == s->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->ended) return 0;
  s->header_bytes_ += namelen + valuelen;
  if (s->header_bytes_ > kMaxHeaderBytes) {  // the stream is reset
    std::string text = rt::base::limit_text("The reply's header block", kMaxHeaderBytes);
    s->fail(Code::Internal, text, Refusal{text, kMaxHeaderBytes});
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (!s->headers_done) {
    if (n == ":status") s->status = std::atol(std::string(v).c_str());
    else if (!n.starts_with(':')) s->headers.add(n, v);
  } else if (!n.starts_with(':')) {
    s->trailers.add(n, v);
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {  // the streams above its last nghttp2 closes next
    c->goaway_ = true;
    c->goaway_last_ = std::min(c->goaway_last_, frame->goaway.last_stream_id);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    c->ping_due_.reset();  // the peer answered
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->ended) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
    if (s->status >= 100 && s->status < 200) {  // informational: the answer's headers come next
      s->status = 0;
      s->headers.clear();
      s->header_bytes_ = 0;
      return 0;
    }
    s->headers_done = true;
    s->headers.shrink();
    s->answered();
    s->wake();
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->ended = true;
    s->trailers.shrink();
    s->wake();
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                              void*) {
  nghttp2_session_consume_connection(session, len);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s || s->ended) return 0;
  s->data_.append(reinterpret_cast<const char*>(data), len);
  s->wake();
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, int32_t id, uint32_t error, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s || s->resending_) return 0;
  // A stream the server never processed is sent again: one it refused (beyond what it
  // allows at once, a place it frees a little after the client has seen a stream end),
  // one above the last stream of its GOAWAY, one nghttp2 never sent.
  if ((error == NGHTTP2_REFUSED_STREAM || (c->goaway_ && id > c->goaway_last_)) && !s->ended && !s->headers_done) {
    c->resend(*s);
    return 0;
  }
  if (!s->ended) {
    if (error == NGHTTP2_NO_ERROR) s->fail(Code::Internal, "The stream closed before the reply ended");
    else s->fail(code_for_reset(error), std::string("Stream reset by the server: ") + nghttp2_http2_strerror(error));
  }
  s->wake();
  c->retire(*s);
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {  // ours: a breach nghttp2 found ends the session
    if (frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
    c->sent_goaway_ = frame->goaway.error_code;
    if (size_t n = std::min(frame->goaway.opaque_data_len, kMaxViolationText))  // nghttp2's reason
      c->violation_.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data), n);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->ended) return 0;  // the client's own resets (a cancel, a deadline, a limit) end the call first
  // nghttp2 reset the stream on a breach of HTTP/2 it found in what the server sent on it.
  Refusal refusal = c->breach(" on the call's stream", frame->rst_stream.error_code, "reset the stream");
  s->fail(Code::Internal, refusal.text, refusal);
  return 0;
}

int Connection::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* c = static_cast<Connection*>(self);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s)  // a stream nghttp2 had not opened yet
    for (auto& [serial, call] : c->by_serial_)
      if (call->id_ == frame->hd.stream_id) s = call.get();
  if (!s || s->headers_done) return 0;
  c->resend(*s);  // the request never left
  return 0;
}

int Connection::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* self) {
  static_cast<Connection*>(self)->violation_ = frame_name(frame->hd.type) + " frame: " + nghttp2_strerror(error);
  return 0;
}

}  // namespace rt::grpc::h2
