#pragma once
// Collision shapes: the "COLL" section's tables, their deflate blocks after
// the index, and the decoded shapes and height field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/asset/error.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::asset {

// A shape's record in the section (24 bytes).
struct CollisionShapeRecord {
  std::uint64_t block_offset = 0;  // from the data start
  std::uint32_t block_length = 0;  // compressed
  std::uint32_t convex = 0;        // non-zero: the convex hull of its points
  std::uint32_t vertex_count = 0;
  std::uint32_t triangle_count = 0;

  std::uint64_t expected_size() const {
    return (std::uint64_t{vertex_count} + triangle_count) * 12;
  }
  friend bool operator==(const CollisionShapeRecord&, const CollisionShapeRecord&) = default;
};
static_assert(sizeof(CollisionShapeRecord) == 24);
static_assert(offsetof(CollisionShapeRecord, convex) == 12);
static_assert(offsetof(CollisionShapeRecord, triangle_count) == 20);

// The height field's record in the section (40 bytes).
struct HeightFieldRecord {
  std::uint64_t block_offset = 0;
  std::uint32_t block_length = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  float origin_x = 0;
  float origin_z = 0;
  float spacing_x = 0;
  float spacing_z = 0;
  std::uint32_t reserved = 0;
  friend bool operator==(const HeightFieldRecord&, const HeightFieldRecord&) = default;
};
static_assert(sizeof(HeightFieldRecord) == 40);
static_assert(offsetof(HeightFieldRecord, columns) == 12);
static_assert(offsetof(HeightFieldRecord, origin_x) == 20);
static_assert(offsetof(HeightFieldRecord, spacing_z) == 32);

inline constexpr std::uint32_t NO_SHAPE = 0xFFFFFFFF;

// The decoded "COLL" section: small tables only.
struct CollisionTables {
  std::vector<CollisionShapeRecord> shapes;
  std::vector<std::uint32_t> instance_map;  // per instance its shape, or NO_SHAPE
  std::optional<HeightFieldRecord> height_field;
  friend bool operator==(const CollisionTables&, const CollisionTables&) = default;
};

struct CollisionShape {
  std::vector<std::array<float, 3>> points;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  bool convex = false;
  friend bool operator==(const CollisionShape&, const CollisionShape&) = default;
};

struct HeightField {
  std::vector<float> heights;  // columns x rows
  float origin_x = 0;
  float origin_z = 0;
  float spacing_x = 0;
  float spacing_z = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const HeightField&, const HeightField&) = default;
};

// A scene's decoded collision.
struct SceneCollision {
  std::vector<CollisionShape> shapes;
  std::vector<std::uint32_t> instance_map;
  std::optional<HeightField> height_field;
  friend bool operator==(const SceneCollision&, const SceneCollision&) = default;
};

namespace collision {

inline constexpr std::uint32_t MAX_CONVEX_POINTS = 512;
inline constexpr float MAX_COORDINATE = 1'000'000.0f;
inline constexpr std::uint64_t MAX_TOTAL_BLOCK_BYTES = 0x40000000;

// A block's (offset from the data start, compressed length).
struct BlockRange {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// The section's bytes to its tables, or BadCollision.
Expected<CollisionTables, SceneError> decode_section(std::span<const std::uint8_t> section);

// The checks made once the whole index is read: BadCollision or nothing.
Expected<void, SceneError> check_index(const CollisionTables& tables, std::uint64_t instance_count,
                                       std::uint64_t data_start);

// Every shape's block, then the height field's.
std::vector<BlockRange> block_ranges(const CollisionTables& tables);

// Each block's inflated size, in block order.
std::vector<std::uint64_t> expected_sizes(const CollisionTables& tables);

// Inflates one block with its expected size as the limit: a damaged block,
// or one that does not inflate to exactly `expected` bytes, is BadCollision.
// Nothing is allocated for a block too short to reach its expected size.
Expected<Bytes, SceneError> inflate_block(std::span<const std::uint8_t> block, std::uint64_t expected);

// The inflated blocks (in block order) to the decoded collision, or BadCollision.
Expected<SceneCollision, SceneError> decode_shapes(const CollisionTables& tables,
                                                   const std::vector<Bytes>& blocks);

}  // namespace collision

}  // namespace tarnwick::asset
