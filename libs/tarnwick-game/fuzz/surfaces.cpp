#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "tarnwick/game/ground.h"

using namespace tarnwick::game;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto grid = ground::parse_surfaces_grid(input);
  if (!grid) {
    if (grid.error().line == 0) std::abort();
    return 0;
  }
  if (grid->cells.size() != std::size_t{grid->columns} * grid->rows) std::abort();
  float probe[3] = {0, 0, 0};
  std::memcpy(probe, data, std::min(size, sizeof probe));
  if (grid->surface_at({probe[0], probe[1], probe[2]}) >= ground::SURFACE_COUNT) std::abort();
  return 0;
}
