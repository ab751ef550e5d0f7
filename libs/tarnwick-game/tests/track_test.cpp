/*
 * Checks reading a track file, building a track from points, and the two lookups on it: locate
 * turns a position into a segment, distances and a surface, and point_at turns a distance along
 * the track into a pose. Most expected numbers come from one flat square loop of 360 m, parsed
 * anew by each test that uses it, so they can be worked out by hand. Along is measured from the
 * first point in driving direction, and across is positive to the left. A track is closed: its
 * last point joins back to its first.
 */
#include "tarnwick/game/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tarnwick/game/ground.h"

namespace tarnwick::game::track {
namespace {

// A square 90 m a side, driven anticlockwise seen from above (+x, then -z,
// then -x, then +z), its left towards the inside. Each side has three
// segments; the middle one has the same left at both ends.
const char* SQUARE =
    "name Square  Loop\n"
    "# x y z   left     left right  bands\n"
    "p 0 0 0     0.70710677 0 -0.70710677  5 4\n"
    "p 30 0 0    0 0 -1   5 4  l=kerb:0.5,gravel:2\n"
    "p 60 0 0    0 0 -1   5 4\n"
    "p 90 0 0    -0.70710677 0 -0.70710677  5 4\n"
    "p 90 0 -30  -1 0 0   5 4  r=sand:1 l=mud:3\n"
    "p 90 0 -60  -1 0 0   5 4\n"
    "p 90 0 -90  -0.70710677 0 0.70710677  5 4\n"
    "p 60 0 -90  0 0 1    5 4\n"
    "p 30 0 -90  0 0 1    5 4\n"
    "p 0 0 -90   0.70710677 0 0.70710677  5 4\n"
    "p 0 0 -60   1 0 0    5 4\n"
    "p 0 0 -30   1 0 0    5 4\n"
    "sector 4\n"
    "sector +8\n";

// Reports a parse error through ADD_FAILURE because the ASSERT macros can only be used in
// functions that return void.
Track square() {
  auto track = parse(SQUARE);
  if (!track) ADD_FAILURE() << track.error();
  return *track;
}

// Compares each component on its own with an absolute tolerance, so a failure names the axis that
// is off.
void expect_near(const Vec3& a, const Vec3& b, float tolerance = 1e-4f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

TEST(TrackFile, ReadsTheSquare) {
  const Track track = square();
  // The two spaces in the file's name line are read as one.
  EXPECT_EQ(track.name, "Square Loop");
  ASSERT_EQ(track.points.size(), 12u);
  // A point's number may have a plus sign, as in `sector +8`.
  EXPECT_EQ(track.sectors, (std::vector<std::uint64_t>{4, 8}));
  // Twelve sides of 30 m, counting the closing one from (0, 0, -30) back to the start.
  EXPECT_FLOAT_EQ(track.length, 360.0f);
  // Distances are those from the first point to each point, so the last is 330; the closing
  // segment shows only in the length.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(track.distances[i], 30.0f * i);
  // Surface names become numbers, here kerb 1 and gravel 3, and the strips stay in file order,
  // which runs outwards from the road's edge.
  EXPECT_EQ(track.points[1].left_bands,
            (std::vector<SurfaceBand>{{1, 0.5f}, {3, 2.0f}}));
  // This point gives `r=` before `l=`; each must still land on its own side.
  EXPECT_EQ(track.points[4].right_bands, (std::vector<SurfaceBand>{{11, 1.0f}}));
  EXPECT_EQ(track.points[4].left_bands, (std::vector<SurfaceBand>{{6, 3.0f}}));
  EXPECT_EQ(track.points[3].left, (Vec3{-0.70710677f, 0.0f, -0.70710677f})) << "kept as written";
}

TEST(TrackFile, BadLinesReportTheirLine) {
  const std::string good = "p 0 0 0 0 0 1 5 5\np 10 0 0 0 0 1 5 5\np 10 0 10 0 0 1 5 5\n";
  struct Case {
    std::string text;
    FileError error;
  };
  // Points are numbered from 0 in `sector` lines, so with three points `sector 3` is past the end,
  // and 0 is refused as well. Both widths must be above 0 by themselves: -1 and 5 fail although
  // they add up to 4. The messages about equal points count from 1. In the last case the fourth
  // point lies 0.0001 m from the first, so the closing segment has next to no length, and the
  // first point is counted there as number 5.
  const std::vector<Case> cases = {
      {"p 0 0 0 0 0 1 5 5\np 1 0 0 0 0 1 5 5\n", {1, "a track needs at least three points"}},
      {"", {1, "a track needs at least three points"}},
      {good + "p 0 0 0 0.9 0 0 5 5", {4, "the way to the left must be a unit vector"}},
      {good + "p 0 0 0 1 0 0 5 0", {4, "the track's width must be above 0"}},
      {good + "p 0 0 0 1 0 0 -1 5", {4, "the track's width must be above 0"}},
      {good + "p 0 0 0 1 0 0 5", {4, "expected `p X Y Z LX LY LZ LEFT RIGHT [l=...] [r=...]`"}},
      {good + "p 0 0 2000000 1 0 0 5 5", {4, "`2000000` is too big: the most is 1000000"}},
      {good + "p 0 0 0 1 0 0 5 x", {4, "`x` is not a number"}},
      {good + "p 0 0 0 1 0 0 5 5 l=kerb:1,", {4, "`` should be SURFACE:WIDTH"}},
      {good + "p 0 0 0 1 0 0 5 5 l=", {4, "`` should be SURFACE:WIDTH"}},
      {good + "p 0 0 0 1 0 0 5 5 l=kerb", {4, "`kerb` should be SURFACE:WIDTH"}},
      {good + "p 0 0 0 1 0 0 5 5 l=tarmac:1",
       {4, "`tarmac` is not a surface: use asphalt, kerb, grass, gravel or concrete"}},
      {good + "p 0 0 0 1 0 0 5 5 r=kerb:0", {4, "a strip's width must be above 0, not 0"}},
      {good + "p 0 0 0 1 0 0 5 5 r=kerb:-0.5", {4, "a strip's width must be above 0, not -0.5"}},
      {good + "p 0 0 0 1 0 0 5 5 r=kerb:x1", {4, "`x1` is not a number"}},
      {good + "p 0 0 0 1 0 0 5 5 lr=kerb:1", {4, "`lr=kerb:1` should be l=... or r=..."}},
      {good + "p 0 0 0 1 0 0 5 5 x=kerb:1", {4, "`x=kerb:1` should be l=... or r=..."}},
      {good + "p 0 0 0 1 0 0 5 5 l", {4, "`l` should be l=... or r=..."}},
      {good + "p 0 0 0 1 0 0 5 5 l=kerb:1 l=grass:2",
       {4, "`l=grass:2`: a side's bands are given once, as l=A,B"}},
      {good + "sector 0", {1, "sectors must rise, and start at points after the first"}},
      {good + "sector 3", {1, "sectors must rise, and start at points after the first"}},
      {good + "sector 2\nsector 2", {1, "sectors must rise, and start at points after the first"}},
      {good + "sector 2\nsector 1", {1, "sectors must rise, and start at points after the first"}},
      {good + "sector -1", {4, "`-1` is not a point's number, from 0"}},
      {good + "sector 1.0", {4, "`1.0` is not a point's number, from 0"}},
      {good + "sector", {4, "expected `sector POINT`"}},
      {good + "sector 1 2", {4, "expected `sector POINT`"}},
      {good + "name", {4, "expected `name NAME`"}},
      {"\nname A\n\n#\n\n\n\n\nname B\n" + good, {9, "a second name: the first is on line 2"}},
      {good + "point 1 2 3", {4, "unknown line `point`: a track file has name, sector and p lines"}},
      {"p 0 0 0 0 0 1 5 5\np 10 0 0 0 0 1 5 5\np 20 0 0 0 0 1 5 5\np 30 0 0 0 0 1 5 5\np 30 0 0 0 0 1 5 5\n",
       {1, "points 4 and 5 are the same"}},
      {"p 0 0 0 0 0 1 5 5\np 10 0 0 0 0 1 5 5\np 10 0 10 0 0 1 5 5\np 0 0 0.0001 0 0 1 5 5\n",
       {1, "points 4 and 5 are the same"}},
  };
  for (const auto& c : cases) {
    auto track = parse(c.text);
    ASSERT_FALSE(track) << c.text;
    EXPECT_EQ(track.error(), c.error) << c.text;
  }

  // The left's length is about 1.0000001, near enough to a unit vector, where 0.9 is refused. The
  // text also has no name line, which leaves the name empty, and its `sector 3` is allowed because
  // there are now four points.
  auto nearly_unit = parse(good + "p 0 0 -10 1 0 0.0005 5 5 l=sand:2 r=kerb:1,gravel:3\nsector 1\nsector 3\n");
  ASSERT_TRUE(nearly_unit) << nearly_unit.error();
  EXPECT_EQ(nearly_unit->name, "");
  EXPECT_EQ(nearly_unit->points[3].left_bands, (std::vector<SurfaceBand>{{11, 2.0f}}));
  EXPECT_EQ(nearly_unit->points[3].right_bands, (std::vector<SurfaceBand>{{1, 1.0f}, {3, 3.0f}}));
}

TEST(TrackLocate, BandsWidthsAndHeightOnTheSquare) {
  const Track track = square();
  struct Case {
    Vec3 position;
    // Signed distance from the centre line, positive to the left. On the left the road reaches to
    // 5, the kerb to 5.5 and the gravel to 7.5, with grass beyond; on the right there is grass
    // straight after 4.
    float across;
    std::uint8_t surface;
  };
  // Along segment 1 (x from 30 to 60) the left is -z: left width 5, bands
  // kerb 0.5 then gravel 2; right width 4, no bands.
  const Case cases[] = {
      {{45, 0, 0}, 0.0f, ground::ASPHALT},
      {{45, 0, -5}, 5.0f, ground::ASPHALT},
      {{45, 0, -5.5f}, 5.5f, 1},   // the kerb's outer edge counts
      {{45, 0, -6}, 6.0f, 3},      // gravel
      {{45, 0, -7.5f}, 7.5f, 3},
      {{45, 0, -8}, 8.0f, ground::GRASS},
      {{45, 0, 4}, -4.0f, ground::ASPHALT},
      {{45, 0, 5}, -5.0f, ground::GRASS},
  };
  for (const auto& c : cases) {
    const TrackLocation at = track.locate(c.position, std::nullopt);
    EXPECT_EQ(at.segment, 1u) << c.across;
    // Measured from the start of the track, not of the segment: 30 m to point 1 and 15 m more.
    EXPECT_FLOAT_EQ(at.along, 45.0f);
    EXPECT_FLOAT_EQ(at.across, c.across);
    EXPECT_EQ(at.surface, c.surface) << c.across;
    EXPECT_FLOAT_EQ(at.height, 0.0f);
    // A hint at the right segment may only save searching, not change the answer.
    const TrackLocation hinted = track.locate(c.position, 1);
    EXPECT_EQ(hinted.segment, at.segment);
    EXPECT_EQ(hinted.surface, at.surface);
  }
  // Segment 4 runs from (90, 0, -30) to (90, 0, -60) with sand 1 m beyond
  // its right edge and mud 3 m beyond its left.
  const TrackLocation sand = track.locate({94.5f, 0, -45}, 4);
  EXPECT_EQ(sand.segment, 4u);
  EXPECT_FLOAT_EQ(sand.across, -4.5f);
  EXPECT_EQ(sand.surface, 11);
  EXPECT_FLOAT_EQ(sand.along, 135.0f);
  // 8 m to the left is exactly the mud's outer edge, 5 + 3, which still counts as mud.
  EXPECT_EQ(track.locate({82, 0, -45}, 4).surface, 6);
  // 5.5 m to the right is past the sand's outer edge at 5.
  EXPECT_EQ(track.locate({95.5f, 0, -45}, 4).surface, ground::GRASS);

  const TrackLocation high = track.locate({45, 2.5f, -1}, std::nullopt);
  // The square lies at y = 0, so the height above it is the position's own y, and being off the
  // ground leaves across as it was.
  EXPECT_FLOAT_EQ(high.height, 2.5f);
  EXPECT_FLOAT_EQ(high.across, 1.0f);

  // Exactly on a point's centre: across 0, asphalt; of the two segments that
  // meet there the one examined first wins.
  const TrackLocation on_point = track.locate({30, 0, 0}, std::nullopt);
  EXPECT_EQ(on_point.segment, 0u);
  // The end of segment 0 and the start of segment 1 are the same distance along, so this holds
  // whichever segment wins.
  EXPECT_FLOAT_EQ(on_point.along, 30.0f);
  EXPECT_FLOAT_EQ(on_point.across, 0.0f);
  EXPECT_EQ(on_point.surface, ground::ASPHALT);

  // A hint is taken modulo the number of points.
  EXPECT_EQ(track.locate({45, 0, -1}, 1 + 12 * 1000).segment, 1u);
}

TEST(TrackLocate, FarFromTheHintTheWiderSearchFindsTheSegment) {
  // A circle of 200 points, 100 m across the middle.
  std::vector<TrackPoint> points;
  const float radius = 100.0f;
  for (int i = 0; i < 200; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / 200.0f;
    TrackPoint p;
    // The minus on z makes the loop run anticlockwise seen from above, like the square, so the
    // left points at the centre. Neighbouring points are about 3.14 m apart.
    p.position = {radius * std::cos(a), 0.0f, -radius * std::sin(a)};
    p.left = {-std::cos(a), 0.0f, std::sin(a)};
    p.left_width = 5;
    p.right_width = 5;
    points.push_back(p);
  }
  // Makes the track straight from points, with no text and no sectors.
  auto track = build("circle", points, {});
  ASSERT_TRUE(track) << track.error();
  // Midway along segment 100.
  const Vec3& a = track->points[100].position;
  const Vec3& b = track->points[101].position;
  // The middle of the chord, not of the arc, because segments are straight.
  const Vec3 target = {(a[0] + b[0]) / 2, 0.0f, (a[2] + b[2]) / 2};
  const TrackLocation unhinted = track->locate(target, std::nullopt);
  EXPECT_EQ(unhinted.segment, 100u);
  // Segment 20 is 80 segments away and some 190 m from the target, so settling for the nearest
  // segment around the hint would give a wrong answer.
  const TrackLocation far_hint = track->locate(target, 20);
  EXPECT_EQ(far_hint.segment, 100u);
  EXPECT_FLOAT_EQ(far_hint.along, unhinted.along);
  // Half a segment past point 100: one of 200 equal segments is length / 200, so half is length /
  // 400, about 1.57 m.
  EXPECT_NEAR(far_hint.along, track->distances[100] + track->length / 400.0f, 1e-3f);
  // A hint a few segments short must reach the same segment too.
  EXPECT_EQ(track->locate(target, 95).segment, 100u);
}

TEST(TrackPointAt, WrapsAndInterpolates) {
  const Track track = square();
  const TrackPose start = track.point_at(0);
  expect_near(start.position, {0, 0, 0});
  // At a point the forward is that of the segment leaving it, even at this corner, where the left
  // is written as a diagonal.
  expect_near(start.forward, {1, 0, 0});

  const TrackPose mid = track.point_at(45);
  expect_near(mid.position, {45, 0, 0});
  expect_near(mid.forward, {1, 0, 0});
  expect_near(mid.left, {0, 0, -1});

  // Distances wrap at the 360 m length in both directions: -1 becomes 359, 405 becomes 45, and 920
  // drops two laps to 200. Positions get a looser tolerance, as wrapping can round the distance.
  for (const auto& [asked, same] : {std::pair{-1.0f, 359.0f}, {405.0f, 45.0f}, {720.0f + 200.0f, 200.0f}}) {
    const TrackPose a = track.point_at(asked);
    const TrackPose b = track.point_at(same);
    expect_near(a.position, b.position, 1e-3f);
    expect_near(a.forward, b.forward);
    expect_near(a.left, b.left);
  }
  // One metre before the start lies on the closing segment, which is driven towards +z.
  expect_near(track.point_at(-1).position, {0, 0, -1}, 1e-3f);
  expect_near(track.point_at(-1).forward, {0, 0, 1});

  // Between two different lefts the left is interpolated and normalised.
  const TrackPose corner = track.point_at(75);
  const float s = std::sqrt(0.5f);
  // Halfway between point 2's left (0, 0, -1) and point 3's (-0.707, 0, -0.707) is about (-0.354,
  // 0, -0.854). Its length is only 0.924, so without normalising the result would not be a unit
  // vector; divided by it, the left is about (-0.383, 0, -0.924).
  const Vec3 expected_left = {-0.5f * s, 0.0f, -0.5f - 0.5f * s};
  const float len = std::sqrt(expected_left[0] * expected_left[0] + expected_left[2] * expected_left[2]);
  expect_near(corner.left, {expected_left[0] / len, 0.0f, expected_left[2] / len});
}

}  // namespace
}  // namespace tarnwick::game::track
