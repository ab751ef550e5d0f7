// The sky and the clouds in the sample scene's frame at 1280 x 720 under
// the built-in "broken" weather: the GPU time of the "sky", "clouds" and
// "clouds on screen" sections and the clouds' share of the frame (at most a
// third), the sky's cost with a still camera under a steady sky (nothing
// recorded) and when the light moves; and the one-off bakes: the cloud
// noise with its weather map and coverage table, and the lighting pipeline
// with its Milky Way map.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "frame_rig.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/lighting/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
const int WARM_FRAMES = bench_pick(8, 1);
// The clouds may take this share of the frame's GPU time at most.
constexpr double CLOUD_SHARE_LIMIT = 1.0 / 3.0;

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::size_t section(std::string_view name) {
  for (std::size_t i = 0; i < profiler::GPU_SECTIONS.size(); ++i) {
    if (profiler::GPU_SECTIONS[i] == name) return i;
  }
  return profiler::GPU_SECTIONS.size();
}

sky::SkyLighting afternoon(glm::vec3 sun) {
  sky::SkyLighting sky = bench::afternoon_sky(sun);
  sky.gi_intensity = 0.85f;
  return sky;
}

void BM_SkyAndCloudsInTheFrame(benchmark::State& state) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  clouds::WeatherState& weather = renderer.weather();
  weather.current = *clouds::WeatherPreset::built_in("broken");
  weather.target = weather.current;
  weather.time_constant = 0.0f;

  const bench::BenchOutput output = bench::bench_output(context, WIDTH, HEIGHT);
  const webgpu::TextureView& view = output.view;

  Camera camera = bench::starting_view(scene.index);
  const glm::vec3 sun(0.62f, 0.42f, 0.5f);
  const auto frame = [&](const sky::SkyLighting& sky) {
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
  };
  for (int i = 0; i < WARM_FRAMES; ++i) frame(afternoon(sun));

  const profiler::GpuProfiler& timing = renderer.profiler();
  const std::size_t sky_section = section("sky"), maps = section("clouds"), screen = section("clouds on screen");
  double sky_ms = 0.0, maps_ms = 0.0, screen_ms = 0.0, total_ms = 0.0;
  int measured = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    frame(afternoon(sun));
    state.SetIterationTime(since(begin) / 1000.0);
    // The timings read back are those of the frame before.
    if (timing.state() != profiler::GpuProfiler::TimingsValid) continue;
    const auto& t = timing.timings();
    double all = 0.0;
    for (float ms : t) all += ms;
    sky_ms += t[sky_section], maps_ms += t[maps], screen_ms += t[screen], total_ms += all;
    ++measured;
  }
  if (measured == 0) {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
    return;
  }
  const double n = measured;
  const double share = (maps_ms + screen_ms) / total_ms;
  fmt::print("under \"broken\" at {} x {}, a still camera, mean of {} frames:\n", WIDTH, HEIGHT, measured);
  fmt::print("{:>18} {:8.3f} ms  (still camera, steady sky: nothing recorded)\n", "sky", sky_ms / n);
  fmt::print("{:>18} {:8.3f} ms\n", "clouds", maps_ms / n);
  fmt::print("{:>18} {:8.3f} ms\n", "clouds on screen", screen_ms / n);
  fmt::print("{:>18} {:8.3f} ms\n", "frame, all sections", total_ms / n);
  fmt::print("{:>18} {:7.1f} %  (at most {:.1f} %)\n", "clouds' share", 100.0 * share, 100.0 * CLOUD_SHARE_LIMIT);
  state.counters["sky_ms"] = sky_ms / n;
  state.counters["clouds_ms"] = maps_ms / n;
  state.counters["clouds_on_screen_ms"] = screen_ms / n;
  state.counters["cloud_share"] = share;

  // The light moves a step: the sky view is computed again. Its time shows
  // in the next frame's read-back.
  frame(afternoon(sun + glm::vec3(0.0f, 0.01f, 0.0f)));
  frame(afternoon(sun + glm::vec3(0.0f, 0.01f, 0.0f)));
  if (timing.state() == profiler::GpuProfiler::TimingsValid) {
    fmt::print("{:>18} {:8.3f} ms  (the light moved: the sky view again)\n", "sky", timing.timings()[sky_section]);
  }
}
BENCHMARK(BM_SkyAndCloudsInTheFrame)->Iterations(bench_pick(6, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

// The work done once per device: the clouds' noise volumes, weather map and
// coverage table (the first recording of the maps less a later one), and the
// lighting pipeline, whose making bakes the 2048 x 1024 Milky Way map.
void BM_OneOffBakes(benchmark::State& state) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;
  const webgpu::BindGroupLayout environment_layout = environment::bind_group_layout(context);
  const sky::SkyLuts luts = sky::build_luts(context);

  for (auto _ : state) {
    clouds::Clouds cloud = clouds::build(context, environment_layout);
    // The maps need an environment group; the cloud passes' variant is enough.
    WGPUSamplerDescriptor sampler_desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
    sampler_desc.magFilter = WGPUFilterMode_Linear;
    sampler_desc.minFilter = WGPUFilterMode_Linear;
    const auto sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler_desc));
    WGPUBufferDescriptor frame_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    frame_desc.size = sizeof(FrameUniform);
    frame_desc.usage = WGPUBufferUsage_Uniform;
    const auto frame = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &frame_desc));
    WGPUBufferDescriptor volume_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    volume_desc.size = environment::VOLUME_PARAMS_SIZE;
    volume_desc.usage = WGPUBufferUsage_Uniform;
    const auto volume = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &volume_desc));
    WGPUTextureDescriptor atlas_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    atlas_desc.dimension = WGPUTextureDimension_3D;
    atlas_desc.size = {1, 1, 1};
    atlas_desc.format = WGPUTextureFormat_RGBA16Float;
    atlas_desc.usage = WGPUTextureUsage_TextureBinding;
    const auto atlas = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &atlas_desc));
    const auto atlas_view = webgpu::TextureView::adopt(wgpuTextureCreateView(atlas.get(), nullptr));
    const std::array<gpu::Resource, environment::BINDING_COUNT> bound = {
        gpu::Resource::of(frame),
        gpu::Resource::of(volume),
        gpu::Resource::of(atlas_view),
        gpu::Resource::of(sampler),
        gpu::Resource::of(luts.transmittance.view),
        gpu::Resource::of(luts.sky_view.view),
        gpu::Resource::of(sampler),
        gpu::Resource::of(cloud.no_clouds.view),
        gpu::Resource::of(cloud.no_cloud_shadow.view),
        gpu::Resource::of(cloud.params),
        gpu::Resource::of(cloud.no_cloud_shadow.view)};
    const webgpu::BindGroup environment = gpu::bind_group(context, "environment", environment_layout, bound);
    const auto maps = [&] {
      const auto begin = std::chrono::steady_clock::now();
      const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
      clouds::encode_maps(cloud, encoder, environment);
      const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
      const WGPUCommandBuffer raw = commands.get();
      wgpuQueueSubmit(context.queue.get(), 1, &raw);
      (void)webgpu::wait_for_queue(context.gpu());
      return since(begin);
    };
    const double first = maps();
    const double later = maps();
    const auto lighting_begin = std::chrono::steady_clock::now();
    const lighting::DeferredPipeline deferred = lighting::build_deferred_pipeline(context, environment_layout);
    (void)webgpu::wait_for_queue(context.gpu());
    const double lighting_ms = since(lighting_begin);
    state.SetIterationTime((first - later + lighting_ms) / 1000.0);
    state.counters["cloud_noise_ms"] = first - later;
    state.counters["lighting_with_milky_way_ms"] = lighting_ms;
    fmt::print("{:>34} {:9.1f} ms  (first maps {:.1f} ms, a later one {:.1f} ms)\n",
               "cloud noise, weather map, coverage", first - later, first, later);
    fmt::print("{:>34} {:9.1f} ms\n", "lighting pipeline with Milky Way", lighting_ms);
  }
}
BENCHMARK(BM_OneOffBakes)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
