/*
 * Gives repeatable pseudo-random numbers and 3D gradient noise from integer hashing, with no
 * stored state. One integer mixer feeds a conversion to floats in [0, 1); the noise hashes the
 * eight corners of a cell into gradients and blends them. It returns the analytic derivative along
 * with the value, so the two formulas must change together.
 */
#include "tarnwick/render/common/noise.h"

#include <glm/geometric.hpp>

#include <cmath>
#include <limits>

namespace tarnwick::render::noise {

std::uint32_t pcg(std::uint32_t v) {
  const std::uint32_t state = v * 747796405u + 2891336453u;
  const std::uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// Keeps the top 24 bits, which a float holds exactly: the largest result is 16777215/16777216, so
// 1.0 is not reached.
float hash_to_unit(std::uint32_t v) { return static_cast<float>(pcg(v) >> 8u) * (1.0f / 16777216.0f); }

glm::vec4 hash4(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const std::uint32_t h = pcg(a + pcg(b + pcg(c)));
  return {hash_to_unit(h), hash_to_unit(h ^ 0x9e3779b9u), hash_to_unit(h ^ 0x85ebca6bu),
          hash_to_unit(h ^ 0xc2b2ae35u)};
}

namespace {

// A floored coordinate as a lattice cell: saturating, and 0 for a NaN.
std::int32_t cell_of(float floored) {
  if (std::isnan(floored)) return 0;
  if (floored <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  // 2147483648 is the first float past the int32 range. Casting it would be undefined, so the
  // bounds are tested before the cast.
  if (floored >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(floored);
}

// The cell's signed coordinates are taken as unsigned (and wrap).
glm::vec3 lattice_gradient(glm::uvec3 cell, std::uint32_t seed) {
  const std::uint32_t x = cell.x;
  const std::uint32_t y = cell.y;
  const std::uint32_t z = cell.z;
  const std::uint32_t h = pcg(x + pcg(y + pcg(z + seed)));
  return glm::vec3(hash_to_unit(h), hash_to_unit(pcg(h)), hash_to_unit(pcg(pcg(h)))) * 2.0f - 1.0f;
}

}  // namespace

glm::vec4 gradient_noise(glm::vec3 p, std::uint32_t seed) {
  const glm::vec3 fl = glm::floor(p);
  // Unsigned cells let the +1 corners below wrap at the end of the range instead of overflowing a
  // signed integer.
  const glm::uvec3 i(static_cast<std::uint32_t>(cell_of(fl.x)), static_cast<std::uint32_t>(cell_of(fl.y)),
                     static_cast<std::uint32_t>(cell_of(fl.z)));
  const glm::vec3 f = p - fl;
  // Quintic fade: 0, 0.5 and 1 at f = 0, 0.5 and 1. Its slope `du` is 0 at both ends, which keeps
  // the gradient continuous across cells.
  const glm::vec3 u = f * f * f * (f * (f * 6.0f - 15.0f) + 10.0f);
  const glm::vec3 du = 30.0f * f * f * (f * (f - 2.0f) + 1.0f);

  const glm::vec3 ga = lattice_gradient(i + glm::uvec3(0, 0, 0), seed);
  const glm::vec3 gb = lattice_gradient(i + glm::uvec3(1, 0, 0), seed);
  const glm::vec3 gc = lattice_gradient(i + glm::uvec3(0, 1, 0), seed);
  const glm::vec3 gd = lattice_gradient(i + glm::uvec3(1, 1, 0), seed);
  const glm::vec3 ge = lattice_gradient(i + glm::uvec3(0, 0, 1), seed);
  const glm::vec3 gf = lattice_gradient(i + glm::uvec3(1, 0, 1), seed);
  const glm::vec3 gg = lattice_gradient(i + glm::uvec3(0, 1, 1), seed);
  const glm::vec3 gh = lattice_gradient(i + glm::uvec3(1, 1, 1), seed);

  const float va = glm::dot(ga, f - glm::vec3(0, 0, 0));
  const float vb = glm::dot(gb, f - glm::vec3(1, 0, 0));
  const float vc = glm::dot(gc, f - glm::vec3(0, 1, 0));
  const float vd = glm::dot(gd, f - glm::vec3(1, 1, 0));
  const float ve = glm::dot(ge, f - glm::vec3(0, 0, 1));
  const float vf = glm::dot(gf, f - glm::vec3(1, 0, 1));
  const float vg = glm::dot(gg, f - glm::vec3(0, 1, 1));
  const float vh = glm::dot(gh, f - glm::vec3(1, 1, 1));

  const float k1 = vb - va;
  const float k2 = vc - va;
  const float k3 = ve - va;
  const float k4 = va - vb - vc + vd;
  const float k5 = va - vc - ve + vg;
  const float k6 = va - vb - ve + vf;
  const float k7 = -va + vb + vc - vd + ve - vf - vg + vh;

  // Trilinear blend written as a polynomial in u. On a lattice point f and u are 0, so the value
  // is 0 and the gradient is `ga`.
  const float value = va + u.x * k1 + u.y * k2 + u.z * k3 + u.x * u.y * k4 + u.y * u.z * k5 + u.z * u.x * k6 +
                      u.x * u.y * u.z * k7;
  const glm::vec3 yzx(u.y, u.z, u.x);
  const glm::vec3 zxy(u.z, u.x, u.y);
  // Product rule: the first terms blend the corner gradients with the same weights as the value,
  // and the `du` part differentiates the weights.
  const glm::vec3 gradient = ga + u.x * (gb - ga) + u.y * (gc - ga) + u.z * (ge - ga) + u.x * u.y * (ga - gb - gc + gd) +
                             u.y * u.z * (ga - gc - ge + gg) + u.z * u.x * (ga - gb - ge + gf) +
                             u.x * u.y * u.z * (-ga + gb + gc - gd + ge - gf - gg + gh) +
                             du * (glm::vec3(k1, k2, k3) + yzx * glm::vec3(k4, k5, k6) +
                                   zxy * glm::vec3(k6, k4, k5) + yzx * zxy * k7);
  return {value, gradient};
}

}  // namespace tarnwick::render::noise
