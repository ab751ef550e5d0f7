#pragma once
// Scenes built in code for the physics tests: a World with the "physics"
// system, flat and sloped terrain grids, and mesh boxes and ramps.

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <limits>
#include <memory>
#include <vector>

#include "tarnwick/asset/collision.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/world.h"

namespace tarnwick::physics::testing {

using world::transform::Transform;
using world::transform::Walk;

// What the tests hand in where a place, a speed or a force is no number.
inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

inline Transform at(glm::vec3 p, glm::quat q = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
  Transform t;
  t.translation = p;
  t.rotation = q;
  return t;
}

// A square grid of columns x rows samples `spacing` apart, first sample at
// (x0, z0), every height h(column, row).
template <class F>
asset::HeightField grid(std::uint32_t columns, std::uint32_t rows, float spacing, float x0, float z0, F h) {
  asset::HeightField g;
  g.columns = columns;
  g.rows = rows;
  g.spacing_x = spacing;
  g.spacing_z = spacing;
  g.origin_x = x0;
  g.origin_z = z0;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c) g.heights.push_back(h(c, r));
  return g;
}

// Flat ground at height 0 from -half to +half on x and z.
inline asset::HeightField flat_grid(float half = 50.0f, float height = 0.0f) {
  const auto n = static_cast<std::uint32_t>(half * 2.0f / 2.0f) + 1;
  return grid(n, n, 2.0f, -half, -half, [=](std::uint32_t, std::uint32_t) { return height; });
}

// A closed box from lo to hi as a triangle mesh.
inline asset::CollisionShape box_mesh(glm::vec3 lo, glm::vec3 hi) {
  asset::CollisionShape s;
  for (int i = 0; i < 8; ++i) s.points.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
  s.triangles = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  return s;
}

// A ramp rising toward -z: from height 0 at z = z0 up at `degrees` over
// `length` (horizontal), then a flat top `top` long; `width` across x.
inline asset::CollisionShape ramp_mesh(float degrees, float z0, float length, float width, float top = 10.0f) {
  const float rise = length * std::tan(glm::radians(degrees));
  const float w = width * 0.5f;
  const float z1 = z0 - length;
  const float z2 = z1 - top;
  asset::CollisionShape s;
  s.points = {{-w, 0, z0},    {w, 0, z0},    {-w, rise, z1}, {w, rise, z1},
              {-w, rise, z2}, {w, rise, z2}, {-w, 0, z2},    {w, 0, z2}};
  // Slope, top, and the far wall down to the ground.
  s.triangles = {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}, {4, 5, 6}, {5, 7, 6}};
  return s;
}

// A World stepping a physics world through its "physics" system.
struct Scene {
  world::World world;
  std::shared_ptr<PhysicsWorld> physics = std::make_shared<PhysicsWorld>();

  Scene() { add_system(world, physics); }

  void steps(int n) {
    for (int i = 0; i < n; ++i) world.advance(1.0 / 60.0, world::Actions{});
  }

  PhysicsWorld& p() { return *physics; }

  const BodyEntry* entry(ecs::Entity e) const {
    auto it = physics->entity_bodies.find(e);
    return it == physics->entity_bodies.end() ? nullptr : &it->second;
  }
  std::optional<BodyInfo> body(ecs::Entity e) const {
    const BodyEntry* en = entry(e);
    return en ? physics->body_info(en->body) : std::nullopt;
  }
  glm::vec3 position(ecs::Entity e) { return world.get<Transform>(e)->translation; }
};

}  // namespace tarnwick::physics::testing
