// One physics step of a busy scene: a 256 x 256 terrain height field, one
// truck driving in circles, four characters walking, and 200 loose boxes
// falling onto the ground and settling. Reports milliseconds per step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "tarnwick/physics/car.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/world.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::physics;
using world::transform::Transform;
using world::transform::Walk;

Transform at(glm::vec3 p) {
  Transform t;
  t.translation = p;
  return t;
}

asset::HeightField rolling_grid(std::uint32_t n) {
  asset::HeightField grid;
  grid.columns = n;
  grid.rows = n;
  grid.spacing_x = 1.0f;
  grid.spacing_z = 1.0f;
  grid.origin_x = -0.5f * float(n - 1);
  grid.origin_z = -0.5f * float(n - 1);
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t c = 0; c < n; ++c)
      grid.heights.push_back(0.6f * std::sin(float(c) * 0.11f) * std::cos(float(r) * 0.07f));
  return grid;
}

struct BusyScene {
  world::World world;
  std::shared_ptr<PhysicsWorld> physics = std::make_shared<PhysicsWorld>();

  BusyScene() {
    const asset::HeightField grid = rolling_grid(256);
    add_static_collider(*physics, grid);
    add_system(world, physics);

    car::Car truck(vehicle::Vehicle(vehicle::VehicleSpec{}, GRAVITY));
    truck.controls.throttle = 0.6f;
    truck.controls.steer = 0.5f;
    world.spawn(at({0.0f, 2.0f, 0.0f}), std::move(truck));
    for (int i = 0; i < 4; ++i) {
      const float a = float(i) * 1.5707964f;
      world.spawn(at({20.0f * std::cos(a), 2.0f, 20.0f * std::sin(a)}), Character{},
                  Walk{1.5f * std::sin(a), 0.0f, -1.5f * std::cos(a)});
    }
    for (int i = 0; i < 200; ++i) {
      const float x = float(i % 20) * 3.0f - 30.0f + 40.0f;
      const float z = float(i / 20) * 3.0f - 15.0f;
      world.spawn(at({x, 3.0f + float(i % 7), z}),
                  ActorCollider{ActorShape::box, {0.8f, 0.8f, 0.8f}, ActorMode::dynamic, 20.0f, {}});
    }
  }
};

void BM_PhysicsStep(benchmark::State& state) {
  BusyScene scene;
  const world::Actions none;
  // Past the first steps, where every body is made.
  for (int i = 0; i < 10; ++i) scene.world.advance(1.0 / 60.0, none);
  for (auto _ : state) scene.world.advance(1.0 / 60.0, none);
  state.counters["steps"] = benchmark::Counter(double(state.iterations()));
  benchmark::DoNotOptimize(scene.physics->messages.size());
}
BENCHMARK(BM_PhysicsStep)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Putting a scene's terrain into a new physics world, edge fixing included.
void BM_AddTerrain(benchmark::State& state) {
  const asset::HeightField grid = rolling_grid(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    PhysicsWorld physics;
    benchmark::DoNotOptimize(add_static_collider(physics, grid));
  }
}
BENCHMARK(BM_AddTerrain)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
