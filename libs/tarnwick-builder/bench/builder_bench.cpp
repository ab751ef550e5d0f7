// Throughput of partitioning, simplification and the whole DAG build on a
// noisy 1,000,000-triangle height field and a 200,000-triangle closed torus,
// beside meshoptimizer's meshlet builder and simplifier on the same input.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/partition.h>
#include <tarnwick/builder/simplify.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

using namespace tarnwick::builder;

SourceMesh height_field(int n) {
  SourceMesh m;
  for (int z = 0; z <= n; ++z)
    for (int x = 0; x <= n; ++x) {
      std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(z) * 19349663u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      const float noise = static_cast<float>(h % 1000u) / 1000.0f - 0.5f;
      const float y = 8.0f * std::sin(x * 0.02f) * std::cos(z * 0.015f) + 0.3f * noise;
      m.vertices.push_back(SourceVertex{{float(x) / n, float(z) / n}, {float(x), y, float(z)}, {0, 1, 0}});
    }
  const auto w = static_cast<std::uint32_t>(n + 1);
  for (std::uint32_t z = 0; z < std::uint32_t(n); ++z)
    for (std::uint32_t x = 0; x < std::uint32_t(n); ++x) {
      const std::uint32_t a = z * w + x, b = a + 1, c = a + w, d = c + 1;
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

SourceMesh torus(int rings, int sides) {
  SourceMesh m;
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      const float a = 2 * std::numbers::pi_v<float> * float(i) / float(rings);
      const float b = 2 * std::numbers::pi_v<float> * float(j) / float(sides);
      const float r = 10.0f + 3.0f * std::cos(b);
      m.vertices.push_back(SourceVertex{{float(i) / rings, float(j) / sides},
                                        {r * std::cos(a), 3.0f * std::sin(b), r * std::sin(a)},
                                        {std::cos(b) * std::cos(a), std::sin(b), std::cos(b) * std::sin(a)}});
    }
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      auto id = [&](int a, int b) { return static_cast<std::uint32_t>((a % rings) * sides + (b % sides)); };
      const std::uint32_t a = id(i, j), b = id(i + 1, j), c = id(i, j + 1), d = id(i + 1, j + 1);
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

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
    in.source = which == 0 ? height_field(707) : torus(500, 200);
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

void BM_Build(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  BuildOptions options;
  options.single_level = 0;
  std::size_t clusters = 0;
  for (auto _ : state) {
    ClusterDag d = dag::build_cluster_dag(in.source, std::nullopt, options);
    clusters = d.clusters.size();
    benchmark::DoNotOptimize(d);
  }
  count(state, in.plain.size());
  state.counters["clusters"] = static_cast<double>(clusters);
}

// Argument 0: the noisy height field; 1: the closed torus.
BENCHMARK(BM_Partition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MeshoptMeshlets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Simplify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MeshoptSimplify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Build)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
