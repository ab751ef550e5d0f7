// Steps per second of a truck lapping a track under the autopilot: the
// "driving", "physics" and "racing" systems of one World step, beside the
// vehicle library's bare step (driver and Vehicle::step on a flat plane)
// and beside the driving and racing systems alone. The play target for a
// whole gameplay step is at least 1,000 steps a second on one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "tarnwick/game/drive.h"
#include "tarnwick/game/race.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/vehicle/driver.h"
#include "tarnwick/world/world.h"
// The vehicle library's own flat ground, as its benchmark and tests use it.
#include "../../tarnwick-vehicle/tests/ground.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::game;

std::shared_ptr<const track::Track> ring(float radius, int count) {
  std::vector<track::TrackPoint> points;
  for (int i = 0; i < count; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(count);
    track::TrackPoint p;
    p.position = {radius * std::cos(a), 0.0f, -radius * std::sin(a)};
    p.left = {-std::cos(a), 0.0f, std::sin(a)};
    p.left_width = 8;
    p.right_width = 8;
    points.push_back(p);
  }
  return std::make_shared<const track::Track>(*track::build("ring", std::move(points), {}));
}

asset::HeightField flat(float half) {
  asset::HeightField g;
  const auto n = static_cast<std::uint32_t>(half / 2.0f) + 1;
  g.columns = g.rows = n;
  g.spacing_x = g.spacing_z = 4.0f;
  g.origin_x = g.origin_z = -half;
  g.heights.assign(std::size_t{n} * n, 0.0f);
  return g;
}

physics::car::Car four_wheel_drive_truck() {
  vehicle::VehicleSpec spec;
  spec.front.driven = true;
  spec.transfer = vehicle::TransferSpec{};
  return physics::car::Car(vehicle::Vehicle(spec, physics::GRAVITY));
}

struct Lapping {
  world::World world;
  std::shared_ptr<physics::PhysicsWorld> physics = std::make_shared<physics::PhysicsWorld>();
  race::RacingState racing;
  ecs::Entity truck;

  Lapping() {
    const auto track = ring(60.0f, 240);
    physics::add_static_collider(*physics, flat(150.0f));
    world::transform::Transform at;
    at.translation = {60.0f, 0.6f, 0.0f};
    physics::car::Car car = four_wheel_drive_truck();
    drive::Wheels wheels(car);
    truck = world.spawn(at, std::move(car), std::move(wheels), race::Lap(*track));
    drive::add_system(world, drive::driving_state(nullptr, truck, track, nullptr));
    physics::add_system(world, physics);
    racing.track = track;
    race::add_system(world, racing);
    world::Actions on;
    on.pressed.insert("autopilot");
    world.advance(1.0 / 60.0, on);
    // Up to speed before timing.
    for (int i = 0; i < 600; ++i) world.advance(1.0 / 60.0, world::Actions{});
  }
};

void steps_per_second(benchmark::State& state) {
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AutopilotLapsDrivingPhysicsRacing(benchmark::State& state) {
  Lapping s;
  const world::Actions none;
  for (auto _ : state) {
    s.world.advance(1.0 / 60.0, none);
    s.racing.laps->clear();
  }
  steps_per_second(state);
  state.SetLabel("target for a whole play step: 1000 steps/s");
}

// The driving and racing systems without the physics step: the truck is
// carried round the track by hand.
void BM_DrivingAndRacingSystemsAlone(benchmark::State& state) {
  const auto track = ring(60.0f, 240);
  world::World world;
  physics::car::Car car = four_wheel_drive_truck();
  drive::Wheels wheels(car);
  const auto truck = world.spawn(world::transform::Transform{}, std::move(car), std::move(wheels), race::Lap(*track));
  drive::DrivingState driving = drive::driving_state(nullptr, truck, track, nullptr);
  driving.autopilot = true;
  race::RacingState racing;
  racing.track = track;
  float s = 0.0f;
  for (auto _ : state) {
    s = std::fmod(s + 0.4f, track->length);
    const auto pose = track->point_at(s);
    world.get<world::transform::Transform>(truck)->translation = {pose.position[0], pose.position[1], pose.position[2]};
    drive::driving_step(driving, world);
    race::racing_step(racing, world);
    racing.laps->clear();
  }
  steps_per_second(state);
}

// The vehicle library's bare step, the peer figure.
void BM_BareVehicleStep(benchmark::State& state) {
  physics::car::Car car = four_wheel_drive_truck();
  vehicle::BodyState body;
  const auto ground = vehicle::testing::PlaneGround::flat();
  vehicle::DriveControls raw;
  raw.throttle = 1.0f;
  raw.steer = 0.2f;
  int n = 0;
  for (auto _ : state) {
    if (++n == 600) {
      n = 0;
      car = four_wheel_drive_truck();
      body = vehicle::BodyState{};
    }
    car.vehicle.step(body, vehicle::driver::step(car.driver, raw, car.vehicle, body, 9.81f, 1.0f / 60.0f), ground,
                     1.0f / 60.0f);
    benchmark::DoNotOptimize(body);
  }
  steps_per_second(state);
}

BENCHMARK(BM_AutopilotLapsDrivingPhysicsRacing);
BENCHMARK(BM_DrivingAndRacingSystemsAlone);
BENCHMARK(BM_BareVehicleStep);

}  // namespace
