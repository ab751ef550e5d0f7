#include "tarnwick/render/lighting/brdf.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnwick::render::lighting {

namespace {

constexpr float PI = 3.14159265358979f;

glm::vec2 sign_not_zero(glm::vec2 v) { return {v.x >= 0.0f ? 1.0f : -1.0f, v.y >= 0.0f ? 1.0f : -1.0f}; }

}  // namespace

Surface make_surface(glm::vec3 albedo, float metallic, float roughness, glm::vec3 normal) {
  Surface s;
  s.diffuse = albedo * (1.0f - metallic);
  s.f0 = glm::mix(glm::vec3(DIELECTRIC_F0), albedo, metallic);
  s.roughness = std::max(roughness, ROUGHNESS_FLOOR);
  s.normal = normal;
  return s;
}

float d_ggx(float n_dot_h, float a) {
  const float a2 = a * a;
  const float d = n_dot_h * n_dot_h * (a2 - 1.0f) + 1.0f;
  return a2 / std::max(PI * d * d, 1.0e-7f);
}

float v_smith(float n_dot_v, float n_dot_l, float a) {
  const float v = n_dot_l * (n_dot_v * (1.0f - a) + a);
  const float l = n_dot_v * (n_dot_l * (1.0f - a) + a);
  return 0.5f / std::max(v + l, 1.0e-5f);
}

glm::vec3 f_schlick(glm::vec3 f0, float v_dot_h) {
  const float m = 1.0f - v_dot_h;
  const float m2 = m * m;
  return f0 + (1.0f - f0) * (m2 * m2 * m);
}

glm::vec3 shade_light(const Surface& surface, glm::vec3 view, glm::vec3 light) {
  const float n_dot_l = glm::dot(surface.normal, light);
  if (n_dot_l <= 0.0f) return glm::vec3(0.0f);
  const float n_dot_v = std::max(glm::dot(surface.normal, view), 1.0e-3f);
  const glm::vec3 h = glm::normalize(view + light);
  const float n_dot_h = std::clamp(glm::dot(surface.normal, h), 0.0f, 1.0f);
  const float v_dot_h = std::clamp(glm::dot(view, h), 0.0f, 1.0f);
  const float a = surface.roughness * surface.roughness;
  const glm::vec3 specular = f_schlick(surface.f0, v_dot_h) * d_ggx(n_dot_h, a) * v_smith(n_dot_v, n_dot_l, a);
  return (surface.diffuse / PI + specular) * n_dot_l;
}

glm::vec3 environment_brdf(glm::vec3 f0, float roughness, float n_dot_v) {
  const float c0[4] = {-1.0f, -0.0275f, -0.572f, 0.022f};
  const float c1[4] = {1.0f, 0.0425f, 1.04f, -0.04f};
  float r[4];
  for (int i = 0; i < 4; ++i) r[i] = roughness * c0[i] + c1[i];
  const float a004 = std::min(r[0] * r[0], std::exp2(-9.28f * n_dot_v)) * r[0] + r[1];
  const float scale = -1.04f * a004 + r[2];
  const float bias = 1.04f * a004 + r[3];
  return f0 * scale + bias;
}

glm::vec2 oct_encode(glm::vec3 n) {
  const glm::vec2 p = glm::vec2(n.x, n.y) / (std::abs(n.x) + std::abs(n.y) + std::abs(n.z));
  if (n.z < 0.0f) return (1.0f - glm::abs(glm::vec2(p.y, p.x))) * sign_not_zero(p);
  return p;
}

glm::vec3 oct_decode(glm::vec2 e) {
  glm::vec3 n(e, 1.0f - std::abs(e.x) - std::abs(e.y));
  if (n.z < 0.0f) {
    const glm::vec2 folded = (1.0f - glm::abs(glm::vec2(n.y, n.x))) * sign_not_zero(glm::vec2(n.x, n.y));
    n = glm::vec3(folded, n.z);
  }
  return glm::normalize(n);
}

float antialiased_roughness(const NormalDepthImage& image, glm::ivec2 pixel, glm::vec3 normal, float depth,
                            float roughness) {
  glm::vec3 sum = normal;
  float count = 1.0f;
  const glm::ivec2 last(static_cast<int>(image.width) - 1, static_cast<int>(image.height) - 1);
  constexpr std::array<glm::ivec2, 4> offsets{{{0, 1}, {1, 0}, {0, -1}, {-1, 0}}};
  for (const glm::ivec2 offset : offsets) {
    const glm::ivec2 p = glm::clamp(pixel + offset, glm::ivec2(0), last);
    const std::size_t at = static_cast<std::size_t>(p.y) * image.width + static_cast<std::size_t>(p.x);
    const float d = image.depths[at];
    if (d > 0.0f && std::abs(d - depth) < depth * SPECULAR_AA_DEPTH_SHARE) {
      sum += oct_decode(image.normals[at]);
      count += 1.0f;
    }
  }
  const float mean = std::min(glm::length(sum / count), 1.0f);
  const float variance = (1.0f - mean) / std::max(mean, 1.0e-4f);
  const float alpha = roughness * roughness;
  return std::sqrt(std::sqrt(alpha * alpha + std::min(2.0f * variance, SPECULAR_AA_MOST)));
}

}  // namespace tarnwick::render::lighting
