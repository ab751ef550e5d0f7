#pragma once
// Getting out of the truck to walk as its driver, getting back in, and
// putting a car down at a kept place. Which of truck and walker hears the
// player is decided by the Idle marker: these move it between them.

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "tarnwick/ecs/entity.h"
#include "tarnwick/physics/physics_world.h"

namespace tarnwick::world {
class World;
}

namespace tarnwick::game::boarding {

// How far the walker may be from the truck (3-D) to get back in, as the
// app asks.
inline constexpr float REACH = 5.2f;
// A placed car is put this far above the kept height.
inline constexpr float PLACE_LIFT = 0.08f;

// Where the driver stands after getting out of a truck at this pose: 1.95 m
// to its left, 0.35 m up and 0.3 m towards its rear, turned by the truck's
// heading alone, so the walker stands upright however the truck leans.
physics::Pose walker_beside(const glm::quat& truck_rotation, glm::vec3 truck_translation);

// Whether a walker at `walker` is close enough to a truck at `truck` to get
// in; height counts, and exactly max_distance is close enough.
bool within_reach(glm::vec3 truck, glm::vec3 walker, float max_distance);

// The driver gets out: the walker is put beside the truck (its Transform,
// when it has one, and its body) and takes the input; the truck becomes
// Idle. False, with nothing changed, when the truck has no Transform.
bool get_out(world::World& world, physics::PhysicsWorld& physics, ecs::Entity truck, ecs::Entity walker);

// The walker gets back in when within max_distance of the truck: the truck
// takes the input and the walker becomes Idle where it stands. False, with
// nothing changed, when either lacks a Transform or it is too far.
bool get_back_in(world::World& world, ecs::Entity truck, ecs::Entity walker, float max_distance);

// Puts a car at `position` (0.08 m above it) facing `yaw_degrees`, at rest,
// its running lap no longer counting. Its body follows the Transform at the
// next physics step. An entity without a Transform is left as it is.
void place_car(world::World& world, ecs::Entity entity, glm::vec3 position, float yaw_degrees);

}  // namespace tarnwick::game::boarding
