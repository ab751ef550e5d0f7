#include "tarnwick/physics/car.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

namespace tarnwick::physics::car {

std::vector<CarBox> car_boxes(const vehicle::VehicleSpec& spec) {
  const glm::vec3 lo = spec.body_middle - spec.body_size * 0.5f;
  const glm::vec3 hi = spec.body_middle + spec.body_size * 0.5f;
  if (!spec.tray) return {CarBox{lo, hi, true}};

  const vehicle::TraySpec& t = *spec.tray;
  const glm::vec3 at = t.position;
  const float front = at.z - t.length * 0.5f;
  const float back = at.z + t.length * 0.5f;
  const float left = at.x - t.width * 0.5f;
  const float right = at.x + t.width * 0.5f;
  const float top = at.y + t.depth;
  const float bottom = std::min(lo.y, at.y - TRAY_WALL);
  // The walls reach down through the floor: a wall standing on the floor's
  // top would meet a flat thing sliding on the floor with its bottom edge,
  // and push it down into the floor rather than back, so that it slid
  // through. The cab is a bulkhead at least as high as the walls.
  return {
      CarBox{lo, {hi.x, std::max(hi.y, top), front}, true},
      CarBox{{lo.x, bottom, front}, {hi.x, at.y, back + TRAY_WALL}, false},
      CarBox{{std::min(lo.x, left - TRAY_WALL), bottom, front}, {left, top, back + TRAY_WALL}, false},
      CarBox{{right, bottom, front}, {std::max(hi.x, right + TRAY_WALL), top, back + TRAY_WALL}, false},
      CarBox{{left, bottom, back}, {right, top, back + TRAY_WALL}, false},
  };
}

Material car_material(float mass) {
  if (mass > HEAVY_MASS) return {0.55f, 0.02f};
  return {0.35f, 0.15f};
}

Velocities velocities_between(glm::quat q0, glm::vec3 p0, glm::quat q1, glm::vec3 p1, glm::vec3 centre, float dt) {
  Velocities v;
  v.linear = ((p1 + q1 * centre) - (p0 + q0 * centre)) / dt;
  const glm::quat r = q1 * glm::conjugate(q0);
  const glm::vec3 u(r.x, r.y, r.z);
  const float len = glm::length(u);
  if (len >= 1e-8f) v.angular = (u / len) * (2.0f * std::atan2(len, r.w) / dt);
  return v;
}

}  // namespace tarnwick::physics::car
