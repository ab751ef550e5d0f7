#include <gtest/gtest.h>
#include <tarnwick/builder/thin.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace tarnwick::builder {
namespace {

// Separate rectangles (two triangles each) in the xz plane, with positions
// and one attribute whose normal is +y.
struct Pieces {
  std::vector<BuildTriangle> triangles;
  std::vector<Vec3> positions;
  std::vector<VertexAttributes> attributes{VertexAttributes{{0, 0}, {0, 1, 0}}};

  void rectangle(float x, float z, float length, float width) {
    const auto b = static_cast<std::uint32_t>(positions.size());
    positions.insert(positions.end(), {{x, 0, z}, {x + length, 0, z}, {x, 0, z + width}, {x + length, 0, z + width}});
    triangles.push_back({{Corner{b, 0}, Corner{b + 2, 0}, Corner{b + 1, 0}}});
    triangles.push_back({{Corner{b + 1, 0}, Corner{b + 2, 0}, Corner{b + 3, 0}}});
  }
  // A connected 6 x 6 patch of quads (72 triangles).
  void patch(float x) {
    const auto b = static_cast<std::uint32_t>(positions.size());
    for (int z = 0; z <= 6; ++z)
      for (int i = 0; i <= 6; ++i) positions.push_back({x + float(i), 0, float(z)});
    for (std::uint32_t z = 0; z < 6; ++z)
      for (std::uint32_t i = 0; i < 6; ++i) {
        const std::uint32_t a = b + z * 7 + i, c = a + 7;
        triangles.push_back({{Corner{a, 0}, Corner{c, 0}, Corner{a + 1, 0}}});
        triangles.push_back({{Corner{a + 1, 0}, Corner{c, 0}, Corner{c + 1, 0}}});
      }
  }
};

double area(const Pieces& p, const std::vector<BuildTriangle>& tris, const std::vector<Vec3>& positions) {
  double a = 0;
  for (const auto& t : tris) {
    const Vec3& p0 = positions[t.corners[0].position & ~NEW_POSITION_BIT];
    const Vec3& p1 = positions[t.corners[1].position & ~NEW_POSITION_BIT];
    const Vec3& p2 = positions[t.corners[2].position & ~NEW_POSITION_BIT];
    const double x1 = p1[0] - p0[0], y1 = p1[1] - p0[1], z1 = p1[2] - p0[2];
    const double x2 = p2[0] - p0[0], y2 = p2[1] - p0[1], z2 = p2[2] - p0[2];
    const double cx = y1 * z2 - z1 * y2, cy = z1 * x2 - x1 * z2, cz = x1 * y2 - y1 * x2;
    a += std::sqrt(cx * cx + cy * cy + cz * cz) / 2;
  }
  (void)p;
  return a;
}

TEST(PartThinning, FewerThanEightPiecesAreNotThinned) {
  Pieces p;
  for (int i = 6; i >= 0; --i) p.rectangle(float(i) * 3, 0, 1, 1);
  const thin::PartSplit split = thin::find_parts(p.triangles);
  EXPECT_TRUE(split.parts.empty());
  ASSERT_EQ(split.rest.size(), 14u);
  EXPECT_TRUE(std::is_sorted(split.rest.begin(), split.rest.end()));
}

TEST(PartThinning, HasPartsAnswersAsFindPartsDoes) {
  struct Case {
    const char* name;
    int patches;
    int squares;
    bool parts;
  };
  const Case cases[] = {
      {"seven squares", 0, 7, false},
      {"eight squares", 0, 8, true},
      {"one patch", 1, 0, false},
      {"a patch beside seven squares", 1, 7, false},  // the patch is more than an eighth
      {"a patch beside forty squares", 1, 40, true},
      {"nine patches", 9, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces p;
    for (int i = 0; i < c.patches; ++i) p.patch(float(i) * 10 - 100);
    for (int i = 0; i < c.squares; ++i) p.rectangle(float(i) * 3, 20, 1, 1);
    EXPECT_EQ(!thin::find_parts(p.triangles).parts.empty(), c.parts);
    EXPECT_EQ(thin::has_parts(p.triangles, p.positions.size()), c.parts);
  }
}

TEST(PartThinning, LargeLockedAndWidePiecesGoToRest) {
  Pieces p;
  p.patch(-20);  // 72 triangles: more than an eighth of the set
  for (int i = 0; i < 40; ++i) p.rectangle(float(i) * 3, 0, 1, 1);
  p.rectangle(0, 10, 10, 10);  // far wider than the median piece
  const auto n = static_cast<std::uint32_t>(p.triangles.size());
  std::vector<std::uint8_t> locks(p.positions.size(), 0);
  locks[p.triangles[72].corners[0].position] = 1;  // the first small piece

  thin::PartSplit free = thin::find_free_parts(p.triangles, locks);
  EXPECT_EQ(free.parts.size(), 40u);  // 39 squares and the wide one
  for (const auto& part : free.parts) {
    EXPECT_EQ(part.size(), 2u);
    EXPECT_NE(part[0], 72u);
  }
  thin::keep_narrow_parts(p.triangles, free, p.positions);
  EXPECT_EQ(free.parts.size(), 39u);
  for (const auto& part : free.parts) EXPECT_LT(part[0], n - 2);
  EXPECT_TRUE(std::is_sorted(free.rest.begin(), free.rest.end()));
  EXPECT_EQ(free.rest.size() + free.parts.size() * 2, n);
  EXPECT_TRUE(std::binary_search(free.rest.begin(), free.rest.end(), n - 1));
  EXPECT_TRUE(std::binary_search(free.rest.begin(), free.rest.end(), 0u));
}

TEST(PartThinning, BudgetCoveringEveryPartMovesNothing) {
  Pieces p;
  for (int i = 0; i < 10; ++i) p.rectangle(float(i) * 3, 0, 1, 1);
  const thin::PartSplit split = thin::find_parts(p.triangles);
  ASSERT_EQ(split.parts.size(), 10u);
  const thin::ThinnedParts t = thin::thin_parts(p.triangles, split.parts, p.positions, p.attributes, 20);
  EXPECT_EQ(t.triangles.size(), 20u);
  EXPECT_EQ(t.max_move, 0.0f);
  for (std::size_t k = 0; k < t.positions.size(); ++k) EXPECT_EQ(t.positions[k], p.positions[t.sources[k]]);
  for (const auto& tri : t.triangles)
    for (const Corner& c : tri.corners) EXPECT_NE(c.position & NEW_POSITION_BIT, 0u);
}

TEST(PartThinning, KeptSquareCardsGrowUniformlyToCoverTheArea) {
  Pieces p;
  for (int i = 0; i < 16; ++i) p.rectangle(float(i % 4) * 5, float(i / 4) * 5, 1, 1);
  const thin::PartSplit split = thin::find_parts(p.triangles);
  ASSERT_EQ(split.parts.size(), 16u);
  const thin::ThinnedParts t = thin::thin_parts(p.triangles, split.parts, p.positions, p.attributes, 16);
  ASSERT_EQ(t.triangles.size(), 16u);  // eight cards
  EXPECT_NEAR(area(p, t.triangles, t.positions), 16.0, 1e-4);
  // Each card side grows by sqrt 2 about the card's centre.
  for (std::size_t k = 0; k < t.positions.size(); k += 4) {
    const float side = t.positions[k + 1][0] - t.positions[k][0];
    EXPECT_NEAR(side, std::sqrt(2.0f), 1e-5f);
  }
  EXPECT_NEAR(t.max_move, (std::sqrt(2.0f) - 1) / 2 * std::sqrt(2.0f), 1e-5f);
}

TEST(PartThinning, LongBladeIsWidenedBeforeItIsScaled) {
  Pieces p;
  // Blades 1 wide along x and 10 long along z.
  for (int i = 0; i < 8; ++i) p.rectangle(float(i) * 5, 0, 1, 10);
  const thin::PartSplit split = thin::find_parts(p.triangles);
  ASSERT_EQ(split.parts.size(), 8u);
  const thin::ThinnedParts t = thin::thin_parts(p.triangles, split.parts, p.positions, p.attributes, 8);
  ASSERT_EQ(t.triangles.size(), 8u);  // four blades, o = 2
  for (std::size_t k = 0; k < t.positions.size(); k += 4) {
    EXPECT_NEAR(t.positions[k + 1][0] - t.positions[k][0], 2.0f, 1e-4f);   // width doubled
    EXPECT_NEAR(t.positions[k + 2][2] - t.positions[k][2], 10.0f, 1e-4f);  // length kept
  }
}

TEST(PartThinning, SelectionDependsOnPlaceNotOnListOrder) {
  Pieces p;
  for (int i = 0; i < 12; ++i) p.rectangle(float(i) * 2.5f, float(i % 3), 1, 1);
  thin::PartSplit split = thin::find_parts(p.triangles);
  auto kept_sources = [&](const std::vector<std::vector<std::uint32_t>>& parts) {
    const auto t = thin::thin_parts(p.triangles, parts, p.positions, p.attributes, 10);
    return std::set<std::uint32_t>(t.sources.begin(), t.sources.end());
  };
  const auto forward = kept_sources(split.parts);
  std::reverse(split.parts.begin(), split.parts.end());
  EXPECT_EQ(kept_sources(split.parts), forward);
  EXPECT_EQ(forward.size(), 5u * 4u);  // parts are taken until the budget is reached
}

TEST(PartThinning, StrandRadiusOfATubeAndNoneForAFlatPart) {
  std::vector<Vec3> positions;
  std::vector<BuildTriangle> triangles;
  const int sides = 24;
  const float radius = 0.1f, length = 2.0f;
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < sides; ++j) {
      const float a = 2 * std::numbers::pi_v<float> * float(j) / sides;
      positions.push_back({radius * std::cos(a), float(r) * length, radius * std::sin(a)});
    }
  for (std::uint32_t j = 0; j < std::uint32_t(sides); ++j) {
    const std::uint32_t a = j, b = (j + 1) % sides, c = a + sides, d = b + sides;
    triangles.push_back({{Corner{a, 0}, Corner{c, 0}, Corner{b, 0}}});
    triangles.push_back({{Corner{b, 0}, Corner{c, 0}, Corner{d, 0}}});
  }
  std::vector<std::uint32_t> all(triangles.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto r = thin::strand_radius(triangles, all, positions);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r, radius, radius * 0.02);
  EXPECT_NEAR(thin::part_width(triangles, all, positions), 2 * *r, 1e-12);

  Pieces flat;
  flat.rectangle(0, 0, 1, 4);  // 4 long along z
  const std::uint32_t both[] = {0, 1};
  EXPECT_FALSE(thin::strand_radius(flat.triangles, both, flat.positions).has_value());
  const thin::PartFrame f = thin::flat_frame(flat.triangles, both, flat.positions);
  EXPECT_NEAR(f.length, 4.0, 1e-6);
  EXPECT_NEAR(f.width, 1.0, 1e-6);
  EXPECT_NEAR(std::abs(f.width_axis[0]), 1.0, 1e-6);
}

}  // namespace
}  // namespace tarnwick::builder
