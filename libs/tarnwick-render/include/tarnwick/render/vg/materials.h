#pragma once
// The material texture arrays: three tiers of 2-D arrays (colour, normal,
// data) that differ only in edge, the writes of one layer's level, the copy
// of a layer up a tier, the host decoding of block-compressed levels for a
// device without block compression, and the "material" sampler.

#include <webgpu/webgpu.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/texture_budget.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::scene {

// How a scene's textures live on the GPU (fixed at upload).
enum class TextureMode {
  Blocks,    // BC7 colour, BC5 normal and data
  Plain,     // RGBA8 sRGB colour, RG8 normal and data
  Unpacked,  // plain, decoded on the host from the scene's blocks
};

// "BC7 + BC5", "RGBA8 + RG8" or "RGBA8 + RG8 unpacked from BC".
std::string_view mode_text(TextureMode mode);

// Blocks stay blocks on a device that has block compression; a device
// without it gets them unpacked; a scene stored plain (or without textures)
// stays plain.
TextureMode texture_mode(bool device_has_blocks, std::uint32_t texture_count, bool scene_has_blocks);

// Unpacked arrays are never wider than this.
inline constexpr std::uint32_t UNPACKED_MOST_EDGE = 512;
// The edge a streamed scene's own levels start at.
inline constexpr std::uint32_t STREAMED_BASE_EDGE = 128;

// The base tier's edge and how many of the scene's first levels it skips.
struct BaseEdge {
  std::uint32_t edge = 1;
  std::uint32_t skipped = 0;
  bool operator==(const BaseEdge&) const = default;
};

// From the scene's texture edge: the full edge when the scene is shown whole
// (its upper levels given), else at most 128; halved until at most 512 when
// unpacking. 1 without textures.
BaseEdge base_edge(std::uint32_t scene_edge, std::uint32_t texture_count, bool shown_whole, TextureMode mode);

// floor(log2(edge)) + 1: levels down to 1 x 1.
std::uint32_t level_count(std::uint32_t edge);

// One tier: three arrays of edge x edge x layers.
struct TextureTier {
  std::string name;  // "base", "middle" or "top"
  webgpu::Texture color;
  webgpu::Texture normal;
  webgpu::Texture data;
  webgpu::TextureView color_view;  // 2-D array views over all levels and layers
  webgpu::TextureView normal_view;
  webgpu::TextureView data_view;
  std::uint32_t edge = 0;
  std::uint32_t layers = 0;
};

// The texture arrays of a scene.
struct MaterialTextures {
  TextureTier base;
  TextureTier middle;
  TextureTier top;
  bool blocks = false;    // blocks stay compressed on the GPU
  bool unpacked = false;  // levels are decoded on the host
  std::uint64_t bytes = 0;
  std::string summary;  // "40 x 128 / 512 / 6 x 1024, BC7 + BC5, 70 MB"
};

// One array of a tier (labelled "<tier> <map>"), copy source and destination
// and texture binding, all levels, in the map's format for the mode.
enum class MapKind { Color, Normal, Data };
webgpu::Texture texture_array(const gpu::GpuContext& context, std::string_view label, std::uint32_t edge,
                              std::uint32_t layers, bool blocks, MapKind map);

// A tier of three arrays (colour, normal, data). An edge of 0 ends the run.
TextureTier texture_tier(const gpu::GpuContext& context, std::uint32_t edge, std::uint32_t layers, bool blocks,
                         std::string_view tier_name);

// Where a level's bytes go: row pitch, rows and the written extent.
struct LevelShape {
  std::uint32_t bytes_per_row = 0;
  std::uint32_t rows_per_image = 0;
  std::uint32_t extent = 0;  // square
  bool operator==(const LevelShape&) const = default;
};

// With blocks: ceil(e / 4) blocks of 16 bytes a row, extent 4 x blocks; plain:
// e texels of byte_length / e^2 bytes, extent e. e = max(edge >> level, 1).
LevelShape level_shape(std::uint32_t tier_edge, std::uint32_t level, bool blocks, std::size_t byte_length);

// Writes level `level` of layer `layer` of the three maps through the queue.
void write_texture_layer(const TextureTier& tier, const gpu::GpuContext& context, bool blocks, std::uint32_t layer,
                         std::uint32_t level, std::span<const std::byte> color, std::span<const std::byte> normal,
                         std::span<const std::byte> data);

// One level copy of a layer moving up a tier.
struct LevelCopy {
  std::uint32_t source_level = 0;
  std::uint32_t destination_level = 0;
  std::uint32_t extent = 0;
  bool operator==(const LevelCopy&) const = default;
};

// Every level of the source edge into the levels of the same size in the
// destination (whose top levels stay as they were). A destination smaller
// than the source ends the run.
std::vector<LevelCopy> layer_copies(std::uint32_t source_edge, std::uint32_t destination_edge, bool blocks);

// Records the copies of a layer into the destination tier, colour, normal and
// data for each level.
void copy_texture_layer(const TextureTier& destination, const webgpu::CommandEncoder& encoder,
                        const TextureTier& source, bool blocks, std::uint32_t source_layer,
                        std::uint32_t destination_layer);

// A level of 16-byte BC5 blocks (row-major, ceil(edge / 4) a row) as RG8
// texels, edge x edge x 2 bytes; blocks past the bytes given stay zero.
std::vector<std::uint8_t> unpack_bc5_mip(std::uint32_t edge, std::span<const std::uint8_t> bytes);

// A level of 16-byte BC7 blocks, laid out as for unpack_bc5_mip, as RGBA8
// texels, edge x edge x 4 bytes. A block of no valid mode decodes to zeros.
std::vector<std::uint8_t> unpack_bc7_mip(std::uint32_t edge, std::span<const std::uint8_t> bytes);

// The single white texel of a scene without textures: colour (255, 255, 255,
// 255), normal and data (128, 128), at level 0 of layer 0.
void write_blank_texel(const TextureTier& base, const gpu::GpuContext& context);

// "material": repeat in u and v, clamp in w, linear filtering, anisotropy 8.
webgpu::Sampler material_sampler(const gpu::GpuContext& context);

// "{layers} x {edge}, {mode}, {MB} MB" (megabytes rounded, halves to even).
std::string summary_line(std::uint32_t layers, std::uint32_t base_edge, TextureMode mode, std::uint64_t bytes);
// The same for a budgeted scene, with " / {middle edge}" and " / {top
// layers} x {top edge}" after the base edge for the tiers the plan has.
std::string summary_line(std::uint32_t layers, const textures::TexturePlan& plan, TextureMode mode,
                         std::uint64_t bytes);

// The scene's texture arrays: the tiers for its mode and the plan (none for a
// scene shown whole or streamed without a budget), the base tier filled. For
// a scene shown whole, `upper` holds each layer's levels above its own (the
// scene opened whole); null for a streamed scene. Logs the summary line.
MaterialTextures upload_textures(const gpu::GpuContext& context, const asset::SceneIndex& scene,
                                 const std::vector<asset::TextureLevels>* upper,
                                 const std::optional<textures::TexturePlan>& plan = std::nullopt);

// The "glow maps" array of the scene's emissive maps, written level by
// level; none when the scene has none, or (with a warning) when the device
// lacks block compression or layers for them.
struct GlowArray {
  webgpu::Texture texture;
  webgpu::TextureView view;
  std::uint32_t edge = 0;
};
std::optional<GlowArray> upload_glow_maps(const gpu::GpuContext& context, const asset::GlowMaps& glow);

}  // namespace tarnwick::render::scene
