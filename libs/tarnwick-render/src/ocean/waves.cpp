#include "tarnwick/render/ocean/waves.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>

#include "gpu_objects.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::render::ocean::waves {

namespace {

std::atomic<std::uint64_t> next_generation{1};

WaveTexture wave_texture(const gpu::GpuContext& context, std::string_view label, std::uint32_t size) {
  WaveTexture t;
  t.levels = mip_levels(size);
  t.texture = objects::texture(context, label, {WGPUTextureDimension_2D, size, size, CASCADES, t.levels}, WAVE_FORMAT,
                               WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding);
  t.view = objects::view(t.texture, WGPUTextureViewDimension_2DArray);
  return t;
}

}  // namespace

std::uint32_t mip_levels(std::uint32_t size) { return static_cast<std::uint32_t>(std::bit_width(size)); }

// Stand-in: the wave textures hold a calm sea (zero) and are never written.
Waves build(const gpu::GpuContext& context, std::uint32_t size) {
  if (size < 16 || size > 256 || !std::has_single_bit(size)) {
    fatal(fmt::format("the ocean's tile size must be a power of two from 16 to 256, not {}", size));
  }
  Waves w;
  w.size = size;
  w.displacement = wave_texture(context, "ocean displacement", size);
  w.derivatives = wave_texture(context, "ocean derivatives", size);
  w.uniform = objects::buffer(context, "ocean", OCEAN_UNIFORM_SIZE, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  w.generation = next_generation.fetch_add(1);
  return w;
}

void encode(Waves&, const webgpu::CommandEncoder&) {}

}  // namespace tarnwick::render::ocean::waves
