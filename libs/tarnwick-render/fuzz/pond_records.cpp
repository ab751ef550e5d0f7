// Pond texts from anywhere: ponds with their least corner first, or a
// message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/render/ocean/pond.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ponds = tarnwick::render::ocean::pond::parse_ponds(text);
  if (!ponds) return 0;
  for (const auto& p : *ponds) {
    if (!(p.x0 <= p.x1) || !(p.z0 <= p.z1) || !std::isfinite(p.level)) std::abort();
  }
  return 0;
}
