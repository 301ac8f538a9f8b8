// The AWS event-stream frame decoder: every header type, frames split at every byte,
// checksum and length faults, and a ConverseStream transcript.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <zlib.h>

#include "rt/base/aws_event_stream.h"

namespace {

using rt::base::AwsEventStreamDecoder;
using rt::base::AwsFrameError;
using rt::base::AwsHeaderValue;
using rt::base::AwsMessage;

AwsHeaderValue str(std::string s) { return {AwsHeaderValue::String, 0, std::move(s)}; }
AwsHeaderValue num(AwsHeaderValue::Type t, int64_t n) { return {t, n, {}}; }

AwsMessage event(std::string type, std::string payload) {
  return {{{":event-type", str(std::move(type))}, {":content-type", str("application/json")},
           {":message-type", str("event")}},
          std::move(payload)};
}

// Feeds the wire in pieces of `step` bytes, the last one shorter since substr clamps, and collects
// the messages of all pieces in one vector. finish() throws when bytes of an incomplete frame are
// left, so a normal return also shows that the wire ended on a frame boundary. `step` must not be
// 0, or the loop never advances.
std::vector<AwsMessage> decode_all(std::string_view wire, size_t step) {
  AwsEventStreamDecoder d;
  std::vector<AwsMessage> out;
  for (size_t at = 0; at < wire.size(); at += step) d.feed(wire.substr(at, step), out);
  d.finish();
  return out;
}

void expect_same(const std::vector<AwsMessage>& got, const std::vector<AwsMessage>& want) {
  // A failed ASSERT returns from this helper alone, which keeps the loop from indexing past the
  // shorter vector; the calling test runs on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].headers, want[i].headers) << "message " << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << "message " << i;
  }
}

TEST(AwsEventStream, EveryHeaderTypeRoundTrips) {
  // The negative numbers show that the sign survives each width, and 1 << 40 does not fit in 32
  // bits. The bytes value is built with an explicit length because it starts with a NUL.
  AwsMessage m{{{"t", num(AwsHeaderValue::True, 1)},
                {"f", num(AwsHeaderValue::False, 0)},
                {"byte", num(AwsHeaderValue::Byte, -7)},
                {"short", num(AwsHeaderValue::Short, -300)},
                {"int", num(AwsHeaderValue::Integer, -70000)},
                {"long", num(AwsHeaderValue::Long, 1LL << 40)},
                {"bytes", {AwsHeaderValue::Bytes, 0, std::string("\0\xff\x01", 3)}},
                {"string", str("h\xc3\xa9")},
                {"time", num(AwsHeaderValue::Timestamp, 1700000000123)},
                {"uuid", {AwsHeaderValue::Uuid, 0, std::string(16, '\x5a')}}},
               "payload"};
  std::string wire = rt::base::encode_aws_message(m);
  expect_same(decode_all(wire, wire.size()), {m});
  std::vector<AwsMessage> got = decode_all(wire, wire.size());
  EXPECT_EQ(got[0].text("string"), "h\xc3\xa9");
  // text() reads string headers: an integer header gives the empty string, while header() tells a
  // missing name by a null pointer.
  EXPECT_EQ(got[0].text("int"), "");
  EXPECT_EQ(got[0].header("missing"), nullptr);
}

TEST(AwsEventStream, FramesSplitAtEveryByte) {
  // The last message has no headers and no payload, the smallest frame there is: 16 bytes, a
  // 12-byte prelude and the 4-byte message CRC.
  std::vector<AwsMessage> want{event("messageStart", R"({"role":"assistant"})"), event("contentBlockStop", "{}"),
                               AwsMessage{{}, ""}};
  std::string wire;
  for (const auto& m : want) wire += rt::base::encode_aws_message(m);
  for (size_t step = 1; step <= wire.size(); ++step) expect_same(decode_all(wire, step), want);
  // And every split into two pieces.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    AwsEventStreamDecoder d;
    std::vector<AwsMessage> out;
    // At both ends of the range one of the two pieces is empty, so feeding nothing must neither
    // throw nor disturb the state.
    d.feed(std::string_view(wire).substr(0, cut), out);
    d.feed(std::string_view(wire).substr(cut), out);
    d.finish();
    expect_same(out, want);
  }
}

std::string one_frame() { return rt::base::encode_aws_message(event("metadata", R"({"usage":{}})")); }

TEST(AwsEventStream, FaultsAreRefused) {
  struct Fault {
    const char* what;
    std::string wire;
  };
  std::string prelude = one_frame();
  // The frame has 106 bytes and byte 2 of the big-endian length is worth 256, so it now announces
  // 362. That is within bounds: without the prelude CRC check feed would just wait for 256 more
  // bytes instead of throwing.
  prelude[2] ^= 1;  // total length changed, prelude CRC no longer matches
  std::string message = one_frame();
  // Byte 20 lies 8 bytes past the prelude, in the first header's name, so every length still
  // parses and the checksum alone can tell.
  message[20] ^= 1;  // inside the headers: the message CRC no longer matches
  std::string trailer = one_frame();
  // Here the content is intact and the stored message CRC itself is wrong.
  trailer.back() ^= 1;
  for (const Fault& f : {Fault{"prelude", prelude}, Fault{"message", message}, Fault{"trailer", trailer}}) {
    AwsEventStreamDecoder d;
    std::vector<AwsMessage> out;
    EXPECT_THROW(d.feed(f.wire, out), AwsFrameError) << f.what;
  }
}

// Appends `v` big-endian, the byte order of the frame's lengths and checksums: 20 becomes 00 00 00
// 14.
void put32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t crc(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A prelude with a good CRC announcing `total` and `headers`.
std::string prelude(uint32_t total, uint32_t headers) {
  std::string p;
  put32(p, total);
  put32(p, headers);
  // The CRC covers the 8 length bytes: the argument is computed before put32 appends to the same
  // string.
  put32(p, crc(p));
  return p;
}

TEST(AwsEventStream, LengthsOutOfBoundsAreRefused) {
  // In turn: a total below the 16 bytes of an empty frame; 10 header bytes where 20 - 16 leaves
  // room for 4; headers over 128 KiB; a payload over 24 MiB.
  for (auto [total, headers] : {std::pair<uint32_t, uint32_t>{8, 0}, {20, 10},
                                {200 * 1024, 129 * 1024}, {25 * 1024 * 1024 + 16, 0}}) {
    AwsEventStreamDecoder d;
    std::vector<AwsMessage> out;
    // The prelude alone is fed, so the refusal has to come from the announced lengths, before any
    // of the body arrives.
    EXPECT_THROW(d.feed(prelude(total, headers), out), AwsFrameError) << total << " " << headers;
  }
  // At the limits a frame is accepted (the prelude alone waits for the rest).
  AwsEventStreamDecoder d;
  std::vector<AwsMessage> out;
  EXPECT_NO_THROW(d.feed(prelude(16 + 128 * 1024 + 24 * 1024 * 1024, 128 * 1024), out));
  // The 12 prelude bytes are still pending, so ending the body here is a fault.
  EXPECT_THROW(d.finish(), AwsFrameError);
}

// Passing one of the decoder's own bounds says which, with the bound (in bytes) kept for
// the error classification; a malformed frame carries none.
TEST(AwsEventStream, BoundsPassedNameTheLimit) {
  struct Case {
    uint32_t total, headers;
    size_t limit;
    const char* what;
  };
  // The payload size is the total less 16 and the headers: 16 + 25 MiB gives 26214400. The second
  // case has a total of 200 KiB so that its 132096 header bytes fit the frame and their own limit
  // is what they pass.
  for (const Case& c : {Case{16 + 25 * 1024 * 1024, 0, 24 * 1024 * 1024,
                             "A frame of the streamed reply passed the client's limit of 24 MiB for its payload "
                             "(it has 26214400 bytes)"},
                        Case{200 * 1024, 129 * 1024, 128 * 1024,
                             "A frame of the streamed reply passed the client's limit of 128 KiB for its headers "
                             "(it has 132096 bytes)"},
                        Case{20, 10, 0, "Invalid message length 20"}}) {
    AwsEventStreamDecoder d;
    std::vector<AwsMessage> out;
    try {
      d.feed(prelude(c.total, c.headers), out);
      // Reached only when feed did not throw, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.what;
    } catch (const AwsFrameError& e) {
      EXPECT_EQ(e.limit, c.limit);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(AwsEventStream, HeaderRunningPastItsFrameIsRefused) {
  AwsMessage m{{{"name", str("value")}}, "x"};
  std::string wire = rt::base::encode_aws_message(m);
  // Claim a longer string value than the headers hold, then fix both checksums.
  wire[12 + 1 + 4 + 1 + 1] = 60;
  // The changed byte lies after the prelude, whose CRC therefore still holds; the trailing message
  // CRC is cut off and computed anew over all that precedes it. The decoder then gets past the
  // checksums and must catch the overrun itself.
  std::string resigned = wire.substr(0, wire.size() - 4);
  put32(resigned, crc(resigned));
  AwsEventStreamDecoder d;
  std::vector<AwsMessage> out;
  EXPECT_THROW(d.feed(resigned, out), AwsFrameError);
}

// Good frames and a bad one in one read: the good ones are given before the refusal.
TEST(AwsEventStream, FramesBeforeAFaultInTheSameReadAreKept) {
  std::string message = one_frame();
  message[20] ^= 1;  // the message CRC no longer matches
  std::string overrun = rt::base::encode_aws_message(AwsMessage{{{"name", str("value")}}, "x"});
  // Index 19 is the low byte of the value's length: 12 of prelude, 1 for the name length, 4 for
  // "name", 1 for the type and 1 for the length's high byte. It goes from 5 to 60 while the
  // headers hold 13 bytes in all.
  overrun[12 + 1 + 4 + 1 + 1] = 60;  // a string value longer than the headers, both checksums fixed
  overrun.resize(overrun.size() - 4);
  put32(overrun, crc(overrun));
  std::string bad_prelude = one_frame();
  bad_prelude[2] ^= 1;
  std::vector<AwsMessage> good{event("messageStart", R"({"role":"assistant"})"), event("contentBlockStop", "{}")};
  std::string head;
  for (const auto& m : good) head += rt::base::encode_aws_message(m);
  for (const auto& [what, bad] : {std::pair{"message", message}, {"header", overrun}, {"prelude", bad_prelude}}) {
    AwsEventStreamDecoder d;
    std::vector<AwsMessage> out;
    // A good frame follows the bad one as well; it must not come out, since decoding stops at the
    // fault.
    EXPECT_THROW(d.feed(head + bad + one_frame(), out), AwsFrameError) << what;
    expect_same(out, good);
  }
}

TEST(AwsEventStream, BodyEndingInsideAFrameIsRefused) {
  std::string wire = one_frame() + one_frame();
  // The cuts fall inside the length, one byte short of the prelude, right after it, 5 bytes into
  // the second frame, and one byte before the end.
  for (size_t cut : {size_t{1}, size_t{11}, size_t{12}, wire.size() / 2 + 5, wire.size() - 1}) {
    AwsEventStreamDecoder d;
    std::vector<AwsMessage> out;
    d.feed(std::string_view(wire).substr(0, cut), out);
    EXPECT_THROW(d.finish(), AwsFrameError) << cut;
  }
}

TEST(AwsEventStream, ExceptionAndErrorFramesKeepTheirHeaders) {
  AwsMessage exception{{{":exception-type", str("modelStreamErrorException")},
                        {":content-type", str("application/json")}, {":message-type", str("exception")}},
                       R"({"message":"The model stopped."})"};
  AwsMessage error{{{":error-code", str("ThrottlingException")}, {":error-message", str("slow down")},
                    {":message-type", str("error")}},
                   ""};
  // Exception and error frames are well formed, so the decoder hands them out like events and does
  // not throw; telling them apart by :message-type is left to its caller.
  std::string wire = rt::base::encode_aws_message(event("messageStart", "{}")) +
                     rt::base::encode_aws_message(exception) + rt::base::encode_aws_message(error);
  std::vector<AwsMessage> got = decode_all(wire, 5);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].text(":message-type"), "exception");
  EXPECT_EQ(got[1].text(":exception-type"), "modelStreamErrorException");
  EXPECT_EQ(got[1].payload, R"({"message":"The model stopped."})");
  EXPECT_EQ(got[2].text(":message-type"), "error");
  EXPECT_EQ(got[2].text(":error-message"), "slow down");
}

TEST(AwsEventStream, ConverseStreamTranscript) {
  const std::string path = std::string(RAVU_RECORDED_DIR) + "/bedrock/amazon-bedrock-tool-call.1.chunks.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no recorded transcript at " << path;
  std::vector<AwsMessage> want;
  std::string line, wire;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // {"<type>":<payload>}: the key is the event type, the value the frame's payload.
    size_t colon = line.find("\":");
    // `colon` is the index of the quote that closes the key. For {"a":{}} it is 3: the type is 1
    // character from index 2, the payload 8 - 3 - 3 = 2 characters from index 5, without the outer
    // closing brace.
    std::string type = line.substr(2, colon - 2);
    std::string payload = line.substr(colon + 2, line.size() - colon - 3);
    want.push_back(event(type, payload));
    wire += rt::base::encode_aws_message(want.back());
  }
  // Guards against a transcript that was cut or misread, and makes index 5 below the last event.
  ASSERT_EQ(want.size(), 6u);
  for (size_t step : {size_t{1}, size_t{7}, size_t{64}, wire.size()}) expect_same(decode_all(wire, step), want);
  EXPECT_EQ(decode_all(wire, 3)[5].text(":event-type"), "messageStop");
}

}  // namespace
