#pragma once
// The normalised weighted sum of two quaternions, which clip sampling and
// pose blending both use to move from one rotation towards another.

#include <cmath>
#include <glm/gtc/quaternion.hpp>

namespace tarnwick::anim {

// q (1 - w) + o w, normalised. The caller has turned o to q's side.
inline glm::quat nlerp(const glm::quat& q, const glm::quat& o, float w) {
  const float k = 1.0f - w;
  const float x = q.x * k + o.x * w;
  const float y = q.y * k + o.y * w;
  const float z = q.z * k + o.z * w;
  const float s = q.w * k + o.w * w;
  const float length2 = x * x + y * y + z * z + s * s;
  if (!(length2 > 0.0f)) return glm::normalize(glm::quat(s, x, y, z));
  const float n = 1.0f / std::sqrt(length2);
  return glm::quat(s * n, x * n, y * n, z * n);
}

}  // namespace tarnwick::anim
