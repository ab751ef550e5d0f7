#pragma once
// The FFT ocean waves: three cascades of wave textures the ocean surface and
// the water line read. This is a stand-in: the displacement and derivative
// textures exist with their final labels, sizes and formats and hold a calm
// sea (zero everywhere), and no wave pass is recorded.

#include <webgpu/webgpu.h>

#include <cstdint>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean::waves {

inline constexpr std::uint32_t CASCADES = 3;
inline constexpr WGPUTextureFormat WAVE_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr std::uint64_t OCEAN_UNIFORM_SIZE = 112;

// A 2-D array texture of `size` x `size` x 3 layers with its all-levels view.
struct WaveTexture {
  webgpu::Texture texture;
  webgpu::TextureView view;  // every level, every layer, as a 2-D array
  std::uint32_t levels = 0;
};

struct Waves {
  std::uint32_t size = 0;  // texels across each tile
  WaveTexture displacement;  // "ocean displacement": x, height, z, dDx/dz
  WaveTexture derivatives;   // "ocean derivatives": dh/dx, dh/dz, dDx/dx, dDz/dz
  webgpu::Buffer uniform;    // "ocean", 112 bytes
  // From a process-wide counter, one per Waves made: readers that keep bind
  // groups over the textures compare it.
  std::uint64_t generation = 0;
};

// Mip levels of a tile: log2(size) + 1.
std::uint32_t mip_levels(std::uint32_t size);

// `size` must be a power of two from 16 to 256; any other ends the run.
Waves build(const gpu::GpuContext& context, std::uint32_t size);

// Records this frame's wave passes.
void encode(Waves& waves, const webgpu::CommandEncoder& encoder);

}  // namespace tarnwick::render::ocean::waves
