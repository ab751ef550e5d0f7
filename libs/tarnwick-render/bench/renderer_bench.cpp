// The whole frame of the sample scene at 1280 x 720 from its starting view:
// the GPU time of each section from the profiler, and the frame's time from
// submission until the queue is done; then the same in a storm after ten
// minutes of rain, with the wind's and the rain's sections and the rain's
// share of the frame's GPU time (at most a fifth).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/rain/mod.h"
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

// The index of a section by its name.
std::size_t section(std::string_view name) {
  return static_cast<std::size_t>(std::find(profiler::GPU_SECTIONS.begin(), profiler::GPU_SECTIONS.end(), name) -
                                  profiler::GPU_SECTIONS.begin());
}

// Renders the sample scene's frames under `weather` (the built-in "fair"
// when none), held, after `weathered` seconds of it.
void sample_frames(benchmark::State& state, std::optional<std::string_view> weather, float weathered) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  if (weather) {
    clouds::WeatherState& held = renderer.weather();
    held.current = *clouds::WeatherPreset::built_in(*weather);
    held.target = held.current;
    held.time_constant = 0.0f;
    rain::update_wetness(renderer.rain_state(), held.current, renderer.wind_state(), weathered);
  }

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

  const profiler::GpuProfiler& timing = renderer.profiler();
  double total_ms = 0.0;
  int frames = 0;
  // Each frame's section timings arrive with a later frame's poll: they
  // are summed over the measured frames as they come.
  std::array<double, profiler::GPU_SECTIONS.size()> section_ms{};
  int timed = 0;
  const auto take_timings = [&] {
    if (timing.state() != profiler::GpuProfiler::TimingsValid) return;
    for (std::size_t i = 0; i < section_ms.size(); ++i) section_ms[i] += timing.timings()[i];
    ++timed;
  };
  for (auto _ : state) {
    const double ms = frame();
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    ++frames;
    take_timings();
  }

  const double frame_ms = frames > 0 ? total_ms / frames : 0.0;
  state.counters["frame_ms"] = frame_ms;
  if (timed > 0) {
    double sections = 0.0;
    for (std::size_t i = 0; i < section_ms.size(); ++i) {
      section_ms[i] /= timed;
      sections += section_ms[i];
      fmt::print("{:>18} {:8.3f} ms\n", profiler::GPU_SECTIONS[i], section_ms[i]);
    }
    state.counters["gpu_ms"] = sections;
    fmt::print("{:>18} {:8.3f} ms\n", "gpu, all sections", sections);
    if (weather) {
      const double rain = section_ms[section("rain")] + section_ms[section("rain draw")];
      state.counters["rain_share"] = rain / sections;
      fmt::print("{}: wind {:.3f} ms, rain {:.3f} ms, wet line {:.3f} ms, rain draw {:.3f} ms; the rain's passes "
                 "take {:.1f}% of the frame's GPU time (at most 20%)\n",
                 *weather, section_ms[section("wind")], section_ms[section("rain")], section_ms[section("wet line")],
                 section_ms[section("rain draw")], 100.0 * rain / sections);
    }
  } else {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
  }
  const RenderStats stats = renderer.stats();
  fmt::print("frame {:.2f} ms at {} x {}; {} clusters, {} triangles of {} source\n", frame_ms, WIDTH, HEIGHT,
             stats.main_clusters, stats.main_triangles, stats.source_triangles);
}
void BM_SampleSceneFrame(benchmark::State& state) { sample_frames(state, std::nullopt, 0.0f); }
BENCHMARK(BM_SampleSceneFrame)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SampleSceneInAStorm(benchmark::State& state) { sample_frames(state, "storm", 600.0f); }
BENCHMARK(BM_SampleSceneInAStorm)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
