// The sun's shadows in the sample scene's frame at 1280 x 720: the GPU time
// of the "shadows" section and its share of all sections, for a still
// camera (the kept maps serve: no cascade is drawn), a moving camera
// (cascade 0 and one outer cascade a frame) and every cascade redrawn each
// frame. Target: moving, at most a quarter of the frame's GPU time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <cstdint>
#include <string>

#include "frame_rig.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
const int WARM_FRAMES = bench_pick(8, 1);
constexpr std::size_t SHADOWS = 4;  // the "shadows" section
constexpr double TARGET_SHARE = 0.25;

enum class Motion { Still, Moving, AllRedrawn };

void BM_Shadows(benchmark::State& state, Motion motion) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  const RenderSettings settings;
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
  const bench::BenchOutput output = bench::bench_output(context, WIDTH, HEIGHT);
  const webgpu::TextureView& view = output.view;

  Camera camera = bench::starting_view(scene.index);
  sky::SkyLighting sky = bench::afternoon_sky();

  // What the renderer's cascades decide, followed on the host with the same
  // inputs, to count the cascades drawn.
  shadow::SunShadows host;
  const float aspect = static_cast<float>(WIDTH) / static_cast<float>(HEIGHT);
  const float eye_lod_scale = 0.5f * static_cast<float>(HEIGHT) / std::tan(camera.fov_y / 2.0f);
  std::uint64_t cascades_drawn = 0;

  const auto frame = [&](bool measured) {
    if (motion == Motion::Moving) {
      // A walk that turns: every fit moves, so every kept map goes stale.
      camera.yaw += 0.15f;
      camera.position += glm::vec3(0.4f, 0.0f, -0.3f);
    } else if (motion == Motion::AllRedrawn) {
      // The terrain put back where it is: static geometry changed.
      motion::Motion& table = renderer.gpu_scene().motion;
      (void)table.set_transform(0, *table.transform(0));
      host.redraw.fill(true);
      host.redraw_all_now = true;
    }
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
    const shadow::ShadowPlan plan = shadow::plan_update(host, 2, 12, camera, aspect, sky.sun_direction,
                                                        settings.aux_lod_scale, eye_lod_scale, {});
    if (measured) {
      for (const bool drawn : plan.result.drawn) cascades_drawn += drawn ? 1 : 0;
    }
  };
  for (int i = 0; i < WARM_FRAMES; ++i) frame(false);

  const profiler::GpuProfiler& timing = renderer.profiler();
  double shadows_ms = 0.0, gpu_ms = 0.0;
  int frames = 0, timed = 0;
  for (auto _ : state) {
    frame(true);
    ++frames;
    if (timing.state() != profiler::GpuProfiler::TimingsValid) continue;
    double all = 0.0;
    for (const float ms : timing.timings()) all += ms;
    shadows_ms += timing.timings()[SHADOWS];
    gpu_ms += all;
    ++timed;
    state.SetIterationTime(all / 1000.0);
  }
  if (timed == 0) {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
    return;
  }
  shadows_ms /= timed;
  gpu_ms /= timed;
  const double share = gpu_ms > 0.0 ? shadows_ms / gpu_ms : 0.0;
  state.counters["shadows_ms"] = shadows_ms;
  state.counters["gpu_ms"] = gpu_ms;
  state.counters["share"] = share;
  const char* what = motion == Motion::Still ? "still camera" : motion == Motion::Moving ? "moving camera" : "all redrawn";
  fmt::print("{:>14}: shadows {:8.3f} ms of {:8.3f} ms GPU ({:5.1f} %), {:.2f} cascades drawn a frame{}\n", what,
             shadows_ms, gpu_ms, 100.0 * share, static_cast<double>(cascades_drawn) / frames,
             motion == Motion::Moving ? fmt::format("; target at most {:.0f} %: {}", 100.0 * TARGET_SHARE,
                                                    share <= TARGET_SHARE ? "met" : "missed")
                                      : std::string());
}

BENCHMARK_CAPTURE(BM_Shadows, still, Motion::Still)->Iterations(bench_pick(12, 2))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Shadows, moving, Motion::Moving)->Iterations(bench_pick(12, 2))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Shadows, all_redrawn, Motion::AllRedrawn)
    ->Iterations(bench_pick(12, 2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
