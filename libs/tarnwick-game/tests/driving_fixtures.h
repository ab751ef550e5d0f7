#pragma once
// Tracks, trucks and worlds built in code for the driving, lap, boarding
// and camera tests.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "tarnwick/asset/collision.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/game/race.h"
#include "tarnwick/game/track.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::testing {

using world::transform::Transform;

inline Transform at(glm::vec3 p, glm::quat q = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
  Transform t;
  t.translation = p;
  t.rotation = q;
  return t;
}

inline glm::vec3 vec(const track::Vec3& v) { return {v[0], v[1], v[2]}; }
inline track::Vec3 arr(glm::vec3 v) { return {v.x, v.y, v.z}; }

inline track::TrackPoint point(glm::vec3 position, glm::vec3 left, float width = 5.0f) {
  track::TrackPoint p;
  p.position = arr(position);
  p.left = arr(left);
  p.left_width = width;
  p.right_width = width;
  return p;
}

inline track::Track built(std::vector<track::TrackPoint> points, std::vector<std::uint64_t> sectors = {},
                          std::string name = "test loop") {
  auto t = track::build(std::move(name), std::move(points), std::move(sectors));
  if (!t) std::abort();
  return *t;
}

// A circle of `count` points about (0, y, 0), driven anticlockwise seen
// from above: from (r, y, 0) towards -z first; its left is the inside.
inline track::Track circle(float radius, int count = 240, float width = 6.0f, float y = 0.0f) {
  std::vector<track::TrackPoint> points;
  for (int i = 0; i < count; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(count);
    points.push_back(point({radius * std::cos(a), y, -radius * std::sin(a)}, {-std::cos(a), 0.0f, std::sin(a)}, width));
  }
  return built(std::move(points));
}

// A rectangle `long_side` by `short_side`, its corners cut, a point every
// `spacing` metres along its straight sides: from (0, 0, 0) towards -z, then
// -x, +z and +x. Its left is the inside.
inline track::Track rectangle(float long_side, float short_side, float spacing, std::vector<std::uint64_t> sectors = {},
                              float width = 6.0f) {
  std::vector<track::TrackPoint> points;
  const auto side = [&](glm::vec3 from, glm::vec3 dir, glm::vec3 left, float length) {
    const int n = static_cast<int>(std::lround(length / spacing));
    for (int i = 0; i < n; ++i) points.push_back(point(from + dir * (spacing * static_cast<float>(i)), left, width));
  };
  side({0, 0, 0}, {0, 0, -1}, {-1, 0, 0}, long_side);
  side({0, 0, -long_side}, {-1, 0, 0}, {0, 0, 1}, short_side);
  side({-short_side, 0, -long_side}, {0, 0, 1}, {1, 0, 0}, long_side);
  side({-short_side, 0, 0}, {1, 0, 0}, {0, 0, -1}, short_side);
  return built(std::move(points), std::move(sectors));
}

// A truck with or without a transfer case.
inline vehicle::VehicleSpec truck_spec(bool four_wheel_drive) {
  vehicle::VehicleSpec spec;
  if (four_wheel_drive) {
    spec.front.driven = true;
    spec.transfer = vehicle::TransferSpec{};
  }
  return spec;
}

inline physics::car::Car truck(bool four_wheel_drive = true) {
  return physics::car::Car(vehicle::Vehicle(truck_spec(four_wheel_drive), physics::GRAVITY));
}

// A truck in third gear, a wheel spinning and the throttle down.
inline physics::car::Car moving_truck() {
  physics::car::Car car = truck();
  car.vehicle.gear = 3;
  car.vehicle.wheels[0].spin = 40.0f;
  car.controls.throttle = 1.0f;
  return car;
}

// A lap 12.5 s under way, the car's place on the track known.
inline race::Lap lap_under_way(const track::Track& track) {
  race::Lap lap(track);
  lap.running = true;
  lap.time = 12.5;
  lap.previous_along = 40.0f;
  lap.locate_hint = 4;
  return lap;
}

// A car put somewhere by hand: at rest in neutral, its lap still timed but
// no longer counting, its place on the track forgotten.
inline void expect_put_down(const physics::car::Car& car, const race::Lap& lap) {
  EXPECT_EQ(car.vehicle.gear, 0);
  EXPECT_EQ(car.vehicle.wheels[0].spin, 0.0f);
  EXPECT_EQ(car.controls, vehicle::DriveControls{});
  EXPECT_TRUE(lap.running);
  EXPECT_EQ(lap.time, 12.5);
  EXPECT_FALSE(lap.valid);
  EXPECT_FALSE(lap.previous_along);
  EXPECT_FALSE(lap.locate_hint);
}

inline world::Actions pressing(std::initializer_list<const char*> names) {
  world::Actions a;
  for (const char* n : names) a.pressed.insert(n);
  return a;
}

// A World whose first stage runs the "driving" system over a state the test
// can see; with `with_physics` also the physics step on flat ground, and the
// "racing" system.
struct DriveWorld {
  world::World world;
  drive::DrivingState state;
  std::shared_ptr<physics::PhysicsWorld> physics;
  race::RacingState racing;
  ecs::Entity truck_entity{};

  explicit DriveWorld(std::shared_ptr<const track::Track> track, bool with_physics = false,
                      std::shared_ptr<const ground::SurfaceGrid> grid = nullptr) {
    state = drive::driving_state(nullptr, std::nullopt, track, grid);
    world.schedule().add_system(0, "driving", [this](world::World& w) { drive::driving_step(state, w); });
    if (with_physics) {
      physics = std::make_shared<physics::PhysicsWorld>();
      physics::add_system(world, physics);
      racing.track = track;
      racing.off_road = grid != nullptr;
      world.schedule().add_system(2, "racing", [this](world::World& w) { race::racing_step(racing, w); });
    }
  }
  DriveWorld(const DriveWorld&) = delete;
  DriveWorld& operator=(const DriveWorld&) = delete;

  // The played truck, with a lap when the scene has a track.
  ecs::Entity add_truck(Transform pose, physics::car::Car car) {
    drive::Wheels wheels(car);
    if (state.track) {
      truck_entity = world.spawn(std::move(pose), std::move(car), std::move(wheels), race::Lap(*state.track));
    } else {
      truck_entity = world.spawn(std::move(pose), std::move(car), std::move(wheels));
    }
    state.truck = truck_entity;
    return truck_entity;
  }

  void step(const world::Actions& actions = {}) { world.advance(1.0 / 60.0, actions); }
  void steps(int n, const world::Actions& actions = {}) {
    for (int i = 0; i < n; ++i) step(actions);
  }

  physics::car::Car& car() { return *world.get<physics::car::Car>(truck_entity); }
  Transform& pose() { return *world.get<Transform>(truck_entity); }
  race::Lap& lap() { return *world.get<race::Lap>(truck_entity); }
};

// Flat terrain at height 0 from -half to +half on x and z, 4 m a sample.
inline asset::HeightField flat_ground(float half) {
  asset::HeightField g;
  const auto n = static_cast<std::uint32_t>(half * 2.0f / 4.0f) + 1;
  g.columns = n;
  g.rows = n;
  g.spacing_x = 4.0f;
  g.spacing_z = 4.0f;
  g.origin_x = -half;
  g.origin_z = -half;
  g.heights.assign(std::size_t{n} * n, 0.0f);
  return g;
}

}  // namespace tarnwick::game::testing
