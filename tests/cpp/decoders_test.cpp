// Stream decoders: the same bytes give the same records however they are chunked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/base/lines.h"
#include "rt/base/sse.h"

using rt::base::JsonLinesDecoder;
using rt::base::SseDecoder;
using rt::base::SseEvent;

namespace {

std::vector<SseEvent> sse_chunks(const std::vector<std::string_view>& chunks) {
  SseDecoder d;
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
  JsonLinesDecoder d;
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
