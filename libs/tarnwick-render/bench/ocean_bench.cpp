// The sea's GPU cost in the whole frame of the sample scene with a coastal
// sea at 1280 x 720, at wave tiles of 16, 64 and 256 texels: the "ocean"
// (waves) and "water" (surface and shading) sections beside the frame's GPU
// time. The target: at 256 the waves take at most a tenth of the frame.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "frame_rig.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

// The second value of each pair is for a short run: 320 x 180 is a sixteenth of the pixels of 1280
// x 720, so figures from the two kinds of run can't be compared.
const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
const int WARM_FRAMES = bench_pick(8, 1);

// A section's place in GPU_SECTIONS is also its place in the timings. A name that isn't in the
// list gives 0.0 and no error, so a renamed section would print as free of cost. Call it only once
// the profiler's state is TimingsValid.
double section(const profiler::GpuProfiler& timing, std::string_view name) {
  const auto at = std::find(profiler::GPU_SECTIONS.begin(), profiler::GPU_SECTIONS.end(), name);
  return at == profiler::GPU_SECTIONS.end() ? 0.0 : timing.timings()[at - profiler::GPU_SECTIONS.begin()];
}

void BM_SeaFrame(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  RenderSettings settings;
  // The tile size goes in before the renderer is created from these settings, so each benchmark
  // argument gets a renderer of its own.
  settings.ocean_fft_size = size;
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
  renderer.request_ocean(OceanRequest::set(*ocean::OceanPreset::built_in("coastal"), 0.0f));
  renderer.set_sea_level(0.0f);

  const bench::BenchOutput output = bench::bench_output(context, WIDTH, HEIGHT);
  const webgpu::TextureView& view = output.view;
  Camera camera = bench::starting_view(scene.index);
  sky::SkyLighting sky = bench::afternoon_sky();

  const auto frame = [&] {
    const auto begin = std::chrono::steady_clock::now();
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
    // Wall time up to the end of the queue's work: it holds the CPU's encoding as well as the
    // GPU's passes, unlike the profiler's sections.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  for (int i = 0; i < WARM_FRAMES; ++i) frame();
  double total_ms = 0.0;
  int frames = 0;
  for (auto _ : state) {
    const double ms = frame();
    // Google Benchmark takes manual times in seconds.
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    ++frames;
  }
  // Section timings come back with a later frame, so one more frame is rendered to fetch them. It
  // is left out of total_ms and the frame count.
  frame();
  const profiler::GpuProfiler& timing = renderer.profiler();
  if (timing.state() != profiler::GpuProfiler::TimingsValid) {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
    return;
  }
  double gpu_ms = 0.0;
  // The sections come from a single record, while the frame time printed beside them is a mean
  // over the measured frames.
  for (std::size_t i = 0; i < profiler::GPU_SECTIONS.size(); ++i) gpu_ms += timing.timings()[i];
  const double ocean_ms = section(timing, "ocean");
  const double water_ms = section(timing, "water");
  state.counters["ocean_ms"] = ocean_ms;
  state.counters["water_ms"] = water_ms;
  state.counters["gpu_ms"] = gpu_ms;
  // With 2 ms of waves in a 25 ms GPU frame this prints 8.0 %. The guard prints 0 when the
  // sections sum to nothing.
  fmt::print("tiles of {:>3}: ocean {:8.3f} ms, water {:8.3f} ms, frame GPU {:8.3f} ms, frame {:8.2f} ms; "
             "the waves take {:.1f} % of the frame's GPU time (target at 256: at most 10 %)\n",
             size, ocean_ms, water_ms, gpu_ms, frames > 0 ? total_ms / frames : 0.0,
             gpu_ms > 0.0 ? 100.0 * ocean_ms / gpu_ms : 0.0);
}
// A short run takes the smallest sea only.
void sea_sizes(benchmark::internal::Benchmark* b) {
  // Each Arg becomes one run of BM_SeaFrame, which reads it as state.range(0).
  b->Arg(16);
  if (bench_short()) return;
  b->Arg(64);
  b->Arg(256);
}
BENCHMARK(BM_SeaFrame)->Apply(sea_sizes)->Iterations(bench_pick(6, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
