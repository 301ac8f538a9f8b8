// Stream decoders: the same bytes give the same records however they are chunked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/base/lines.h"
#include "rt/base/sse.h"
#include "rt/http/limits.h"

using rt::base::JsonLinesDecoder;
using rt::base::LineSplitter;
using rt::base::TooLarge;
using rt::base::SseDecoder;
using rt::base::SseEvent;

namespace {

std::vector<SseEvent> sse_chunks(const std::vector<std::string_view>& chunks) {
  SseDecoder d(rt::http::kMaxLine, rt::http::kMaxEvent);
  std::vector<SseEvent> out;
  for (auto c : chunks) d.feed(c, out);
  d.finish(out);
  return out;
}

std::vector<SseEvent> sse(std::string_view s) { return sse_chunks({s}); }

// Feeds `s` split at every pair of byte boundaries and checks each result matches
// the unsplit one.
void expect_split_invariant_sse(std::string_view s) {
  auto whole = sse(s);
  for (size_t i = 0; i <= s.size(); ++i)
    for (size_t j = i; j <= s.size(); ++j)
      ASSERT_EQ(sse_chunks({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), whole)
          << "split at " << i << ", " << j;
}

SseEvent ev(std::string event, std::string data, std::string id = "",
            std::optional<long long> retry = std::nullopt) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

}  // namespace

TEST(Sse, FieldsAndDefaults) {
  EXPECT_EQ(sse("data: hello\n\n"), std::vector{ev("message", "hello")});
  EXPECT_EQ(sse("event: delta\nid: 7\nretry: 1500\ndata:{\"a\":1}\n\n"),
            std::vector{ev("delta", "{\"a\":1}", "7", 1500)});
  // Only one leading space is removed; a field without a colon has an empty value.
  EXPECT_EQ(sse("data:  two\ndata\n\n"), std::vector{ev("message", " two\n")});
}

TEST(Sse, MultiLineDataAndIdPersists) {
  EXPECT_EQ(sse("id: a\ndata: 1\ndata: 2\n\ndata: 3\n\n"),
            (std::vector{ev("message", "1\n2", "a"), ev("message", "3", "a")}));
}

TEST(Sse, CommentsAndEmptyBlocksDispatchNothing) {
  EXPECT_EQ(sse(": ping\n\n:\n\nevent: x\n\nretry: abc\ndata: [DONE]\n\n"),
            std::vector{ev("message", "[DONE]")});
}

TEST(Sse, LineEndings) {
  auto expected = std::vector{ev("a", "1\n2"), ev("message", "3")};
  for (std::string_view s : {"event: a\ndata: 1\ndata: 2\n\ndata: 3\n\n",
                             "event: a\rdata: 1\rdata: 2\r\rdata: 3\r\r",
                             "event: a\r\ndata: 1\r\ndata: 2\r\n\r\ndata: 3\r\n\r\n",
                             "event: a\r\ndata: 1\rdata: 2\n\r\ndata: 3\r\n\r"})
    EXPECT_EQ(sse(s), expected) << testing::PrintToString(s);
}

TEST(Sse, FinalEventWithoutBlankLine) {
  EXPECT_EQ(sse("data: 1\n\ndata: 2"), (std::vector{ev("message", "1"), ev("message", "2")}));
  EXPECT_EQ(sse("data: 1\n\ndata: 2\n"), (std::vector{ev("message", "1"), ev("message", "2")}));
}

TEST(Sse, ByteOrderMarkOnlyAtStart) {
  EXPECT_EQ(sse("\xEF\xBB\xBF" "data: 1\n\n"), std::vector{ev("message", "1")});
  EXPECT_EQ(sse_chunks({"\xEF", "\xBB", "\xBF" "data: 1\n\n"}), std::vector{ev("message", "1")});
  // A second mark is part of the field name, so the line is ignored.
  EXPECT_EQ(sse("\xEF\xBB\xBF\xEF\xBB\xBF" "data: 1\n\n"), std::vector<SseEvent>{});
  // Bytes that only begin like a mark are kept.
  EXPECT_EQ(sse("\xEF" "data: 1\n\n"), std::vector<SseEvent>{});
}

TEST(Sse, SameEventsAtEveryChunkBoundary) {
  for (std::string_view s :
       {"\xEF\xBB\xBF" "event: a\r\ndata: 1\r\ndata: 2\r\n\r\n: c\rid: 9\rdata: x\r\rdata: tail",
        "data: {\"k\": \"v\"}\n\ndata: [DONE]\n\n",
        "retry: 10\ndata: a\n\n\n\ndata:b\r\r\n"})
    expect_split_invariant_sse(s);
}

namespace {

std::vector<std::string> jsonl_chunks(const std::vector<std::string_view>& chunks) {
  JsonLinesDecoder d(rt::http::kMaxLine);
  std::vector<std::string> out;
  for (auto c : chunks) d.feed(c, out);
  d.finish(out);
  return out;
}

}  // namespace

TEST(JsonLines, RecordsBlankLinesAndCrlf) {
  EXPECT_EQ(jsonl_chunks({"{\"a\":1}\n\n  \r\n{\"b\":\"x\\r\"}\r\n[3]"}),
            (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"x\\r\"}", "[3]"}));
}

TEST(JsonLines, SameRecordsAtEveryChunkBoundary) {
  std::string_view s = "{\"a\": 1}\r\n\n{\"b\": [1, 2]}\n\"tail\"";
  auto whole = jsonl_chunks({s});
  ASSERT_EQ(whole.size(), 3u);
  for (size_t i = 0; i <= s.size(); ++i)
    for (size_t j = i; j <= s.size(); ++j)
      ASSERT_EQ(jsonl_chunks({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), whole);
}

namespace {

// What feeding `chunks` to `feed` gives: the number of records, or the refusal's text.
template <class Feed>
std::string fed(const std::vector<std::string_view>& chunks, Feed&& feed) {
  try {
    size_t n = 0;
    for (auto c : chunks) n += feed(c, false);
    n += feed({}, true);
    return std::to_string(n);
  } catch (const TooLarge& e) {
    return e.what();
  }
}

std::string split_lines(std::vector<std::string_view> chunks, size_t max_line, bool cr) {
  LineSplitter d(cr, max_line);
  return fed(chunks, [&](std::string_view c, bool end) {
    size_t n = 0;
    auto count = [&](std::string_view) { ++n; };
    end ? d.finish(count) : d.feed(c, count);
    return n;
  });
}

std::string sse_bounded(std::vector<std::string_view> chunks, size_t max_line, size_t max_event) {
  SseDecoder d(max_line, max_event);
  return fed(chunks, [&](std::string_view c, bool end) {
    std::vector<SseEvent> out;
    end ? d.finish(out) : d.feed(c, out);
    return out.size();
  });
}

std::string jsonl_bounded(std::vector<std::string_view> chunks, size_t max_line) {
  JsonLinesDecoder d(max_line);
  return fed(chunks, [&](std::string_view c, bool end) {
    std::vector<std::string> out;
    end ? d.finish(out) : d.feed(c, out);
    return out.size();
  });
}

constexpr const char* kLine8 = "A line of the streamed reply passed the client's limit of 8 bytes";

}  // namespace

// A line is refused as soon as it is known to be longer than the bound, whether it
// arrives whole, split, unterminated or byte by byte; one of exactly the bound passes.
TEST(Bounds, LineLongerThanTheBoundIsRefused) {
  EXPECT_EQ(split_lines({"12345678\n"}, 8, false), "1");
  EXPECT_EQ(split_lines({"1234", "5678\r\n", "12345678"}, 8, true), "2");
  EXPECT_EQ(split_lines({"123456789\n"}, 8, false), kLine8);
  EXPECT_EQ(split_lines({"12345", "6789", "\n"}, 8, true), kLine8);
  EXPECT_EQ(split_lines({"ok\n", "123456789"}, 8, false), kLine8);  // no line end yet
  EXPECT_EQ(split_lines({"1", "2", "3", "4", "5", "6", "7", "8", "9"}, 8, false), kLine8);
  // JSON Lines counts the CR of a CRLF line end; event streams end the line at it.
  EXPECT_EQ(split_lines({"12345678\r\n"}, 8, false), kLine8);
  EXPECT_EQ(split_lines({"12345678\r\n"}, 8, true), "1");
}

TEST(Bounds, LineRefusedBeforeItIsBuffered) {
  LineSplitter d(false, 1 << 10);
  std::string big(1 << 20, 'x');
  EXPECT_THROW(d.feed(big, [](std::string_view) {}), TooLarge);
  // Nothing of it was kept: the splitter stands empty (a next line would start afresh).
  size_t lines = 0;
  d.feed("ok\n", [&](std::string_view l) { lines += l == "ok"; });
  EXPECT_EQ(lines, 1u);
}

TEST(Bounds, EventDataOverTheBoundIsRefused) {
  // "data: 1234\ndata: 5678\n" is the event data "1234\n5678": 9 bytes.
  EXPECT_EQ(sse_bounded({"data: 1234\ndata: 567\n\n"}, 64, 8), "1");
  EXPECT_EQ(sse_bounded({"data: 1234\ndata: 5678\n\n"}, 64, 8),
            "An event of the streamed reply passed the client's limit of 8 bytes");
  // Each event is bounded on its own.
  EXPECT_EQ(sse_bounded({"data: 12345678\n\n", "data: 12345678\n\n"}, 64, 8), "2");
  EXPECT_EQ(sse_bounded({"data: 1234567890\n\n"}, 8, 1 << 20), kLine8);
  // The last event of a body that ends without its blank line is bounded too.
  EXPECT_EQ(sse_bounded({"data: 1234\ndata: 5678"}, 64, 8),
            "An event of the streamed reply passed the client's limit of 8 bytes");
}

TEST(Bounds, JsonLinesRecordOverTheBoundIsRefused) {
  EXPECT_EQ(jsonl_bounded({"[1234]\n", "[123456]"}, 8), "2");
  EXPECT_EQ(jsonl_bounded({"[1234]\n", "[1234567]"}, 8), kLine8);
}

TEST(Bounds, TransportLimitsAreSixteenMiBPerLineAndEvent) {
  EXPECT_EQ(rt::base::limit_text("A line", rt::http::kMaxLine),
            "A line passed the client's limit of 16 MiB");
  EXPECT_EQ(rt::base::limit_text("The reply's body", rt::http::kMaxBody),
            "The reply's body passed the client's limit of 256 MiB");
  EXPECT_EQ(rt::base::limit_text("A frame", 128 << 10), "A frame passed the client's limit of 128 KiB");
  EXPECT_EQ(rt::base::limit_text("A frame", 1000), "A frame passed the client's limit of 1000 bytes");
  EXPECT_EQ(rt::http::kMaxEvent, rt::http::kMaxLine);
}
