// The particle system on the GPU: particles spawned and updated per GPU
// millisecond (100,000 and 1,000,000 of one emitter, no collision), the sort
// of one 4096-particle emitter, and the particle sections' share of the
// sample scene's frame at 1280 x 720 with the fountain (at most a tenth).
// GPU times come from timestamps written around the passes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "frame_rig.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

// Creates a buffer without uploading anything; WebGPU hands out new buffers zeroed. The returned
// wrapper adopts the raw handle, so the caller owns the buffer.
webgpu::Buffer make_buffer(const gpu::GpuContext& context, std::uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = size;
  desc.usage = usage;
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
}

// The GPU milliseconds of what `record` puts between two timestamps, or the
// wall time to the queue's end where the device has no timestamps.
class PassTimer {
 public:
  // Without encoder timestamps the constructor leaves queries_ empty, and milliseconds() takes
  // that as its sign to fall back to wall time.
  explicit PassTimer(const gpu::GpuContext& context) : context_(context) {
    if (!context.encoder_timestamps) return;
    WGPUQuerySetDescriptor desc = WGPU_QUERY_SET_DESCRIPTOR_INIT;
    desc.type = WGPUQueryType_Timestamp;
    desc.count = 2;
    queries_ = webgpu::QuerySet::adopt(wgpuDeviceCreateQuerySet(context.device.get(), &desc));
    // 16 bytes hold two 64-bit stamps. Two buffers are needed because WebGPU lets MapRead be
    // combined with CopyDst only, so the queries can't be resolved straight into a mappable
    // buffer.
    resolved_ = make_buffer(context, 16, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
    readable_ = make_buffer(context, 16, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    // Timestamps come in nanoseconds.
  }

  // Records into a fresh encoder, submits it and blocks until the queue is done, so calls never
  // overlap and the one pair of queries can be used again each time. `record` must end the passes
  // it begins, since the closing timestamp is written on the encoder itself.
  double milliseconds(const std::function<void(const webgpu::CommandEncoder&)>& record) {
    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context_.device.get(), nullptr));
    if (queries_) wgpuCommandEncoderWriteTimestamp(encoder.get(), queries_.get(), 0);
    record(encoder);
    if (queries_) {
      wgpuCommandEncoderWriteTimestamp(encoder.get(), queries_.get(), 1);
      // The order matters: both stamps are written first, then resolved into a buffer, then copied
      // to where the CPU can read them.
      wgpuCommandEncoderResolveQuerySet(encoder.get(), queries_.get(), 0, 2, resolved_.get(), 0);
      wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), resolved_.get(), 0, readable_.get(), 0, 16);
    }
    const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    // The clock starts after recording and finishing, so the wall time covers submission and
    // execution but not the encoding.
    const auto begin = std::chrono::steady_clock::now();
    wgpuQueueSubmit(context_.queue.get(), 1, &raw);
    (void)webgpu::wait_for_queue(context_.gpu());
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (!queries_) return wall;
    bool mapped = false;
    profiler::request_read_map(readable_, [&](bool ok) { mapped = ok; });
    // The mapping completes through a callback, so the device is polled until it has run. The
    // count bounds the wait; if the mapping fails or takes too long, the wall time is returned
    // instead.
    for (int i = 0; i < 10000 && !mapped; ++i) context_.poll();
    if (!mapped) return wall;
    std::array<std::uint64_t, 2> stamps{};
    // The stamps are copied out before the unmap, which ends the life of the mapped range. The
    // buffer must be unmapped again before the next call can copy into it.
    std::memcpy(stamps.data(), wgpuBufferGetConstMappedRange(readable_.get(), 0, 16), 16);
    wgpuBufferUnmap(readable_.get());
    // Stamps 2,500,000 ns apart give 2.5 ms.
    return static_cast<double>(stamps[1] - stamps[0]) * period_ / 1.0e6;
  }

 private:
  gpu::GpuContext context_;
  webgpu::QuerySet queries_;
  webgpu::Buffer resolved_, readable_;
  float period_ = 1.0f;
};

// Keeps the system together with the context and resources it was built from. Members are
// destroyed in reverse order, so the system goes first and the context last; keep that order when
// adding fields.
struct Bench {
  gpu::GpuContext context;
  webgpu::Buffer frame, lights, shadows;
  webgpu::Texture shadow_map;
  particles::SceneLights scene_lights;
  particles::ParticleSystem system;
};

// Builds a particle system without a renderer around it, supplying the bindings its pipelines ask
// for. On failure the state is already marked as skipped when nullopt comes back, so callers just
// return.
std::optional<Bench> bench_system(benchmark::State& state, std::uint32_t pool) {
  auto instance = gpu::create_instance();
  if (!instance) {
    state.SkipWithError(instance.error().c_str());
    return std::nullopt;
  }
  auto started = gpu::start(*instance);
  if (!started) {
    state.SkipWithError(started.error().text().c_str());
    return std::nullopt;
  }
  Bench b;
  b.context = *started;
  const gpu::GpuContext& c = b.context;
  b.frame = make_buffer(c, FRAME_UNIFORM_SIZE, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  b.lights = make_buffer(c, 32, WGPUBufferUsage_Storage);
  b.shadows = make_buffer(c, 304, WGPUBufferUsage_Uniform);
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  // One texel is enough to satisfy the binding. The texture's usage allows binding only, so
  // nothing can render shadows into it.
  desc.size = {1, 1, 1};
  desc.format = WGPUTextureFormat_Depth32Float;
  desc.usage = WGPUTextureUsage_TextureBinding;
  b.shadow_map = webgpu::Texture::adopt(wgpuDeviceCreateTexture(c.device.get(), &desc));
  WGPUTextureViewDescriptor view = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  // The default view of a single-layer 2D texture is a plain 2D view, so the array view has to be
  // asked for by name.
  view.dimension = WGPUTextureViewDimension_2DArray;
  WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
  // Setting a compare function is what makes this a comparison sampler, the kind that shadow
  // lookups need.
  sampler.compare = WGPUCompareFunction_Greater;
  b.scene_lights = {b.lights, b.shadows, webgpu::TextureView::adopt(wgpuTextureCreateView(b.shadow_map.get(), &view)),
                    webgpu::Sampler::adopt(wgpuDeviceCreateSampler(c.device.get(), &sampler))};
  const webgpu::BindGroupLayout environment = environment::bind_group_layout(c);
  // This layout is written out by hand and has to agree with what the particle shaders declare for
  // the waterline: a uniform buffer at 0 and a 2D texture at 1, both visible to compute and
  // fragment stages.
  WGPUBindGroupLayoutEntry entries[2] = {WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT, WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT};
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Compute | WGPUShaderStage_Fragment;
  entries[0].buffer.type = WGPUBufferBindingType_Uniform;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Compute | WGPUShaderStage_Fragment;
  // Unfilterable lets 32-bit float formats be bound without the filtering feature; the shader may
  // then not sample the texture with a filtering sampler.
  entries[1].texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
  entries[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.entryCount = 2;
  layout_desc.entries = entries;
  const auto waterline = webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(c.device.get(), &layout_desc));
  b.system = particles::build_pipelines(c, pool, b.frame, environment, waterline, b.scene_lights);
  return b;
}

// An emitter whose load stays constant: the burst equals the budget, so it fills at once, and a
// lifetime of 1000 against steps of 1/60 lasts 60,000 frames, far beyond a run. Without that,
// particles dying midway would make the later updates cheaper.
particles::ParticleEffect one_emitter(std::uint32_t budget, bool sort) {
  particles::ParticleEmitter e;
  e.name = "crowd";
  e.budget = budget;
  // The conversion to float is exact for the counts used here: whole numbers up to 16,777,216 fit,
  // and the largest budget is 1,000,000.
  e.burst = particles::EffectValue::constant(static_cast<float>(budget));
  e.lifetime = {particles::EffectValue::constant(1000.0f), particles::EffectValue::constant(1000.0f)};
  e.shape = particles::BoxShape{{particles::EffectValue::constant(20.0f), particles::EffectValue::constant(4.0f),
                                 particles::EffectValue::constant(40.0f)}};
  e.velocity = {particles::EffectValue::constant(0.0f), particles::EffectValue::constant(2.0f),
                particles::EffectValue::constant(0.0f)};
  e.cone = particles::EffectValue::constant(30.0f);
  e.gravity = particles::EffectValue::constant(1.0f);
  e.drag = particles::EffectValue::constant(0.5f);
  e.sort = sort;
  particles::ParticleEffect effect;
  effect.emitters = {e};
  return effect;
}

// The view stays the same from frame to frame, so camera movement adds no variation to the
// timings.
Camera bench_camera() {
  Camera camera;
  camera.position = {0.0f, 2.0f, 30.0f};
  return camera;
}

// Spawns `n` particles in one frame, then updates them frame after frame.
void BM_ParticleSpawnAndUpdate(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  // The pool is exactly as large as the emitter's budget, so the one effect fills it.
  auto bench = bench_system(state, n);
  if (!bench) return;
  particles::ParticleSystem& system = bench->system;
  if (!particles::add_effect(system, one_emitter(n, false), glm::mat4(1.0f))) {
    return state.SkipWithError("the pool is too small");
  }
  PassTimer timer(bench->context);
  const auto frame = [&] {
    // The CPU's update runs before the timer starts, so only the simulation passes count. It has
    // to come first, as it prepares the step that encode_simulation records.
    particles::update(system, bench->context, bench_camera(), 1.0f / 60.0f, 1.0f);
    return timer.milliseconds([&](const webgpu::CommandEncoder& e) { particles::encode_simulation(system, e); });
  };
  // The first frame carries the whole burst and is timed on its own. It must stay ahead of the
  // loop, or the spawn would be averaged into the update time.
  const double spawn_ms = frame();
  double update_ms = 0.0;
  int frames = 0;
  for (auto _ : state) {
    const double ms = frame();
    state.SetIterationTime(ms / 1000.0);
    update_ms += ms;
    ++frames;
  }
  // The max guards the division should the loop not have run.
  update_ms /= std::max(frames, 1);
  // 100,000 particles spawned in 4 ms make 25,000 per millisecond. Where timestamps are lacking
  // these are wall times, though the printed line still speaks of GPU milliseconds.
  state.counters["spawned_per_ms"] = n / spawn_ms;
  state.counters["updated_per_ms"] = n / update_ms;
  fmt::print("{} particles: spawned in {:.2f} ms ({:.0f} a GPU millisecond), updated in {:.2f} ms ({:.0f} a GPU "
             "millisecond)\n",
             n, spawn_ms, n / spawn_ms, update_ms, n / update_ms);
}
// A short run takes the smaller count only.
void particle_counts(benchmark::internal::Benchmark* b) {
  b->Arg(100000);
  if (!bench_short()) b->Arg(1000000);
}
BENCHMARK(BM_ParticleSpawnAndUpdate)->Apply(particle_counts)->Iterations(bench_pick(8, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

// The sort pass over one emitter of 4096 particles.
void BM_ParticleSort4096(benchmark::State& state) {
  auto bench = bench_system(state, 4096);
  if (!bench) return;
  particles::ParticleSystem& system = bench->system;
  // The sort flag is set here, unlike in the spawn and update benchmark, so that encode_sort has
  // an emitter to work on.
  if (!particles::add_effect(system, one_emitter(4096, true), glm::mat4(1.0f))) {
    return state.SkipWithError("the pool is too small");
  }
  PassTimer timer(bench->context);
  double total = 0.0;
  int sorts = 0;
  for (auto _ : state) {
    particles::update(system, bench->context, bench_camera(), 1.0f / 60.0f, 1.0f);
    (void)timer.milliseconds([&](const webgpu::CommandEncoder& e) { particles::encode_simulation(system, e); });
    // The simulation above went out in a submission of its own and was waited for, so this time
    // holds the sort alone, over particles that have just moved.
    const double ms = timer.milliseconds([&](const webgpu::CommandEncoder& e) { particles::encode_sort(system, e); });
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++sorts;
  }
  fmt::print("sort of 4096 particles: {:.3f} ms\n", total / std::max(sorts, 1));
}
BENCHMARK(BM_ParticleSort4096)->Iterations(bench_pick(8, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

// The sample scene's frame at 1280 x 720 with the fountain before the
// camera: the particle sections' share of the GPU time.
void BM_FountainInTheSampleScene(benchmark::State& state) {
  const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
  const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  namespace sample = render::testing::sample;
  // The height is read from the terrain at the same x and z, so the fountain stands on the ground.
  const glm::vec3 spot(0.5f, sample::terrain_height(0.5f, 3.0f), 3.0f);
  (void)particles::add_effect(renderer.particle_system(), *particles::ParticleEffect::built_in("fountain"),
                              glm::translate(glm::mat4(1.0f), spot));

  const bench::BenchOutput output = bench::bench_output(context, WIDTH, HEIGHT);
  const webgpu::TextureView& view = output.view;
  Camera camera = bench::starting_view(scene.index);
  sky::SkyLighting sky = bench::afternoon_sky();
  const auto frame = [&] {
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
  };
  // A second of the fountain first: the jet reaches its full height.
  for (int i = 0; i < 60; ++i) frame();

  const profiler::GpuProfiler& timing = renderer.profiler();
  // The name must be in the list: a missing one gives GPU_SECTIONS.size(), one past the last
  // timing. The result indexes timings() directly.
  const auto at = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(profiler::GPU_SECTIONS.begin(), profiler::GPU_SECTIONS.end(), name) -
                                    profiler::GPU_SECTIONS.begin());
  };
  double particle_ms = 0.0, all_ms = 0.0;
  int timed = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    frame();
    // A plain duration<double> is already in seconds, so there is no division by 1000 as in the
    // benchmarks above.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    // Frames without a valid record still count as iterations but add nothing to the sums; `timed`
    // counts the others and is the divisor for the printed means.
    if (timing.state() != profiler::GpuProfiler::TimingsValid) continue;
    for (float ms : timing.timings()) all_ms += ms;
    particle_ms += timing.timings()[at("particles")] + timing.timings()[at("particle draw")];
    ++timed;
  }
  // Leaving here also keeps the divisions by `timed` and all_ms below from running on zeros.
  if (timed == 0) {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
    return;
  }
  const RenderStats stats = renderer.stats();
  // A ratio of sums, so longer frames weigh more than in a mean of each frame's share. 9.6 ms of
  // particles in 192 ms over eight frames give 0.05, printed as 5.0%.
  state.counters["particle_share"] = particle_ms / all_ms;
  fmt::print("the fountain ({} particles alive): particles and their draw {:.2f} ms of a {:.2f} ms frame at {} x {}: "
             "{:.1f}% of the frame's GPU time (at most 10%)\n",
             stats.particles_alive, particle_ms / timed, all_ms / timed, WIDTH, HEIGHT, 100.0 * particle_ms / all_ms);
}
BENCHMARK(BM_FountainInTheSampleScene)->Iterations(bench_pick(8, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
