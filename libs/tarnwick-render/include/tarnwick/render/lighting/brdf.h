#pragma once
// The host's evaluation of the surface shading model of "common/brdf.wgsl"
// and "lighting/specular_aa.wgsl", term for term: what tests and tools
// compare the lit picture against.

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <span>

namespace tarnwick::render::lighting {

inline constexpr float DIELECTRIC_F0 = 0.04f;
inline constexpr float ROUGHNESS_FLOOR = 0.045f;
// Twins of the constants of "lighting/specular_aa.wgsl".
inline constexpr float SPECULAR_AA_MOST = 0.18f;
inline constexpr float SPECULAR_AA_DEPTH_SHARE = 0.03f;

struct Surface {
  glm::vec3 diffuse{0.0f};  // albedo * (1 - metallic)
  glm::vec3 f0{0.0f};       // reflectance at normal incidence
  float roughness = 0.0f;   // perceptual, at least the floor
  glm::vec3 normal{0.0f, 0.0f, 1.0f};
};

Surface make_surface(glm::vec3 albedo, float metallic, float roughness, glm::vec3 normal);

float d_ggx(float n_dot_h, float a);
float v_smith(float n_dot_v, float n_dot_l, float a);
glm::vec3 f_schlick(glm::vec3 f0, float v_dot_h);

// Radiance towards `view` per unit of irradiance arriving at normal incidence
// from `light` (both unit vectors pointing away from the surface).
glm::vec3 shade_light(const Surface& surface, glm::vec3 view, glm::vec3 light);

// The scale of pre-integrated image-based specular light (perceptual
// roughness, unfloored).
glm::vec3 environment_brdf(glm::vec3 f0, float roughness, float n_dot_v);

// The signed-octahedral square [-1, 1]^2 and unit vectors.
glm::vec2 oct_encode(glm::vec3 n);
glm::vec3 oct_decode(glm::vec2 e);

// A G-buffer's normals (octahedral XY) and reversed-Z depths, row by row.
struct NormalDepthImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const glm::vec2> normals;
  std::span<const float> depths;
};

// `roughness` at `pixel`, raised where the normals of the four pixels beside
// it on the same surface differ from `normal`.
float antialiased_roughness(const NormalDepthImage& image, glm::ivec2 pixel, glm::vec3 normal, float depth,
                            float roughness);

}  // namespace tarnwick::render::lighting
