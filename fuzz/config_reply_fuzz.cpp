// zarvik-config's reply scanner on any console stream, in any pieces: the
// same events whatever the split, every frame of its code's length, and
// every reply payload formatted without fault.
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

using zarvik_config::ReplyScanner;

namespace {

bool same(const std::vector<ReplyScanner::Event>& a, const std::vector<ReplyScanner::Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].type != b[i].type || a[i].line != b[i].line || a[i].code != b[i].code || a[i].payload != b[i].payload)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 17;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  ReplyScanner whole;
  whole.feed(stream, n);
  std::vector<ReplyScanner::Event> a = whole.take();

  ReplyScanner split;
  std::vector<ReplyScanner::Event> b;
  for (size_t at = 0; at < n; at += piece) {
    split.feed(stream + at, std::min(piece, n - at));
    for (auto& e : split.take()) b.push_back(std::move(e));
  }
  if (!same(a, b)) abort();

  for (const ReplyScanner::Event& e : a) {
    if (e.type != ReplyScanner::Event::Frame) continue;
    std::optional<size_t> len = zarvik_config::reply_length(e.code);
    if (!len || *len != e.payload.size()) abort();
    for (const zarvik_config::Field& f : zarvik_config::fields())
      if (f.code == e.code) {
        std::string shown = zarvik_config::format_value(f, e.payload, false);
        if (f.kind == zarvik_config::Kind::Key && shown != "not set" && shown != std::string(32, '*'))
          abort();  // a key shown unmasked
        zarvik_config::format_value(f, e.payload, true);
      }
  }
  return 0;
}
