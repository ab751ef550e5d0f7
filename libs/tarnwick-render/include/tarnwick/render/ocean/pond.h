#pragma once
// Ponds: level sheets of still water over rectangles of the scene, written
// as text records "x0,z0,x1,z1,level" separated by ";".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::render::ocean::pond {

// One pond; after parsing the least corner comes first.
struct Pond {
  float x0 = 0.0f;
  float z0 = 0.0f;
  float x1 = 0.0f;
  float z1 = 0.0f;
  float level = 0.0f;  // the water's height

  friend bool operator==(const Pond&, const Pond&) = default;
};
static_assert(sizeof(Pond) == 20);

// Only the first this many ponds of a list are shaded.
inline constexpr std::size_t MAX_PONDS = 8;

// One piece "x0,z0,x1,z1,level", or the message saying what is wrong.
Expected<Pond, std::string> parse_pond(std::string_view piece);

// Ponds separated by ";"; empty pieces are skipped. The first bad piece's
// message is the error.
Expected<std::vector<Pond>, std::string> parse_ponds(std::string_view text);

}  // namespace tarnwick::render::ocean::pond
