#pragma once
// The frame uniform of a camera that has not moved since the last frame,
// for tests that draw or shade one still view.

#include <glm/matrix.hpp>

#include <cstdint>

#include "tarnwick/render/frame.h"

namespace tarnwick::render::testing {

// Unjittered, last frame's matrix this frame's, width x height, with no sea;
// the sun, the time and the rest are the caller's.
inline FrameUniform still_frame(const Camera& camera, std::uint32_t width, std::uint32_t height) {
  const frame::CameraMatrices m = frame::camera_matrices(camera, width, height, 0);
  FrameUniform f;
  f.view_proj = m.unjittered_view_proj;
  f.unjittered_view_proj = m.unjittered_view_proj;
  f.prev_view_proj = m.unjittered_view_proj;
  f.inv_view_proj = glm::inverse(m.unjittered_view_proj);
  f.view = m.view;
  f.camera_position = camera.position;
  f.viewport = {static_cast<float>(width), static_cast<float>(height)};
  f.inv_viewport = 1.0f / f.viewport;
  f.near = camera.near;
  f.sea_level = frame::NO_SEA_LEVEL;
  return f;
}

}  // namespace tarnwick::render::testing
