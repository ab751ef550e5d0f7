// A site's piece list is outside input: any text must parse without fault,
// and an accepted list covers its file from 0 in order, without an empty
// piece, a piece longer than a range or a total past 64 bits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pieces = tarnwick::viewer::maps::fetch::parse_pieces(text);
  if (!pieces) return 0;
  if (pieces->empty()) __builtin_trap();
  std::uint64_t next = 0;
  for (const auto& p : *pieces) {
    if (p.offset != next || p.length == 0 || p.sha256.empty()) __builtin_trap();
    if (p.length > tarnwick::viewer::maps::fetch::MAX_RANGE) __builtin_trap();
    if (p.length > UINT64_MAX - next) __builtin_trap();
    next += p.length;
  }
  return 0;
}
