#include "tarnwick/render/vg/records.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tarnwick/base/fatal.h"

namespace tarnwick::render::vg {

std::uint32_t instance_flags(std::uint32_t material_flags) {
  std::uint32_t flags = 0;
  if (material_flags & asset::MATERIAL_TWO_SIDED) flags |= INSTANCE_TWO_SIDED;
  if (material_flags & asset::MATERIAL_MASKED) flags |= INSTANCE_MASKED;
  if (material_flags & asset::MATERIAL_BLENDS) flags |= INSTANCE_BLENDS;
  if (material_flags & asset::MATERIAL_SWAYS) {
    flags |= INSTANCE_SWAYS;
    if (material_flags & asset::MATERIAL_TREE) {
      flags |= INSTANCE_TREE;
      if (material_flags & asset::MATERIAL_FOLIAGE) flags |= INSTANCE_FLUTTERS;
    }
  }
  return flags;
}

std::uint32_t uv_scale_code(float uv_scale) {
  const double code = (std::log2(static_cast<double>(uv_scale)) + 128.0) * 256.0;
  if (!(code > 0.0)) return 0;  // also NaN and log2(0)
  if (code >= 65535.0) return 65535;
  return static_cast<std::uint32_t>(code);
}

std::uint32_t texture_info(const Material& material) {
  if (material.texture_layer < 0 || !(material.uv_scale > 0.0f)) return NO_TEXTURE;
  return static_cast<std::uint32_t>(material.texture_layer) << 16 | uv_scale_code(material.uv_scale);
}

std::array<float, 3> decode_position(const Instance& instance, const PackedVertex& vertex) {
  const float step = instance.quant_step;
  return {instance.quant_origin[0] + static_cast<float>(vertex.x()) * step,
          instance.quant_origin[1] + static_cast<float>(vertex.y()) * step,
          instance.quant_origin[2] + static_cast<float>(vertex.z()) * step};
}

std::array<float, 3> decode_normal(const PackedVertex& vertex) {
  const auto first = static_cast<std::int8_t>(vertex.normal() & 0xFF);
  const auto second = static_cast<std::int8_t>(vertex.normal() >> 8);
  float x = static_cast<float>(first) / 127.0f;
  float y = static_cast<float>(second) / 127.0f;
  const float z = 1.0f - std::abs(x) - std::abs(y);
  if (z < 0.0f) {
    const float fx = (1.0f - std::abs(y)) * (x >= 0.0f ? 1.0f : -1.0f);
    const float fy = (1.0f - std::abs(x)) * (y >= 0.0f ? 1.0f : -1.0f);
    x = fx;
    y = fy;
  }
  const float length = std::sqrt(x * x + y * y + z * z);
  return {x / length, y / length, z / length};
}

std::array<float, 2> decode_uv(const Instance& instance, const PackedVertex& vertex) {
  return {instance.uv_origin[0] + static_cast<float>(vertex.u()) * instance.uv_step[0],
          instance.uv_origin[1] + static_cast<float>(vertex.v()) * instance.uv_step[1]};
}

std::array<std::uint32_t, 3> triangle_corners(std::span<const std::uint32_t> words, std::uint32_t first,
                                             std::uint32_t index) {
  const std::uint64_t bit = std::uint64_t{24} * index;
  const std::uint64_t at = first + bit / 32;
  const std::uint32_t shift = static_cast<std::uint32_t>(bit % 32);
  if (at >= words.size() || (shift > 8 && at + 1 >= words.size())) fatal("a triangle lies inside its words");
  std::uint32_t packed = words[at] >> shift;
  if (shift > 8) packed |= words[at + 1] << (32 - shift);
  packed &= 0xFFFFFF;
  return {packed & 0xFF, (packed >> 8) & 0xFF, packed >> 16};
}

namespace {

float row_dot(const std::array<float, 4>& row, const std::array<float, 3>& p, float w) {
  return row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3] * w;
}

}  // namespace

std::array<float, 3> transform_point(const Instance& instance, const std::array<float, 3>& p) {
  return {row_dot(instance.world_0, p, 1), row_dot(instance.world_1, p, 1), row_dot(instance.world_2, p, 1)};
}

std::array<float, 3> transform_prev_point(const Instance& instance, const std::array<float, 3>& p) {
  return {row_dot(instance.prev_world_0, p, 1), row_dot(instance.prev_world_1, p, 1),
          row_dot(instance.prev_world_2, p, 1)};
}

std::array<float, 3> transform_normal(const Instance& instance, const std::array<float, 3>& n) {
  const std::array<float, 3> v = {row_dot(instance.normal_0, n, 0), row_dot(instance.normal_1, n, 0),
                                  row_dot(instance.normal_2, n, 0)};
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(length > 0.0f)) return v;
  return {v[0] / length, v[1] / length, v[2] / length};
}

}  // namespace tarnwick::render::vg
