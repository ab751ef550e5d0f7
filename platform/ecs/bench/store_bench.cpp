// Iteration over a two-component query and spawning/despawning, each against
// the same work on plain arrays of structs, run side by side.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tarnwick/ecs/store.h"

namespace {

using tarnwick::ecs::Entity;
using tarnwick::ecs::Store;

struct Position {
  float x, y, z;
};
struct Velocity {
  float x, y, z;
};

constexpr int ITERATED = 1'000'000;
constexpr int SPAWNED = 100'000;
constexpr float DT = 1.0f / 60.0f;

void store_iterate(benchmark::State& state) {
  Store store;
  for (int i = 0; i < ITERATED; ++i) store.spawn(Position{float(i), 0, 0}, Velocity{1, 2, 3});
  for (auto _ : state) {
    store.each<Position, const Velocity>([](Position& p, const Velocity& v) {
      p.x += v.x * DT;
      p.y += v.y * DT;
      p.z += v.z * DT;
    });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ITERATED);
}

void plain_iterate(benchmark::State& state) {
  std::vector<Position> positions;
  std::vector<Velocity> velocities;
  for (int i = 0; i < ITERATED; ++i) {
    positions.push_back(Position{float(i), 0, 0});
    velocities.push_back(Velocity{1, 2, 3});
  }
  for (auto _ : state) {
    Position* p = positions.data();
    const Velocity* v = velocities.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(v);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      p[i].x += v[i].x * DT;
      p[i].y += v[i].y * DT;
      p[i].z += v[i].z * DT;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ITERATED);
}

void store_spawn_despawn(benchmark::State& state) {
  Store store;
  std::vector<Entity> entities;
  entities.reserve(SPAWNED);
  for (auto _ : state) {
    for (int i = 0; i < SPAWNED; ++i) entities.push_back(store.spawn(Position{float(i), 0, 0}, Velocity{1, 2, 3}));
    for (Entity e : entities) store.despawn(e);
    entities.clear();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * SPAWNED);
}

void plain_spawn_despawn(benchmark::State& state) {
  // The plain counterpart: append to both arrays, then take every element out
  // again by moving the last one into its place.
  std::vector<Position> positions;
  std::vector<Velocity> velocities;
  for (auto _ : state) {
    for (int i = 0; i < SPAWNED; ++i) {
      positions.push_back(Position{float(i), 0, 0});
      velocities.push_back(Velocity{1, 2, 3});
    }
    benchmark::DoNotOptimize(positions.data());
    while (!positions.empty()) {
      positions.front() = positions.back();
      velocities.front() = velocities.back();
      positions.pop_back();
      velocities.pop_back();
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * SPAWNED);
}

BENCHMARK(store_iterate)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_iterate)->Unit(benchmark::kMillisecond);
BENCHMARK(store_spawn_despawn)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_spawn_despawn)->Unit(benchmark::kMillisecond);

// Keeps each run's time per item so the two figures can be set side by side.
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0 && !run.error_occurred) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

void compare(const Collecting& r, const char* what, const char* store, const char* plain, int items) {
  auto s = r.seconds.find(store);
  auto p = r.seconds.find(plain);
  if (s == r.seconds.end() || p == r.seconds.end()) return;
  std::printf(
      "%s: store %.2f ns per entity, plain arrays %.2f ns per entity; the store runs at %.0f%% of plain speed\n", what,
      s->second * 1e6 / items, p->second * 1e6 / items, 100.0 * p->second / s->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compare(reporter, "iteration over 1,000,000 entities", "store_iterate", "plain_iterate", ITERATED);
  compare(reporter, "spawning and despawning 100,000 entities", "store_spawn_despawn", "plain_spawn_despawn", SPAWNED);
  return 0;
}
