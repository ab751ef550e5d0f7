#include "tarnwick/asset/collision.h"

#include <cmath>
#include <cstring>

#include "reader.h"
#include "tarnwick/asset/file.h"

namespace tarnwick::asset::collision {

namespace {

const SceneError BAD{SceneErrorKind::BadCollision};

bool within(float v) { return std::fabs(v) <= MAX_COORDINATE; }  // false for NaN

std::uint64_t height_field_size(const HeightFieldRecord& h) {
  return detail::saturating_mul(detail::saturating_mul(h.columns, h.rows), 4);
}

// A block may be a little longer than what it inflates to (stored blocks).
bool plausible_length(std::uint32_t length, std::uint64_t raw) {
  return length <= detail::saturating_add(detail::saturating_add(raw, raw / 64), 1024);
}

bool offsets_fit(std::uint64_t data_start, std::uint64_t offset, std::uint32_t length) {
  std::uint64_t at = 0, end = 0;
  return detail::add_u64(data_start, offset, at) && detail::add_u64(at, length, end);
}

}  // namespace

Expected<CollisionTables, SceneError> decode_section(std::span<const std::uint8_t> section) {
  detail::Reader r(section);
  CollisionTables t;
  std::vector<HeightFieldRecord> fields;
  if (!r.table(t.shapes) || !r.table(t.instance_map)) return unexpected(BAD);
  std::uint64_t field_count = 0;
  if (!r.value(field_count) || field_count > 1 || !r.records(field_count, fields)) return unexpected(BAD);
  if (!r.at_end()) return unexpected(BAD);
  if (!fields.empty()) t.height_field = fields[0];
  return t;
}

Expected<void, SceneError> check_index(const CollisionTables& t, std::uint64_t instance_count,
                                       std::uint64_t data_start) {
  std::uint64_t total = 0;
  for (auto s : expected_sizes(t)) total = detail::saturating_add(total, s);
  if (total > MAX_TOTAL_BLOCK_BYTES) return unexpected(BAD);
  for (const auto& s : t.shapes) {
    if (!plausible_length(s.block_length, s.expected_size())) return unexpected(BAD);
    if (!offsets_fit(data_start, s.block_offset, s.block_length)) return unexpected(BAD);
    if (s.convex && s.vertex_count > MAX_CONVEX_POINTS) return unexpected(BAD);
  }
  if (t.height_field) {
    const auto& h = *t.height_field;
    if (!plausible_length(h.block_length, height_field_size(h))) return unexpected(BAD);
    if (!offsets_fit(data_start, h.block_offset, h.block_length)) return unexpected(BAD);
  }
  if (t.instance_map.size() != instance_count) return unexpected(BAD);
  for (auto e : t.instance_map)
    if (e != NO_SHAPE && e >= t.shapes.size()) return unexpected(BAD);
  return {};
}

std::vector<BlockRange> block_ranges(const CollisionTables& t) {
  std::vector<BlockRange> out;
  out.reserve(t.shapes.size() + 1);
  for (const auto& s : t.shapes) out.push_back({s.block_offset, s.block_length});
  if (t.height_field) out.push_back({t.height_field->block_offset, t.height_field->block_length});
  return out;
}

std::vector<std::uint64_t> expected_sizes(const CollisionTables& t) {
  std::vector<std::uint64_t> out;
  out.reserve(t.shapes.size() + 1);
  for (const auto& s : t.shapes) out.push_back(s.expected_size());
  if (t.height_field) out.push_back(height_field_size(*t.height_field));
  return out;
}

Expected<Bytes, SceneError> inflate_block(std::span<const std::uint8_t> block, std::uint64_t expected) {
  // A deflate stream grows at most 1032-fold (a 258-byte match in two bits),
  // so a short block cannot fill a large declared size: refuse it before
  // allocating what it declares.
  const std::uint64_t most = detail::saturating_add(detail::saturating_mul(block.size(), 1032), 1032);
  if (expected > most) return unexpected(BAD);
  auto inflated = file::inflate_bounded(block, static_cast<std::size_t>(expected));
  if (!inflated.ok || inflated.bytes.size() != expected) return unexpected(BAD);
  return std::move(inflated.bytes);
}

Expected<SceneCollision, SceneError> decode_shapes(const CollisionTables& t, const std::vector<Bytes>& blocks) {
  const std::size_t wanted = t.shapes.size() + (t.height_field ? 1 : 0);
  if (blocks.size() != wanted) return unexpected(BAD);
  SceneCollision out;
  out.shapes.reserve(t.shapes.size());
  for (std::size_t i = 0; i < t.shapes.size(); ++i) {
    const auto& rec = t.shapes[i];
    const Bytes& b = blocks[i];
    if (b.size() != rec.expected_size()) return unexpected(BAD);
    CollisionShape shape;
    shape.convex = rec.convex != 0;
    shape.points.resize(rec.vertex_count);
    shape.triangles.resize(rec.triangle_count);
    if (rec.vertex_count) std::memcpy(shape.points.data(), b.data(), std::size_t{rec.vertex_count} * 12);
    if (rec.triangle_count)
      std::memcpy(shape.triangles.data(), b.data() + std::size_t{rec.vertex_count} * 12,
                  std::size_t{rec.triangle_count} * 12);
    for (const auto& p : shape.points)
      if (!within(p[0]) || !within(p[1]) || !within(p[2])) return unexpected(BAD);
    for (const auto& tri : shape.triangles)
      for (auto v : tri)
        if (v >= rec.vertex_count) return unexpected(BAD);
    out.shapes.push_back(std::move(shape));
  }
  if (t.height_field) {
    const auto& h = *t.height_field;
    const Bytes& b = blocks.back();
    if (h.columns < 2 || h.rows < 2) return unexpected(BAD);
    if (!(h.spacing_x > 0) || !(h.spacing_z > 0) || !within(h.spacing_x) || !within(h.spacing_z))
      return unexpected(BAD);
    if (!within(h.origin_x) || !within(h.origin_z)) return unexpected(BAD);
    std::uint64_t samples = std::uint64_t{h.columns} * h.rows;
    if (samples >= (std::uint64_t{1} << 62) || b.size() != samples * 4) return unexpected(BAD);
    HeightField field;
    field.heights.resize(samples);
    std::memcpy(field.heights.data(), b.data(), b.size());
    for (float v : field.heights)
      if (!within(v)) return unexpected(BAD);
    field.origin_x = h.origin_x;
    field.origin_z = h.origin_z;
    field.spacing_x = h.spacing_x;
    field.spacing_z = h.spacing_z;
    field.columns = h.columns;
    field.rows = h.rows;
    out.height_field = std::move(field);
  }
  for (auto e : t.instance_map)
    if (e != NO_SHAPE && e >= t.shapes.size()) return unexpected(BAD);
  out.instance_map = t.instance_map;
  return out;
}

}  // namespace tarnwick::asset::collision
