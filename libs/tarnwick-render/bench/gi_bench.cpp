// The GI sections of the frame at 1280 x 720: "gi cull" to "gi light" and
// "screen gi", each in milliseconds and as a share of the frame's GPU time,
// for a still camera, the frames of a level-0 rebuild after the camera
// crosses a snap boundary, and the first frame (every level built); on the
// sample scene and on ten copies of it side by side (ten times the source
// triangles). Targets: in a steady frame the GI sections take at most half
// the frame's GPU time; a level's rebuild ("gi cull", "gi voxelize") costs
// at most twice as much on the larger scene.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame_rig.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
constexpr double STEADY_TARGET = 0.5;
constexpr double REBUILD_TARGET = 2.0;
// The GI sections, by their place in the profiler's list.
constexpr std::array<std::size_t, 7> GI_SECTIONS = {7, 8, 9, 10, 11, 12, 19};
constexpr std::size_t GI_CULL = 7, GI_VOXELIZE = 8, GI_FLOOD = 9;

using Times = std::array<float, profiler::GPU_SECTIONS.size()>;

// The sample scene, or ten copies of it on a grid of its 80 m patches (the
// copies without collision, which joining leaves out).
asset::SceneFile bench_scene(bool ten) {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  if (!ten) return scene;
  const std::size_t per_copy = scene.index.instances.size();
  const std::array<std::array<float, 2>, 9> offsets = {
      {{-160, 0}, {-80, 0}, {80, 0}, {160, 0}, {-160, -80}, {-80, -80}, {0, -80}, {80, -80}, {160, -80}}};
  for (const auto& offset : offsets) {
    asset::SceneFile copy = render::testing::sample_scene(render::testing::SampleSize::Full);
    copy.index.collision.reset();
    copy.collision_shapes.reset();
    const std::size_t first = scene.index.instances.size();
    if (auto joined = asset::join::join(scene, std::move(copy)); !joined) {
      fmt::print("the copies could not be joined: {}\n", joined.error().message());
      return scene;
    }
    for (std::size_t i = first; i < first + per_copy; ++i) {
      scene.index.instances[i].transform[12] += offset[0];
      scene.index.instances[i].transform[14] += offset[1];
    }
  }
  return scene;
}

struct Measured {
  std::vector<Times> frames;  // in frame order, as the profiler read them back
};

double gpu_total(const Times& t) {
  double all = 0.0;
  for (const float ms : t) all += ms;
  return all;
}
double gi_total(const Times& t) {
  double all = 0.0;
  for (const std::size_t s : GI_SECTIONS) all += t[s];
  return all;
}

void print_line(const std::string& what, const Times& t) {
  std::string line = fmt::format("{:>32}:", what);
  for (const std::size_t s : GI_SECTIONS) line += fmt::format(" {} {:.2f}", profiler::GPU_SECTIONS[s], t[s]);
  const double all = gpu_total(t);
  line += fmt::format(" | GI {:.2f} of {:.2f} ms ({:.1f} %)", gi_total(t), all, all > 0.0 ? 100.0 * gi_total(t) / all : 0.0);
  fmt::print("{}\n", line);
}

Times mean(const std::vector<Times>& frames) {
  Times m{};
  for (const Times& t : frames)
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += t[i] / static_cast<float>(frames.size());
  return m;
}

// The rebuild cost of the last run of each scene, for the comparison.
std::map<bool, double> rebuild_ms;

void BM_Gi(benchmark::State& state, bool ten) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;
  if (!context.timestamp_query) return state.SkipWithError("no GPU section timings on this device (no timestamps)");

  const asset::SceneFile scene = bench_scene(ten);
  const std::string name = ten ? "ten sample scenes" : "sample scene";
  const RenderSettings settings;
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
  const bench::BenchOutput output = bench::bench_output(context, WIDTH, HEIGHT);
  const webgpu::TextureView& view = output.view;

  Camera camera = bench::starting_view(scene.index);
  // Just short of a level-0 boundary (every 1.6 m), so one small step crosses it.
  camera.position.x = 1.55f;
  sky::SkyLighting sky = bench::afternoon_sky();
  sky.gi_intensity = 0.85f;

  // Each frame's sections come back with the next frame: the record after
  // frame k is frame k - 1's.
  const profiler::GpuProfiler& timing = renderer.profiler();
  std::vector<Times> frames;
  const auto frame = [&] {
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
    if (timing.state() == profiler::GpuProfiler::TimingsValid) frames.push_back(timing.timings());
  };
  constexpr int STILL = 6, AFTER_CROSSING = 13;
  for (auto _ : state) {
    frames.clear();
    for (int i = 0; i < STILL + 2; ++i) frame();
    camera.position.x += 0.1f;
    for (int i = 0; i < AFTER_CROSSING; ++i) frame();
    state.SetIterationTime(frames.empty() ? 0.0 : gpu_total(frames.back()) / 1000.0);
  }
  if (frames.size() < STILL + AFTER_CROSSING) {
    fmt::print("{}: the timings came back for {} frames only\n", name, frames.size());
    return;
  }
  // The first record is the first frame's: every level built whole (each
  // level marks its sections anew, so the builds before the last level's
  // fall in "gi cull").
  print_line(name + ", first frame", frames.front());
  const std::vector<Times> still(frames.begin() + 2, frames.begin() + STILL);
  const Times steady = mean(still);
  print_line(name + ", still camera", steady);
  // The rebuild: the frames after the crossing whose flood ran (an empty
  // section still reads a few hundredths of a millisecond).
  Times rebuild{};
  int rebuild_frames = 0;
  const float flood_ran = std::max(0.5f, 10.0f * steady[GI_FLOOD]);
  for (std::size_t i = STILL; i < frames.size(); ++i) {
    if (frames[i][GI_FLOOD] < flood_ran) continue;
    for (std::size_t s = 0; s < rebuild.size(); ++s) rebuild[s] += frames[i][s];
    ++rebuild_frames;
  }
  print_line(fmt::format("{}, snap crossing ({} frames)", name, rebuild_frames), rebuild);
  const double share = gi_total(steady) / gpu_total(steady);
  fmt::print("{:>32}: steady GI share {:.1f} %, target at most {:.0f} %: {}\n", name, 100.0 * share,
             100.0 * STEADY_TARGET, share <= STEADY_TARGET ? "met" : "missed");
  rebuild_ms[ten] = rebuild[GI_CULL] + rebuild[GI_VOXELIZE];
  state.counters["steady_gi_ms"] = gi_total(steady);
  state.counters["steady_share"] = share;
  state.counters["rebuild_cull_voxelize_ms"] = rebuild_ms[ten];
  if (ten && rebuild_ms.contains(false) && rebuild_ms[false] > 0.0) {
    const double ratio = rebuild_ms[true] / rebuild_ms[false];
    fmt::print("{:>32}: a level's rebuild (gi cull + gi voxelize) {:.2f} ms against {:.2f} ms, {:.2f} times, "
               "target at most {:.0f} times: {}\n",
               "ten against one", rebuild_ms[true], rebuild_ms[false], ratio, REBUILD_TARGET,
               ratio <= REBUILD_TARGET ? "met" : "missed");
  }
}

BENCHMARK_CAPTURE(BM_Gi, sample_scene, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gi, ten_sample_scenes, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
