// The built program's capture run end to end: a tiny scene in a game folder
// of its own is rendered off screen, saved as a PNG and reported.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include <functional>

#include "child.h"
#include "nugget.h"
#include "sample_game.h"
#include "tarnwick/asset/file.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::headless {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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

// The tiny sample scene in a game folder of its own, captured with these
// extra arguments; none when there is no GPU here (outside CI).
class CaptureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    make_sample_game(game_);
    fs::create_directories(dir_ / "elsewhere");
  }

  // An odd width: read-back rows are padded to 256 bytes, the picture's not.
  Outcome capture(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--capture", "out/shot.png", "--size", "65x40", "--frames", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("scenes/sample.tarnwick");
    Outcome o = run_program(game_ / "tarnwick", args, dir_ / "elsewhere", NO_DISPLAY);
    log_ = read_file(game_ / "logs" / "run.log");
    return o;
  }

  bool no_gpu(const Outcome& o) const {
    return o.exit_code != 0 && log_.find("no suitable GPU adapter") != std::string::npos;
  }

  // A lit scene, not a blank or uniform picture: sky above, ground below.
  void expect_lit_picture() const {
    auto picture = render::testing::read_png(game_ / "out" / "shot.png");
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 65u);
    EXPECT_EQ(picture->height, 40u);
    EXPECT_GT(luminance_deviation(*picture), 8.0);
    const Mean sky = mean_of_rows(*picture, 0, 4);
    const Mean ground = mean_of_rows(*picture, 34, 40);
    EXPECT_GT(sky.b, sky.r) << "the top rows show the sky";
    EXPECT_GT(sky.b, ground.b + 20.0) << "the bottom rows show the ground";
  }

  TempDir dir_;
  fs::path game_ = dir_ / "Sample";
  std::string log_;
};

#define SKIP_WITHOUT_GPU(outcome)                                                              \
  if (no_gpu(outcome)) {                                                                       \
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {      \
      FAIL() << "CI=true and no GPU adapter:\n" << log_;                                       \
    }                                                                                          \
    GTEST_SKIP() << "no GPU test here: " << log_;                                              \
  }

// The sample's 17 instances and the forty nugget display slots every map
// is joined with.
const std::regex FRAME_LINE(
    "\navg \\d+\\.\\d\\d ms, worst 0\\.00 ms \\| \\d+ clusters \\(\\d+ software\\), \\d+ triangles of "
    "\\d+ source \\(\\d+ unique\\), " + std::to_string(17 + gameplay::nugget::NUGGET_SLOTS) + " instances\n");

TEST_F(CaptureProgram, SavesTheLitTinySceneAndReportsIt) {
  const Outcome o = capture({});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_TRUE(std::regex_search("\n" + o.out, FRAME_LINE)) << o.out;
  EXPECT_THAT(o.out, ::testing::StartsWith("avg "));
  // Three frames, all warming up: the line under the figures says the worst measures none.
  EXPECT_TRUE(std::regex_search(o.out, std::regex(" instances\navg divides the \\d+\\.\\d\\d s after the renderer "
                                                  "was made by all 3 frames; they all warm up, so worst and the gpu "
                                                  "figures measure none\nlast shadow cascade: ")))
      << o.out;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  EXPECT_THAT(log_, HasSubstr("renderer created in "));
  // Relative paths are taken in the game folder.
  expect_lit_picture();
}

// A view down onto the column's foot from in front, steep enough that the
// coarse terrain's rows lie where its height function puts them, with the
// box below the picture: nothing stands between the camera and the ground
// beside the column.
const char* const COLUMN_VIEW = "0.2,8,-3,0,-0.9";

// The mean luminance of the picture over the ground beside the column, on
// its west (-x) and east (+x) sides, from 0.7 to 2.5 m out, seen from
// COLUMN_VIEW.
std::pair<double, double> ground_beside_column(const render::testing::Picture& p) {
  namespace sample = render::testing::sample;
  render::Camera camera;
  camera.position = {0.2f, 8.0f, -3.0f};
  camera.pitch = -0.9f;
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  const glm::mat4 m = render::frame::camera_matrices(camera, p.width, p.height, 0).unjittered_view_proj;
  const auto luminance_at = [&](float x) {
    const glm::vec4 clip = m * glm::vec4(x, sample::terrain_height(x, sample::COLUMN_Z), sample::COLUMN_Z, 1.0f);
    const auto px = static_cast<std::uint32_t>((clip.x / clip.w * 0.5f + 0.5f) * static_cast<float>(p.width));
    const auto py = static_cast<std::uint32_t>((0.5f - clip.y / clip.w * 0.5f) * static_cast<float>(p.height));
    const auto* c = p.pixel(px, py);
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  double west = 0, east = 0;
  const int steps = 10;
  for (int i = 0; i < steps; ++i) {
    const float d = 0.7f + 1.8f * static_cast<float>(i) / (steps - 1);
    west += luminance_at(sample::COLUMN_X - d) / steps;
    east += luminance_at(sample::COLUMN_X + d) / steps;
  }
  return {west, east};
}

// The column's shadow falls on the side away from the sun, and the report
// counts what the last shadow cascade drew.
TEST_F(CaptureProgram, TheColumnShadowsTheGroundAwayFromTheSun) {
  struct Case {
    const char* sun;
    bool west_shaded;
  };
  for (const Case& c : {Case{"1,0.5,0", true}, Case{"-1,0.5,0", false}}) {
    SCOPED_TRACE(c.sun);
    const Outcome o = capture({"--sun", c.sun, "--camera", COLUMN_VIEW, "--size", "320x180"});
    SKIP_WITHOUT_GPU(o);
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
    EXPECT_TRUE(std::regex_search(o.out, std::regex("\nlast shadow cascade: [1-9]\\d* clusters, [1-9]\\d* triangles\n")))
        << o.out;
    EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
    auto picture = render::testing::read_png(game_ / "out" / "shot.png");
    ASSERT_TRUE(picture) << picture.error();
    const auto [west, east] = ground_beside_column(*picture);
    const double shaded = c.west_shaded ? west : east, sunny = c.west_shaded ? east : west;
    EXPECT_LT(shaded, 0.8 * sunny) << "west " << west << ", east " << east;
  }
}

TEST_F(CaptureProgram, DepthMapSpecksKeepTheCaptureClean) {
  const Outcome o = capture({"--specks", "2"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  expect_lit_picture();
}

TEST_F(CaptureProgram, AStreamedSceneSettlesFirstAndReportsItsPages) {
  const Outcome o = capture({"--stream"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  // The sample's own 3 pages, and the nugget slots' pages, all pinned.
  const std::size_t slots = gameplay::nugget::slot_scene().scene.index.pages.size();
  const std::string pages = fmt::format("({}|{}|{}) of {}", slots + 1, slots + 2, slots + 3, slots + 3);
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex(fmt::format("^streaming settled after \\d+ frames, \\d+\\.\\d\\ds: {} pages\npages: {} "
                                    "installed in a pool of {} \\(\\d+ MiB\\), 0 evicted, 0 short of room\nscene "
                                    "memory: ",
                                    pages, pages, slots + 3))))
      << o.out;
  EXPECT_THAT(o.out, HasSubstr("MiB of textures | textures: RGBA8 + RG8, 0 at middle, 0 at top\navg "));
  EXPECT_TRUE(std::regex_search(o.out, FRAME_LINE)) << o.out;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  expect_lit_picture();
}

// The milliseconds a report line gives a GPU section, when it names it.
std::optional<double> section_ms(const std::string& line, const std::string& section) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("(^|, |: )" + section + " (\\d+\\.\\d\\d)"))) return std::nullopt;
  return std::stod(m[2].str());
}

// The GI volume and the screen probes at both ends of the quality scale
// (6 and 8 rays a probe side), with the camera moving on so that the volume
// keeps rebuilding its finest level: every GI section of the report took
// time in some measured frame, and the run is clean.
TEST_F(CaptureProgram, TheGiSectionsRunAtLowAndHighQuality) {
  for (const char* quality : {"low", "high"}) {
    SCOPED_TRACE(quality);
    const Outcome o = capture({"--quality", quality, "--frames", "16", "--move", "0.4"});
    SKIP_WITHOUT_GPU(o);
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
    EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
    EXPECT_THAT(o.out, HasSubstr(" by all 16 frames, the first 11 of which warm up; worst and the gpu figures are of "
                                 "the last 5\n"));
    std::smatch most;
    ASSERT_TRUE(std::regex_search(o.out, most, std::regex("\ngpu ms at most: [^\n]*"))) << o.out;
    for (const char* section : {"gi cull", "gi voxelize", "gi flood", "gi write", "gi light", "screen gi"}) {
      const std::optional<double> ms = section_ms(most.str(), section);
      ASSERT_TRUE(ms) << section << " is missing from " << most.str();
      EXPECT_GT(*ms, 0.0) << section;
    }
    expect_lit_picture();
  }
}

// A stored page whose bytes are wrong or missing the same way each time it
// is read is damaged: it is asked for twice, logged once with the file, and
// the capture settles without it, saves the picture and ends with exit code 1.
TEST_F(CaptureProgram, ADamagedStreamedPageEndsTheCaptureWithItsMessage) {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const auto last = static_cast<std::uint32_t>(scene.index.pages.size() - 1);
  ASSERT_GE(last, scene.index.inline_page_count) << "the last page is stored after the index";
  const std::uint64_t size = scene.index.pages[last].decoded_size();
  // Opening joins the nugget slots' root pages in after the map's root
  // pages, so the stored pages are named after them.
  const auto named = static_cast<std::uint32_t>(last + gameplay::nugget::slot_scene().scene.index.pages.size());
  // Where the last page's block lies in the written file.
  const asset::Bytes whole = asset::testing::write_scene(scene);
  const auto header = asset::file::read_header(whole, whole.size());
  const auto index = asset::file::read_index(whole);
  ASSERT_TRUE(header && index);
  const std::uint64_t block_start = header->data_start() + index->pages[last].block_offset;
  const std::uint64_t block_end = block_start + index->pages[last].block_length;
  struct Case {
    std::string name;
    asset::testing::WriteOptions damage;
    std::string why;
  };
  std::vector<Case> cases(3);
  cases[0].name = "two bytes too many";
  cases[0].damage.page_blocks[last] = asset::testing::deflate_raw(asset::Bytes(size + 2, 0));
  cases[0].why = fmt::format("arrived with {} bytes, not {}", size + 2, size);
  cases[1].name = "no deflate block";
  cases[1].damage.page_blocks[last] = asset::Bytes(64, 0xFF);  // the inflater's own words follow
  cases[2].name = "the file cut short inside the page";  // what follows it is gone too
  cases[2].damage.file_cut = block_start + 10;
  cases[2].why = fmt::format("the file ends before byte {}", block_end);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const asset::Bytes bytes = asset::testing::write_scene(scene, c.damage);
    write_file(game_ / "scenes" / "sample.tarnwick", std::string(bytes.begin(), bytes.end()));
    fs::remove(game_ / "out" / "shot.png");
    fs::remove(game_ / "logs" / "run.log");

    const Outcome o = capture({"--stream"});
    SKIP_WITHOUT_GPU(o);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err << log_;
    EXPECT_THAT(o.err, HasSubstr(fmt::format("Error: scenes/sample.tarnwick is damaged: page {} can't be read, so "
                                             "out/shot.png was saved without it\n",
                                             named)));
    const std::string told = fmt::format("scenes/sample.tarnwick: page {} is damaged (", named);
    const std::size_t at = log_.find(told);
    ASSERT_NE(at, std::string::npos) << log_;
    EXPECT_THAT(log_.substr(at, log_.find('\n', at) - at), HasSubstr(c.why));
    EXPECT_EQ(log_.find(told, at + 1), std::string::npos) << "logged once:\n" << log_;
    // It settles as soon as nothing more arrives, not after the most frames.
    std::smatch settled;
    ASSERT_TRUE(std::regex_search(o.out, settled, std::regex("^streaming settled after (\\d+) frames"))) << o.out;
    EXPECT_LT(std::stoi(settled[1]), 200) << o.out;
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("with no GPU errors"))) << o.out;
    EXPECT_TRUE(fs::exists(game_ / "out" / "shot.png"));
  }
}

// Sizes past the GPU's limits end the run with their message before
// anything of that size is made, and no picture is written.
TEST_F(CaptureProgram, SizesPastTheGpusLimitsAreRefused) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--size", "99999x99999"},
       "(^|\\n)Error: the capture needs pictures of at most \\d+ pixels a side on this GPU, not 99999x99999 \\(--size\\)\n$"},
      {{"--scale", "3000"},
       "(^|\\n)Error: the capture renders at most \\d+ pixels a side on this GPU, not 195000x120000 \\(65x40 at --scale "
       "3000\\)\n$"},
  };
  for (const auto& [extra, error] : cases) {
    const Outcome o = capture(extra);
    SKIP_WITHOUT_GPU(o);
    EXPECT_EQ(o.exit_code, 1) << extra[0];
    EXPECT_TRUE(std::regex_search(o.err, std::regex(error))) << o.err;
    EXPECT_FALSE(fs::exists(game_ / "out" / "shot.png"));
  }
}

// The weather and the hour reach the picture: an overcast sky is greyer
// than a clear one, switching the clouds off gives the clear sky back, and
// the night sky is darker than the day's.
TEST_F(CaptureProgram, WeatherCloudsAndNightShowInThePicture) {
  struct Shot {
    const char* name;
    std::vector<std::string> args;
  };
  const Shot shots[] = {
      {"clear", {"--weather", "clear"}},
      {"overcast", {"--weather", "overcast"}},
      {"overcast without clouds", {"--weather", "overcast", "--no-clouds"}},
      {"night", {"--weather", "clear", "--time", "23:00"}},
  };
  std::vector<Mean> skies;
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    const Outcome o = capture(shot.args);
    SKIP_WITHOUT_GPU(o);
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
    EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
    auto picture = render::testing::read_png(game_ / "out" / "shot.png");
    ASSERT_TRUE(picture) << picture.error();
    skies.push_back(mean_of_rows(*picture, 0, 8));
  }
  const auto blueness = [](const Mean& m) { return m.b - m.r; };
  const auto brightness = [](const Mean& m) { return 0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b; };
  EXPECT_GT(blueness(skies[0]), 30.0) << "a blue clear sky";
  EXPECT_LT(blueness(skies[1]), 0.5 * blueness(skies[0])) << "overcast is greyer";
  for (const auto channel : {&Mean::r, &Mean::g, &Mean::b}) {
    EXPECT_NEAR(skies[2].*channel, skies[0].*channel, 12.0) << "no clouds: the clear sky";
  }
  EXPECT_LT(brightness(skies[3]), 0.5 * brightness(skies[0])) << "night is darker";
}

// Where the log says the capture's camera ended.
std::optional<glm::vec3> camera_ended(const std::string& log) {
  std::smatch m;
  const std::regex line("the camera ended at (-?\\d+\\.\\d\\d), (-?\\d+\\.\\d\\d), (-?\\d+\\.\\d\\d)\n");
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return glm::vec3(std::stof(m[1]), std::stof(m[2]), std::stof(m[3]));
}

// Play in the capture: W held for 100 of 120 frames drives the truck down
// the right straight (along -z from z = -1), and the chase camera follows.
TEST_F(CaptureProgram, PlaysTheSampleSceneAndTheCameraFollowsTheTruck) {
  const Outcome o = capture({"--play", "--hold", "KeyW@0-100", "--frames", "120", "--size", "320x180"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(log_, HasSubstr("] lamps: 0 behind, 0 in front\n"));
  EXPECT_THAT(log_, HasSubstr("] playing: 8 instances move, scripts walk.star, gate.star\n"));
  EXPECT_THAT(log_, HasSubstr("] lap 1 started\n"));
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("ERROR"))) << log_;
  const auto camera = camera_ended(log_);
  ASSERT_TRUE(camera) << log_;
  // 1.7 s of throttle take the truck some 12 m on; the camera trails it
  // by 5.2 m, 1.5 m up.
  EXPECT_NEAR(camera->x, render::testing::sample::TRUCK_X, 1.5f);
  EXPECT_LT(camera->z, -4.0f);
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
}

// --press get_out at frame 5 puts the player on foot beside the truck; W
// then walks the driver on, and the camera ends at the driver's eyes.
TEST_F(CaptureProgram, APressOfGetOutPutsThePlayerOnFoot) {
  const Outcome o = capture({"--play", "--press", "get_out@5", "--hold", "KeyW@10-70", "--frames", "70"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  const auto camera = camera_ended(log_);
  ASSERT_TRUE(camera) << log_;
  namespace sample = render::testing::sample;
  // 1.95 m to the truck's left, walked 1 s at 3 m/s along -z.
  EXPECT_NEAR(camera->x, sample::TRUCK_X - 1.95f, 0.3f);
  EXPECT_LT(camera->z, sample::TRUCK_Z - 1.5f);
  EXPECT_NEAR(camera->y - sample::terrain_height(camera->x, camera->z), 1.6f, 0.2f);
}

// A press, hold or move that can reach nothing ends the capture with the
// option's message before any frame: no picture and no "saved" line.
TEST_F(CaptureProgram, InputThatCanReachNothingIsRefusedBeforeAnyFrame) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--play", "--press", "nosuch@1"}, "--press expects an action of the scene's bindings ("},
      {{"--play", "--hold", "KeyZ@0-2"}, "--hold expects a key that the scene's bindings use ("},
      {{"--press", "jump@1"}, "--press jump@1 does nothing without play"},
      {{"--camera", "0,2,10,0,0", "--move", "600000"}, "--move 600000 takes the camera to x 1800000, z 10 by frame 3"},
  };
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(message);
    const Outcome o = capture(extra);
    SKIP_WITHOUT_GPU(o);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(log_, HasSubstr(message));
    EXPECT_THAT(o.out, Not(HasSubstr("saved")));
    EXPECT_FALSE(fs::exists(game_ / "out" / "shot.png"));
  }
}

// The mean luminance of a band of rows.
double luminance_of_rows(const render::testing::Picture& p, std::uint32_t first, std::uint32_t end) {
  const Mean m = mean_of_rows(p, first, end);
  return 0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b;
}

// Ten minutes of storm before the capture: the ground is darker than on a
// fair day.
TEST_F(CaptureProgram, AWeatheredStormDarkensTheGround) {
  Outcome o = capture({"--weather", "fair", "--weathered", "600"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  auto fair = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(fair) << fair.error();
  o = capture({"--weather", "storm", "--weathered", "600"});
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  EXPECT_THAT(o.out, HasSubstr(" rain "));
  auto storm = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(storm) << storm.error();
  const double fair_ground = luminance_of_rows(*fair, 28, 40);
  const double storm_ground = luminance_of_rows(*storm, 28, 40);
  EXPECT_LT(storm_ground, 0.9 * fair_ground);

  // Past 2^24 s a second no longer counts on an f32: a hundred million
  // seconds of storm still end, with the ground as wet.
  o = capture({"--weather", "storm", "--weathered", "1e8"});
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  auto long_storm = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(long_storm) << long_storm.error();
  EXPECT_LT(luminance_of_rows(*long_storm, 28, 40), 0.9 * fair_ground);
}

// A strike asked for before the last frames: its bolt and flash are in the
// picture, which the same capture without it lacks. The capture comes half a
// second after the strike, once the flash no longer whitens the whole sky but
// the channel still glows.
TEST_F(CaptureProgram, AStrikeAskedForShowsTheBoltAndItsFlash) {
  Outcome o = capture({"--weather", "storm", "--weathered", "600", "--frames", "40"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  auto plain = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(plain) << plain.error();
  o = capture({"--weather", "storm", "--weathered", "600", "--frames", "40", "--strike-at", "12"});
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  auto struck = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(struck) << struck.error();
  // The flash lights the whole picture.
  EXPECT_GT(luminance_of_rows(*struck, 0, 40), luminance_of_rows(*plain, 0, 40) + 10.0);
  // The bolt: in the sky, a narrow channel much brighter than the flash
  // around it, row after row.
  std::vector<int> peaks;
  for (std::uint32_t y = 0; y < 16; ++y) {
    std::vector<double> row;
    for (std::uint32_t x = 0; x < 65; ++x) {
      const auto l = [&](const render::testing::Picture& p) {
        return 0.2126 * p.pixel(x, y)[0] + 0.7152 * p.pixel(x, y)[1] + 0.0722 * p.pixel(x, y)[2];
      };
      row.push_back(l(*struck) - l(*plain));
    }
    std::vector<double> sorted = row;
    std::nth_element(sorted.begin(), sorted.begin() + 32, sorted.end());
    const auto brightest = std::max_element(row.begin(), row.end());
    if (*brightest > sorted[32] + 20.0) peaks.push_back(static_cast<int>(brightest - row.begin()));
  }
  ASSERT_GE(peaks.size(), 5u);
  const auto [left, right] = std::minmax_element(peaks.begin(), peaks.end());
  EXPECT_LE(*right - *left, 8);
}

// Water where the sea and a pond lie: the same view captured dry and with
// water changes the colour of the pixels over ground well under the water
// and hardly that of those over ground well above it.
TEST_F(CaptureProgram, WaterStandsWhereTheSeaAndThePondLie) {
  namespace sample = render::testing::sample;
  const char* const view = "0,7,-2,0,-0.8";
  render::Camera camera;
  camera.position = {0.0f, 7.0f, -2.0f};
  camera.pitch = -0.8f;
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  const std::vector<std::string> common = {"--camera", view, "--size", "160x90", "--frames", "6"};
  const auto shot = [&](std::vector<std::string> extra) -> std::optional<render::testing::Picture> {
    extra.insert(extra.begin(), common.begin(), common.end());
    const Outcome o = capture(extra);
    if (no_gpu(o)) return std::nullopt;
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err << log_;
    EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
    auto picture = render::testing::read_png(game_ / "out" / "shot.png");
    EXPECT_TRUE(picture) << picture.error();
    return picture ? std::optional(*picture) : std::nullopt;
  };
  const auto dry = shot({});
  if (!dry) {
    SKIP_WITHOUT_GPU(capture({}));
    return;
  }
  // The median change of colour over ground points that `wet` or `dry`
  // picks out, seen from the camera.
  const glm::mat4 m = render::frame::camera_matrices(camera, dry->width, dry->height, 0).unjittered_view_proj;
  const auto changes = [&](const render::testing::Picture& wet, const std::function<int(float, float, float)>& kind) {
    std::array<std::vector<double>, 2> found;  // 0 dry ground, 1 under water
    for (float z = -16.0f; z <= 8.0f; z += 0.25f) {
      for (float x = -10.0f; x <= 10.0f; x += 0.25f) {
        const float h = sample::terrain_height(x, z);
        const int k = kind(x, z, h);
        if (k < 0) continue;
        const glm::vec4 clip = m * glm::vec4(x, h, z, 1.0f);
        const float u = (clip.x / clip.w * 0.5f + 0.5f) * static_cast<float>(wet.width);
        const float v = (0.5f - clip.y / clip.w * 0.5f) * static_cast<float>(wet.height);
        if (clip.w <= 0.0f || u < 1 || v < 1 || u >= wet.width - 1 || v >= wet.height - 1) continue;
        const auto* a = dry->pixel(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
        const auto* b = wet.pixel(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
        // Chromaticity, in thousandths: the exposure follows the picture's
        // brightness, which the water changes everywhere.
        const double sa = 1.0 + a[0] + a[1] + a[2];
        const double sb = 1.0 + b[0] + b[1] + b[2];
        double change = 0.0;
        for (int c = 0; c < 3; ++c) change += std::abs(a[c] / sa - b[c] / sb) * 1000.0;
        found[k].push_back(change);
      }
    }
    std::array<double, 2> medians{};
    for (int k = 0; k < 2; ++k) {
      EXPECT_GT(found[k].size(), 20u) << (k ? "under water" : "dry");
      if (found[k].empty()) continue;
      std::nth_element(found[k].begin(), found[k].begin() + found[k].size() / 2, found[k].end());
      medians[k] = found[k][found[k].size() / 2];
    }
    return medians;
  };

  // The tiny scene's coarse terrain strays from its height function by
  // tenths of a metre, and the sea wets the ground a little above itself:
  // dry ground is taken well above the sea.
  const auto sea = shot({"--ocean", "coastal", "--sea-level", "-0.2"});
  ASSERT_TRUE(sea);
  const auto [sea_dry, sea_wet] = changes(*sea, [](float, float, float h) { return h > 0.4f ? 0 : h < -0.5f ? 1 : -1; });
  EXPECT_GT(sea_wet, 3.0 * sea_dry + 20.0) << "dry " << sea_dry << ", wet " << sea_wet;

  const auto pond = shot({"--pond", "-10,-16,0,8,0.5"});
  ASSERT_TRUE(pond);
  const auto [pond_dry, pond_wet] = changes(*pond, [](float x, float, float h) {
    if (x > 0.5f) return 0;  // beyond the pond's east edge
    return x < -0.5f && h < 0.3f ? 1 : -1;
  });
  EXPECT_GT(pond_wet, 3.0 * pond_dry + 20.0) << "dry " << pond_dry << ", wet " << pond_wet;
}

// The fountain named on the command line: its particles are counted in the
// report and it shows in the picture where it stands, and nowhere else.
TEST_F(CaptureProgram, AFountainNamedOnTheCommandLineShowsWhereItStands) {
  namespace sample = render::testing::sample;
  const glm::vec3 spot(0.5f, sample::terrain_height(0.5f, 3.0f), 3.0f);
  const std::vector<std::string> view = {"--size", "96x54", "--frames", "24"};
  Outcome o = capture(view);
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("particles:")));
  auto plain = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(plain) << plain.error();

  std::vector<std::string> args = view;
  args.insert(args.end(), {"--effect", fmt::format("fountain@{},{},{}", spot.x, spot.y, spot.z)});
  o = capture(args);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("\nparticles: [1-9]\\d* alive in 2 emitters, 7500 of 262144 slots reserved, [1-9]\\d* "
                        "spawned, 0 dropped\n")))
      << o.out;
  auto fountain = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(fountain) << fountain.error();

  // Where the fountain's jet and mist stand (its foot to 3 m up) in the
  // starting view, against the picture's left quarter, far from it.
  render::Camera camera;
  camera.position = {0.0f, 3.0f, 9.0f};
  camera.pitch = -0.12f;
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  const glm::mat4 m = render::frame::camera_matrices(camera, 96, 54, 0).unjittered_view_proj;
  const auto pixel_of = [&](glm::vec3 p) {
    const glm::vec4 clip = m * glm::vec4(p, 1.0f);
    return glm::ivec2(static_cast<int>((clip.x / clip.w * 0.5f + 0.5f) * 96.0f),
                      static_cast<int>((0.5f - clip.y / clip.w * 0.5f) * 54.0f));
  };
  const glm::ivec2 foot = pixel_of(spot);
  const glm::ivec2 top = pixel_of(spot + glm::vec3(0.0f, 3.0f, 0.0f));
  const auto difference = [&](int x0, int x1, int y0, int y1) {
    double sum = 0.0;
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, 54); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, 96); ++x) {
        for (int c = 0; c < 3; ++c) sum += std::abs(int(fountain->pixel(x, y)[c]) - int(plain->pixel(x, y)[c]));
        ++n;
      }
    return sum / std::max(n, 1);
  };
  const double near_it = difference(foot.x - 6, foot.x + 7, top.y, foot.y + 2);
  const double far_off = difference(0, 24, 0, 54);
  EXPECT_GT(near_it, 3.0) << "foot " << foot.x << "," << foot.y << ", top " << top.y;
  // Elsewhere only the exposure's settling on a slightly brighter picture.
  EXPECT_LT(far_off, 0.1 * near_it);
}

// How many pixels of two pictures of one size differ by more than `by` in
// some channel.
std::size_t pixels_apart(const render::testing::Picture& a, const render::testing::Picture& b, int by) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (std::abs(int{a.rgba[i + k]} - int{b.rgba[i + k]}) > by) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// --bob floats the instances around the column: the log says how many, and
// half a second in the column has moved in the picture.
TEST_F(CaptureProgram, BobbingInstancesFloatAndTheLogCountsThem) {
  const std::vector<std::string> view = {"--camera", COLUMN_VIEW, "--frames", "30"};
  Outcome o = capture(view);
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("bob")));
  auto still = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(still) << still.error();

  std::vector<std::string> bobbing = view;
  bobbing.insert(bobbing.end(), {"--bob", "0.2,-9,1,0,3"});
  o = capture(bobbing);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(log_, HasSubstr("] 1 instances bob around (0.2, -9)\n"));
  auto floating = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(floating) << floating.error();
  EXPECT_GT(pixels_apart(*still, *floating, 24), 20u);
}

// The sample with a plants file: two thin posts (a bush of two parts)
// stand just right of the truck's path on the right straight, 3 m ahead.
void add_plant(asset::SceneFile& scene) {
  namespace sample = render::testing::sample;
  const float x = sample::TRUCK_X + 1.2f, z = sample::TRUCK_Z - 3.0f, y = sample::terrain_height(x, z);
  const asset::Instance column = scene.index.instances.at(3);
  std::array<float, 16> post = {0.3f, 0, 0, 0, 0, 0.3f, 0, 0, 0, 0, 0.3f, 0, x, y - 0.1f, z, 1};
  const std::uint32_t first = asset::testing::add_instance(scene, column.mesh, column.material, post);
  post[12] += 0.3f;
  asset::testing::add_instance(scene, column.mesh, column.material, post);
  if (!scene.index.instance_skins.empty()) scene.index.instance_skins.resize(scene.index.instances.size(), asset::NO_SKIN);
  scene.index.gameplay_files.push_back(
      {"kestrow.plants", fmt::format("# a bush\n{} {} {} 1 {}\n", x + 0.15f, y, z, first)});
}

// Driven through with TARNWICK_TRACE set: trace lines every half second,
// the spray placed once, and the plant laid over (the picture differs from
// the same drive without the plants file).
TEST_F(CaptureProgram, DrivingThroughAPlantLaysItOverAndTracesTheDrive) {
  const std::vector<std::string> drive = {"--play", "--hold", "KeyW@0-60", "--frames", "60", "--size", "160x90"};
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  add_plant(scene);
  const asset::Bytes with_plants = asset::testing::write_scene(scene);
  std::erase_if(scene.index.gameplay_files, [](const auto& f) { return f.name == "kestrow.plants"; });
  const asset::Bytes without = asset::testing::write_scene(scene);

  write_file(game_ / "scenes" / "sample.tarnwick", std::string(without.begin(), without.end()));
  Outcome o = capture(drive);
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("] trace ")));
  auto standing = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(standing) << standing.error();

  write_file(game_ / "scenes" / "sample.tarnwick", std::string(with_plants.begin(), with_plants.end()));
  setenv("TARNWICK_TRACE", "1", 1);
  o = capture(drive);
  unsetenv("TARNWICK_TRACE");
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  const std::regex trace("\\] trace   (0\\.5|1\\.0)s at +-?\\d+\\.\\d +-?\\d+\\.\\d +-?\\d+\\.\\d  .* km/h .*  lean +-?\\d\\.\\d\\d  "
                         "\\[(asp|gra|dir):\\d\\.\\d\\d (asp|gra|dir):\\d\\.\\d\\d (asp|gra|dir):\\d\\.\\d\\d (asp|gra|dir):\\d\\.\\d\\d\\]\n");
  const auto traces = std::distance(std::sregex_iterator(log_.begin(), log_.end(), trace), std::sregex_iterator());
  EXPECT_EQ(traces, 2) << log_;
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("spray off the wheels"))) << log_;
  // The four effects of the spray, four emitters each, placed once.
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\nparticles: \\d+ alive in 16 emitters, ")));
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("ERROR"))) << log_;
  auto laid_over = render::testing::read_png(game_ / "out" / "shot.png");
  ASSERT_TRUE(laid_over) << laid_over.error();
  EXPECT_GT(pixels_apart(*standing, *laid_over, 24), 40u);
}

// Every debug view by its name, end to end: the capture runs and is saved
// with no GPU errors.
class CaptureDebugView : public CaptureProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(CaptureDebugView, SavesThePictureWithNoGpuErrors) {
  const Outcome o = capture({"--debug", GetParam(), "--frames", "1"});
  SKIP_WITHOUT_GPU(o);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err << log_;
  EXPECT_THAT(o.out, ::testing::EndsWith("saved out/shot.png with no GPU errors\n"));
  EXPECT_TRUE(fs::exists(game_ / "out" / "shot.png"));
}

INSTANTIATE_TEST_SUITE_P(EveryName, CaptureDebugView,
                         ::testing::Values("lit", "clusters", "triangles", "raster", "instances", "albedo", "normals",
                                           "gi", "reflections", "voxels", "ocean", "wetness", "motion", "particles",
                                           "particle-light", "wind"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A name outside the table, in another case too, is the option's error,
// which lists the names: nothing is rendered.
TEST_F(CaptureProgram, AnUnknownDebugViewIsTheOptionsError) {
  for (const char* name : {"Wind", "LIT", "fog"}) {
    SCOPED_TRACE(name);
    const Outcome o = capture({"--debug", name});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(log_, HasSubstr(std::string("unknown debug view: ") + name + "; expected one of lit, clusters, "));
    EXPECT_FALSE(fs::exists(game_ / "out" / "shot.png"));
  }
}

}  // namespace
}  // namespace tarnwick::viewer::headless
