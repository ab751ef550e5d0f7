#pragma once
// The physics world of one scene over the rigid-body engine: static ground
// (scene shapes, the terrain height field, blockers), the bodies of actors,
// characters and cars, the height queries, and the fixed step that keeps
// them in line with the World's entities and reports sensor touches.
//
// The physics world never logs: what it refuses or cannot use becomes a
// sentence in `messages`, which the game takes into its own log.

#include <compare>
#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnwick/asset/collision.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/instances/instances.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::world {
class World;
}

namespace tarnwick::physics {

using ecs::Entity;
using vehicle::GroundHit;
using vehicle::GroundSurface;

inline constexpr float STEP_SECONDS = 1.0f / 60.0f;
inline constexpr float GRAVITY = 9.81f;
// Positions, sizes and offsets are accepted only within this distance of
// the origin on every axis.
inline constexpr float LARGEST_COORDINATE = 1'000'000.0f;
// How far down the height queries look.
inline constexpr float HEIGHT_QUERY_REACH = 10'000.0f;

// A rotation and a translation.
struct Pose {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 translation{0.0f};
  friend bool operator==(const Pose&, const Pose&) = default;
};

// Handles are never reused, so a stale one finds nothing.
struct ColliderHandle {
  std::uint64_t id = 0;
  friend auto operator<=>(ColliderHandle, ColliderHandle) = default;
};
struct BodyHandle {
  std::uint64_t id = 0;
  friend auto operator<=>(BodyHandle, BodyHandle) = default;
};

struct ColliderHandleHash {
  std::size_t operator()(ColliderHandle h) const noexcept { return std::hash<std::uint64_t>{}(h.id); }
};

// The settings of the character move; all lengths absolute, in metres.
struct ControllerSettings {
  float offset = 0.02f;  // gap kept between the capsule and what it touches
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  bool slide = true;
  bool autostep = true;
  float autostep_height = 0.6f;
  float autostep_min_width = 0.1f;
  bool autostep_onto_dynamic = false;
  float max_slope_climb = std::numbers::pi_v<float> / 4.0f;
  float min_slope_slide = 0.8726646f;  // 50 degrees
  std::optional<float> snap_to_ground = 0.2f;
  float normal_nudge = 0.0001f;
};

enum class ActorShape : std::uint32_t { box = 0, capsule = 1 };
enum class ActorMode : std::uint32_t { solid = 0, dynamic = 1, sensor = 2 };

// An actor's collider, from the actor file's `collider` line.
struct ActorCollider {
  ActorShape shape = ActorShape::box;
  // A box's full width, height and length; a capsule's radius and full
  // height (the third value is not used).
  glm::vec3 size{1.0f};
  ActorMode mode = ActorMode::solid;
  float mass = 0.0f;   // kg, for mode dynamic
  glm::vec3 at{0.0f};  // offset from the entity's origin
  friend bool operator==(const ActorCollider&, const ActorCollider&) = default;
};

// An actor moved by the character controller: an upright capsule whose
// bottom sits at the entity's origin.
struct Character {
  float radius = 0.3f;
  float height = 1.8f;  // full height
  friend bool operator==(const Character&, const Character&) = default;
};

// One touch of a sensor beginning or ending.
struct TouchEvent {
  Entity sensor;  // owns the sensor collider
  Entity other;   // owns the other collider
  bool began = false;
  friend bool operator==(const TouchEvent&, const TouchEvent&) = default;
};

enum class CharacterState : std::uint8_t { airborne = 0, grounded = 1, none = 2 };

// One per entity that has a body.
struct BodyEntry {
  std::vector<ColliderHandle> colliders;  // in the order made
  // Dynamic for cars and dynamic actors; otherwise the actor's mode (solid
  // when it has no ActorCollider).
  ActorMode kind = ActorMode::solid;
  ColliderHandle collider;      // the character's capsule, else the actor collider
  float vertical_speed = 0.0f;  // m/s, positive up
  CharacterState character = CharacterState::none;
  BodyHandle body;
  // The Transform's pose when body and entity were last brought into line;
  // for a character, the translation the step last moved it to.
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 translation{0.0f};
  // A Transform pose refused as out of bounds, so that it is reported once.
  std::optional<Pose> refused;
};

// A car's velocities between steps.
struct CarEntry {
  glm::vec3 vehicle_linear{0.0f};  // the vehicle's own, after its last step
  glm::vec3 vehicle_angular{0.0f};
  glm::vec3 set_linear{0.0f};  // set on the engine body for the engine step
  glm::vec3 set_angular{0.0f};
  bool stopped = false;  // the dynamics once gave no answer; never cleared
};

struct ColliderOwner {
  Entity entity;
  bool sensor = false;
};

// What the tests and tools may read about a body.
enum class BodyType : std::uint8_t { dynamic, kinematic };
struct BodyInfo {
  BodyType type = BodyType::dynamic;
  Pose pose;                        // of the entity's origin (a car's own frame)
  glm::vec3 linear_velocity{0.0f};  // of the centre of mass
  glm::vec3 angular_velocity{0.0f};
  Pose next;                       // a kinematic body's target for the next engine step
  float mass = 0.0f;               // 0 for a kinematic body
  glm::vec3 centre_of_mass{0.0f};  // in the body's frame
  glm::vec3 inertia{0.0f};         // principal, about the body's axes
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  bool gravity = true;
  bool may_sleep = true;
  bool continuous = false;
  bool sleeping = false;
};

enum class ShapeKind : std::uint8_t { box, rounded_box, capsule, height_field, convex_hull, triangle_mesh };
struct ColliderInfo {
  ShapeKind shape = ShapeKind::box;
  glm::vec3 half_extents{0.0f};  // a box's; a rounded box's inner ones
  float radius = 0.0f;           // a capsule's radius or a rounded box's border
  float half_height = 0.0f;      // a capsule's half segment
  Pose pose;                     // on its body, or in the world when static
  std::optional<BodyHandle> body;
  float friction = 0.0f;
  float restitution = 0.0f;
  bool sensor = false;
  bool events = false;  // reports touches
};

// An engine shape made from a scene's collision shape; shared by every
// instance that uses the same shape at the same scale.
class Shape;
using SharedShape = std::shared_ptr<Shape>;

struct Engine;

class PhysicsWorld {
 public:
  PhysicsWorld();
  ~PhysicsWorld();
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  ControllerSettings controller;
  // The ground surface at a world point, when the scene has a surfaces grid.
  std::function<GroundSurface(glm::vec3)> surface_at;
  std::unordered_map<ColliderHandle, ColliderOwner, ColliderHandleHash> collider_owners;
  std::vector<ColliderHandle> pending_owner_removals;
  std::map<Entity, BodyEntry> entity_bodies;
  // The entries of characters and of dynamic bodies (cars, dynamic actors),
  // in the same order: the passes that move bodies or write them back
  // visit only these, not every resting actor.
  std::map<Entity, BodyEntry*> moving_bodies;
  std::map<Entity, CarEntry> cars;
  std::vector<std::string> messages;

  // Installs the ground-surface lookup that the wheel probes ask.
  void set_ground_surfaces(std::function<GroundSurface(glm::vec3)> lookup) { surface_at = std::move(lookup); }

  // Heights below the point: of the terrain only, or of anything solid.
  std::optional<float> surface_height(glm::vec3 point) const;
  std::optional<float> ground_height(glm::vec3 point) const;
  // The same, leaving out the entity's own body: what a thing stands on.
  std::optional<float> ground_height(glm::vec3 point, Entity leaving_out) const;
  // The lowest point of the static ground (scene shapes, terrain,
  // blockers); none when there is none.
  std::optional<float> lowest_ground() const;

  // A fixed collider for each scene instance that has a collision shape,
  // placed at the instance's transform (instances that use one shape at
  // nearly one scale share the built shape), then the terrain height field.
  // What can't be placed becomes a sentence in `messages`.
  void add_scene_collision(const asset::SceneCollision& collision, const instances::SceneInstances& instances);

  // Moves the entity's body to the translation at once; the caller moves the
  // entity's Transform to match. An entity without a body is ignored.
  void teleport(Entity entity, glm::vec3 translation);

  std::optional<BodyInfo> body_info(BodyHandle body) const;
  std::optional<ColliderInfo> collider_info(ColliderHandle collider) const;
  bool contains(ColliderHandle collider) const;

  Engine& engine() { return *engine_; }
  const Engine& engine() const { return *engine_; }

 private:
  std::unique_ptr<Engine> engine_;
};

// The scene's collision shape scaled per axis, or none with a sentence in
// `messages` when it cannot be used.
SharedShape build_collision_shapes(const asset::CollisionShape& shape, glm::vec3 scale,
                                   std::vector<std::string>& messages);

// One static collider per scene instance; none for a pose out of bounds.
std::optional<ColliderHandle> insert_static_collider(PhysicsWorld& world, const SharedShape& shape, Pose pose);

// The terrain height field: heights row after row (rows along z, columns
// along x), its first sample at (x0, z0).
std::optional<ColliderHandle> add_static_collider(PhysicsWorld& world, const asset::HeightField& grid);

// One blocker box of full lengths `size`, turned by yaw (radians) about +y.
std::optional<ColliderHandle> add_blockers(PhysicsWorld& world, glm::vec3 position, glm::vec3 size, float yaw);

// A ray down to the ground for the vehicle step, leaving out sensors and
// the car's own body.
class WheelProbe final : public vehicle::GroundQuery {
 public:
  WheelProbe(const PhysicsWorld& world, std::optional<BodyHandle> excluded) : world_(world), excluded_(excluded) {}
  std::optional<GroundHit> cast(glm::vec3 origin, glm::vec3 direction, float max_distance) const override;

 private:
  const PhysicsWorld& world_;
  std::optional<BodyHandle> excluded_;
};

// One physics step: new and gone entities, moves made through Transforms,
// the cars' dynamics, the engine step, the characters, the write-back and
// the touch events.
void step(PhysicsWorld& physics, world::World& world);

// Adds the "physics" system, which steps the shared physics world, to the
// second stage of the world's schedule.
void add_system(world::World& world, std::shared_ptr<PhysicsWorld> physics);

// "[x, y, z]" with each number in its shortest decimal form.
std::string format_vector(glm::vec3 v);

}  // namespace tarnwick::physics
