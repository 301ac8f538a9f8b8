// Line splitting (event-stream and JSON Lines rules) and the JSON Lines decoder: the
// same lines whatever the cuts, none holding a terminator.
#include "fuzz.h"
#include "rt/base/lines.h"

namespace {

// Lines are held as owned strings, so two runs can be compared after their decoders are gone.
struct Run {
  std::vector<std::string> lines;
  bool too_large = false;
};

// Each call builds its own splitter, so a partial line or a refusal from one run cannot leak into
// the next. The limit of 128 is the one the entry point checks line lengths against.
Run split_lines(const std::vector<std::string_view>& chunks, bool cr) {
  rt::base::LineSplitter splitter(cr, 128);
  Run r;
  auto on_line = [&](std::string_view line) { r.lines.emplace_back(line); };
  r.too_large = fuzz::decode_all(splitter, chunks, on_line);
  return r;
}

Run records(const std::vector<std::string_view>& chunks) {
  rt::base::JsonLinesDecoder decoder(128);
  Run r;
  r.too_large = fuzz::decode_all(decoder, chunks, r.lines);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  fuzz::Dump d;
  d.field("body", in.body);
  for (bool cr : {true, false}) {
    Run whole = split_lines({in.body}, cr);
    Run split = split_lines(in.chunks, cr);
    // Lines gathered before a refusal count too: both runs must stop alike and have delivered the
    // same lines up to then.
    FUZZ_CHECK(whole.too_large == split.too_large);
    FUZZ_CHECK(whole.lines == split.lines);
    for (const auto& l : whole.lines) {
      FUZZ_CHECK(l.size() <= 128);
      FUZZ_CHECK(l.find('\n') == std::string::npos);
      // With cr false a '\r' may stay inside a line, so only the '\n' check applies to both
      // passes.
      FUZZ_CHECK(!cr || l.find('\r') == std::string::npos);
    }
    d.number(cr ? "cr_too_large" : "lf_too_large", whole.too_large);
    for (const auto& l : whole.lines) d.field(cr ? "cr" : "lf", l);
  }
  Run whole = records({in.body});
  Run split = records(in.chunks);
  FUZZ_CHECK(whole.too_large == split.too_large);
  FUZZ_CHECK(whole.lines == split.lines);
  // A blank line must give no record, so an empty one here is a failure.
  for (const auto& l : whole.lines) FUZZ_CHECK(!l.empty());
  d.number("jsonl_too_large", whole.too_large);
  for (const auto& l : whole.lines) d.field("record", l);
  return 0;
}
