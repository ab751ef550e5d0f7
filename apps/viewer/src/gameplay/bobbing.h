#pragma once
// Scene instances around a point floating like moored boats (--bob): each
// slowly heaves, rolls and pitches about a common centre. Only renderer
// instances move, never game entities.

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "tarnwick/render/renderer.h"
#include "tarnwick/render/vg/motion.h"

namespace tarnwick::viewer::gameplay {

struct Bobbing {
  // Each instance handle with its resting world transform.
  std::vector<std::pair<std::uint32_t, render::motion::Matrix>> instances;
  glm::vec3 centre{0.0f};  // x, height, z
  float amplitude = 1.0f;  // scales all three motions
  float time = 0.0f;       // seconds

  // The instances near (x, z), made movable and kept in the lighting volume.
  static Bobbing create(render::motion::Motion& motion, float x, float z, float radius, float height, float amplitude);
  static Bobbing create(render::Renderer& renderer, float x, float z, float radius, float height, float amplitude);

  // The motion at `t` seconds: a heave every 7 s, a roll about z every 9 s
  // and a pitch about x every 6 s, turning about the centre; the identity
  // at t = 0.
  static glm::mat4 pose_at(glm::vec3 centre, float t, float amplitude);

  // Moves the clock on and every instance to the motion times its rest.
  void update(render::motion::Motion& motion, float dt);
  void update(render::Renderer& renderer, float dt);
};

namespace bobbing {

// Every instance, in handle order, whose world bounding sphere's centre lies
// within `radius` of (x, z) across the ground, with its current transform.
std::vector<std::pair<std::uint32_t, render::motion::Matrix>> instances_near(const render::motion::Motion& motion,
                                                                            float x, float z, float radius);

}  // namespace bobbing

}  // namespace tarnwick::viewer::gameplay
