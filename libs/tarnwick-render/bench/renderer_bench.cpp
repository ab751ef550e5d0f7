// The whole frame of the sample scene at 1280 x 720 from its starting view:
// the GPU time of each section from the profiler, and the frame's time from
// submission until the queue is done.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <chrono>
#include <cstdint>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

constexpr std::uint32_t WIDTH = 1280;
constexpr std::uint32_t HEIGHT = 720;
// Frames rendered before measuring: targets made, histories and read-backs
// settled.
constexpr int WARM_FRAMES = 8;

void BM_SampleSceneFrame(benchmark::State& state) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("benchmark output");
  desc.size = {WIDTH, HEIGHT, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto output = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(output.get(), nullptr));

  Camera camera;
  if (const auto& start = scene.index.starting_view) {
    camera.position = {start->position[0], start->position[1], start->position[2]};
    camera.yaw = start->yaw;
    camera.pitch = start->pitch;
  }
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(glm::vec3(0.62f, 0.42f, 0.5f));
  sky.sun_illuminance = 14.0f;
  sky.sky_intensity = 3.0f;

  const auto frame = [&] {
    const auto begin = std::chrono::steady_clock::now();
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  for (int i = 0; i < WARM_FRAMES; ++i) frame();

  double total_ms = 0.0;
  int frames = 0;
  for (auto _ : state) {
    const double ms = frame();
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    ++frames;
  }
  // The last frame's timings arrive with the next frame's poll.
  frame();

  const profiler::GpuProfiler& timing = renderer.profiler();
  const double frame_ms = frames > 0 ? total_ms / frames : 0.0;
  state.counters["frame_ms"] = frame_ms;
  if (timing.state() == profiler::GpuProfiler::TimingsValid) {
    double sections_ms = 0.0;
    for (std::size_t i = 0; i < profiler::GPU_SECTIONS.size(); ++i) {
      const double ms = timing.timings()[i];
      sections_ms += ms;
      fmt::print("{:>18} {:8.3f} ms\n", profiler::GPU_SECTIONS[i], ms);
    }
    state.counters["gpu_ms"] = sections_ms;
    fmt::print("{:>18} {:8.3f} ms\n", "gpu, all sections", sections_ms);
  } else {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
  }
  const RenderStats stats = renderer.stats();
  fmt::print("frame {:.2f} ms at {} x {}; {} clusters, {} triangles of {} source\n", frame_ms, WIDTH, HEIGHT,
             stats.main_clusters, stats.main_triangles, stats.source_triangles);
}
BENCHMARK(BM_SampleSceneFrame)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
