#pragma once
// The record nearly every pass reads, the `FrameUniform` of the main view,
// and the main camera's direction and view matrix, from which the passes
// build their own views. The record is a format shared with
// "common/frame.wgsl" (`Frame`): a field changes on both sides together.
// Below every pass; what a frame fixes before its passes is in frame.h.

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstddef>
#include <cstdint>

#include "tarnwick/render/camera.h"

namespace tarnwick::render {

// The beam of the driven vehicle's lamps.
struct Lamp {
  glm::vec3 position{0.0f};
  glm::vec3 direction{0.0f, 0.0f, -1.0f};
  float half_angle = 0.0f;  // radians
  float range = 0.0f;       // metres
  glm::vec3 intensity{0.0f};
};

// The per-frame constants of the main view, as the uniform buffer "frame"
// holds them. Matrices are column-major, clip = M * (world, 1).
struct FrameUniform {
  glm::mat4 view_proj{1.0f};             // jittered projection * view
  glm::mat4 inv_view_proj{1.0f};
  glm::mat4 unjittered_view_proj{1.0f};
  glm::mat4 prev_view_proj{1.0f};        // last frame's unjittered_view_proj
  glm::mat4 view{1.0f};
  glm::vec3 camera_position{0.0f};
  std::uint32_t frame_index = 0;
  glm::vec2 viewport{0.0f};
  glm::vec2 inv_viewport{0.0f};
  glm::vec2 jitter_ndc{0.0f};
  float near = 0.0f;
  std::uint32_t debug_mode = 0;
  glm::vec3 sun_direction{0.0f, 1.0f, 0.0f};  // the light's direction: the sun, or the moon at night
  float sun_illuminance = 0.0f;
  glm::vec3 sun_color{0.0f};
  float sky_intensity = 0.0f;
  std::uint32_t light_count = 0;
  float time = 0.0f;
  float gi_intensity = 0.0f;
  std::uint32_t temporal_accumulation = 0;
  float mip_scale = 0.0f;
  float night_sky = 0.0f;
  float stars = 0.0f;
  float moon_radiance = 0.0f;
  glm::vec3 star_pole{0.0f};
  float daylight_illuminance = 0.0f;
  glm::vec3 star_equinox{0.0f};
  float frame_seconds = 0.0f;
  glm::vec3 sun_disc{0.0f};
  float sea_level = 0.0f;
  glm::vec3 moon_disc{0.0f, -1.0f, 0.0f};
  float pad2 = 0.0f;
  glm::vec3 lamp_position{0.0f};
  float lamp_range = 0.0f;  // 0: no lamp
  glm::vec3 lamp_direction{0.0f, 0.0f, -1.0f};
  float lamp_spread = 1.0f;  // cosine of the beam's half-angle
  glm::vec3 lamp_intensity{0.0f};
  float pad3 = 0.0f;
};
static_assert(sizeof(FrameUniform) == 544);
static_assert(offsetof(FrameUniform, inv_view_proj) == 64);
static_assert(offsetof(FrameUniform, unjittered_view_proj) == 128);
static_assert(offsetof(FrameUniform, prev_view_proj) == 192);
static_assert(offsetof(FrameUniform, view) == 256);
static_assert(offsetof(FrameUniform, camera_position) == 320);
static_assert(offsetof(FrameUniform, frame_index) == 332);
static_assert(offsetof(FrameUniform, viewport) == 336);
static_assert(offsetof(FrameUniform, inv_viewport) == 344);
static_assert(offsetof(FrameUniform, jitter_ndc) == 352);
static_assert(offsetof(FrameUniform, near) == 360);
static_assert(offsetof(FrameUniform, debug_mode) == 364);
static_assert(offsetof(FrameUniform, sun_direction) == 368);
static_assert(offsetof(FrameUniform, sun_illuminance) == 380);
static_assert(offsetof(FrameUniform, sun_color) == 384);
static_assert(offsetof(FrameUniform, sky_intensity) == 396);
static_assert(offsetof(FrameUniform, light_count) == 400);
static_assert(offsetof(FrameUniform, time) == 404);
static_assert(offsetof(FrameUniform, gi_intensity) == 408);
static_assert(offsetof(FrameUniform, temporal_accumulation) == 412);
static_assert(offsetof(FrameUniform, mip_scale) == 416);
static_assert(offsetof(FrameUniform, night_sky) == 420);
static_assert(offsetof(FrameUniform, stars) == 424);
static_assert(offsetof(FrameUniform, moon_radiance) == 428);
static_assert(offsetof(FrameUniform, star_pole) == 432);
static_assert(offsetof(FrameUniform, daylight_illuminance) == 444);
static_assert(offsetof(FrameUniform, star_equinox) == 448);
static_assert(offsetof(FrameUniform, frame_seconds) == 460);
static_assert(offsetof(FrameUniform, sun_disc) == 464);
static_assert(offsetof(FrameUniform, sea_level) == 476);
static_assert(offsetof(FrameUniform, moon_disc) == 480);
static_assert(offsetof(FrameUniform, pad2) == 492);
static_assert(offsetof(FrameUniform, lamp_position) == 496);
static_assert(offsetof(FrameUniform, lamp_range) == 508);
static_assert(offsetof(FrameUniform, lamp_direction) == 512);
static_assert(offsetof(FrameUniform, lamp_spread) == 524);
static_assert(offsetof(FrameUniform, lamp_intensity) == 528);
static_assert(offsetof(FrameUniform, pad3) == 540);

inline constexpr std::uint64_t FRAME_UNIFORM_SIZE = sizeof(FrameUniform);

namespace frame {

// The direction the camera looks along: yaw 0, pitch 0 looks along -z.
glm::vec3 camera_forward(float yaw, float pitch);

// The view matrix looking from the camera along its forward with +y up.
glm::mat4 view_matrix(const Camera& camera);

}  // namespace frame

}  // namespace tarnwick::render
