// A site's piece list is outside input: any text must parse without fault,
// and an accepted list covers its file from 0 in order, without an empty
// piece, a piece longer than a range or a total past 64 bits, each digest
// written in the text as its 64 lower-case digits, and no more pieces than
// the text's length allows (what bounds the memory a list takes).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fetch = tarnwick::viewer::maps::fetch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pieces = fetch::parse_pieces(text);
  if (!pieces) return 0;
  if (pieces->empty() || pieces->size() > (size + 1) / fetch::SHORTEST_PIECE_LINE) __builtin_trap();
  std::uint64_t next = 0;
  for (const auto& p : *pieces) {
    if (p.offset != next || p.length == 0) __builtin_trap();
    if (p.length > fetch::MAX_RANGE) __builtin_trap();
    if (p.length > UINT64_MAX - next) __builtin_trap();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string written;
    for (const std::uint8_t b : p.sha256) written += {HEX[b >> 4], HEX[b & 0x0F]};
    if (text.find(written) == std::string_view::npos) __builtin_trap();
    next += p.length;
  }
  return 0;
}
