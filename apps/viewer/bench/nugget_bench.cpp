// A display slot's new nugget is made on the main thread when the slot
// changes seed: one slot mesh, and the worst frame, all forty slots changing
// seed at once. The budget is 10 ms for one slot mesh on one core;
// `ms_per_mesh` is ours beside `budget_ms`.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <chrono>
#include <cstdint>

#include "nugget.h"

using namespace tarnwick::viewer;

namespace {

void slot_meshes(benchmark::State& state, std::uint32_t per_frame) {
  const tbb::global_control one_core(tbb::global_control::max_allowed_parallelism, 1);
  const gameplay::nugget::NuggetBase& base = gameplay::nugget::nugget_base();
  std::uint32_t seed = 1;
  std::chrono::duration<double> making{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; k < per_frame; ++k) {
      gameplay::nugget::SlotMesh mesh = gameplay::nugget::slot_mesh(base, seed++);
      benchmark::DoNotOptimize(mesh.vertices.data());
    }
    making += std::chrono::steady_clock::now() - start;
  }
  state.counters["ms_per_mesh"] =
      1000.0 * making.count() / static_cast<double>(state.iterations()) / static_cast<double>(per_frame);
  state.counters["budget_ms"] = 10;
}

void BM_OneSlotMesh(benchmark::State& state) { slot_meshes(state, 1); }
void BM_FortySlotsChangeSeedInOneFrame(benchmark::State& state) { slot_meshes(state, gameplay::nugget::NUGGET_SLOTS); }

// The generic nugget, built once per run on the data-parallel pool.
void BM_NuggetBase(benchmark::State& state) {
  for (auto _ : state) {
    gameplay::nugget::NuggetBase base = gameplay::nugget::build_nugget_base();
    benchmark::DoNotOptimize(base.directions.data());
  }
}

}  // namespace

BENCHMARK(BM_OneSlotMesh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FortySlotsChangeSeedInOneFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NuggetBase)->Unit(benchmark::kMillisecond);
