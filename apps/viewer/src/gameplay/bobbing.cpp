#include "bobbing.h"

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace tarnwick::viewer::gameplay {

namespace {

constexpr float TWO_PI = 6.2831853f;
constexpr float ROLL = 0.05235988f;   // 3 degrees
constexpr float PITCH = 0.02617994f;  // 1.5 degrees
constexpr float HEAVE = 0.25f;        // metres

}  // namespace

namespace bobbing {

std::vector<std::pair<std::uint32_t, render::motion::Matrix>> instances_near(const render::motion::Motion& motion,
                                                                            float x, float z, float radius) {
  std::vector<std::pair<std::uint32_t, render::motion::Matrix>> out;
  for (std::uint32_t handle = 0; handle < motion.handle_count(); ++handle) {
    const std::optional<std::uint32_t> index = motion.instance_of(handle);
    if (!index) continue;
    const std::array<float, 4> sphere = motion.world_sphere(*index);
    if (!(std::hypot(sphere[0] - x, sphere[2] - z) <= radius)) continue;
    if (const auto transform = motion.transform(handle)) out.emplace_back(handle, *transform);
  }
  return out;
}

}  // namespace bobbing

Bobbing Bobbing::create(render::motion::Motion& motion, float x, float z, float radius, float height,
                        float amplitude) {
  Bobbing bobbing;
  bobbing.instances = bobbing::instances_near(motion, x, z, radius);
  bobbing.centre = {x, height, z};
  bobbing.amplitude = amplitude;
  for (const auto& [handle, rest] : bobbing.instances) {
    motion.set_movable(*motion.instance_of(handle), true);
    // Moving it must not take it out of the lighting volume.
    motion.set_stays_in_gi(handle, true);
  }
  return bobbing;
}

Bobbing Bobbing::create(render::Renderer& renderer, float x, float z, float radius, float height, float amplitude) {
  return create(renderer.gpu_scene().motion, x, z, radius, height, amplitude);
}

glm::mat4 Bobbing::pose_at(glm::vec3 centre, float t, float amplitude) {
  const float phase = TWO_PI * t;
  const float heave = std::sin(phase / 7.0f) * HEAVE * amplitude;
  const float roll = std::sin(phase / 9.0f) * ROLL * amplitude;
  const float pitch = std::sin(phase / 6.0f) * PITCH * amplitude;
  const glm::quat turn = glm::angleAxis(roll, glm::vec3(0, 0, 1)) * glm::angleAxis(pitch, glm::vec3(1, 0, 0));
  return glm::translate(glm::mat4(1.0f), centre + glm::vec3(0.0f, heave, 0.0f)) * glm::mat4_cast(turn) *
         glm::translate(glm::mat4(1.0f), -centre);
}

void Bobbing::update(render::motion::Motion& motion, float dt) {
  time += dt;
  const glm::mat4 pose = pose_at(centre, time, amplitude);
  for (const auto& [handle, rest] : instances) {
    const glm::mat4 moved = pose * glm::make_mat4(rest.data());
    render::motion::Matrix m;
    std::memcpy(m.data(), glm::value_ptr(moved), sizeof(m));
    motion.set_transform(handle, m);
  }
}

void Bobbing::update(render::Renderer& renderer, float dt) { update(renderer.gpu_scene().motion, dt); }

}  // namespace tarnwick::viewer::gameplay
