#include "tarnwick/render/vg/materials.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "gpu_objects.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"

namespace tarnwick::render::scene {

namespace {

WGPUTextureFormat map_format(bool blocks, MapKind map) {
  if (map == MapKind::Color) return blocks ? WGPUTextureFormat_BC7RGBAUnormSrgb : WGPUTextureFormat_RGBA8UnormSrgb;
  return blocks ? WGPUTextureFormat_BC5RGUnorm : WGPUTextureFormat_RG8Unorm;
}

std::string_view map_name(MapKind map) {
  switch (map) {
    case MapKind::Color: return "color";
    case MapKind::Normal: return "normal";
    case MapKind::Data: return "data";
  }
  return "";
}

webgpu::TextureView array_view(const webgpu::Texture& texture, std::string_view label) {
  WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.dimension = WGPUTextureViewDimension_2DArray;
  return webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), &desc));
}

void write_level(const gpu::GpuContext& context, const webgpu::Texture& texture, std::uint32_t layer,
                 std::uint32_t level, const LevelShape& shape, std::span<const std::byte> bytes) {
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = texture.get();
  destination.mipLevel = level;
  destination.origin = {0, 0, layer};
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.offset = 0;
  layout.bytesPerRow = shape.bytes_per_row;
  layout.rowsPerImage = shape.rows_per_image;
  const WGPUExtent3D extent{shape.extent, shape.extent, 1};
  wgpuQueueWriteTexture(context.queue.get(), &destination, bytes.data(), bytes.size(), &layout, &extent);
}

}  // namespace

std::string_view mode_text(TextureMode mode) {
  switch (mode) {
    case TextureMode::Blocks: return "BC7 + BC5";
    case TextureMode::Plain: return "RGBA8 + RG8";
    case TextureMode::Unpacked: return "RGBA8 + RG8 unpacked from BC";
  }
  return "";
}

TextureMode texture_mode(bool device_has_blocks, std::uint32_t texture_count, bool scene_has_blocks) {
  if (texture_count == 0 || !scene_has_blocks) return TextureMode::Plain;
  return device_has_blocks ? TextureMode::Blocks : TextureMode::Unpacked;
}

BaseEdge base_edge(std::uint32_t scene_edge, std::uint32_t texture_count, bool shown_whole, TextureMode mode) {
  if (texture_count == 0) return BaseEdge{1, 0};
  const std::uint32_t start = shown_whole ? scene_edge : std::min(scene_edge, STREAMED_BASE_EDGE);
  std::uint32_t skipped = 0;
  if (mode == TextureMode::Unpacked) {
    while ((start >> skipped) > UNPACKED_MOST_EDGE) ++skipped;
  }
  return BaseEdge{start >> skipped, skipped};
}

std::uint32_t level_count(std::uint32_t edge) { return edge == 0 ? 0 : std::bit_width(edge); }

webgpu::Texture texture_array(const gpu::GpuContext& context, std::string_view label, std::uint32_t edge,
                              std::uint32_t layers, bool blocks, MapKind map) {
  return objects::texture(context, label, {WGPUTextureDimension_2D, edge, edge, layers, level_count(edge)},
                         map_format(blocks, map),
                         WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding);
}

TextureTier texture_tier(const gpu::GpuContext& context, std::uint32_t edge, std::uint32_t layers, bool blocks,
                         std::string_view tier_name) {
  if (edge == 0) fatal(fmt::format("texture tier {} with an edge of 0", tier_name));
  TextureTier tier;
  tier.name = std::string(tier_name);
  tier.edge = edge;
  tier.layers = layers;
  const auto label = [&](MapKind map) { return fmt::format("{} {}", tier_name, map_name(map)); };
  tier.color = texture_array(context, label(MapKind::Color), edge, layers, blocks, MapKind::Color);
  tier.normal = texture_array(context, label(MapKind::Normal), edge, layers, blocks, MapKind::Normal);
  tier.data = texture_array(context, label(MapKind::Data), edge, layers, blocks, MapKind::Data);
  tier.color_view = array_view(tier.color, label(MapKind::Color));
  tier.normal_view = array_view(tier.normal, label(MapKind::Normal));
  tier.data_view = array_view(tier.data, label(MapKind::Data));
  return tier;
}

LevelShape level_shape(std::uint32_t tier_edge, std::uint32_t level, bool blocks, std::size_t byte_length) {
  const std::uint32_t e = std::max(level < 32 ? tier_edge >> level : 0u, 1u);
  if (blocks) {
    const std::uint32_t b = (e + 3) / 4;
    return LevelShape{16 * b, b, 4 * b};
  }
  const auto texel_bytes = static_cast<std::uint32_t>(byte_length / (static_cast<std::size_t>(e) * e));
  return LevelShape{e * texel_bytes, e, e};
}

void write_texture_layer(const TextureTier& tier, const gpu::GpuContext& context, bool blocks, std::uint32_t layer,
                         std::uint32_t level, std::span<const std::byte> color, std::span<const std::byte> normal,
                         std::span<const std::byte> data) {
  write_level(context, tier.color, layer, level, level_shape(tier.edge, level, blocks, color.size()), color);
  write_level(context, tier.normal, layer, level, level_shape(tier.edge, level, blocks, normal.size()), normal);
  write_level(context, tier.data, layer, level, level_shape(tier.edge, level, blocks, data.size()), data);
}

std::vector<LevelCopy> layer_copies(std::uint32_t source_edge, std::uint32_t destination_edge, bool blocks) {
  if (source_edge == 0 || destination_edge < source_edge) {
    fatal(fmt::format("texture layer copy from edge {} into edge {}", source_edge, destination_edge));
  }
  const std::uint32_t shift = level_count(destination_edge / source_edge) - 1;
  std::vector<LevelCopy> copies;
  for (std::uint32_t i = 0; i < level_count(source_edge); ++i) {
    std::uint32_t s = source_edge >> i;
    s = blocks ? std::max((s + 3) / 4 * 4, 4u) : std::max(s, 1u);
    copies.push_back(LevelCopy{i, shift + i, s});
  }
  return copies;
}

void copy_texture_layer(const TextureTier& destination, const webgpu::CommandEncoder& encoder,
                        const TextureTier& source, bool blocks, std::uint32_t source_layer,
                        std::uint32_t destination_layer) {
  const std::array<std::pair<WGPUTexture, WGPUTexture>, 3> maps{{{source.color.get(), destination.color.get()},
                                                                  {source.normal.get(), destination.normal.get()},
                                                                  {source.data.get(), destination.data.get()}}};
  for (const LevelCopy& copy : layer_copies(source.edge, destination.edge, blocks)) {
    for (const auto& [from, to] : maps) {
      WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
      src.texture = from;
      src.mipLevel = copy.source_level;
      src.origin = {0, 0, source_layer};
      WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
      dst.texture = to;
      dst.mipLevel = copy.destination_level;
      dst.origin = {0, 0, destination_layer};
      const WGPUExtent3D extent{copy.extent, copy.extent, 1};
      wgpuCommandEncoderCopyTextureToTexture(encoder.get(), &src, &dst, &extent);
    }
  }
}

namespace {

// One BC4-layout half: two endpoints and sixteen 3-bit indices.
std::array<std::uint8_t, 16> decode_bc4(std::span<const std::uint8_t, 8> half) {
  const unsigned e0 = half[0];
  const unsigned e1 = half[1];
  std::array<unsigned, 8> palette{};
  palette[0] = e0;
  palette[1] = e1;
  if (e0 > e1) {
    for (unsigned k = 1; k <= 6; ++k) palette[k + 1] = ((7 - k) * e0 + k * e1) / 7;
  } else {
    for (unsigned k = 1; k <= 4; ++k) palette[k + 1] = ((5 - k) * e0 + k * e1) / 5;
    palette[6] = 0;
    palette[7] = 255;
  }
  std::uint64_t bits = 0;
  for (int i = 7; i >= 2; --i) bits = (bits << 8) | half[static_cast<std::size_t>(i)];
  std::array<std::uint8_t, 16> texels{};
  for (std::size_t t = 0; t < 16; ++t) texels[t] = static_cast<std::uint8_t>(palette[(bits >> (3 * t)) & 7u]);
  return texels;
}

}  // namespace

std::vector<std::uint8_t> unpack_bc5_mip(std::uint32_t edge, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(edge) * edge * 2, 0);
  const std::uint32_t per_row = (edge + 3) / 4;
  const std::size_t blocks = std::min<std::size_t>(bytes.size() / 16, static_cast<std::size_t>(per_row) * per_row);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint32_t bx = static_cast<std::uint32_t>(b % per_row) * 4;
    const std::uint32_t by = static_cast<std::uint32_t>(b / per_row) * 4;
    const auto red = decode_bc4(bytes.subspan(b * 16).first<8>());
    const auto green = decode_bc4(bytes.subspan(b * 16 + 8).first<8>());
    for (std::uint32_t t = 0; t < 16; ++t) {
      const std::uint32_t x = bx + t % 4;
      const std::uint32_t y = by + t / 4;
      if (x >= edge || y >= edge) continue;
      const std::size_t at = (static_cast<std::size_t>(y) * edge + x) * 2;
      out[at] = red[t];
      out[at + 1] = green[t];
    }
  }
  return out;
}

void write_blank_texel(const TextureTier& base, const gpu::GpuContext& context) {
  const std::array<std::byte, 4> white{std::byte{255}, std::byte{255}, std::byte{255}, std::byte{255}};
  const std::array<std::byte, 2> flat{std::byte{128}, std::byte{128}};
  write_texture_layer(base, context, false, 0, 0, white, flat, flat);
}

webgpu::Sampler material_sampler(const gpu::GpuContext& context) {
  constexpr WGPUAddressMode REPEAT = WGPUAddressMode_Repeat;
  return objects::linear_sampler(context, "material", {REPEAT, REPEAT, WGPUAddressMode_ClampToEdge},
                                 WGPUMipmapFilterMode_Linear, 8);
}

std::string summary_line(std::uint32_t layers, std::uint32_t base_edge, TextureMode mode, std::uint64_t bytes) {
  return fmt::format("{} x {}, {}, {:.0f} MB", layers, base_edge, mode_text(mode), static_cast<double>(bytes) / 1.0e6);
}

std::string summary_line(std::uint32_t layers, const textures::TexturePlan& plan, TextureMode mode,
                         std::uint64_t bytes) {
  const std::string middle = plan.middle ? fmt::format(" / {}", plan.middle_edge) : std::string();
  const std::string top = plan.top ? fmt::format(" / {} x {}", plan.top_layers, plan.top_edge) : std::string();
  return fmt::format("{} x {}{}{}, {}, {:.0f} MB", layers, plan.base_edge, middle, top, mode_text(mode),
                     static_cast<double>(bytes) / 1.0e6);
}

namespace {

constexpr std::string_view LOG_TARGET = "tarnwick_render::scene";

std::span<const std::byte> byte_span(const asset::Bytes& bytes) { return std::as_bytes(std::span(bytes)); }

std::vector<const asset::Bytes*> chain(const std::vector<asset::Bytes>* upper, const std::vector<asset::Bytes>& own) {
  std::vector<const asset::Bytes*> levels;
  if (upper) {
    for (const asset::Bytes& level : *upper) levels.push_back(&level);
  }
  for (const asset::Bytes& level : own) levels.push_back(&level);
  return levels;
}

}  // namespace

MaterialTextures upload_textures(const gpu::GpuContext& context, const asset::SceneIndex& scene,
                                 const std::vector<asset::TextureLevels>* upper,
                                 const std::optional<textures::TexturePlan>& plan) {
  const auto count = static_cast<std::uint32_t>(scene.texture_layers.size());
  const TextureMode mode = texture_mode(context.compressed_textures, count, scene.block_compressed);
  const BaseEdge base = base_edge(scene.texture_edge, count, upper != nullptr, mode);
  const std::uint32_t layers = std::max(count, 1u);

  MaterialTextures out;
  out.blocks = mode == TextureMode::Blocks;
  out.unpacked = mode == TextureMode::Unpacked;
  out.base = texture_tier(context, base.edge, layers, out.blocks, "base");
  out.middle = plan && plan->middle && count > 0 ? texture_tier(context, plan->middle_edge, layers, out.blocks, "middle")
                                                 : texture_tier(context, 1, 1, false, "middle");
  out.top = plan && plan->top && count > 0
                ? texture_tier(context, plan->top_edge, std::max(plan->top_layers, 1u), out.blocks, "top")
                : texture_tier(context, 1, 1, false, "top");

  std::uint64_t written = 0;
  if (count == 0) write_blank_texel(out.base, context);
  const std::uint32_t base_levels = level_count(base.edge);
  for (std::uint32_t t = 0; t < count; ++t) {
    const asset::TextureLevels* above = upper && t < upper->size() ? &(*upper)[t] : nullptr;
    const asset::TextureLevels& own = scene.texture_layers[t];
    const auto color = chain(above ? &above->colour : nullptr, own.colour);
    const auto normal = chain(above ? &above->normal : nullptr, own.normal);
    const auto data = chain(above ? &above->data : nullptr, own.data);
    const std::size_t walked = std::min({color.size(), normal.size(), data.size()});
    for (std::size_t k = base.skipped; k < walked; ++k) {
      const auto level = static_cast<std::uint32_t>(k - base.skipped);
      // A file with more levels than its edge allows has nowhere to put them.
      if (level >= base_levels) break;
      written += color[k]->size() + normal[k]->size() + data[k]->size();
      if (out.unpacked) {
        const std::uint32_t e = std::max(base.edge >> level, 1u);
        const auto c = unpack_bc7_mip(e, *color[k]);
        const auto n = unpack_bc5_mip(e, *normal[k]);
        const auto d = unpack_bc5_mip(e, *data[k]);
        write_texture_layer(out.base, context, false, t, level, byte_span(c), byte_span(n), byte_span(d));
      } else {
        write_texture_layer(out.base, context, out.blocks, t, level, byte_span(*color[k]), byte_span(*normal[k]),
                            byte_span(*data[k]));
      }
    }
  }

  if (plan && count > 0) {
    out.bytes = textures::level_bytes(*plan, layers, out.blocks);
    out.summary = summary_line(layers, *plan, mode, out.bytes);
  } else {
    out.bytes = written;
    out.summary = summary_line(layers, base.edge, mode, written);
  }
  log::info(LOG_TARGET, "textures: {}", out.summary);
  return out;
}

std::optional<GlowArray> upload_glow_maps(const gpu::GpuContext& context, const asset::GlowMaps& glow) {
  if (glow.maps.empty()) return std::nullopt;
  const auto count = static_cast<std::uint32_t>(glow.maps.size());
  if (!context.compressed_textures || context.limits.maxTextureArrayLayers < count) {
    log::warn(LOG_TARGET, "this GPU can't hold the scene's emissive maps, so its materials glow evenly");
    return std::nullopt;
  }
  if (glow.edge == 0) fatal("glow maps with an edge of 0");
  GlowArray out;
  out.edge = glow.edge;
  const std::uint32_t levels = level_count(glow.edge);
  out.texture = objects::texture(context, "glow maps", {WGPUTextureDimension_2D, glow.edge, glow.edge, count, levels},
                                 WGPUTextureFormat_BC7RGBAUnormSrgb,
                                 WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding);
  out.view = array_view(out.texture, "glow maps");
  for (std::uint32_t m = 0; m < count; ++m) {
    const auto& mips = glow.maps[m];
    for (std::uint32_t n = 0; n < mips.size() && n < levels; ++n) {
      write_level(context, out.texture, m, n, level_shape(glow.edge, n, true, mips[n].size()), byte_span(mips[n]));
    }
  }
  return out;
}

}  // namespace tarnwick::render::scene

namespace tarnwick::render::scene {

namespace {

// The BC7 block format: per mode the subsets, partition bits, rotation bits,
// index-selection bits, colour bits, alpha bits, endpoint p-bits, shared
// p-bits, index bits and secondary index bits.
struct Bc7Mode {
  std::uint32_t subsets, partition_bits, rotation_bits, selection_bits, color_bits, alpha_bits, endpoint_pbits,
      shared_pbits, index_bits, index_bits2;
};
constexpr std::array<Bc7Mode, 8> BC7_MODES{{
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0},
    {2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
    {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
    {1, 0, 2, 1, 5, 6, 0, 0, 2, 3},
    {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0},
    {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
}};

// Two-subset partitions: bit i set puts texel i in subset 1.
constexpr std::array<std::uint16_t, 64> PARTITIONS_2{
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};

// Three-subset partitions: two bits per texel, texel i at bit 2i.
constexpr std::array<std::uint32_t, 64> PARTITIONS_3{
    0xaa685050, 0x6a5a5040, 0x5a5a4200, 0x5450a0a8, 0xa5a50000, 0xa0a05050, 0x5555a0a0, 0x5a5a5050,
    0xaa550000, 0xaa555500, 0xaaaa5500, 0x90909090, 0x94949494, 0xa4a4a4a4, 0xa9a59450, 0x2a0a4250,
    0xa5945040, 0x0a425054, 0xa5a5a500, 0x55a0a0a0, 0xa8a85454, 0x6a6a4040, 0xa4a45000, 0x1a1a0500,
    0x0050a4a4, 0xaaa59090, 0x14696914, 0x69691400, 0xa08585a0, 0xaa821414, 0x50a4a450, 0x6a5a0200,
    0xa9a58000, 0x5090a0a8, 0xa8a09050, 0x24242424, 0x00aa5500, 0x24924924, 0x24499224, 0x50a50a50,
    0x500aa550, 0xaaaa4444, 0x66660000, 0xa5a0a5a0, 0x50a050a0, 0x69286928, 0x44aaaa44, 0x66666600,
    0xaa444444, 0x54a854a8, 0x95809580, 0x96969600, 0xa85454a8, 0x80959580, 0xaa141414, 0x96960000,
    0xaaaa1414, 0xa05050a0, 0xa0a5a5a0, 0x96000000, 0x40804080, 0xa9a8a9a8, 0xaaaaaa44, 0x2a4a5254};

// The anchor texel of subset 1 of a two-subset partition.
constexpr std::array<std::uint8_t, 64> ANCHORS_2{
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2, 2,
    8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2, 2,
    15, 15, 15, 15, 15, 2,  2,  15};
// The anchor texels of subsets 1 and 2 of a three-subset partition.
constexpr std::array<std::uint8_t, 64> ANCHORS_3A{
    3, 3,  15, 15, 8,  3,  15, 15, 8,  8,  6, 6,  6, 5,  3,  3,  3,  3,  8,  15, 3,  3,  6,  10, 5,  8, 8,  6,
    8, 5,  15, 15, 8,  15, 3,  5,  6,  10, 8, 15, 15, 3, 15, 5,  15, 15, 15, 15, 3,  15, 5,  5,  5,  8, 5,  10,
    5, 10, 8,  13, 15, 12, 3,  3};
constexpr std::array<std::uint8_t, 64> ANCHORS_3B{
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6, 10,
    15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 3,  15, 15, 8};

constexpr std::array<std::uint32_t, 4> WEIGHTS_2{0, 21, 43, 64};
constexpr std::array<std::uint32_t, 8> WEIGHTS_3{0, 9, 18, 27, 37, 46, 55, 64};
constexpr std::array<std::uint32_t, 16> WEIGHTS_4{0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

std::uint32_t interpolate(std::uint32_t e0, std::uint32_t e1, std::uint32_t index, std::uint32_t bits) {
  const std::uint32_t w = bits == 2 ? WEIGHTS_2[index] : (bits == 3 ? WEIGHTS_3[index] : WEIGHTS_4[index]);
  return ((64 - w) * e0 + w * e1 + 32) >> 6;
}

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t, 16> block) : block_(block) {}
  std::uint32_t read(std::uint32_t count) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i, ++at_) {
      value |= static_cast<std::uint32_t>((block_[at_ >> 3] >> (at_ & 7)) & 1u) << i;
    }
    return value;
  }

 private:
  std::span<const std::uint8_t, 16> block_;
  std::uint32_t at_ = 0;
};

std::uint32_t expand(std::uint32_t value, std::uint32_t bits) {
  value <<= 8 - bits;
  return value | (value >> bits);
}

// One block as sixteen RGBA8 texels, row-major.
std::array<std::uint8_t, 64> decode_bc7(std::span<const std::uint8_t, 16> block) {
  std::array<std::uint8_t, 64> out{};
  std::uint32_t mode_index = 0;
  while (mode_index < 8 && ((block[0] >> mode_index) & 1u) == 0) ++mode_index;
  if (mode_index == 8) return out;
  const Bc7Mode& mode = BC7_MODES[mode_index];
  BitReader bits(block);
  bits.read(mode_index + 1);
  const std::uint32_t partition = bits.read(mode.partition_bits);
  const std::uint32_t rotation = bits.read(mode.rotation_bits);
  const std::uint32_t selection = bits.read(mode.selection_bits);

  // endpoints[subset * 2 + end][channel]
  std::array<std::array<std::uint32_t, 4>, 6> endpoints{};
  const std::uint32_t ends = mode.subsets * 2;
  for (std::uint32_t c = 0; c < 3; ++c) {
    for (std::uint32_t e = 0; e < ends; ++e) endpoints[e][c] = bits.read(mode.color_bits);
  }
  for (std::uint32_t e = 0; e < ends; ++e) endpoints[e][3] = mode.alpha_bits ? bits.read(mode.alpha_bits) : 255u;

  std::uint32_t color_bits = mode.color_bits;
  std::uint32_t alpha_bits = mode.alpha_bits;
  if (mode.endpoint_pbits || mode.shared_pbits) {
    std::array<std::uint32_t, 6> pbits{};
    if (mode.endpoint_pbits) {
      for (std::uint32_t e = 0; e < ends; ++e) pbits[e] = bits.read(1);
    } else {
      for (std::uint32_t s = 0; s < mode.subsets; ++s) pbits[2 * s] = pbits[2 * s + 1] = bits.read(1);
    }
    for (std::uint32_t e = 0; e < ends; ++e) {
      for (std::uint32_t c = 0; c < 3; ++c) endpoints[e][c] = (endpoints[e][c] << 1) | pbits[e];
      if (alpha_bits) endpoints[e][3] = (endpoints[e][3] << 1) | pbits[e];
    }
    ++color_bits;
    if (alpha_bits) ++alpha_bits;
  }
  for (std::uint32_t e = 0; e < ends; ++e) {
    for (std::uint32_t c = 0; c < 3; ++c) endpoints[e][c] = expand(endpoints[e][c], color_bits);
    if (alpha_bits) endpoints[e][3] = expand(endpoints[e][3], alpha_bits);
  }

  const auto subset_of = [&](std::uint32_t texel) -> std::uint32_t {
    if (mode.subsets == 2) return (PARTITIONS_2[partition] >> texel) & 1u;
    if (mode.subsets == 3) return (PARTITIONS_3[partition] >> (2 * texel)) & 3u;
    return 0;
  };
  const auto is_anchor = [&](std::uint32_t texel) {
    if (texel == 0) return true;
    if (mode.subsets == 2) return texel == ANCHORS_2[partition];
    if (mode.subsets == 3) return texel == ANCHORS_3A[partition] || texel == ANCHORS_3B[partition];
    return false;
  };

  std::array<std::uint32_t, 16> primary{};
  std::array<std::uint32_t, 16> secondary{};
  for (std::uint32_t t = 0; t < 16; ++t) primary[t] = bits.read(mode.index_bits - (is_anchor(t) ? 1 : 0));
  if (mode.index_bits2) {
    for (std::uint32_t t = 0; t < 16; ++t) secondary[t] = bits.read(mode.index_bits2 - (t == 0 ? 1 : 0));
  }

  for (std::uint32_t t = 0; t < 16; ++t) {
    const std::uint32_t s = subset_of(t);
    const auto& e0 = endpoints[2 * s];
    const auto& e1 = endpoints[2 * s + 1];
    std::uint32_t color_index = primary[t], color_index_bits = mode.index_bits;
    std::uint32_t alpha_index = primary[t], alpha_index_bits = mode.index_bits;
    if (mode.index_bits2) {
      alpha_index = secondary[t];
      alpha_index_bits = mode.index_bits2;
      if (selection) {
        std::swap(color_index, alpha_index);
        std::swap(color_index_bits, alpha_index_bits);
      }
    }
    std::array<std::uint32_t, 4> texel{};
    for (std::uint32_t c = 0; c < 3; ++c) texel[c] = interpolate(e0[c], e1[c], color_index, color_index_bits);
    texel[3] = mode.alpha_bits ? interpolate(e0[3], e1[3], alpha_index, alpha_index_bits) : 255u;
    if (rotation > 0) std::swap(texel[3], texel[rotation - 1]);
    for (std::uint32_t c = 0; c < 4; ++c) out[4 * t + c] = static_cast<std::uint8_t>(texel[c]);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> unpack_bc7_mip(std::uint32_t edge, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(edge) * edge * 4, 0);
  const std::uint32_t per_row = (edge + 3) / 4;
  const std::size_t blocks = std::min<std::size_t>(bytes.size() / 16, static_cast<std::size_t>(per_row) * per_row);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint32_t bx = static_cast<std::uint32_t>(b % per_row) * 4;
    const std::uint32_t by = static_cast<std::uint32_t>(b / per_row) * 4;
    const auto texels = decode_bc7(bytes.subspan(b * 16).first<16>());
    for (std::uint32_t t = 0; t < 16; ++t) {
      const std::uint32_t x = bx + t % 4;
      const std::uint32_t y = by + t / 4;
      if (x >= edge || y >= edge) continue;
      std::memcpy(&out[(static_cast<std::size_t>(y) * edge + x) * 4], &texels[4 * t], 4);
    }
  }
  return out;
}

}  // namespace tarnwick::render::scene
