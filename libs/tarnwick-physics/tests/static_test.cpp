// Static geometry: scene shapes, the terrain height field, blockers, and the
// two height queries over them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::NaN;
using testing::Scene;

constexpr float INF = std::numeric_limits<float>::infinity();

asset::CollisionShape cube_hull(float half) {
  asset::CollisionShape s = testing::box_mesh(glm::vec3(-half), glm::vec3(half));
  s.triangles.clear();
  s.convex = true;
  return s;
}

TEST(CollisionShapes, HullsAndMeshesStandWhereTheyArePlacedAtTheirScale) {
  struct Case {
    asset::CollisionShape shape;
    glm::vec3 scale;
    float top;  // of the placed shape, placed at y = 10
  };
  const Case cases[] = {
      {cube_hull(1.0f), {1.0f, 1.0f, 1.0f}, 11.0f},
      {cube_hull(1.0f), {2.0f, 0.5f, 2.0f}, 10.5f},
      {testing::box_mesh({-1, -1, -1}, {1, 1, 1}), {1.0f, 3.0f, 1.0f}, 13.0f},
  };
  for (const Case& c : cases) {
    PhysicsWorld w;
    auto shape = build_collision_shapes(c.shape, c.scale, w.messages);
    ASSERT_TRUE(shape);
    ASSERT_TRUE(insert_static_collider(w, shape, Pose{{1, 0, 0, 0}, {0.0f, 10.0f, 0.0f}}));
    const auto h = w.ground_height({0.2f, 100.0f, 0.1f});
    ASSERT_TRUE(h);
    // A hull keeps a thin rounding margin outside its points.
    EXPECT_NEAR(*h, c.top, c.shape.convex ? 0.011f : 1e-3f);
    EXPECT_TRUE(w.messages.empty());
  }
}

TEST(CollisionShapes, RefusedShapesLeaveTheirSentence) {
  auto flat = cube_hull(1.0f);
  for (auto& p : flat.points) p[1] = 0.0f;  // all in one plane
  auto three = cube_hull(1.0f);
  three.points.resize(3);
  auto out_of_range = testing::box_mesh({0, 0, 0}, {1, 1, 1});
  out_of_range.triangles.push_back({0, 1, 8});
  auto empty = testing::box_mesh({0, 0, 0}, {1, 1, 1});
  empty.triangles.clear();
  auto degenerate = testing::box_mesh({0, 0, 0}, {1, 1, 1});
  degenerate.triangles = {{0, 0, 1}, {2, 2, 2}, {0, 1, 1}};
  auto collinear = testing::box_mesh({0, 0, 0}, {1, 1, 1});
  collinear.points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  collinear.triangles = {{0, 1, 2}};
  auto far = cube_hull(1.0f);
  far.points[3] = {0.0f, 0.0f, NaN};

  struct Case {
    const char* name;
    asset::CollisionShape shape;
    glm::vec3 scale;
    std::string message;
  };
  const Case cases[] = {
      {"flat hull", flat, {1, 1, 1}, "no convex hull of 8 points"},
      {"three points", three, {1, 1, 1}, "no convex hull of 3 points"},
      {"flattened by scale", cube_hull(1.0f), {1, 0, 1}, "no convex hull of 8 points"},
      {"index out of range",
       out_of_range,
       {1, 1, 1},
       "a collision mesh was refused: triangle 12 names point 8, but there are 8 points"},
      {"no triangles", empty, {1, 1, 1}, "a collision mesh was refused: it has no triangles"},
      {"degenerate", degenerate, {1, 1, 1}, "a collision mesh was refused: every one of its triangles is degenerate"},
      {"collinear", collinear, {1, 1, 1}, "a collision mesh was refused: every one of its triangles is degenerate"},
      {"not a number", far, {1, 1, 1}, "a collision shape reaches too far out, and was left out"},
      {"scaled past the limit",
       cube_hull(1.0f),
       {1, 1'000'001.0f, 1},
       "a collision shape reaches too far out, and was left out"},
      {"infinite scale", cube_hull(1.0f), {INF, 1, 1}, "a collision shape reaches too far out, and was left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    EXPECT_FALSE(build_collision_shapes(c.shape, c.scale, messages));
    EXPECT_EQ(messages, std::vector<std::string>{c.message});
  }
}

TEST(CollisionShapes, APointExactlyAtTheLimitPasses) {
  std::vector<std::string> messages;
  EXPECT_TRUE(build_collision_shapes(cube_hull(1.0f), {1, 1'000'000.0f, 1}, messages));
  EXPECT_TRUE(messages.empty());
}

TEST(CollisionShapes, DuplicatePointsAreMerged) {
  // Two triangles sharing an edge through separate copies of its points.
  asset::CollisionShape s;
  s.points = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  s.triangles = {{0, 1, 2}, {3, 4, 5}};
  PhysicsWorld w;
  auto shape = build_collision_shapes(s, {4, 1, 4}, w.messages);
  ASSERT_TRUE(shape);
  ASSERT_TRUE(insert_static_collider(w, shape, Pose{}));
  for (glm::vec3 p : {glm::vec3(1, 5, 1), glm::vec3(3, 5, 3), glm::vec3(2, 5, 2)}) {
    const auto h = w.ground_height(p);
    ASSERT_TRUE(h);
    EXPECT_NEAR(*h, 0.0f, 1e-4f);
  }
}

TEST(CollisionShapes, AnInstanceOutOfBoundsIsLeftOut) {
  PhysicsWorld w;
  auto shape = build_collision_shapes(cube_hull(1.0f), {1, 1, 1}, w.messages);
  ASSERT_TRUE(shape);
  EXPECT_FALSE(insert_static_collider(w, shape, Pose{{1, 0, 0, 0}, {2'000'000.0f, 0.0f, 0.0f}}));
  EXPECT_FALSE(insert_static_collider(w, shape, Pose{{0, 0, 0, 0}, {0.0f, 0.0f, 0.0f}}));
  EXPECT_EQ(w.messages,
            (std::vector<std::string>{"a collision shape placed at [2000000, 0, 0] is out of bounds, and was left out",
                                      "a collision shape placed at [0, 0, 0] is out of bounds, and was left out"}));
  EXPECT_FALSE(w.ground_height({2'000'000.0f, 10.0f, 0.0f}));
}

TEST(Terrain, ItsFirstSampleLiesAtTheGridOrigin) {
  PhysicsWorld w;
  // Heights rise along x and z differently so a swapped or centred grid shows.
  auto g = testing::grid(5, 4, 2.0f, 10.0f, -20.0f,
                         [](std::uint32_t c, std::uint32_t r) { return 3.0f + 1.0f * float(c) + 0.25f * float(r); });
  ASSERT_TRUE(add_static_collider(w, g));
  EXPECT_TRUE(w.messages.empty());
  for (std::uint32_t r = 0; r < 4; ++r) {
    for (std::uint32_t c = 0; c < 5; ++c) {
      // The far edges are approached from just inside.
      const glm::vec3 p(std::min(10.0f + 2.0f * float(c), 17.999f), 50.0f,
                        std::min(-20.0f + 2.0f * float(r), -14.001f));
      const auto h = w.surface_height(p);
      ASSERT_TRUE(h) << c << "," << r;
      EXPECT_NEAR(*h, 3.0f + (p.x - 10.0f) * 0.5f + (p.z + 20.0f) * 0.125f, 1e-3f) << c << "," << r;
    }
  }
  EXPECT_FALSE(w.surface_height({9.0f, 50.0f, -19.0f}));  // just off the grid
}

TEST(Terrain, BadGridsAreLeftOutWithTheirSentence) {
  const auto flat = [](std::uint32_t, std::uint32_t) { return 0.0f; };
  auto short_list = testing::grid(4, 4, 1.0f, 0.0f, 0.0f, flat);
  short_list.heights.resize(15);
  auto nan_height = testing::grid(4, 4, 1.0f, 0.0f, 0.0f, flat);
  nan_height.heights[5] = NaN;
  auto high = testing::grid(4, 4, 1.0f, 0.0f, 0.0f, flat);
  high.heights[2] = 2'000'000.0f;
  auto zero_cell = testing::grid(4, 4, 0.0f, 0.0f, 0.0f, flat);
  auto far = testing::grid(4, 4, 1.0f, 999'999.0f, 0.0f, flat);
  struct Case {
    asset::HeightField grid;
    std::string message;
  };
  const Case cases[] = {
      {testing::grid(1, 4, 1.0f, 0.0f, 0.0f, flat),
       "a terrain grid of 1 by 4 samples needs at least 2 along each side, and was left out"},
      {testing::grid(4, 1, 1.0f, 0.0f, 0.0f, flat),
       "a terrain grid of 4 by 1 samples needs at least 2 along each side, and was left out"},
      {short_list, "a terrain grid of 4 by 4 samples holds only 15 of its 16 heights, and was left out"},
      {nan_height,
       "a terrain grid of 4 by 4 samples has a height that is not a number within 1000000 m, and was left out"},
      {high, "a terrain grid of 4 by 4 samples has a height that is not a number within 1000000 m, and was left out"},
      {zero_cell,
       "a terrain grid of 4 by 4 samples at [0, 0, 0] with cells of 0 by 0 m is out of bounds, and was left out"},
      {far,
       "a terrain grid of 4 by 4 samples at [999999, 0, 0] with cells of 1 by 1 m is out of bounds, and was left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PhysicsWorld w;
    EXPECT_FALSE(add_static_collider(w, c.grid));
    EXPECT_EQ(w.messages, std::vector<std::string>{c.message});
    EXPECT_FALSE(w.surface_height({1.0f, 10.0f, 1.0f}));
  }
}

TEST(Blockers, StandTurnedByTheirYaw) {
  PhysicsWorld w;
  // A long thin wall along x, turned a quarter turn so it runs along z.
  ASSERT_TRUE(add_blockers(w, {0.0f, 1.0f, 0.0f}, {10.0f, 2.0f, 1.0f}, 1.5707964f));
  EXPECT_TRUE(w.messages.empty());
  const auto along_z = w.ground_height({0.0f, 5.0f, 4.0f});
  ASSERT_TRUE(along_z);
  EXPECT_NEAR(*along_z, 2.0f, 1e-4f);
  EXPECT_FALSE(w.ground_height({4.0f, 5.0f, 0.0f}));
}

TEST(Blockers, OutOfBoundsBlockersAreLeftOutWithTheirSentence) {
  struct Case {
    glm::vec3 position, size;
    float yaw;
    std::string message;
  };
  const Case cases[] = {
      {{1, 2, 3}, {0, 1, 1}, 0.0f, "a blocker at [1, 2, 3] of size [0, 1, 1] is out of bounds, and was left out"},
      {{1, 2, 3}, {1, 1, -1}, 0.0f, "a blocker at [1, 2, 3] of size [1, 1, -1] is out of bounds, and was left out"},
      {{1, 2, 3}, {1, 1, 1}, NaN, "a blocker at [1, 2, 3] of size [1, 1, 1] is out of bounds, and was left out"},
      {{1, 2, 3}, {1, 1, 1}, INF, "a blocker at [1, 2, 3] of size [1, 1, 1] is out of bounds, and was left out"},
      {{1000000.5f, 0, 0},
       {1, 1, 1},
       0.0f,
       "a blocker at [1000000.5, 0, 0] of size [1, 1, 1] is out of bounds, and was left out"},
      {{0.25f, 0, 0},
       {1, NaN, 1},
       0.0f,
       "a blocker at [0.25, 0, 0] of size [1, nan, 1] is out of bounds, and was left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PhysicsWorld w;
    EXPECT_FALSE(add_blockers(w, c.position, c.size, c.yaw));
    EXPECT_EQ(w.messages, std::vector<std::string>{c.message});
  }
}

TEST(HeightQueries, SurfaceHeightSeesOnlyTheTerrainAndGroundHeightSeesEverythingSolid) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(20.0f, 1.0f));
  ASSERT_TRUE(add_blockers(s.p(), {0.0f, 2.0f, 0.0f}, {2.0f, 2.0f, 2.0f}, 0.0f));
  // A truck parked beside the blocker, and a sensor in the air above both.
  const auto truck = s.world.spawn(at({6.0f, 1.5f, 0.0f}), car::Car(vehicle::Vehicle(vehicle::VehicleSpec{}, GRAVITY)));
  ActorCollider sensor{ActorShape::box, {30.0f, 1.0f, 30.0f}, ActorMode::sensor, 0.0f, {}};
  s.world.spawn(at({0.0f, 8.0f, 0.0f}), sensor);
  s.steps(1);
  const glm::vec3 truck_at = s.position(truck);

  EXPECT_NEAR(*s.p().surface_height({0.0f, 20.0f, 0.0f}), 1.0f, 1e-3f);
  EXPECT_NEAR(*s.p().ground_height({0.0f, 20.0f, 0.0f}), 3.0f, 1e-3f);
  EXPECT_NEAR(*s.p().surface_height({truck_at.x, 20.0f, truck_at.z}), 1.0f, 1e-3f);
  // The truck's body box tops out at its middle plus half its height.
  const vehicle::VehicleSpec spec;
  const float roof = truck_at.y + spec.body_middle.y + spec.body_size.y * 0.5f;
  EXPECT_NEAR(*s.p().ground_height({truck_at.x, 20.0f, truck_at.z}), roof, 0.01f);

  // Nothing below within reach, or nothing at all.
  EXPECT_FALSE(s.p().surface_height({0.0f, 10'002.0f, 0.0f}));
  EXPECT_FALSE(s.p().ground_height({0.0f, 10'004.0f, 0.0f}));
  EXPECT_FALSE(s.p().surface_height({100.0f, 20.0f, 0.0f}));
  EXPECT_FALSE(s.p().ground_height({100.0f, 20.0f, 0.0f}));
  EXPECT_FALSE(s.p().ground_height({0.0f, NaN, 0.0f}));
}

TEST(HeightQueries, GroundHeightLeavingOutAThingSeesWhatItStandsOn) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(20.0f, 1.0f));
  const auto box = s.world.spawn(at({0.0f, 1.6f, 0.0f}),
                                 ActorCollider{ActorShape::box, {1.0f, 1.0f, 1.0f}, ActorMode::dynamic, 5.0f, {}});
  const auto bodiless = s.world.spawn(at({5.0f, 1.0f, 0.0f}));
  s.steps(1);
  const glm::vec3 box_at = s.position(box);
  // From above, the box is what lies below; leaving it out, from above or
  // from its middle, the ground under it.
  EXPECT_NEAR(*s.p().ground_height(box_at + glm::vec3(0.0f, 5.0f, 0.0f)), box_at.y + 0.5f, 0.01f);
  EXPECT_NEAR(*s.p().ground_height(box_at + glm::vec3(0.0f, 5.0f, 0.0f), box), 1.0f, 1e-3f);
  EXPECT_NEAR(*s.p().ground_height(box_at, box), 1.0f, 1e-3f);
  // An entity without a body leaves nothing out.
  EXPECT_NEAR(*s.p().ground_height(box_at + glm::vec3(0.0f, 5.0f, 0.0f), bodiless), box_at.y + 0.5f, 0.01f);
  EXPECT_FALSE(s.p().ground_height({100.0f, 20.0f, 0.0f}, box));
  EXPECT_FALSE(s.p().ground_height({0.0f, NaN, 0.0f}, box));
}

TEST(LowestGround, TheLowestPointOfTheFixedGroundWhateverItIsMadeOf) {
  Scene s;
  EXPECT_FALSE(s.p().lowest_ground());
  // A terrain grid whose lowest sample is at -3.
  add_static_collider(s.p(), testing::grid(4, 4, 2.0f, -3.0f, -3.0f, [](std::uint32_t c, std::uint32_t r) {
                        return c == 2 && r == 1 ? -3.0f : 0.5f;
                      }));
  ASSERT_TRUE(s.p().lowest_ground());
  EXPECT_NEAR(*s.p().lowest_ground(), -3.0f, 0.05f);
  // A blocker reaching down to -7, a wall turned on its yaw.
  ASSERT_TRUE(add_blockers(s.p(), {30.0f, -6.0f, 0.0f}, {1.0f, 2.0f, 8.0f}, 0.7f));
  EXPECT_NEAR(*s.p().lowest_ground(), -7.0f, 0.05f);
  // A hull turned on its edge: its corner lies sqrt(2) below its middle.
  // Turned shapes are taken by their bounds, which may reach a little lower.
  auto hull = build_collision_shapes(cube_hull(1.0f), {1.0f, 1.0f, 1.0f}, s.p().messages);
  ASSERT_TRUE(insert_static_collider(s.p(), hull,
                                     Pose{glm::angleAxis(0.7853982f, glm::vec3(0, 0, 1)), {-30.0f, -10.0f, 0.0f}}));
  const float corner = -10.0f - std::sqrt(2.0f);
  EXPECT_LE(*s.p().lowest_ground(), corner);
  EXPECT_GT(*s.p().lowest_ground(), corner - 0.1f);
  // Nothing that moves or only senses counts, however low.
  s.world.spawn(at({0.0f, -500.0f, 0.0f}),
                ActorCollider{ActorShape::box, {1.0f, 1.0f, 1.0f}, ActorMode::dynamic, 5.0f, {}});
  s.world.spawn(at({0.0f, -900.0f, 0.0f}),
                ActorCollider{ActorShape::box, {1.0f, 1.0f, 1.0f}, ActorMode::sensor, 0.0f, {}});
  s.world.spawn(at({9.0f, -700.0f, 0.0f}), car::Car(vehicle::Vehicle(vehicle::VehicleSpec{}, GRAVITY)));
  s.steps(1);
  EXPECT_EQ(s.p().entity_bodies.size(), 3u);
  EXPECT_GT(*s.p().lowest_ground(), corner - 0.1f);
}

}  // namespace
}  // namespace tarnwick::physics
