#pragma once
// The loads of the tray tests: nuggets of chosen seeds and weights and the
// detector, put in the sample truck's tray by the profile's lines, and the
// truck put where a test's drive starts.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gold.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::testing_support {

namespace tray_gold = gameplay::gold;

// A nugget of a seed and weight, or the detector (no weight), turned in the
// tray by `yaw`.
struct Load {
  std::string name;
  std::uint32_t seed = 0;
  float weight = 0.0f;
  float yaw = 0.0f;
  bool detector() const { return weight <= 0.0f; }
};

// Thin rods across and along the truck (seed 12345's box is 0.17 x 0.025 x
// 0.025 m at 0.15 kg), a small round chunk of the lightest weight, a flat
// slab, the heaviest a dig brings up (0.49 m long), and the detector,
// 1.45 m of the tray's 1.5.
inline std::vector<Load> table_loads() {
  return {{"thin rod across", 12345, 0.15f, 1.5708f}, {"thin rod along", 12345, 0.15f, 0.0f},
          {"small chunk", 1502, 0.03f, 0.3f},        {"flat slab", 1339, 1.0f, 0.0f},
          {"heaviest", 12345, 15.0f, 1.5708f},       {"the detector", 0, 0.0f, 0.0f}};
}

inline std::string pose_text(glm::vec3 at, float yaw) {
  return fmt::format("{:.3f} {:.3f} {:.3f} 0 {:.4f} 0 {:.4f}", at.x, at.y, at.z, std::sin(yaw * 0.5f),
                     std::cos(yaw * 0.5f));
}

// The profile's lines that put the loads on the sample truck's tray floor
// (at 1 m, from 0.65 m to 2.15 m along the truck), spread along it; the
// detector stays on the player's back when it is no load.
inline std::string in_the_tray(const std::vector<Load>& loads) {
  std::string detector = "detector slung\n", nuggets;
  std::uint32_t id = 1;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const Load& load = loads[i];
    const glm::vec3 box = load.detector() ? tray_gold::DETECTOR_BOX : tray_gold::nugget_box(load.seed, load.weight);
    const bool alone = loads.size() == 1;
    const float along = alone ? 1.4f : 0.8f + 1.2f * static_cast<float>(i) / static_cast<float>(loads.size());
    const float across = alone || load.detector() ? 0.0f : (i % 2 ? 0.3f : -0.3f);
    const glm::vec3 at(across, 1.0f + box.y * 0.5f + 0.02f, load.detector() ? 1.4f : along);
    if (load.detector()) {
      detector = "detector aboard " + pose_text(at, load.yaw) + "\n";
    } else {
      nuggets += fmt::format("nugget {} {:.2f} {} aboard {}\n", id++, load.weight, load.seed, pose_text(at, load.yaw));
    }
  }
  return detector + nuggets;
}

// Where the truck stands at the start, on a map of the sample's ground:
// heading 0 faces -z, -90 faces +x; `above` the ground.
struct Start {
  float x, z, heading;
  float above = 0.0f;
  const char* map = "town";
};

// Across the top of the ball in the middle of the sample's ground (1.2 m
// across, its middle 1.1 m up at (-3, -3)), its left wheels beyond the
// top: it rolls off onto its side.
inline constexpr Start ACROSS_THE_BALL{-3.9f, -3.0f, 0.0f, 2.3f};

inline std::string truck_at(const Start& s) {
  const float y = render::testing::sample::terrain_height(s.x, s.z) + s.above;
  return fmt::format("at {} {} {} {} {}\n", s.map, s.x, y, s.z, s.heading);
}

}  // namespace tarnwick::viewer::testing_support
