#include "tarnwick/render/vg/materials.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "tarnwick/base/fatal.h"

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
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = {edge, edge, layers};
  desc.mipLevelCount = level_count(edge);
  desc.sampleCount = 1;
  desc.dimension = WGPUTextureDimension_2D;
  desc.format = map_format(blocks, map);
  desc.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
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
  WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("material");
  desc.addressModeU = WGPUAddressMode_Repeat;
  desc.addressModeV = WGPUAddressMode_Repeat;
  desc.addressModeW = WGPUAddressMode_ClampToEdge;
  desc.magFilter = WGPUFilterMode_Linear;
  desc.minFilter = WGPUFilterMode_Linear;
  desc.mipmapFilter = WGPUMipmapFilterMode_Linear;
  desc.lodMinClamp = 0.0f;
  desc.lodMaxClamp = 32.0f;
  desc.maxAnisotropy = 8;
  return webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &desc));
}

std::string summary_line(std::uint32_t layers, std::uint32_t base_edge, TextureMode mode, std::uint64_t bytes) {
  return fmt::format("{} x {}, {}, {:.0f} MB", layers, base_edge, mode_text(mode), static_cast<double>(bytes) / 1.0e6);
}

}  // namespace tarnwick::render::scene
