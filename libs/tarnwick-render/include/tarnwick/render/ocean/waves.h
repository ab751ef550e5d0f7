#pragma once
// The FFT ocean waves: three square tiles of waves (1000, 128 and 17 m
// wide), each holding one band of wavenumbers, made on the GPU every frame.
// The starting amplitudes are drawn from the spectrum when the sea state
// changed, turned by each wave's frequency, and transformed by an inverse
// FFT in workgroup memory into the displacement and derivative fields, with
// mip chains for the passes that read them at a vertex's or a pixel's scale.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/sea_state.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean::waves {

inline constexpr std::uint32_t CASCADES = 3;
inline constexpr WGPUTextureFormat WAVE_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr std::uint64_t OCEAN_UNIFORM_SIZE = sizeof(OceanParams);
// The line the four sized shaders carry, rewritten for the tile size.
inline constexpr std::string_view SIZE_LINE = "const SIZE: u32 = 256u;";

// A 2-D array texture of `size` x `size` x 3 layers: its all-levels view
// and one view per level.
struct WaveTexture {
  webgpu::Texture texture;
  webgpu::TextureView view;  // every level, every layer, as a 2-D array
  std::vector<webgpu::TextureView> level_views;
  std::uint32_t levels = 0;
};

// The sea's clock and the memory of the constants last drawn.
struct SeaClock {
  double seconds = 0.0;
  SeaState last;
  float since = 0.0f;  // seconds since the constants were computed
  bool made = false;
};

struct WavePass {
  webgpu::BindGroupLayout layout;
  webgpu::ComputePipeline pipeline;
};

struct Waves {
  std::uint32_t size = 0;  // texels across each tile
  WaveTexture amplitudes;    // "ocean amplitudes": h0
  WaveTexture spectrum_a;    // "ocean spectrum a": (Dx + i h), (Dz + i dDx/dz)
  WaveTexture spectrum_b;    // "ocean spectrum b": (dh/dx + i dh/dz), (dDx/dx + i dDz/dz)
  WaveTexture rows_a;        // "ocean rows a"
  WaveTexture rows_b;        // "ocean rows b"
  WaveTexture displacement;  // "ocean displacement": x, height, z, dDx/dz
  WaveTexture derivatives;   // "ocean derivatives": dh/dx, dh/dz, dDx/dx, dDz/dz
  webgpu::Buffer uniform;    // "ocean", 112 bytes
  OceanParams params;        // the record last written
  WavePass spectrum, evolve, rows, columns, mips;
  webgpu::BindGroup spectrum_group, evolve_group, rows_group, columns_group;
  std::vector<webgpu::BindGroup> mip_groups;  // levels 1 and up
  bool spectrum_pending = false;  // the amplitudes are drawn at the next encode
  SeaClock clock;
  // From a process-wide counter, one per Waves made: readers that keep bind
  // groups over the textures compare it.
  std::uint64_t generation = 0;
};

// Mip levels of a tile: log2(size) + 1.
std::uint32_t mip_levels(std::uint32_t size);

// `size` must be a power of two from 16 to 256; any other ends the run.
Waves build(const gpu::GpuContext& context, std::uint32_t size);

// A sized shader's text: every SIZE_LINE made "const SIZE: u32 = <size>u;".
// A text without the line ends the run, naming `path`.
std::string sized_text(std::string_view path, std::string_view text, std::uint32_t size);

// The library file's expanded text, sized, compiled and labelled with the path.
webgpu::ShaderModule shader(const webgpu::Device& device, std::string_view path, std::uint32_t size);

// The sea clock and constants after dt seconds in `state`: tells whether the
// constants were computed again (the amplitudes are then drawn again).
bool advance_params(SeaClock& clock, OceanParams& params, const SeaState& state, float dt);

// Advances the clock and writes the uniform "ocean".
void write_params(Waves& waves, const gpu::GpuContext& context, const SeaState& state, const OceanPreset& current,
                  float dt);

// Records the compute pass "ocean waves".
void encode(Waves& waves, const webgpu::CommandEncoder& encoder);

}  // namespace tarnwick::render::ocean::waves
