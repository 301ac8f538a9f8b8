// gRPC message frames, status codes and header texts.
#include <gtest/gtest.h>

#include "rt/base/grpc_wire.h"

namespace g = rt::base::grpc;

namespace {
std::string frames(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) g::append_frame(out, m);
  return out;
}
}  // namespace

TEST(GrpcFrames, SplitAtEveryByteGivesTheSameMessages) {
  std::vector<std::string> messages = {"", "a", std::string(300, 'x'), std::string("\0\1\2", 3), ""};
  std::string body = frames(messages);
  EXPECT_EQ(body.substr(0, 5), std::string("\0\0\0\0\0", 5));
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= body.size(); cut2 += 7) {
      g::FrameDecoder d;
      std::vector<std::string> out;
      ASSERT_TRUE(d.feed(std::string_view(body).substr(0, cut), out));
      ASSERT_TRUE(d.feed(std::string_view(body).substr(cut, cut2 - cut), out));
      ASSERT_TRUE(d.feed(std::string_view(body).substr(cut2), out));
      EXPECT_EQ(out, messages) << cut << " " << cut2;
      EXPECT_FALSE(d.partial());
    }
  }
}

TEST(GrpcFrames, ByteByByteAndCutBodies) {
  std::string body = frames({"hello", "world"});
  g::FrameDecoder d;
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    ASSERT_TRUE(d.feed(body.substr(i, 1), out));
    EXPECT_TRUE(d.partial() || out.size() == 1) << i;
  }
  EXPECT_EQ(out, std::vector<std::string>{"hello"});
  EXPECT_TRUE(d.partial());  // the body ends inside "world"
  ASSERT_TRUE(d.feed(body.substr(body.size() - 1), out));
  EXPECT_FALSE(d.partial());
  EXPECT_EQ(out.size(), 2u);
}

TEST(GrpcFrames, LimitsAndCompressedFramesAreRefused) {
  struct Case { std::string bytes; size_t max; g::FrameDecoder::Error error; };
  std::string big = frames({std::string(11, 'b')});
  std::string compressed = frames({"z"});
  compressed[0] = 1;
  for (const Case& c : {Case{big, 10, g::FrameDecoder::Error::TooLarge},
                        Case{big, 11, g::FrameDecoder::Error::None},
                        Case{std::string("\0\xff\xff\xff\xff", 5), g::kDefaultMaxMessage,
                             g::FrameDecoder::Error::TooLarge},
                        Case{compressed, 10, g::FrameDecoder::Error::Compressed}}) {
    g::FrameDecoder d(c.max);
    std::vector<std::string> out;
    bool ok = d.feed(c.bytes, out);
    EXPECT_EQ(ok, c.error == g::FrameDecoder::Error::None);
    EXPECT_EQ(d.error(), c.error);
    if (!ok) {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(d.feed(frames({"more"}), out));  // nothing after a refusal
    }
  }
  g::FrameDecoder d(10);
  std::vector<std::string> out;
  EXPECT_FALSE(d.feed(big.substr(0, 5), out));  // refused at the prefix, before the body
  EXPECT_EQ(d.declared(), 11u);
}

TEST(GrpcStatus, CodesAndHttpStatuses) {
  EXPECT_EQ(g::code_name(g::Code::Ok), "OK");
  EXPECT_EQ(g::code_name(g::Code::Unauthenticated), "UNAUTHENTICATED");
  EXPECT_EQ(g::code_name(static_cast<g::Code>(99)), "UNKNOWN");
  EXPECT_EQ(g::parse_code("14"), g::Code::Unavailable);
  EXPECT_EQ(g::parse_code("0"), g::Code::Ok);
  for (const char* bad : {"", "17", "x", "-1", "140"}) EXPECT_EQ(g::parse_code(bad), g::Code::Unknown) << bad;
  struct Case { long http; g::Code code; };
  for (const Case& c : {Case{400, g::Code::Internal}, Case{401, g::Code::Unauthenticated},
                        Case{403, g::Code::PermissionDenied}, Case{404, g::Code::Unimplemented},
                        Case{429, g::Code::Unavailable}, Case{502, g::Code::Unavailable},
                        Case{503, g::Code::Unavailable}, Case{504, g::Code::Unavailable},
                        Case{500, g::Code::Unknown}, Case{302, g::Code::Unknown}})
    EXPECT_EQ(g::code_for_http_status(c.http), c.code) << c.http;
}

TEST(GrpcStatus, MessageDecodingAndTimeouts) {
  EXPECT_EQ(g::percent_decode("no%20key%3A%20%E2%9C%93"), "no key: \xE2\x9C\x93");
  EXPECT_EQ(g::percent_decode("100%"), "100%");
  EXPECT_EQ(g::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(g::timeout_header(1620), "1620000m");
  EXPECT_EQ(g::timeout_header(0.5), "500000u");
  EXPECT_EQ(g::timeout_header(0), "0u");
  EXPECT_EQ(g::timeout_header(1e9), "16666667M");
  EXPECT_EQ(g::timeout_header(1e7), "10000000S");
}
