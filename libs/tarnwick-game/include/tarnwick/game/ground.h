#pragma once
// The surfaces grid: the scene's ground painted with ground surfaces on a
// regular grid of square cells over the horizontal plane.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/file_error.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::game::ground {

// Ground surfaces are kept as their numbers, the vehicle's GroundSurface
// codes (asphalt 0 .. sand 11).
inline constexpr std::uint8_t ASPHALT = static_cast<std::uint8_t>(vehicle::GroundSurface::asphalt);
inline constexpr std::uint8_t GRASS = static_cast<std::uint8_t>(vehicle::GroundSurface::grass);
inline constexpr std::uint8_t SURFACE_COUNT = vehicle::GROUND_SURFACE_COUNT;

inline constexpr std::uint32_t MAX_GRID_SIDE = 8192;

struct SurfaceGrid {
  std::vector<std::uint8_t> cells;  // row after row, `columns` per row
  float x0 = 0;
  float z0 = 0;
  float spacing = 1;  // above 0
  std::uint32_t columns = 0;  // 1 to 8192 in a parsed grid
  std::uint32_t rows = 0;

  // The surface of the cell under (x, z); y is ignored. A position outside
  // the grid takes the nearest edge cell.
  std::uint8_t surface_at(const std::array<float, 3>& position) const;
};

// Reads a surfaces grid: a `surfaces X0 Z0 SPACING COLUMNS ROWS` header, then
// one line per row written as runs such as `3a2c`.
Expected<SurfaceGrid, FileError> parse_surfaces_grid(std::string_view text);

}  // namespace tarnwick::game::ground
