#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/records.h>

#include <algorithm>
#include <cmath>

namespace tarnwick::builder::dag {

namespace {

float distance(const float* a, const float* b) {
  const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

Sphere cluster_sphere(std::span<const BuildTriangle> triangles, std::span<const Vec3> positions) {
  if (triangles.empty()) return Sphere{0, 0, 0, 0};
  auto at = [&](std::uint32_t index) -> const Vec3& {
    if (index >= positions.size()) fatal("cluster corner beyond the positions");
    return positions[index];
  };
  Vec3 lo = at(triangles[0].corners[0].position), hi = lo;
  for (const BuildTriangle& t : triangles)
    for (const Corner& c : t.corners) {
      const Vec3& p = at(c.position);
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    }
  float centre[3] = {(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
  float r = 0.0f;
  for (const BuildTriangle& t : triangles)
    for (const Corner& c : t.corners) {
      const Vec3& p = positions[c.position];
      const float d = distance(centre, p.data());
      if (d > r) {
        const float nr = (r + d) * 0.5f;
        const float f = (nr - r) / d;
        for (int k = 0; k < 3; ++k) centre[k] += (p[k] - centre[k]) * f;
        r = nr;
      }
    }
  return Sphere{centre[0], centre[1], centre[2], r};
}

Sphere merge_two(const Sphere& a, const Sphere& b) {
  const float e = distance(a.data(), b.data());
  if (a[3] >= b[3] + e) return a;
  if (b[3] >= a[3] + e) return b;
  const float f = (a[3] + b[3] + e) * 0.5f;
  const float t = (f - a[3]) / e;
  return Sphere{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t,
                f * 1.00001f};
}

Sphere merge_spheres(const Sphere& first, std::span<const Sphere> further) {
  Sphere s = first;
  for (const Sphere& b : further) s = merge_two(s, b);
  return s;
}

}  // namespace tarnwick::builder::dag
