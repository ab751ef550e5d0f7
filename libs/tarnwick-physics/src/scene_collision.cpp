// The scene's own collision: each collision shape placed at every scene
// instance that names it, built once per shape and scale, and the terrain.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <tuple>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "engine.h"
#include "tarnwick/physics/physics_world.h"

namespace tarnwick::physics {

namespace {

// An instance's transform as a scale per axis, a rotation and a translation.
struct Placement {
  glm::vec3 scale{1.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 translation{0.0f};
};

// The scale is the length of each axis column, the first negative when the
// axes are mirrored; the rotation is that of the axes divided by it.
Placement split(const instances::Matrix& m) {
  const glm::vec3 x(m[0], m[1], m[2]), y(m[4], m[5], m[6]), z(m[8], m[9], m[10]);
  Placement p;
  p.scale = {glm::length(x), glm::length(y), glm::length(z)};
  if (glm::dot(x, glm::cross(y, z)) < 0.0f) p.scale.x = -p.scale.x;
  p.rotation = glm::normalize(glm::quat_cast(glm::mat3(x / p.scale.x, y / p.scale.y, z / p.scale.z)));
  p.translation = {m[12], m[13], m[14]};
  return p;
}

bool degenerate(const Placement& p) {
  const float least = std::min({std::fabs(p.scale.x), std::fabs(p.scale.y), std::fabs(p.scale.z)});
  return !(least > 1e-6f) || !finite(p.scale) || !finite(p.rotation) || !finite(p.translation);
}

// A scale's bits with the lowest 11 rounded off, so that nearly equal
// scales share one built shape.
std::uint32_t rounded_bits(float scale) { return (std::bit_cast<std::uint32_t>(scale) + 1024u) >> 11; }

}  // namespace

void PhysicsWorld::add_scene_collision(const asset::SceneCollision& collision,
                                       const instances::SceneInstances& instances) {
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  std::map<Key, SharedShape> built;
  for (std::size_t i = 0; i < collision.instance_map.size(); ++i) {
    const std::uint32_t s = collision.instance_map[i];
    if (s == asset::NO_SHAPE) continue;
    const auto instance = static_cast<std::uint32_t>(i);
    const std::optional<instances::Matrix> transform = instances.transform(instance);
    if (!transform) {
      messages.push_back(fmt::format("collision names instance {}, which isn't there", instance));
      continue;
    }
    if (s >= collision.shapes.size()) {
      messages.push_back(fmt::format("instance {} names collision shape {}, but the scene has {}", instance, s,
                                     collision.shapes.size()));
      continue;
    }
    const Placement placement = split(*transform);
    if (degenerate(placement)) {
      messages.push_back(fmt::format("instance {} can't collide: its transform is degenerate", instance));
      continue;
    }
    const Key key{s, rounded_bits(placement.scale.x), rounded_bits(placement.scale.y),
                  rounded_bits(placement.scale.z)};
    auto found = built.find(key);
    if (found == built.end())
      found = built.emplace(key, build_collision_shapes(collision.shapes[s], placement.scale, messages)).first;
    if (found->second) insert_static_collider(*this, found->second, Pose{placement.rotation, placement.translation});
  }
  if (collision.height_field) add_static_collider(*this, *collision.height_field);
}

}  // namespace tarnwick::physics
