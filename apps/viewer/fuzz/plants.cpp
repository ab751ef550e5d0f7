// The plants file travels in a scene's gameplay files, which come from
// outside: any text must read without fault, and every plant it gives is
// listed once, in the cell its base lies in.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "play.h"
#include "tarnwick/base/saturate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace play = tarnwick::viewer::gameplay::play;
  const std::vector<tarnwick::asset::GameplayFile> files = {
      {std::string(play::PLANTS_NAME), std::string(reinterpret_cast<const char*>(data), size)}};
  const play::Plants plants = play::read_plants(files);
  std::vector<int> listed(plants.plants.size(), 0);
  for (const auto& [cell, indices] : plants.cells) {
    for (std::uint32_t i : indices) {
      if (i >= plants.plants.size()) __builtin_trap();
      const play::Plant& p = plants.plants[i];
      const auto x = tarnwick::saturating_cast<std::int32_t>(std::floor(p.x / play::PLANT_CELL));
      const auto z = tarnwick::saturating_cast<std::int32_t>(std::floor(p.z / play::PLANT_CELL));
      if (cell[0] != x || cell[1] != z) __builtin_trap();
      ++listed[i];
    }
  }
  for (int n : listed) {
    if (n != 1) __builtin_trap();
  }
  return 0;
}
