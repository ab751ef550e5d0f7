// The flyover's tables and report lines over made-up frames and samples.

#include "flyover.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnwick/render/profiler.h"
#include "text_lines.h"

namespace tarnwick::viewer::headless {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using render::profiler::GPU_SECTIONS;
using testing_support::lines_of;

// Warm-up frames of 500 ms, which no statistic may show, then frames of
// the given times, each at its path time with as many triangles as its
// number.
std::vector<FlyoverFrame> after_warm_up(const std::vector<float>& ms) {
  std::vector<FlyoverFrame> frames;
  for (std::size_t i = 0; i < FLYOVER_WARM_UP + ms.size(); ++i) {
    FlyoverFrame f;
    f.time = static_cast<float>(i) * FLYOVER_STEP;
    f.ms = i < FLYOVER_WARM_UP ? 500.0f : ms[i - FLYOVER_WARM_UP];
    f.triangles = static_cast<std::uint32_t>(i);
    frames.push_back(f);
  }
  return frames;
}

TEST(FlyoverFrames, TheCountFollowsThePathLength) {
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::pair<float, std::uint32_t>> cases = {
      // 10 / (1/60) is 599.99994 in f32: frames 0 to 599, the last at 9.983 s.
      {10.0f, 599}, {1.0f, 59}, {0.5f, 29}, {0.0f, 0}, {-2.0f, 0}, {NAN, 0}, {INFINITY, most}, {1e12f, most},
  };
  for (const auto& [seconds, last] : cases) {
    EXPECT_EQ(flyover_last_frame(seconds), last) << seconds;
  }
}

TEST(FlyoverCsv, HasAHeaderAndALinePerFrame) {
  std::vector<FlyoverFrame> frames(3);
  frames[1].time = FLYOVER_STEP;
  frames[1].ms = 12.3456f;
  frames[1].triangles = 42;
  frames[1].gpu[0] = 0.5f;
  frames[1].gpu[25] = 1.0f / 3.0f;
  const std::vector<std::string> lines = lines_of(frames_csv(frames));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("time,ms,triangles,sky,clouds,ocean,wind,"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(",rain draw,post"));
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 28);
  std::string zeros;
  for (int i = 0; i < 24; ++i) zeros += ",0.000";
  EXPECT_EQ(lines[1], "0.000,0.000,0" + zeros + ",0.000,0.000");
  EXPECT_EQ(lines[2], "0.017,12.346,42,0.500" + zeros + ",0.333");
}

struct SummaryCase {
  std::vector<float> ms;
  std::string line;
};

TEST(FlyoverSummary, StatisticsLeaveTheWarmUpOut) {
  // Forty frames of 1 to 40 ms in a shuffled order: the 50th, 95th and 99th
  // percentiles are the sorted times at 19, 37 and 38.
  std::vector<float> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(static_cast<float>((i * 17) % 40 + 1));
  const std::vector<SummaryCase> cases = {
      {forty,
       "40 frames | avg 20.50 ms | p50 20.00 p95 38.00 p99 39.00 "
       "max 40.00 | over 16.7 ms: 24, over 33 ms: 7 | startup 500 ms"},
      // One frame measured: every statistic is its time.
      {{21.25f},
       "1 frames | avg 21.25 ms | p50 21.25 p95 21.25 p99 21.25 "
       "max 21.25 | over 16.7 ms: 1, over 33 ms: 0 | startup 500 ms"},
      // Exactly 16.7 is not over it; 33.2 is over 16.7 but not over 33.3.
      {{16.7f, 33.2f, 16.71f, 33.3f, 33.31f, 2.0f},
       "6 frames | avg 22.54 ms | p50 16.71 p95 33.30 p99 33.30 "
       "max 33.31 | over 16.7 ms: 4, over 33 ms: 1 | startup 500 ms"},
  };
  for (const SummaryCase& c : cases) {
    const std::vector<std::string> lines = lines_of(flyover_summary(after_warm_up(c.ms)));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
  }
}

// frames.csv has a row for every frame; the line before the summary says
// how many of them the warm-up left out, and when none is left that the
// summary's zeros are no measurement. The summary counts the frames after it.
TEST(FlyoverSummary, TheWarmUpIsToldOnALineOfItsOwn) {
  struct Case {
    std::size_t rendered;
    std::string warm_up;
    std::string summary_start;
  };
  const std::vector<Case> cases = {
      {360, "warm-up: the first 30 of 360 frames are left out of the figures below", "330 frames | avg 10.00 ms | "},
      {31, "warm-up: the first 30 of 31 frames are left out of the figures below", "1 frames | avg 10.00 ms | "},
      {30,
       "warm-up: all 30 frames warm up and are left out: no frame is left to measure, and the zeros below are no "
       "measurement",
       "0 frames | avg 0.00 ms | "},
      {7,
       "warm-up: all 7 frames warm up and are left out: no frame is left to measure, and the zeros below are no "
       "measurement",
       "0 frames | avg 0.00 ms | "},
      {1,
       "warm-up: the one frame warms up and is left out: no frame is left to measure, and the zeros below are no "
       "measurement",
       "0 frames | avg 0.00 ms | "},
      {0, "warm-up: no frame was rendered: the zeros below are no measurement", "0 frames | avg 0.00 ms | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered);
    std::vector<FlyoverFrame> frames(c.rendered);
    for (FlyoverFrame& f : frames) f.ms = 10.0f;
    const std::vector<std::string> lines = lines_of(flyover_summary(frames));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.warm_up);
    EXPECT_THAT(lines[1], ::testing::StartsWith(c.summary_start));
    EXPECT_EQ(lines_of(frames_csv(frames)).size(), c.rendered + 1) << "the table keeps every frame";
  }
}

TEST(FlyoverSummary, SectionLinesPassOverNotANumber) {
  std::vector<FlyoverFrame> frames = after_warm_up({10.0f, 11.0f, 12.0f});
  // Warm-up frames' sections count for nothing.
  frames[0].gpu[1] = 900.0f;
  frames[30].gpu[1] = NAN;
  frames[31].gpu[1] = 2.0f;
  frames[32].gpu[1] = 4.0f;
  frames[31].gpu[0] = 1.5f;
  frames[32].gpu[25] = 123.456f;
  const std::vector<std::string> lines = lines_of(flyover_summary(frames));
  ASSERT_GE(lines.size(), 2 + GPU_SECTIONS.size());
  EXPECT_EQ(lines[2], "  sky        avg    0.50 ms   max    1.50 ms");
  EXPECT_EQ(lines[3], "  clouds     avg    2.00 ms   max    4.00 ms");
  EXPECT_EQ(lines[4], "  ocean      avg    0.00 ms   max    0.00 ms");
  // Longer names push the columns along.
  EXPECT_EQ(lines[10], "  gi voxelize avg    0.00 ms   max    0.00 ms");
  EXPECT_EQ(lines[27], "  post       avg   41.15 ms   max  123.46 ms");
  for (std::size_t s = 0; s < GPU_SECTIONS.size(); ++s) {
    EXPECT_THAT(lines[2 + s], ::testing::StartsWith(fmt::format("  {:10} avg ", GPU_SECTIONS[s])));
  }
}

TEST(FlyoverSummary, ListsTheFourSlowestFramesLargestFirst) {
  // Frames 30 to 36; 33 and 35 tie, and the earlier comes first.
  const std::vector<std::string> lines = lines_of(flyover_summary(after_warm_up({5, 40.25f, 9, 12, 3, 12, 7})));
  ASSERT_EQ(lines.size(), 2 + GPU_SECTIONS.size() + 4);
  const std::size_t first = 2 + GPU_SECTIONS.size();
  EXPECT_EQ(lines[first], "  slow frame at  0.52s:  40.25 ms, 31 triangles");
  EXPECT_EQ(lines[first + 1], "  slow frame at  0.55s:  12.00 ms, 33 triangles");
  EXPECT_EQ(lines[first + 2], "  slow frame at  0.58s:  12.00 ms, 35 triangles");
  EXPECT_EQ(lines[first + 3], "  slow frame at  0.53s:   9.00 ms, 32 triangles");
}

TEST(FlyoverSummary, NoFrameAfterTheWarmUpGivesZeros) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, FLYOVER_WARM_UP}) {
    SCOPED_TRACE(n);
    std::vector<FlyoverFrame> frames(n);
    for (FlyoverFrame& f : frames) {
      f.ms = 70.0f;
      f.gpu.fill(3.0f);
    }
    const std::vector<std::string> lines = lines_of(flyover_summary(frames));
    ASSERT_EQ(lines.size(), 2 + GPU_SECTIONS.size()) << "no slow frame follows";
    EXPECT_THAT(lines[0], ::testing::EndsWith("the zeros below are no measurement"));
    EXPECT_EQ(lines[1], fmt::format("0 frames | avg 0.00 ms | p50 0.00 p95 0.00 p99 0.00 max 0.00 | over 16.7 ms: 0, "
                                    "over 33 ms: 0 | startup {} ms",
                                    n == 0 ? 0 : 70));
    for (std::size_t s = 0; s < GPU_SECTIONS.size(); ++s) {
      EXPECT_THAT(lines[2 + s], ::testing::EndsWith(" avg    0.00 ms   max    0.00 ms"));
    }
  }
}

// A picture of width x height whose every pixel is (r, g, b).
std::vector<std::uint8_t> flat_picture(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                       std::uint8_t b) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < width * height; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
  return rgba;
}

TEST(FlyoverStability, TilesAverageTheirPixelsLuminance) {
  // 0.3 x 100 + 0.6 x 50 + 0.1 x 200 = 80 everywhere.
  const LuminanceGrid flat = luminance_grid(flat_picture(96, 54, 100, 50, 200), 96, 54);
  for (float cell : flat) EXPECT_NEAR(cell, 80.0f, 1e-4);

  // 100 x 30: column = floor(x x 48 / 100), row = floor(y x 27 / 30). Pixel
  // (52, 11) lies in tile (24, 9), whose pixels are x 50 to 52 and y 10 to
  // 11: six of them.
  std::vector<std::uint8_t> rgba = flat_picture(100, 30, 0, 0, 0);
  std::uint8_t* p = rgba.data() + (11 * 100 + 52) * 4;
  p[0] = p[1] = p[2] = 240;
  const LuminanceGrid grid = luminance_grid(rgba, 100, 30);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    EXPECT_NEAR(grid[i], i == 9 * 48 + 24 ? 40.0f : 0.0f, 1e-4) << i;
  }

  // Smaller than the grid: tiles without a pixel read 0.
  const LuminanceGrid tiny = luminance_grid(flat_picture(2, 1, 255, 255, 255), 2, 1);
  EXPECT_NEAR(tiny[0], 255.0f, 1e-3);
  EXPECT_NEAR(tiny[24], 255.0f, 1e-3);
  EXPECT_EQ(tiny[1], 0.0f);
  EXPECT_EQ(tiny[48], 0.0f);
}

TEST(FlyoverStability, ASampleNamesTheFirstTileThatChangedMost) {
  LuminanceGrid before{}, after{};
  before.fill(50.0f);
  after.fill(50.0f);
  const StabilitySample still = compare_grids(before, after, 1.5f);
  EXPECT_EQ(still.time, 1.5f);
  EXPECT_EQ(still.column, 0u);
  EXPECT_EQ(still.row, 0u);
  EXPECT_EQ(still.mean_change, 0.0f);
  EXPECT_EQ(still.largest_change, 0.0f);

  after[5 * 48 + 7] = 60.0f;  // up 10 at (7, 5)
  after[9 * 48 + 1] = 40.0f;  // down 10 at (1, 9), later
  after[3] = 52.0f;
  const StabilitySample moved = compare_grids(before, after, 2.0f);
  EXPECT_EQ(moved.column, 7u);
  EXPECT_EQ(moved.row, 5u);
  EXPECT_EQ(moved.largest_change, 10.0f);
  EXPECT_NEAR(moved.mean_change, 22.0f / 1296.0f, 1e-7);
}

// Samples every 1/60 s with these largest changes, each with a mean change
// of a tenth of it, at tile (column i mod 48, row 3).
std::vector<StabilitySample> samples_of(const std::vector<float>& largest) {
  std::vector<StabilitySample> samples;
  for (std::size_t i = 0; i < largest.size(); ++i) {
    samples.push_back(StabilitySample{static_cast<float>(i) / 60.0f, i % 48, 3, largest[i] / 10.0f, largest[i]});
  }
  return samples;
}

TEST(FlyoverStability, TheReportSkipsThirtySamplesAndNamesTheJumps) {
  // Thirty wild samples to skip, then sixty calm ones of 1.0 with three
  // outliers: 3.5 is a jump; 3.0 is never one, however calm around it;
  // 2.9 is not over 3.
  std::vector<float> largest(30, 200.0f);
  largest.resize(90, 1.0f);
  largest[40] = 3.5f;
  largest[60] = 3.0f;
  largest[70] = 2.9f;
  const std::vector<std::string> lines = lines_of(stability_report(samples_of(largest)));
  ASSERT_EQ(lines.size(), 2u);
  // Mean: (57 x 0.1 + 0.35 + 0.3 + 0.29) / 60.
  EXPECT_EQ(lines[0], "stability: mean change 0.11/255 per frame, worst tile 3.5/255 at 0.67s, 1 sudden jumps");
  EXPECT_EQ(lines[1], "  jump at  0.67s: tile (40, 3) of (48, 27) changed 3.5, typical there 1.0");
}

TEST(FlyoverStability, TheTypicalChangeIsTheMedianOfThirtyOneAround) {
  // Left after the skip: changes of 0.5 and 2.0 alternating; a sample's
  // window holds its fifteen neighbours each side, fewer at the ends.
  std::vector<float> largest(30, 0.0f);
  for (int i = 0; i < 40; ++i) largest.push_back(i % 2 == 0 ? 0.5f : 2.0f);
  // 7.0 is more than three times 2.0 where 2.0 is typical.
  largest[30 + 20] = 7.0f;
  // At the start the window is samples 0 to 15: seven of 0.5, eight of 2.0
  // and this 5.5, whose median (index 8 of 16) is 2.0: no jump.
  largest[30 + 0] = 5.5f;
  const std::vector<std::string> lines = lines_of(stability_report(samples_of(largest)));
  ASSERT_EQ(lines.size(), 2u) << stability_report(samples_of(largest));
  EXPECT_THAT(lines[0], ::testing::EndsWith(", worst tile 7.0/255 at 0.83s, 1 sudden jumps"));
  EXPECT_EQ(lines[1], "  jump at  0.83s: tile (2, 3) of (48, 27) changed 7.0, typical there 2.0");
}

TEST(FlyoverStability, TwelveJumpsAtMostLargestFirst) {
  std::vector<float> largest(30, 0.0f);
  largest.resize(30 + 150, 1.0f);
  // Fourteen jumps, one every ten samples, growing, with the worst twice:
  // the first of the two is the worst's time.
  for (int j = 0; j < 14; ++j) largest[30 + 5 + 10 * j] = 10.0f + static_cast<float>(j);
  largest[30 + 5 + 10 * 6] = 23.0f;
  const std::vector<std::string> lines = lines_of(stability_report(samples_of(largest)));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(", worst tile 23.0/255 at 1.58s, 14 sudden jumps"));
  EXPECT_THAT(lines[1], HasSubstr("at  1.58s: tile (47, 3) of (48, 27) changed 23.0"));
  EXPECT_THAT(lines[2], HasSubstr("at  2.75s: tile (21, 3) of (48, 27) changed 23.0"));
  EXPECT_THAT(lines[3], HasSubstr("changed 22.0"));
  EXPECT_THAT(lines[12], HasSubstr("changed 12.0"));
}

TEST(FlyoverStability, TooFewSamplesStillReport) {
  for (std::size_t n : {std::size_t{0}, std::size_t{30}}) {
    EXPECT_EQ(stability_report(samples_of(std::vector<float>(n, 9.0f))),
              "stability: mean change 0.00/255 per frame, worst tile 0.0/255 at 0.00s, 0 sudden jumps\n");
  }
}

TEST(FlyoverReport, WarnsOnlyWhenTheCullListsOverflowed) {
  EXPECT_EQ(overflow_warning(0, 0), "");
  EXPECT_EQ(overflow_warning(12, 0),
            "WARNING: the cull lists overflowed: up to 12 dropped in the main view, 0 in the last shadow cascade "
            "redrawn each frame\n");
  EXPECT_THAT(overflow_warning(0, 3), HasSubstr("up to 0 dropped in the main view, 3 in the last"));
}

}  // namespace
}  // namespace tarnwick::viewer::headless
