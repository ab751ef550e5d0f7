// One physics step, in passes: gone entities, new actors, new cars, moves
// made through Transforms, the cars' dynamics, the engine step, the cars'
// velocities after it, the characters, the write-back, the touch events and
// the owner upkeep. Each pass collects what it visits before changing it.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glm/geometric.hpp>
#include <iterator>
#include <map>

#include "car_sweep.h"
#include "engine.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/world.h"

namespace tarnwick::physics {

namespace {

using world::transform::Transform;
using world::transform::Walk;

// 9.81 m/s^2 over one step, as a 32-bit float.
inline constexpr float GRAVITY_PER_STEP = 0.16350001f;
// The limit on a character's downward speed in move_characters, in metres per second. At about
// 0.1635 gained per step, free fall reaches it after some 306 steps.
inline constexpr float FASTEST_FALL = 50.0f;

// Zero and negative values are refused as well as those out of bounds, and a NaN fails the
// comparison too.
bool usable_size(float v) { return within_bounds(v) && v > 0.0f; }

// A pose from a Transform, when it can be used.
std::optional<Pose> usable_pose(const Transform& t) {
  // The pose takes the rotation that unit gives back, which may differ from the Transform's own in
  // its last bits. Callers therefore record the Transform's raw values, not this pose, when they
  // want to detect later changes.
  const auto q = unit(t.rotation);
  if (!q || !within_bounds(t.translation)) return std::nullopt;
  return Pose{*q, t.translation};
}

// Bytes are compared because a NaN is not equal to itself: with == a refused pose holding one
// would look new on each step and be reported again.
bool same_bits(const Pose& a, const Transform& t) {
  return std::memcmp(&a.rotation, &t.rotation, sizeof a.rotation) == 0 &&
         std::memcmp(&a.translation, &t.translation, sizeof a.translation) == 0;
}

SharedShape box_shape(glm::vec3 half) {
  auto s = std::make_shared<Shape>();
  s->kind = ShapeKind::box;
  s->shape = std::make_unique<btBoxShape>(bt(half));
  return s;
}

// A box of the inner half extents grown by the border on every side, its
// edges and corners rounded with the border's radius.
SharedShape rounded_box_shape(glm::vec3 inner, float border) {
  auto s = std::make_shared<Shape>();
  s->kind = ShapeKind::rounded_box;
  // Bullet counts a box's margin inside its half extents, and setMargin keeps the outer size.
  // Passing inner plus border thus leaves a core of the inner size with the border around it.
  auto box = std::make_unique<btBoxShape>(bt(inner + glm::vec3(border)));
  box->setMargin(border);
  s->shape = std::move(box);
  return s;
}

SharedShape capsule_shape(float radius, float half_height) {
  auto s = std::make_shared<Shape>();
  s->kind = ShapeKind::capsule;
  // Bullet wants the whole distance between the centres of the two end spheres, along y, hence the
  // doubling.
  s->shape = std::make_unique<btCapsuleShape>(radius, 2.0f * half_height);
  return s;
}

ColliderSettings capsule_collider(float radius, float height, glm::vec3 at, float friction) {
  // Half the length of the straight part: radius 0.4 and height 2 give 0.6. A height below twice
  // the radius gives 0, a plain sphere that is then taller than the height asked for.
  const float h = std::max(0.0f, height * 0.5f - radius);
  ColliderSettings c;
  c.shape = capsule_shape(radius, h);
  // Lifts the capsule so that its lowest point sits at `at`; with radius 0.4 and h 0.6 its centre
  // is 1.0 above it.
  c.local.translation = at + glm::vec3(0.0f, h + radius, 0.0f);
  c.friction = friction;
  c.info.shape = ShapeKind::capsule;
  c.info.radius = radius;
  c.info.half_height = h;
  return c;
}

// Either pointer may be null, and only the components present are checked. The pose is checked
// last, so a true result also means that usable_pose gives a value for the same Transform.
bool actor_fits(const ActorCollider* a, const Character* c, const Transform& t) {
  if (a) {
    if (a->shape == ActorShape::box) {
      if (!usable_size(a->size.x) || !usable_size(a->size.y) || !usable_size(a->size.z)) return false;
    } else if (a->shape == ActorShape::capsule) {
      // A capsule keeps its radius in x and its height in y; z is not read, so it may hold
      // anything.
      if (!usable_size(a->size.x) || !usable_size(a->size.y)) return false;
    } else {
      // Refusing values outside the enum lets add_new_actors treat whatever is not a box as a
      // capsule.
      return false;
    }
    // The mass counts for dynamic bodies only; a solid or a sensor may have a mass of zero.
    if (a->mode == ActorMode::dynamic) {
      if (!usable_size(a->mass)) return false;
    } else if (a->mode != ActorMode::solid && a->mode != ActorMode::sensor) {
      return false;
    }
    if (!within_bounds(a->at)) return false;
  }
  if (c && (!usable_size(c->radius) || !usable_size(c->height))) return false;
  return usable_pose(t).has_value();
}

// Pass 1.
void drop_gone_entities(PhysicsWorld& physics, world::World& world) {
  std::vector<Entity> gone;
  for (const auto& [e, entry] : physics.entity_bodies)
    if (!world.alive(e)) gone.push_back(e);
  for (Entity e : gone) {
    auto it = physics.entity_bodies.find(e);
    const BodyEntry& entry = it->second;
    // The owners outlive the body until the end of the step, because send_touches still needs them
    // to name the gone entity in the events for touches that ended.
    physics.pending_owner_removals.insert(physics.pending_owner_removals.end(), entry.colliders.begin(),
                                          entry.colliders.end());
    physics.engine().remove_body(entry.body);
    // moving_bodies points into entity_bodies, so its pointer goes before the entry it refers to.
    // That entry is erased last, since `entry` is a reference to it.
    physics.moving_bodies.erase(e);
    physics.entity_bodies.erase(it);
  }
}

// Whether the map holds the entity; `near` is where the last search ended.
// The store gives entities mostly in the order they were made, which is
// the map's order, so the next one is usually a step on.
bool holds(const std::map<Entity, BodyEntry>& map, std::map<Entity, BodyEntry>::const_iterator& near, Entity e) {
  // Tries at most two steps forward. With keys 2, 5 and 9 and `near` at 2, a search for 9 ends
  // here without a lookup from the root.
  for (int i = 0; i < 2 && near != map.end() && near->first < e; ++i) ++near;
  // True when `near` is the first key not below e, just what lower_bound would return. The check
  // on the previous key catches an entity that comes before the place where the last search ended.
  const bool found_there = (near == map.end() || !(near->first < e)) &&
                           (near == map.begin() || std::prev(near)->first < e);
  if (!found_there) near = map.lower_bound(e);
  return near != map.end() && near->first == e;
}

// Pass 2.
void add_new_actors(PhysicsWorld& physics, world::World& world) {
  std::vector<Entity> fresh;
  auto near = physics.entity_bodies.cbegin();
  world.each<Transform, world::Optional<ActorCollider>, world::Optional<Character>>(
      [&](Entity e, Transform&, ActorCollider* a, Character* c) {
        // Entities with a Transform alone are visited too, with both pointers null, so they have
        // to be filtered out here.
        if ((a || c) && !holds(physics.entity_bodies, near, e)) fresh.push_back(e);
      });
  for (Entity e : fresh) {
    const Transform* t = world.get<Transform>(e);
    const ActorCollider* a = world.get<ActorCollider>(e);
    const Character* c = world.get<Character>(e);
    if (!t || (!a && !c)) continue;
    if (!actor_fits(a, c, *t)) {
      physics.messages.push_back(
          fmt::format("an actor at {} is out of bounds, and collides with nothing", format_vector(t->translation)));
      // Without these components the entity no longer matches the query above, so the message is
      // given once and not on each step.
      world.remove<ActorCollider>(e);
      world.remove<Character>(e);
      continue;
    }
    // A character with no ActorCollider counts as solid and so gets a kinematic body.
    const ActorMode mode = a ? a->mode : ActorMode::solid;
    BodySettings body;
    body.pose = *usable_pose(*t);
    std::vector<ColliderSettings> list;
    if (a) {
      const float friction = mode == ActorMode::dynamic ? 0.9f : 0.5f;
      ColliderSettings col;
      if (a->shape == ActorShape::box) {
        col.shape = box_shape(a->size * 0.5f);
        col.local.translation = a->at;
        col.friction = friction;
        col.info.shape = ShapeKind::box;
        col.info.half_extents = a->size * 0.5f;
      } else {
        col = capsule_collider(a->size.x, a->size.y, a->at, friction);
      }
      col.sensor = mode == ActorMode::sensor;
      list.push_back(std::move(col));
    }
    // The character's capsule goes in last, with its foot at the entity's origin. The code below
    // relies on that order when it takes made.back() as the capsule.
    if (c) list.push_back(capsule_collider(c->radius, c->height, glm::vec3(0.0f), 0.5f));

    if (mode == ActorMode::dynamic) {
      body.type = BodyType::dynamic;
      body.linear_damping = 0.05f;
      body.angular_damping = 0.6f;
      body.continuous = true;
      body.mass = a->mass;
      // Dynamic mode implies an ActorCollider, whose collider is first in the list; the centre of
      // mass is put at its middle, not at the entity's origin.
      body.centre = list.front().local.translation;
    } else {
      body.type = BodyType::kinematic;
    }
    std::vector<ColliderHandle> made;
    const BodyHandle handle = physics.engine().add_body(body, list, made);

    BodyEntry entry;
    entry.colliders = made;
    entry.kind = mode;
    entry.collider = made.back();  // the character's capsule, else the actor collider
    entry.character = c ? CharacterState::airborne : CharacterState::none;
    entry.body = handle;
    // The raw Transform values, not the pose given to the engine: follow_transform_moves compares
    // them exactly, and a renormalised rotation would look like a move in this very step.
    entry.rotation = t->rotation;
    entry.translation = t->translation;
    // Ownership is kept per collider, so a character's capsule is no sensor even when its actor
    // collider is one.
    if (a) physics.collider_owners[made.front()] = ColliderOwner{e, mode == ActorMode::sensor};
    if (c) physics.collider_owners[made.back()] = ColliderOwner{e, false};
    auto placed = physics.entity_bodies.emplace(e, std::move(entry)).first;
    // A std::map never moves its elements, so this pointer holds until the entry is erased. Solids
    // and sensors without a character are left out, and the passes over moving_bodies skip them.
    if (c || mode == ActorMode::dynamic) physics.moving_bodies.emplace(e, &placed->second);
  }
}

// Pass 3.
void add_new_cars(PhysicsWorld& physics, world::World& world) {
  std::vector<Entity> fresh;
  world.each<car::Car, Transform>([&](Entity e, car::Car&, Transform&) {
    // An entity that already has a body is passed over, including one that add_new_actors made
    // earlier in this step.
    if (!physics.entity_bodies.contains(e)) fresh.push_back(e);
  });
  for (Entity e : fresh) {
    const Transform* t = world.get<Transform>(e);
    const car::Car* c = world.get<car::Car>(e);
    if (!t || !c) continue;
    const auto pose = usable_pose(*t);
    if (!pose) {
      physics.messages.push_back(
          fmt::format("a car at {} is out of bounds, and was left out", format_vector(t->translation)));
      world.remove<car::Car>(e);
      continue;
    }
    const vehicle::VehicleSpec& spec = c->vehicle.spec;
    const car::Material material = car::car_material(spec.mass);
    std::vector<ColliderSettings> list;
    for (const car::CarBox& box : car::car_boxes(spec)) {
      ColliderSettings col;
      const glm::vec3 half = box.half_extents();
      if (box.rounded) {
        // The floor of 0.01 keeps a thin box from getting a zero or negative core. With a border
        // of 0.08, a half extent of 0.05 becomes 0.01, and the finished box is 0.09 there, a
        // little larger than asked.
        const glm::vec3 inner = glm::max(half - glm::vec3(car::BORDER_RADIUS), glm::vec3(0.01f));
        col.shape = rounded_box_shape(inner, car::BORDER_RADIUS);
        col.info.shape = ShapeKind::rounded_box;
        col.info.half_extents = inner;
        col.info.radius = car::BORDER_RADIUS;
      } else {
        col.shape = box_shape(half);
        col.info.shape = ShapeKind::box;
        col.info.half_extents = half;
      }
      col.local.translation = box.centre();
      col.friction = material.friction;
      col.restitution = material.restitution;
      list.push_back(std::move(col));
    }
    BodySettings body;
    body.type = BodyType::dynamic;
    body.pose = *pose;
    // The vehicle is built with GRAVITY and applies it in its own step; gravity from the engine
    // would count twice.
    body.gravity = false;
    body.may_sleep = false;
    body.continuous = true;
    body.mass = spec.mass;
    // Mass, centre and inertia come from the spec and not from the collision boxes, so that the
    // engine's body agrees with the vehicle's dynamics. The inertia is about x, y and z in that
    // order.
    body.centre = spec.centre;
    body.inertia = glm::vec3(spec.pitch_inertia, spec.yaw_inertia, spec.roll_inertia);
    std::vector<ColliderHandle> made;
    const BodyHandle handle = physics.engine().add_body(body, list, made);

    BodyEntry entry;
    entry.colliders = made;
    entry.kind = ActorMode::dynamic;
    entry.collider = made.front();
    entry.character = CharacterState::none;
    entry.body = handle;
    entry.rotation = t->rotation;
    entry.translation = t->translation;
    for (ColliderHandle h : made) physics.collider_owners[h] = ColliderOwner{e, false};
    auto placed = physics.entity_bodies.emplace(e, std::move(entry)).first;
    physics.moving_bodies.emplace(e, &placed->second);
    physics.cars[e] = CarEntry{};
  }
}

// Pass 4.
void follow_transform_moves(PhysicsWorld& physics, world::World& world) {
  Engine& engine = physics.engine();
  for (auto& [e, entry] : physics.entity_bodies) {
    const Transform* t = world.get<Transform>(e);
    if (!t) continue;
    // Exact comparison is meant: the entry holds the values last taken from or written to the
    // Transform, so a difference shows that something else changed it. A NaN always differs and
    // goes on to be refused below.
    const bool translation_differs = t->translation != entry.translation;
    if (!translation_differs && t->rotation == entry.rotation) continue;
    BodyRecord* body = engine.body(entry.body);
    if (!body) continue;
    const auto pose = usable_pose(*t);
    if (!pose) {
      // Told once for each pose refused; the body stays where it was.
      if (!entry.refused || !same_bits(*entry.refused, *t)) {
        physics.messages.push_back(
            fmt::format("a move to {} is out of bounds, and was ignored", format_vector(t->translation)));
        entry.refused = Pose{t->rotation, t->translation};
      }
      continue;
    }
    // An accepted move forgets the refused one, so the same bad pose is reported again if it comes
    // back later.
    entry.refused.reset();
    entry.rotation = t->rotation;
    entry.translation = t->translation;
    if (entry.character != CharacterState::none) {
      // Turning a character does not reach its body, which keeps its own rotation; only a changed
      // position is a teleport, and that also ends any fall or jump.
      if (translation_differs) {
        const Pose now = engine.pose(*body);
        engine.set_pose_now(*body, Pose{now.rotation, pose->translation});
        entry.vertical_speed = 0.0f;
      }
    } else if (entry.kind == ActorMode::dynamic) {
      engine.set_pose_now(*body, *pose);
      // For a car this comes before drive_cars, which reads the velocities back, so its dynamics
      // start from rest at the new pose in the same step.
      engine.set_velocities(*body, glm::vec3(0.0f), glm::vec3(0.0f));
    } else {
      // The pose is a target for the engine step that follows, so a kinematic body gets there
      // within this step.
      engine.set_next(*body, *pose);
    }
  }
}

// Pass 5.
void drive_cars(PhysicsWorld& physics, world::World& world) {
  Engine& engine = physics.engine();
  for (auto& [e, car_entry] : physics.cars) {
    auto it = physics.entity_bodies.find(e);
    if (it == physics.entity_bodies.end()) continue;
    car::Car* c = world.get<car::Car>(e);
    BodyRecord* body = engine.body(it->second.body);
    if (!c || !body) continue;

    // The state is read from the engine each time, so whatever contacts did to the body in the
    // last step feeds into the dynamics.
    const Pose pose = engine.pose(*body);
    vehicle::BodyState state;
    state.rotation = pose.rotation;
    state.position = pose.translation;
    state.linear_velocity = engine.linear_velocity(*body);
    state.angular_velocity = engine.angular_velocity(*body);
    // Copied because c->vehicle.step writes its result into `state`, and velocities_between needs
    // the pose from both before and after.
    const vehicle::BodyState before = state;

    const vehicle::DriveControls applied =
        vehicle::driver::step(c->driver, c->controls, c->vehicle, state, GRAVITY, STEP_SECONDS);
    const WheelProbe probe(physics, it->second.body);
    c->vehicle.step(state, applied, probe, STEP_SECONDS);
    c->applied = applied;

    // A rotation that is not a number is no answer either: the body could
    // not be placed with it.
    if (!finite(state.position) || !finite(state.linear_velocity) || !finite(state.angular_velocity) ||
        !unit(state.rotation)) {
      // `stopped` stays set once the car drives again, since the code below leaves it alone, so a
      // second failure is silent.
      if (!car_entry.stopped)
        physics.messages.emplace_back("a car's dynamics gave no answer for a step, so it was stopped");
      // The spec is copied out first because the assignment replaces the vehicle that holds it.
      // The driver and the controls are kept.
      vehicle::VehicleSpec spec = c->vehicle.spec;
      c->vehicle = vehicle::Vehicle(std::move(spec), GRAVITY);
      engine.set_velocities(*body, glm::vec3(0.0f), glm::vec3(0.0f));
      car_entry = CarEntry{};
      car_entry.stopped = true;
      continue;
    }
    const glm::quat advanced = *unit(state.rotation);
    // The engine gets the velocities that carry the body from the old pose to the new one in one
    // step, not the vehicle's own: 0.1 m in 1/60 s is 6 m/s.
    const car::Velocities v = car::velocities_between(before.rotation, before.position, advanced, state.position,
                                                      c->vehicle.spec.centre, STEP_SECONDS);
    engine.set_velocities(*body, v.linear, v.angular);
    car_entry.vehicle_linear = state.linear_velocity;
    car_entry.vehicle_angular = state.angular_velocity;
    car_entry.set_linear = v.linear;
    car_entry.set_angular = v.angular;
  }
}

// Pass 7.
void keep_car_velocities(PhysicsWorld& physics) {
  Engine& engine = physics.engine();
  for (auto& [e, car_entry] : physics.cars) {
    auto it = physics.entity_bodies.find(e);
    if (it == physics.entity_bodies.end()) continue;
    BodyRecord* body = engine.body(it->second.body);
    if (!body) continue;
    // Adds what the engine step changed to the vehicle's own velocity. With 10 from the vehicle,
    // 9.9 set and 7.9 left after a contact, the result is 10 + (7.9 - 9.9) = 8; with no change it
    // is 10 again.
    const glm::vec3 linear = car_entry.vehicle_linear + (engine.linear_velocity(*body) - car_entry.set_linear);
    const glm::vec3 angular = car_entry.vehicle_angular + (engine.angular_velocity(*body) - car_entry.set_angular);
    engine.set_velocities(*body, linear, angular);
  }
}

// Pass 8.
void move_characters(PhysicsWorld& physics, world::World& world) {
  Engine& engine = physics.engine();
  for (auto& [e, moving] : physics.moving_bodies) {
    BodyEntry& entry = *moving;
    if (entry.character == CharacterState::none) continue;
    BodyRecord* body = engine.body(entry.body);
    const ColliderRecord* capsule = engine.collider(entry.collider);
    if (!body || !capsule) continue;

    Walk walk;
    if (const Walk* w = world.get<Walk>(e)) walk = *w;
    // A walk that is not a number moves nothing that way.
    if (!finite(walk.x)) walk.x = 0.0f;
    if (!finite(walk.y)) walk.y = 0.0f;
    if (!finite(walk.z)) walk.z = 0.0f;

    // A jump starts only from the ground; an upward walk in the air is ignored.
    if (walk.y > 0.0f && entry.character == CharacterState::grounded) entry.vertical_speed = walk.y;
    // Gravity applies on the ground too, so a standing character tries to move slightly down each
    // step, and a jump at 5 starts at 4.8365.
    const float v = std::max(entry.vertical_speed - GRAVITY_PER_STEP, -FASTEST_FALL);
    ControllerSettings settings = physics.controller;
    // Snapping would pull a rising character back to the ground. `settings` is a copy, so the
    // shared controller keeps its value.
    if (v > 0.0f) settings.snap_to_ground.reset();
    const glm::vec3 desired(walk.x * STEP_SECONDS, v * STEP_SECONDS, walk.z * STEP_SECONDS);

    const CharacterMove move = move_character(engine, settings, capsule->info.radius, capsule->info.half_height,
                                              engine.collider_world_pose(*capsule), desired, entry.body);
    const bool grounded = move.grounded && v <= 0.0f;
    // Clearing the speed on the ground keeps it from building up while standing, so walking off an
    // edge starts a fall from rest.
    entry.vertical_speed = grounded ? 0.0f : v;
    entry.character = grounded ? CharacterState::grounded : CharacterState::airborne;

    const Pose now = engine.pose(*body);
    const glm::vec3 target = now.translation + move.translation;
    // The body stays put, though the vertical speed and the grounded state have already been
    // updated.
    if (!within_bounds(target)) continue;
    if (body->type == BodyType::kinematic)
      engine.set_next(*body, Pose{now.rotation, target});
    else
      engine.set_pose_now(*body, Pose{now.rotation, target});
    // Recorded at once for write_back, although a kinematic body only gets there in the next
    // engine step.
    entry.translation = target;
  }
}

// Pass 9.
void write_back(PhysicsWorld& physics, world::World& world) {
  Engine& engine = physics.engine();
  for (auto& [e, moving] : physics.moving_bodies) {
    BodyEntry& entry = *moving;
    Transform* t = world.get<Transform>(e);
    const BodyRecord* body = engine.body(entry.body);
    if (!t || !body) continue;
    if (entry.character != CharacterState::none) {
      // The position alone is written; the Transform's rotation is left to whoever sets it.
      t->translation = entry.translation;
    } else if (entry.kind == ActorMode::dynamic) {
      const Pose p = engine.pose(*body);
      t->rotation = p.rotation;
      t->translation = p.translation;
      // The entry gets the same values as the Transform, or follow_transform_moves would take this
      // write for a teleport in the next step and zero the velocities.
      entry.rotation = p.rotation;
      entry.translation = p.translation;
    }
  }
}

// Pass 10.
void send_touches(PhysicsWorld& physics, world::World& world) {
  Engine& engine = physics.engine();
  auto now = engine.find_touching();
  const auto& before = engine.touching;
  const auto send = [&](const std::pair<ColliderHandle, ColliderHandle>& pair, bool began) {
    auto a = physics.collider_owners.find(pair.first);
    auto b = physics.collider_owners.find(pair.second);
    if (a == physics.collider_owners.end() || b == physics.collider_owners.end()) return;
    // Each sensor of a pair sends its own event with itself first, so two touching sensors give
    // two events.
    if (a->second.sensor) world.send(TouchEvent{a->second.entity, b->second.entity, began});
    if (b->second.sensor) world.send(TouchEvent{b->second.entity, a->second.entity, began});
  };
  // Both sets are ordered by pair, so the events come in pair order.
  auto i = before.begin();
  auto j = now.begin();
  while (i != before.end() || j != now.end()) {
    // Merges the two sets: a pair only in `before` has ended, one only in `now` has begun, and one
    // in both sends nothing. From {A, B} to {B, C}, A ends and C begins.
    if (j == now.end() || (i != before.end() && *i < *j)) {
      send(*i++, false);
    } else if (i == before.end() || *j < *i) {
      send(*j++, true);
    } else {
      ++i;
      ++j;
    }
  }
  // Replaced only after the merge, since `before` is a reference to this set.
  engine.touching = std::move(now);
}

}  // namespace

// The order matters: car velocities are set before the engine step and corrected after it,
// characters move before the write-back, and owners are erased only once the touch events have
// used them.
void step(PhysicsWorld& physics, world::World& world) {
  drop_gone_entities(physics, world);
  add_new_actors(physics, world);
  add_new_cars(physics, world);
  follow_transform_moves(physics, world);
  drive_cars(physics, world);
  const CarSweep sweep = sweep_start(physics);
  physics.engine().step(STEP_SECONDS);
  sweep_finish(physics, sweep);
  keep_car_velocities(physics);
  move_characters(physics, world);
  write_back(physics, world);
  send_touches(physics, world);
  for (ColliderHandle h : physics.pending_owner_removals) physics.collider_owners.erase(h);
  physics.pending_owner_removals.clear();
}

}  // namespace tarnwick::physics
