/*
 * Moves the player between a truck and a walking figure by swapping the Idle component: whichever
 * of the two carries Idle is not being controlled. Getting out puts the walker beside the truck
 * and marks the truck Idle, which driving_step reads as a truck waiting on its handbrake; getting
 * back in reverses the marks once the walker is close enough. place_car sets a car down somewhere
 * new.
 */
#include "tarnwick/game/boarding.h"

#include <cmath>

#include <glm/geometric.hpp>

#include "tarnwick/game/camera.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/game/race.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::boarding {

using world::input::Idle;
using world::transform::Transform;

// Turns the offset (-1.95, 0.35, 0.3) by the truck's yaw alone, so the walker stands upright on
// its left even when the truck leans. At yaw 0 that is 1.95 to the left and 0.3 behind its origin.
physics::Pose walker_beside(const glm::quat& truck_rotation, glm::vec3 truck_translation) {
  const float yaw = camera::euler_yxz(truck_rotation).x;
  const float s = std::sin(yaw), c = std::cos(yaw);
  physics::Pose pose;
  pose.rotation = glm::quat(std::cos(yaw / 2.0f), 0.0f, std::sin(yaw / 2.0f), 0.0f);
  pose.translation = truck_translation + glm::vec3(0.3f * s - 1.95f * c, 0.35f, 1.95f * s + 0.3f * c);
  return pose;
}

bool within_reach(glm::vec3 truck, glm::vec3 walker, float max_distance) {
  return glm::distance(truck, walker) <= max_distance;
}

bool get_out(world::World& world, physics::PhysicsWorld& physics, ecs::Entity truck, ecs::Entity walker) {
  const Transform* t = world.get<Transform>(truck);
  if (!t) return false;
  const physics::Pose pose = walker_beside(t->rotation, t->translation);
  if (Transform* w = world.get<Transform>(walker)) {
    w->rotation = pose.rotation;
    w->translation = pose.translation;
  }
  // The physics side is moved as well as the Transform, so both agree on where the walker is.
  physics.teleport(walker, pose.translation);
  world.remove<Idle>(walker);
  world.insert(truck, Idle{});
  return true;
}

bool get_back_in(world::World& world, ecs::Entity truck, ecs::Entity walker, float max_distance) {
  const Transform* t = world.get<Transform>(truck);
  const Transform* w = world.get<Transform>(walker);
  if (!t || !w) return false;
  // Checked before either Idle changes, so a refusal leaves both entities as they were.
  if (!within_reach(t->translation, w->translation, max_distance)) return false;
  world.remove<Idle>(truck);
  world.insert(walker, Idle{});
  return true;
}

void place_car(world::World& world, ecs::Entity entity, glm::vec3 position, float yaw_degrees) {
  Transform* t = world.get<Transform>(entity);
  if (!t) return;
  const float half = yaw_degrees * vehicle::DEG_TO_RAD * 0.5f;
  t->rotation = glm::quat(std::cos(half), 0.0f, std::sin(half), 0.0f);
  t->translation = glm::vec3(position.x, position.y + PLACE_LIFT, position.z);
  if (auto* car = world.get<physics::car::Car>(entity)) drive::put_at_rest(*car);
  if (auto* lap = world.get<race::Lap>(entity)) lap->moved_away();
}

}  // namespace tarnwick::game::boarding
