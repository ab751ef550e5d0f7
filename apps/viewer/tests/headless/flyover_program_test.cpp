// The built program's flyover end to end: the tiny sample scene flown along
// short paths at a small size, and what the run writes and prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "child.h"
#include "sample_game.h"
#include "flyover.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/testing/golden.h"
#include "text_lines.h"

namespace tarnwick::viewer::headless {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t WIDTH = 40, HEIGHT = 24;

// The bit depth and colour type of a PNG file's header.
std::pair<int, int> png_format(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 26 || bytes.compare(1, 3, "PNG") != 0) return {-1, -1};
  return {static_cast<unsigned char>(bytes[24]), static_cast<unsigned char>(bytes[25])};
}

class FlyoverProgram : public ::testing::Test {
 protected:
  void SetUp() override { make_sample_game(game_); }

  // Flies the path text into the folder "flown" of the game folder; with
  // no text, a path file that is not there.
  Outcome fly(const std::optional<std::string>& path, std::vector<std::string> extra = {}) {
    if (path) write_file(game_ / "path.txt", *path);
    std::vector<std::string> args = {"--flyover", path ? "path.txt" : "nowhere.path", "--size", fmt::format("{}x{}", WIDTH, HEIGHT), "--out",
                                     "flown/here"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("scenes/sample.tarnwick");
    Outcome o = run_program(game_ / "tarnwick", args, dir_.path(), NO_DISPLAY);
    log_ = read_file(game_ / "logs" / "run.log");
    return o;
  }

  // None when there is no GPU here and CI does not ask for one.
  bool no_gpu(const Outcome& o) {
    if (o.exit_code == 0 || log_.find("no suitable GPU adapter") == std::string::npos) return false;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << "CI=true and no GPU adapter:\n" << log_;
    return true;
  }

  TempDir dir_;
  fs::path game_ = dir_ / "Sample";
  fs::path out_ = game_ / "flown" / "here";
  std::string log_;
};

TEST_F(FlyoverProgram, FliesThePathAndWritesWhatItMeasured) {
  // Just over a second: frames 0 to 60, two pictures.
  const float length = 1.01f;
  const Outcome o = fly(fmt::format("# down the valley\n0  0 3 9  0 1 -5\n{} 4 4 6  0 0.5 -6\n", length),
                        {"--stability"});
  if (no_gpu(o)) GTEST_SKIP() << "no GPU here: " << log_;
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(log_, HasSubstr("flying on "));

  const std::uint32_t last = headless::flyover_last_frame(length);
  const std::uint32_t frames = last + 1, measured = frames - 30;
  for (std::uint32_t p = 0; p <= last / 60; ++p) {
    const fs::path picture = out_ / fmt::format("{:03}.png", p);
    ASSERT_TRUE(fs::exists(picture)) << picture;
    EXPECT_EQ(png_format(picture), std::make_pair(8, 6)) << "8-bit RGBA";
    auto read = render::testing::read_png(picture);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->width, WIDTH);
    EXPECT_EQ(read->height, HEIGHT);
  }
  EXPECT_FALSE(fs::exists(out_ / fmt::format("{:03}.png", last / 60 + 1)));

  const std::vector<std::string> csv = lines_of(read_file(out_ / "frames.csv"));
  ASSERT_EQ(csv.size(), frames + 1);
  EXPECT_THAT(csv[0], ::testing::StartsWith("time,ms,triangles,sky,clouds,ocean,"));
  EXPECT_THAT(csv.back(), ::testing::StartsWith(fmt::format("{:.3f},", static_cast<float>(last) * headless::FLYOVER_STEP)));
  EXPECT_TRUE(std::regex_match(csv[1], std::regex("0\\.000,\\d+\\.\\d{3},[1-9]\\d*(,\\d+\\.\\d{3}){26}"))) << csv[1];

  const std::vector<std::string> out = lines_of(o.out);
  const std::size_t sections = render::profiler::GPU_SECTIONS.size();
  ASSERT_EQ(out.size(), 2 + sections + 4 + 1 + 1) << o.out;
  EXPECT_EQ(out[0], fmt::format("warm-up: the first 30 of {} frames are left out of the figures below", frames));
  // The summary line as scripts read it.
  EXPECT_TRUE(std::regex_match(out[1], std::regex(fmt::format(
                                           "{} frames \\| avg \\d+\\.\\d\\d ms \\| p50 \\d+\\.\\d\\d p95 \\d+\\.\\d\\d "
                                           "p99 \\d+\\.\\d\\d max \\d+\\.\\d\\d \\| over 16\\.7 ms: \\d+, over 33 ms: \\d+ "
                                           "\\| startup \\d+ ms",
                                           measured))))
      << out[1];
  EXPECT_THAT(out[2], ::testing::StartsWith("  sky        avg "));
  for (std::size_t i = 2 + sections; i < 2 + sections + 4; ++i) {
    EXPECT_TRUE(std::regex_match(out[i], std::regex("  slow frame at [ \\d]\\d\\.\\d\\ds: +\\d+\\.\\d\\d ms, \\d+ triangles")))
        << out[i];
  }
  EXPECT_TRUE(std::regex_match(out[out.size() - 2],
                               std::regex("stability: mean change \\d+\\.\\d\\d/255 per frame, worst tile \\d+\\.\\d/255 "
                                          "at \\d+\\.\\d\\ds, \\d+ sudden jumps")))
      << out[out.size() - 2];
  EXPECT_EQ(out.back(), "no GPU errors");
}

// Each frame waits for the GPU in full, so the GPU work its row names lay
// inside the row's own wall time: its sections add up to no more than its
// ms, and the first frame's row has sections too. Rows carrying the frame
// before's times would leave the first row empty.
TEST_F(FlyoverProgram, EachRowHasItsOwnFramesGpuTimes) {
  const float length = 0.25f;
  const Outcome o = fly(fmt::format("0  0 3 9  0 1 -5\n{} 1 3 8  0 1 -5\n", length));
  if (no_gpu(o)) GTEST_SKIP() << "no GPU here: " << log_;
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;

  const std::vector<std::string> csv = lines_of(read_file(out_ / "frames.csv"));
  ASSERT_EQ(csv.size(), headless::flyover_last_frame(length) + 2u);
  const std::size_t sections = render::profiler::GPU_SECTIONS.size();
  // Every figure is printed to 3 decimals: the sum of 26 printed sections
  // may stand up to half a unit of the last decimal each above their true
  // sum, and the printed ms as much below its own.
  const double rounding = (sections + 1) * 0.0005;
  std::vector<double> sums;
  for (std::size_t row = 1; row < csv.size(); ++row) {
    SCOPED_TRACE(csv[row]);
    std::vector<double> fields;
    std::istringstream in(csv[row]);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(std::stod(field));
    ASSERT_EQ(fields.size(), 3 + sections);
    const double ms = fields[1];
    double sum = 0.0;
    for (std::size_t s = 3; s < fields.size(); ++s) {
      EXPECT_GE(fields[s], 0.0);
      sum += fields[s];
    }
    EXPECT_GT(ms, 0.0);
    EXPECT_LE(sum, ms + rounding) << "row " << row << ": sections add up to " << sum << " ms";
    sums.push_back(sum);
  }
  if (std::all_of(sums.begin(), sums.end(), [](double sum) { return sum == 0.0; })) {
    GTEST_SKIP() << "the GPU gives no timestamps";
  }
  for (std::size_t row = 0; row < sums.size(); ++row) EXPECT_GT(sums[row], 0.0) << "row " << row + 1 << " has no sections";
}

TEST_F(FlyoverProgram, APathTooShortForTheWarmUpReportsNoFrames) {
  const Outcome o = fly("0 0 3 9 0 1 -5\n0.5 1 3 8 0 1 -5\n");
  if (no_gpu(o)) GTEST_SKIP() << "no GPU here: " << log_;
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  const std::vector<std::string> out = lines_of(o.out);
  ASSERT_EQ(out.size(), 2 + render::profiler::GPU_SECTIONS.size() + 1) << o.out;
  EXPECT_EQ(out[0], "warm-up: all 30 frames warm up and are left out: no frame is left to measure, and the zeros below "
                    "are no measurement");
  EXPECT_THAT(out[1], ::testing::StartsWith("0 frames | avg 0.00 ms | p50 0.00 p95 0.00 p99 0.00 max 0.00 | over 16.7 "
                                            "ms: 0, over 33 ms: 0 | startup "));
  for (std::size_t i = 2; i + 1 < out.size(); ++i) EXPECT_THAT(out[i], ::testing::EndsWith(" avg    0.00 ms   max    0.00 ms"));
  EXPECT_EQ(out.back(), "no GPU errors");
  EXPECT_THAT(o.out, Not(HasSubstr("stability")));
  // Frames 0 to 29 were still rendered and written down.
  EXPECT_EQ(lines_of(read_file(out_ / "frames.csv")).size(), 31u);
  EXPECT_TRUE(fs::exists(out_ / "000.png"));
  EXPECT_FALSE(fs::exists(out_ / "001.png"));
}

TEST_F(FlyoverProgram, ABadPathEndsTheRunWithItsLine) {
  const Outcome o = fly("0 0 3 9 0 1 -5\n# a comment\n\n0 1 3 8 0 1 -5\n");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err, ::testing::EndsWith("Error: line 4: times must increase\n"));
  EXPECT_THAT(log_, HasSubstr("ERROR tarnwick_viewer::desktop] line 4: times must increase\n"));
  EXPECT_EQ(o.out, "");
  // Refused before anything was made.
  EXPECT_FALSE(fs::exists(game_ / "flown"));
}

TEST_F(FlyoverProgram, AMissingPathOrABlockedOutFolderEndsTheRunBeforeTheGpu) {
  struct Case {
    std::optional<std::string> path;
    bool block_out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "nowhere.path: No such file or directory"},
      // A file where the out folder's parent should be.
      {"0 0 3 9 0 1 -5\n1 1 3 8 0 1 -5\n", true, "flown/here: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(game_ / "flown");
    if (c.block_out) write_file(game_ / "flown", "not a folder");
    const Outcome o = fly(c.path);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_THAT(o.err, ::testing::EndsWith("Error: " + c.error + "\n"));
    EXPECT_THAT(log_, HasSubstr("ERROR tarnwick_viewer::desktop] " + c.error + "\n"));
    EXPECT_THAT(log_, Not(HasSubstr("flying on ")));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(fs::is_directory(game_ / "flown"), false);
  }
}

}  // namespace
}  // namespace tarnwick::viewer::headless
