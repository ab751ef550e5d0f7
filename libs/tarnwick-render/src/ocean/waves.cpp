#include "tarnwick/render/ocean/waves.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cmath>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::ocean::waves {

namespace {

std::atomic<std::uint64_t> next_generation{1};

constexpr std::uint32_t GROUP_SIDE = 8;
// Copy destination too, so that a chosen sea can be written in by hand.
constexpr WGPUTextureUsage SAMPLED_AND_STORED =
    WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding | WGPUTextureUsage_CopyDst;

WaveTexture wave_texture(const gpu::GpuContext& context, std::string_view label, std::uint32_t size,
                         std::uint32_t levels, WGPUTextureFormat format) {
  WaveTexture t;
  t.levels = levels;
  t.texture = objects::texture(context, label, {WGPUTextureDimension_2D, size, size, CASCADES, levels}, format,
                               SAMPLED_AND_STORED);
  t.view = objects::view(t.texture, WGPUTextureViewDimension_2DArray);
  t.level_views = ocean::mip_views(t.texture);
  return t;
}

constexpr auto ARRAY = WGPUTextureViewDimension_2DArray;
constexpr auto UNFILTERED = WGPUTextureSampleType_UnfilterableFloat;
constexpr auto WRITE = WGPUStorageTextureAccess_WriteOnly;

WavePass pass(const gpu::GpuContext& context, std::string_view label, const vg::LayoutEntries& entries,
              const webgpu::ShaderModule& module) {
  WavePass p;
  p.layout = entries.finish(context, label);
  const std::array<WGPUBindGroupLayout, 1> layouts = {p.layout.get()};
  p.pipeline = gpu::compute_pipeline(context, label, module, "main", layouts);
  return p;
}

void run(const webgpu::ComputePassEncoder& pass, const WavePass& wave_pass, const webgpu::BindGroup& group,
         std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  wgpuComputePassEncoderSetPipeline(pass.get(), wave_pass.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, z);
}

}  // namespace

std::uint32_t mip_levels(std::uint32_t size) { return static_cast<std::uint32_t>(std::bit_width(size)); }

std::string sized_text(std::string_view path, std::string_view text, std::uint32_t size) {
  if (text.find(SIZE_LINE) == std::string_view::npos) {
    fatal("{} must declare `{}` for the tile size to be set", path, SIZE_LINE);
  }
  return shaders::replace_all(std::string(text), SIZE_LINE, fmt::format("const SIZE: u32 = {}u;", size));
}

webgpu::ShaderModule shader(const webgpu::Device& device, std::string_view path, std::uint32_t size) {
  return shaders::module_from_text(device, sized_text(path, shaders::source(path), size), path);
}

Waves build(const gpu::GpuContext& context, std::uint32_t size) {
  if (size < 16 || size > 256 || !std::has_single_bit(size)) {
    fatal(fmt::format("the ocean's tile size must be a power of two from 16 to 256, not {}", size));
  }
  Waves w;
  w.size = size;
  const std::uint32_t levels = mip_levels(size);
  w.amplitudes = wave_texture(context, "ocean amplitudes", size, 1, WGPUTextureFormat_RG32Float);
  w.spectrum_a = wave_texture(context, "ocean spectrum a", size, 1, WGPUTextureFormat_RGBA32Float);
  w.spectrum_b = wave_texture(context, "ocean spectrum b", size, 1, WGPUTextureFormat_RGBA32Float);
  w.rows_a = wave_texture(context, "ocean rows a", size, 1, WGPUTextureFormat_RGBA32Float);
  w.rows_b = wave_texture(context, "ocean rows b", size, 1, WGPUTextureFormat_RGBA32Float);
  w.displacement = wave_texture(context, "ocean displacement", size, levels, WAVE_FORMAT);
  w.derivatives = wave_texture(context, "ocean derivatives", size, levels, WAVE_FORMAT);
  w.uniform = objects::uniform_of(context, "ocean", w.params);

  const auto compute = [] { return vg::LayoutEntries(WGPUShaderStage_Compute); };
  w.spectrum = pass(context, "ocean spectrum",
                    compute().uniform().storage_texture(WGPUTextureFormat_RG32Float, WRITE, ARRAY),
                    shader(context.device, "ocean/spectrum.wgsl", size));
  w.evolve = pass(context, "ocean evolve",
                  compute()
                      .uniform()
                      .texture(UNFILTERED, ARRAY)
                      .storage_texture(WGPUTextureFormat_RGBA32Float, WRITE, ARRAY)
                      .storage_texture(WGPUTextureFormat_RGBA32Float, WRITE, ARRAY),
                  shader(context.device, "ocean/evolve.wgsl", size));
  const auto transform = [&](WGPUTextureFormat out) {
    return compute()
        .texture(UNFILTERED, ARRAY)
        .texture(UNFILTERED, ARRAY)
        .storage_texture(out, WRITE, ARRAY)
        .storage_texture(out, WRITE, ARRAY);
  };
  w.rows = pass(context, "ocean rows", transform(WGPUTextureFormat_RGBA32Float),
                shader(context.device, "ocean/fft_rows.wgsl", size));
  w.columns = pass(context, "ocean columns", transform(WAVE_FORMAT),
                   shader(context.device, "ocean/fft_columns.wgsl", size));
  w.mips = pass(context, "ocean mips", transform(WAVE_FORMAT), shaders::module(context.device, "ocean/mips.wgsl"));

  const auto group = [&](std::string_view label, const WavePass& p, std::initializer_list<gpu::Resource> list) {
    const std::vector<gpu::Resource> resources(list);
    return gpu::bind_group(context, label, p.layout, resources);
  };
  using R = gpu::Resource;
  w.spectrum_group = group("ocean spectrum", w.spectrum, {R::of(w.uniform), R::of(w.amplitudes.view)});
  w.evolve_group = group("ocean evolve", w.evolve,
                         {R::of(w.uniform), R::of(w.amplitudes.view), R::of(w.spectrum_a.view),
                          R::of(w.spectrum_b.view)});
  w.rows_group = group("ocean rows", w.rows,
                       {R::of(w.spectrum_a.view), R::of(w.spectrum_b.view), R::of(w.rows_a.view), R::of(w.rows_b.view)});
  w.columns_group = group("ocean columns", w.columns,
                          {R::of(w.rows_a.view), R::of(w.rows_b.view), R::of(w.displacement.level_views[0]),
                           R::of(w.derivatives.level_views[0])});
  w.mip_groups = ocean::mip_bind_groups(context, w.mips.layout, w.displacement.level_views, w.derivatives.level_views);
  w.generation = next_generation.fetch_add(1);
  return w;
}

bool advance_params(SeaClock& clock, OceanParams& params, const SeaState& state, float dt) {
  const float step = std::max(dt, 0.0f);
  clock.seconds += step;
  clock.since += step;
  bool drawn = false;
  if (!clock.made || (!(state == clock.last) && clock.since >= RECOMPUTE_SECONDS)) {
    const SpectrumConstants c = spectrum::constants(state);
    params.wind = glm::vec4(c.peak_wavenumber, c.inverse_wave_age, c.wind_direction, c.short_level);
    params.shape = glm::vec4(c.long_level, c.sharpening, c.width, c.peak_speed);
    params.swell = glm::vec4(c.swell_level, c.swell_peak, c.swell_direction, 0.0f);
    clock.last = state;
    clock.since = 0.0f;
    clock.made = true;
    drawn = true;
  }
  double share = std::fmod(clock.seconds, REPEAT_SECONDS) / REPEAT_SECONDS;
  if (share < 0.0) share += 1.0;
  params.motion = glm::vec4(static_cast<float>(share), 0.0f, 0.0f, 0.0f);
  params.seed = OCEAN_SEED;
  return drawn;
}

void write_params(Waves& waves, const gpu::GpuContext& context, const SeaState& state, const OceanPreset&,
                  float dt) {
  if (advance_params(waves.clock, waves.params, state, dt)) waves.spectrum_pending = true;
  objects::write(context, waves.uniform, waves.params);
}

void encode(Waves& waves, const webgpu::CommandEncoder& encoder) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("ocean waves");
  const auto p = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  const std::uint32_t n = waves.size;
  const std::uint32_t groups = (n + GROUP_SIDE - 1) / GROUP_SIDE;
  if (waves.spectrum_pending) {
    run(p, waves.spectrum, waves.spectrum_group, groups, groups, CASCADES);
    waves.spectrum_pending = false;
  }
  run(p, waves.evolve, waves.evolve_group, groups, groups, CASCADES);
  run(p, waves.rows, waves.rows_group, n, CASCADES, 1);
  run(p, waves.columns, waves.columns_group, n, CASCADES, 1);
  for (std::size_t i = 0; i < waves.mip_groups.size(); ++i) {
    const std::uint32_t level_size = std::max(n >> (i + 1), 1u);
    const std::uint32_t level_groups = (level_size + GROUP_SIDE - 1) / GROUP_SIDE;
    run(p, waves.mips, waves.mip_groups[i], level_groups, level_groups, CASCADES);
  }
  wgpuComputePassEncoderEnd(p.get());
}

}  // namespace tarnwick::render::ocean::waves
