#pragma once
// Whether a place or a turn is made of numbers: a pose that is not would
// neither stay anywhere in the world nor read back from the profile.

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace tarnwick::viewer::gameplay {

inline bool finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool finite(glm::quat q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

}  // namespace tarnwick::viewer::gameplay
