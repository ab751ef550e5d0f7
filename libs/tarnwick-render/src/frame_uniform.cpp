/*
 * Turns a camera's yaw and pitch, in radians, into a unit forward vector and a right-handed view
 * matrix with +y up; zero angles look along -z.
 */
#include "tarnwick/render/frame_uniform.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace tarnwick::render::frame {

glm::vec3 camera_forward(float yaw, float pitch) {
  return {-std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch)};
}

glm::mat4 view_matrix(const Camera& camera) {
  const glm::vec3 forward = camera_forward(camera.yaw, camera.pitch);
  return glm::lookAtRH(camera.position, camera.position + forward, glm::vec3(0.0f, 1.0f, 0.0f));
}

}  // namespace tarnwick::render::frame
