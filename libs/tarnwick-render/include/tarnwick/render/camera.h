#pragma once
// The main camera as a plain description: what a camera path or the game
// gives the renderer each frame, readable without linking the renderer.

#include <glm/vec3.hpp>

namespace tarnwick::render {

// The main camera, as the app gives it each frame.
struct Camera {
  glm::vec3 position{0.0f};  // metres
  float yaw = 0.0f;          // radians; 0 looks along -z
  float pitch = 0.0f;        // radians; positive looks up
  float fov_y = 1.0f;        // vertical field of view, radians
  float near = 0.1f;         // metres
};

}  // namespace tarnwick::render
