// The built program's capture run end to end: a tiny scene in a game folder
// of its own is rendered off screen, saved as a PNG and reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include "child.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Without a display nothing waits on a modal box; the log goes to its file.
const std::vector<std::string> NO_DISPLAY = {"DISPLAY", "WAYLAND_DISPLAY", "TARNWICK_LOG", "TARNWICK_LOG_STYLE"};

struct Mean {
  double r = 0, g = 0, b = 0;
};

// The mean colour of a band of rows.
Mean mean_of_rows(const render::testing::Picture& p, std::uint32_t first, std::uint32_t end) {
  Mean m;
  for (std::uint32_t y = first; y < end; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      m.r += p.pixel(x, y)[0];
      m.g += p.pixel(x, y)[1];
      m.b += p.pixel(x, y)[2];
    }
  const double n = static_cast<double>(end - first) * p.width;
  return Mean{m.r / n, m.g / n, m.b / n};
}

double luminance_deviation(const render::testing::Picture& p) {
  double sum = 0, squares = 0;
  const double n = static_cast<double>(p.width) * p.height;
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
    const double l = 0.2126 * p.rgba[i] + 0.7152 * p.rgba[i + 1] + 0.0722 * p.rgba[i + 2];
    sum += l;
    squares += l * l;
  }
  return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

TEST(CaptureProgram, SavesTheLitTinySceneAndReportsIt) {
  TempDir dir;
  const fs::path game = dir / "Sample";
  fs::create_directories(game / "scenes");
  fs::copy_file(TARNWICK_PROGRAM, game / "tarnwick");
  write_file(game / "game.txt", "log logs/run.log\n");
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const asset::Bytes bytes = asset::testing::write_scene(scene);
  write_file(game / "scenes" / "sample.tarnwick", std::string(bytes.begin(), bytes.end()));
  fs::create_directories(dir / "elsewhere");

  // An odd width: read-back rows are padded to 256 bytes, the picture's not.
  const Outcome o = run_program(game / "tarnwick",
                                {"--capture", "out/shot.png", "--size", "65x40", "--frames", "3", "scenes/sample.tarnwick"},
                                dir / "elsewhere", NO_DISPLAY);
  const std::string log = read_file(game / "logs" / "run.log");
  if (o.exit_code != 0 && log.find("no suitable GPU adapter") != std::string::npos) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << "CI=true and no GPU adapter:\n" << log;
    GTEST_SKIP() << "no GPU test here: " << log;
  }
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log;

  EXPECT_THAT(o.out, HasSubstr(" instances\nlast shadow cascade: "));
  EXPECT_TRUE(std::regex_search(o.out, std::regex("^avg \\d+\\.\\d\\d ms, worst 0\\.00 ms \\| \\d+ clusters \\(\\d+ "
                                                  "software\\), \\d+ triangles of \\d+ source \\(\\d+ unique\\), 9 "
                                                  "instances\n")))
      << o.out;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  EXPECT_THAT(log, HasSubstr("renderer created in "));

  // Relative paths are taken in the game folder.
  auto picture = render::testing::read_png(game / "out" / "shot.png");
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 65u);
  EXPECT_EQ(picture->height, 40u);
  // A lit scene, not a blank or uniform picture: sky above, ground below.
  EXPECT_GT(luminance_deviation(*picture), 8.0);
  const Mean sky = mean_of_rows(*picture, 0, 4);
  const Mean ground = mean_of_rows(*picture, 34, 40);
  EXPECT_GT(sky.b, sky.r) << "the top rows show the sky";
  EXPECT_GT(sky.b, ground.b + 20.0) << "the bottom rows show the ground";
}

}  // namespace
}  // namespace tarnwick::viewer
