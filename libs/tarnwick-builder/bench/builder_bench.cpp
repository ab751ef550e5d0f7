// Throughput of partitioning, simplification and the whole DAG build on a
// noisy 1,000,000-triangle height field and a 200,000-triangle closed torus,
// beside meshoptimizer's meshlet builder and simplifier on the same input.
// The whole build runs at one thread, two and all of the machine's, timed on
// the wall clock (the CPU column is the whole process's); its label names
// the output's hash, which must be the same at every thread count.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/partition.h>
#include <tarnwick/builder/simplify.h>

#include <cstdint>
#include <cstdio>
#include <chrono>
#include <map>
#include <string_view>
#include <vector>

#include "../tests/dag_bytes.h"
#include "../tests/meshes.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick::builder;

struct Input {
  SourceMesh source;
  WeldedMesh welded;
  std::vector<partition::Triangle> plain;
  std::vector<std::uint32_t> indices;
};

const Input& input(int which) {
  static Input inputs[2];
  static bool made[2] = {false, false};
  Input& in = inputs[which];
  if (!made[which]) {
    // A short run takes meshes of some thousands of triangles.
    in.source = which == 0 ? fixtures::noisy_height_field(tarnwick::bench_pick(707, 60))
                           : fixtures::torus(tarnwick::bench_pick(500, 50), tarnwick::bench_pick(200, 20), 10.0f, 3.0f);
    in.welded = dag::weld_mesh(in.source, std::nullopt, 0.0f);
    for (const BuildTriangle& t : in.welded.triangles) {
      in.plain.push_back({t.corners[0].position, t.corners[1].position, t.corners[2].position});
      for (const Corner& c : t.corners) in.indices.push_back(c.position);
    }
    made[which] = true;
  }
  return in;
}

void count(benchmark::State& state, std::size_t triangles) {
  state.counters["triangles/s"] =
      benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["triangles"] = static_cast<double>(triangles);
}

void BM_Partition(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::size_t clusters = 0;
  for (auto _ : state) {
    auto result = partition::partition_clusters(in.plain, in.welded.positions, 128, 255);
    clusters = result.size();
    benchmark::DoNotOptimize(result);
  }
  count(state, in.plain.size());
  state.counters["clusters"] = static_cast<double>(clusters);
}

void BM_MeshoptMeshlets(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::size_t bound = meshopt_buildMeshletsBound(in.indices.size(), 255, 128);
  std::vector<meshopt_Meshlet> meshlets(bound);
  std::vector<unsigned int> vertices(bound * 255);
  std::vector<unsigned char> triangles(bound * 128 * 3);
  std::size_t clusters = 0;
  for (auto _ : state) {
    clusters = meshopt_buildMeshlets(meshlets.data(), vertices.data(), triangles.data(), in.indices.data(),
                                     in.indices.size(), in.welded.positions[0].data(), in.welded.positions.size(),
                                     sizeof(Vec3), 255, 128, 0.0f);
    benchmark::DoNotOptimize(meshlets.data());
  }
  count(state, in.plain.size());
  state.counters["clusters"] = static_cast<double>(clusters);
}

void BM_Simplify(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::vector<std::uint8_t> unlocked(in.welded.positions.size(), 0);
  float error = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto r = simplify::simplify_to_target(in.welded.triangles, in.welded.positions, in.welded.attributes, {},
                                          in.welded.triangles.size() / 2, unlocked);
    error = r.error;
    kept = r.triangles.size();
    benchmark::DoNotOptimize(r);
  }
  count(state, in.plain.size());
  state.counters["error"] = error;
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_MeshoptSimplify(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::vector<unsigned int> out(in.indices.size());
  float error = 0;
  std::size_t kept = 0;
  const float scale = meshopt_simplifyScale(in.welded.positions[0].data(), in.welded.positions.size(), sizeof(Vec3));
  for (auto _ : state) {
    kept = meshopt_simplify(out.data(), in.indices.data(), in.indices.size(), in.welded.positions[0].data(),
                            in.welded.positions.size(), sizeof(Vec3), in.indices.size() / 2, 1.0f, 0, &error) / 3;
    benchmark::DoNotOptimize(out.data());
  }
  count(state, in.plain.size());
  state.counters["error"] = error * scale;
  state.counters["kept"] = static_cast<double>(kept);
}

std::size_t output_hash(const ClusterDag& d) {
  const std::vector<std::uint8_t> bytes = fixtures::dag_bytes(d);
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Arguments: the mesh, then the threads (0: all of the machine's).
void BM_Build(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : tbb::info::default_concurrency();
  const Input& in = input(which);
  BuildOptions options;
  options.single_level = 0;
  tbb::task_arena arena(threads);
  std::size_t clusters = 0, hash = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    ClusterDag d;
    const auto start = std::chrono::steady_clock::now();
    arena.execute([&] { d = dag::build_cluster_dag(in.source, std::nullopt, options); });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    clusters = d.clusters.size();
    hash = output_hash(d);
    state.ResumeTiming();
  }
  seconds /= static_cast<double>(state.iterations());

  // The first build of each mesh is the reference for the others.
  static std::map<int, std::size_t> first_hash;
  static std::map<int, double> one_thread;
  char label[64];
  std::snprintf(label, sizeof label, "%d threads, output %016zx", threads, hash);
  state.SetLabel(label);
  if (auto [it, fresh] = first_hash.emplace(which, hash); !fresh && it->second != hash)
    state.SkipWithError("the output differs from the first build's");
  if (threads == 1) one_thread[which] = seconds;
  if (auto it = one_thread.find(which); it != one_thread.end()) state.counters["speedup"] = it->second / seconds;
  count(state, in.plain.size());
  state.counters["clusters"] = static_cast<double>(clusters);
}

// Argument 0: the noisy height field; 1: the closed torus.
BENCHMARK(BM_Partition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MeshoptMeshlets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Simplify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MeshoptSimplify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Build)
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->ArgNames({"mesh", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
