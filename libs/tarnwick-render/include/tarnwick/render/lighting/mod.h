#pragma once
// Light tiles and deferred lighting: the light-tiles pass lists, for every
// 16 x 16-pixel tile of the main view, the scene's point lights that can
// reach the surfaces seen there; the deferred pass turns the G-buffer into
// the lit "hdr" scene colour (sun or moon, lightning, the tile's lights, the
// vehicle's lamp beam, screen GI and reflections, emissive light and haze,
// and the sky on sky pixels). Both run once a frame in the "lighting" section.
//
// Beside the GPU side: the host's evaluation of the tile test and of the
// light terms, which the tests compare the passes against.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/frame_uniform.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/lighting/brdf.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::lighting {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::lighting";

// ---- Tile layout (twins of "lighting/light_tiles_common.wgsl") ----

// Pixels along each side of a tile; also the light-tiles workgroup's side.
inline constexpr std::uint32_t TILE_SIZE = 16;
// Lights one tile can list: one of its words holds the count.
inline constexpr std::uint32_t TILE_MAX_LIGHTS = 127;
// Words per tile: the count, then up to TILE_MAX_LIGHTS light indices.
inline constexpr std::uint32_t TILE_WORDS = 128;

std::uint32_t tiles_across(std::uint32_t width);
std::uint32_t tiles_down(std::uint32_t height);
// The first word of tile (x, y) for a viewport of that many pixels.
std::uint32_t light_tile_base(glm::uvec2 tile, glm::uvec2 viewport);
// Bytes of the tile buffer: ceil(w / 16) x ceil(h / 16) x 512, at least 16.
std::uint64_t tile_buffer_size(std::uint32_t width, std::uint32_t height);

// ---- Deferred constants (twins of "lighting/deferred.wgsl") ----

inline constexpr glm::vec3 FOLIAGE_TRANSMITTANCE{0.8f, 0.8f, 0.6f};
inline constexpr float FLASH_DECK = 0.12f;
inline constexpr std::uint32_t CONTACT_STEPS = 10;
inline constexpr float CONTACT_LENGTH = 0.35f;
inline constexpr float CONTACT_MAX_GAP = 0.12f;
inline constexpr float REFLECTION_PLANE_SHARPNESS = 7000.0f;
inline constexpr float AIR_SKY_SHARE = 0.25f;

// The Milky Way map, baked once over the celestial sphere.
inline constexpr std::uint32_t MILKY_WAY_WIDTH = 2048;
inline constexpr std::uint32_t MILKY_WAY_HEIGHT = 1024;

// ---- Light tiles ----

// The "light tiles" layout (0 "gbuffer depth", 1 the scene's lights, 2 the
// tile buffer) and the pipeline over [light tiles, environment].
struct LightTilesPipeline {
  webgpu::BindGroupLayout layout;
  webgpu::ComputePipeline pipeline;
};

LightTilesPipeline build_light_tiles_pipeline(const gpu::GpuContext& context,
                                              const webgpu::BindGroupLayout& environment_layout);

// The size-dependent tile resources: the zeroed buffer "light tiles" and the
// bind group "light tiles" over (depth, lights, buffer). Remade with the
// renderer's size-dependent targets.
struct LightTiles {
  webgpu::Buffer buffer;
  webgpu::BindGroup group;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

LightTiles create_light_tiles(const gpu::GpuContext& context, const LightTilesPipeline& pipeline,
                              const webgpu::TextureView& depth, const webgpu::Buffer& lights, std::uint32_t width,
                              std::uint32_t height);

// One compute pass "light tiles" of ceil(w / 16) x ceil(h / 16) workgroups.
// The renderer records it only for a scene with at least one light.
void encode_light_tiles(const LightTilesPipeline& pipeline, const webgpu::CommandEncoder& encoder,
                        const webgpu::BindGroup& tiles, const webgpu::BindGroup& environment, std::uint32_t width,
                        std::uint32_t height);

// ---- Deferred lighting ----

// The "deferred" layout and pipeline over [deferred, environment], and the
// "milky way" map, or a 1 x 1 stand-in until a sky with stars needs it.
struct DeferredPipeline {
  webgpu::BindGroupLayout layout;
  webgpu::ComputePipeline pipeline;
  gpu::TextureTarget milky_way;
  bool milky_way_baked = false;
};

// Builds the pipeline and bakes the Milky Way map (submitted at once), or,
// with `milky_way_now` false, binds a stand-in that only a sky without stars
// may read (it reads nothing of it).
DeferredPipeline build_deferred_pipeline(const gpu::GpuContext& context,
                                         const webgpu::BindGroupLayout& environment_layout,
                                         bool milky_way_now = true);
// Bakes the Milky Way map (or reads it from the bake cache) in place of the
// stand-in; tells whether it did, when the bind groups must be made again.
bool make_milky_way(DeferredPipeline& pipeline, const gpu::GpuContext& context);

// What the two "deferred" bind groups bind, borrowed for their creation.
// Pairs are indexed by frame parity: group c binds element c.
struct DeferredInputs {
  const gbuffer::GBuffer* gbuffer = nullptr;
  std::array<WGPUTextureView, 2> gi_diffuse{};      // "gi diffuse 0/1": irradiance, A openness
  std::array<WGPUTextureView, 2> gi_reflections{};  // "gi reflections 0/1", half resolution: light, A weight
  WGPUTextureView hdr = nullptr;                    // "hdr", rgba16float storage
  // The sun-shadow resources: the `Shadows` uniform, the shadow-map depth
  // array view and the comparison sampler.
  WGPUBuffer sun_shadows = nullptr;
  WGPUTextureView sun_shadow_maps = nullptr;
  WGPUSampler sun_shadow_sampler = nullptr;
  WGPUBuffer lights = nullptr;                  // the scene's `Light` records
  std::array<WGPUTextureView, 2> clouds{};      // "clouds 0/1", half resolution
  WGPUBuffer tiles = nullptr;                   // "light tiles"
  WGPUTextureView light_shadows = nullptr;      // the light shadow maps, 2-D array r32float
};

// The two bind groups "deferred", one per frame parity; made right after
// the tile buffer whenever the size-dependent targets are remade.
std::array<webgpu::BindGroup, 2> create_deferred_bind_groups(const gpu::GpuContext& context,
                                                             const DeferredPipeline& pipeline,
                                                             const DeferredInputs& inputs);

// One compute pass "deferred" of ceil(w / 8) x ceil(h / 8) workgroups, with
// the bind group of this frame's parity.
void encode_deferred(const DeferredPipeline& pipeline, const webgpu::CommandEncoder& encoder,
                     const webgpu::BindGroup& deferred, const webgpu::BindGroup& environment, std::uint32_t width,
                     std::uint32_t height);

// ---- Host evaluation ----

// The lights whose range reaches tile (x, y) by the pass's test, from the
// frame's matrices and the main view's reversed-Z depths (row by row, 0 is
// sky): in ascending index order (the pass lists them in no fixed order),
// and at most TILE_MAX_LIGHTS of them (then the lowest indices).
std::vector<std::uint32_t> tile_lights(const FrameUniform& frame, std::span<const vg::Light> lights,
                                       std::span<const float> depths, glm::uvec2 tile);

// The world position seen at a pixel's centre at a reversed-Z depth.
glm::vec3 reconstruct_world(const FrameUniform& frame, glm::vec2 pixel_centre, float depth);

// A point light's contribution to a surface point, unshadowed: `view`
// points from the surface to the camera.
glm::vec3 local_light(const Surface& surface, glm::vec3 view, glm::vec3 world, const vg::Light& light);

// The vehicle's lamp beam at a surface point (none when `lamp_range` is 0).
glm::vec3 lamp_light(const Surface& surface, glm::vec3 view, glm::vec3 world, const FrameUniform& frame);

}  // namespace tarnwick::render::lighting
