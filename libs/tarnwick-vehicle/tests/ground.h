#pragma once
// Analytic grounds for the vehicle tests: planes, each optionally limited to
// a region of x and z, with a surface; the nearest hit wins.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <glm/geometric.hpp>

#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::vehicle::testing {

struct PlanePiece {
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  GroundSurface surface = GroundSurface::asphalt;
  float min_z = -std::numeric_limits<float>::infinity();
  float max_z = std::numeric_limits<float>::infinity();
};

class PlaneGround final : public GroundQuery {
 public:
  PlaneGround() = default;
  explicit PlaneGround(std::vector<PlanePiece> pieces) : pieces_(std::move(pieces)) {}

  // Flat ground at height y.
  static PlaneGround flat(GroundSurface s = GroundSurface::asphalt, float y = 0.0f) {
    return PlaneGround({PlanePiece{{0.0f, y, 0.0f}, {0.0f, 1.0f, 0.0f}, s}});
  }
  // A slope rising toward -z by grade (rise over run), through the origin.
  static PlaneGround ramp(float grade, GroundSurface s = GroundSurface::asphalt) {
    return PlaneGround({PlanePiece{{0.0f, 0.0f, 0.0f}, glm::normalize(glm::vec3(0.0f, 1.0f, grade)), s}});
  }
  // Flat at 0, and at height rise from z = at toward -z.
  static PlaneGround step_up(float at, float rise, GroundSurface s = GroundSurface::asphalt) {
    PlanePiece low{{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, s};
    low.min_z = at;
    PlanePiece high{{0.0f, rise, 0.0f}, {0.0f, 1.0f, 0.0f}, s};
    high.max_z = at;
    return PlaneGround({low, high});
  }

  std::optional<GroundHit> cast(glm::vec3 origin, glm::vec3 dir, float length) const override {
    ++casts;
    std::optional<GroundHit> best;
    for (const auto& p : pieces_) {
      const float denom = glm::dot(dir, p.normal);
      if (denom == 0.0f) continue;
      const float t = glm::dot(p.point - origin, p.normal) / denom;
      if (!(t >= 0.0f && t <= length)) continue;
      const glm::vec3 at = origin + dir * t;
      if (at.z < p.min_z || at.z > p.max_z) continue;
      if (best && best->distance <= t) continue;
      best = GroundHit{t, denom < 0.0f ? p.normal : -p.normal, p.surface};
    }
    return best;
  }

  mutable long casts = 0;

 private:
  std::vector<PlanePiece> pieces_;
};

// Nothing under the car.
class NoGround final : public GroundQuery {
 public:
  std::optional<GroundHit> cast(glm::vec3, glm::vec3, float) const override { return std::nullopt; }
};

}  // namespace tarnwick::vehicle::testing
