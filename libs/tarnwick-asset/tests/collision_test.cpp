// Collision shapes: the section, its blocks, the limits and the decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "fixtures.h"
#include "tarnwick/asset/collision.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;
using K = SceneErrorKind;

HeightField field(std::uint32_t columns, std::uint32_t rows) {
  HeightField h;
  h.columns = columns;
  h.rows = rows;
  h.heights.assign(std::size_t{columns} * rows, 1.5f);
  h.spacing_x = h.spacing_z = 1;
  return h;
}

// A scene with one instance and the given collision, written and opened whole.
std::optional<SceneError> open_with(SceneCollision c) {
  SceneFile s = small_scene();
  if (c.instance_map.empty()) c.instance_map = {c.shapes.empty() ? NO_SHAPE : 0};
  s.collision_shapes = std::move(c);
  return error_of(file::read_scene(t::write_scene(s)));
}

CollisionShape points(std::uint32_t n, bool convex) {
  CollisionShape s;
  s.convex = convex;
  for (std::uint32_t i = 0; i < n; ++i) s.points.push_back({static_cast<float>(i), 0, 0});
  return s;
}

TEST(SceneCollision, RoundTripsAndListsBlocksShapesFirst) {
  SceneFile s = rich_scene();
  Bytes bytes = t::write_scene(s);
  auto opened = file::read_scene(bytes);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->collision_shapes, s.collision_shapes);
  const auto& tables = *opened->index.collision;
  auto ranges = collision::block_ranges(tables);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], (collision::BlockRange{tables.shapes[0].block_offset, tables.shapes[0].block_length}));
  EXPECT_EQ(ranges[2], (collision::BlockRange{tables.height_field->block_offset, tables.height_field->block_length}));
  EXPECT_EQ(collision::expected_sizes(tables), (std::vector<std::uint64_t>{8 * 12, 6 * 12, 6 * 4}));
}

TEST(SceneCollision, EmptySectionDecodesToNothing) {
  SceneFile s;
  t::add_mesh(s, t::quad_mesh());
  s.collision_shapes = SceneCollision{};
  auto opened = file::read_scene(t::write_scene(s));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->collision_shapes.has_value());
  EXPECT_TRUE(opened->collision_shapes->shapes.empty());
  EXPECT_TRUE(opened->collision_shapes->instance_map.empty());
  EXPECT_FALSE(opened->collision_shapes->height_field.has_value());
}

TEST(SceneCollision, Limits) {
  auto with_shape = [](CollisionShape shape) {
    SceneCollision c;
    c.shapes = {std::move(shape)};
    return c;
  };
  auto with_field = [](HeightField h) {
    SceneCollision c;
    c.height_field = std::move(h);
    return c;
  };
  CollisionShape tri = points(5, false);
  tri.triangles = {{0, 1, 4}};
  CollisionShape tri_out = tri;
  tri_out.triangles = {{0, 5, 1}};
  CollisionShape at_limit = points(2, true);
  at_limit.points[1] = {1'000'000.0f, -1'000'000.0f, 0};
  CollisionShape over = at_limit;
  over.points[1][2] = std::nextafter(1'000'000.0f, 2e6f);
  CollisionShape nan = at_limit;
  nan.points[0][1] = NAN;
  HeightField zero_spacing = field(2, 2);
  zero_spacing.spacing_z = 0;
  HeightField high = field(2, 3);
  high.heights[4] = 2e6f;
  HeightField far = field(2, 2);
  far.origin_x = -1.5e6f;

  struct Case {
    const char* name;
    SceneCollision c;
    std::optional<SceneError> want;
  };
  const Case cases[] = {
      {"convex 512", with_shape(points(512, true)), std::nullopt},
      {"convex 513", with_shape(points(513, true)), K::BadCollision},
      {"mesh 513", with_shape(points(513, false)), std::nullopt},
      {"triangle names the last point", with_shape(tri), std::nullopt},
      {"triangle names a point past the end", with_shape(tri_out), K::BadCollision},
      {"coordinate at the limit", with_shape(at_limit), std::nullopt},
      {"coordinate over the limit", with_shape(over), K::BadCollision},
      {"NaN coordinate", with_shape(nan), K::BadCollision},
      {"2 x 2 height field", with_field(field(2, 2)), std::nullopt},
      {"1 x 5 height field", with_field(field(1, 5)), K::BadCollision},
      {"zero spacing", with_field(zero_spacing), K::BadCollision},
      {"height over the limit", with_field(high), K::BadCollision},
      {"origin over the limit", with_field(far), K::BadCollision},
  };
  for (const Case& c : cases) EXPECT_EQ(open_with(c.c), c.want) << c.name;
}

TEST(SceneCollision, TablesAgainstTheIndex) {
  auto section_error = [](std::function<void(CollisionTables&)> change, std::uint64_t instances = 1) {
    CollisionTables t;
    t.shapes = {{0, 30, 1, 4, 0}};
    t.instance_map.assign(instances, 0);
    change(t);
    SceneIndex x = small_scene().index;
    x.instances.resize(instances, x.instances[0]);
    x.collision = t;
    return error_of(parse(x));
  };
  EXPECT_EQ(section_error([](CollisionTables&) {}), std::nullopt);
  EXPECT_EQ(section_error([](CollisionTables& t) { t.instance_map.pop_back(); }), SceneError(K::BadCollision));
  EXPECT_EQ(section_error([](CollisionTables& t) { t.instance_map[0] = 1; }), SceneError(K::BadCollision));
  EXPECT_EQ(section_error([](CollisionTables& t) { t.instance_map[1] = NO_SHAPE; }, 2), std::nullopt);
  // A block may be a little longer than its raw size: r + r / 64 + 1024.
  EXPECT_EQ(section_error([](CollisionTables& t) { t.shapes[0].block_length = 48 + 0 + 1024; }), std::nullopt);
  EXPECT_EQ(section_error([](CollisionTables& t) { t.shapes[0].block_length = 48 + 1025; }), SceneError(K::BadCollision));
  EXPECT_EQ(section_error([](CollisionTables& t) { t.shapes[0].block_offset = UINT64_MAX - 10; }),
            SceneError(K::BadCollision));
  EXPECT_EQ(section_error([](CollisionTables& t) {
              t.shapes[0].convex = 0;
              t.shapes[0].vertex_count = 0x40000000 / 12 + 1;
            }),
            SceneError(K::BadCollision));  // more than 1 GiB declared
  EXPECT_EQ(section_error([](CollisionTables& t) {
              t.height_field = HeightFieldRecord{0, 20, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1, 1, 0};
            }),
            SceneError(K::BadCollision));

  // Two height-field records, or a byte left over, are refused by the section itself.
  Bytes two = t::encode_collision(CollisionTables{{}, {0}, HeightFieldRecord{}});
  std::uint64_t count = 2;
  std::memcpy(two.data() + 8 + 8 + 4, &count, 8);
  two.resize(two.size() + 40);
  EXPECT_EQ(error_of(collision::decode_section(two)), SceneError(K::BadCollision));
  Bytes extra = t::encode_collision(CollisionTables{});
  extra.push_back(0);
  EXPECT_EQ(error_of(collision::decode_section(extra)), SceneError(K::BadCollision));
}

TEST(SceneCollision, BlocksAreInflatedWithinTheirSize) {
  auto open = [](t::WriteOptions o, std::size_t cut_tail = 0) {
    SceneFile s = small_scene();
    s.collision_shapes = SceneCollision{{points(4, true)}, {0}, std::nullopt};
    Bytes bytes = t::write_scene(s, o);
    bytes.resize(bytes.size() - cut_tail);
    return error_of(file::read_scene(bytes));
  };
  EXPECT_EQ(open({}), std::nullopt);
  t::WriteOptions longer;
  longer.collision_blocks[0] = t::deflate_raw(Bytes(4 * 12 + 1, 0));
  EXPECT_EQ(open(longer), SceneError(K::BadCollision));
  t::WriteOptions shorter;
  shorter.collision_blocks[0] = t::deflate_raw(Bytes(4 * 12 - 12, 0));
  EXPECT_EQ(open(shorter), SceneError(K::BadCollision));
  t::WriteOptions garbage;
  garbage.collision_blocks[0] = Bytes{0xFF, 0xFF};
  EXPECT_EQ(open(garbage), SceneError(K::BadCollision));
  EXPECT_EQ(open({}, 1), SceneError(K::Truncated));  // the block runs past the end of the file
}

TEST(SceneCollision, AShortBlockCannotMakeTheOpenAllocateItsDeclaredSize) {
  // 80 million points declared (960 MB, within the 1 GiB bound), 16 bytes of block.
  SceneFile s = small_scene();
  s.index.collision = CollisionTables{{{0, 16, 0, 80'000'000, 0}}, {NO_SHAPE}, std::nullopt};
  EXPECT_EQ(error_of(file::read_scene(t::write_scene(s))), SceneError(K::BadCollision));
  EXPECT_EQ(error_of(collision::inflate_block(Bytes(16, 0), 960'000'000)), SceneError(K::BadCollision));
  // What a block can hold still inflates.
  const Bytes zeros(100'000, 0);
  auto back = collision::inflate_block(t::deflate_raw(zeros), zeros.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, zeros);
}

TEST(SceneCollision, DecodeShapesNeedsOneBlockPerShapeAndField) {
  CollisionTables t;
  t.shapes = {{0, 0, 1, 1, 0}};
  EXPECT_EQ(error_of(collision::decode_shapes(t, {})), SceneError(K::BadCollision));
  EXPECT_EQ(error_of(collision::decode_shapes(t, {Bytes(12), Bytes(12)})), SceneError(K::BadCollision));
  auto one = collision::decode_shapes(t, {Bytes(12)});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->shapes[0].points.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::asset
