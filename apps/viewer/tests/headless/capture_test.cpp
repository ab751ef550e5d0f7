// The capture run's parts that need no GPU: its report, the GPU time lines
// and totals, the starting camera, the read-back's row pitch, the PNG
// writer and the GPU error sink.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <limits>

#include "capture.h"
#include "child.h"
#include "gpu_errors.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::headless {
namespace {

using ::testing::ElementsAre;
using testing_support::TempDir;

// Value-initialising the times with {} leaves the sections a case does not name at zero, so a case
// lists only what matters to it. A section named twice keeps its last value, and the index is used
// as given.
SectionTimes times_with(std::initializer_list<std::pair<std::size_t, float>> set) {
  SectionTimes t{};
  for (const auto& [section, ms] : set) t[section] = ms;
  return t;
}

// The threshold decides only what is listed; the total adds up every section. So 0.004 + 1.25 +
// 0.006 prints as 1.26 though the first is missing from the list. The float nearest to 0.005 lies
// just below it, which is why the section at the threshold is listed yet prints as 0.00.
TEST(GpuMsLine, ListsSectionsFromFiveThousandthsAndSumsAll) {
  struct Case {
    SectionTimes times;
    std::string line;
  };
  const Case cases[] = {
      {SectionTimes{}, " | total 0.00"},
      // 0.004 is left out of the list but still counted in the total.
      {times_with({{0, 0.004f}, {17, 1.25f}, {25, 0.006f}}), "resolve 1.25, post 0.01 | total 1.26"},
      // Exactly the threshold is listed.
      {times_with({{1, 0.005f}}), "clouds 0.00 | total 0.00"},
      {times_with({{13, 2.0f}, {14, 3.5f}}), "cull 1 2.00, raster 1 3.50 | total 5.50"},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_ms_line(c.times), c.line);
}

TEST(GpuTimeTotals, SumsAndKeepsTheLargestPassingOverNotANumber) {
  GpuTimeTotals totals;
  totals.add(times_with({{0, 1.0f}, {1, 4.0f}}));
  // The NaN comes second, when section 1 already holds a maximum of 4. That maximum must survive
  // it.
  totals.add(times_with({{0, 3.0f}, {1, std::numeric_limits<float>::quiet_NaN()}}));
  EXPECT_EQ(totals.count, 2u);
  EXPECT_FLOAT_EQ(totals.sums[0], 4.0f);
  EXPECT_FLOAT_EQ(totals.maxima[0], 3.0f);
  EXPECT_FLOAT_EQ(totals.maxima[1], 4.0f);
  // The sums, unlike the maxima, are not shielded: 4 + NaN is NaN, so one bad reading shows in the
  // section's sum.
  EXPECT_TRUE(std::isnan(totals.sums[1]));
}

// The base figures of the report tests. Their numbers appear word for word in the expected texts,
// so a change here means changing those too. The particle and dropped counts are not set here, and
// a report made from these stats alone has no particle line and no overflow warning.
render::RenderStats some_stats() {
  render::RenderStats s;
  s.main_clusters = 120;
  s.main_software_clusters = 30;
  s.main_triangles = 9000;
  s.source_triangles = 15000;
  s.unique_triangles = 12000;
  s.instances = 9;
  s.cascade_clusters = 40;
  s.cascade_triangles = 2000;
  return s;
}

// The shortest report: without streamed figures there are no page or memory lines, and with
// figures.latest unset there are no gpu ms lines. The average is 0.2 s over 8 frames, 25 ms.
TEST(CaptureReport, WholeSceneWithoutGpuTimes) {
  FrameFigures figures;
  figures.frames = 8;
  figures.total_seconds = 0.2;
  figures.worst_seconds = 0.0f;
  EXPECT_EQ(capture_report(some_stats(), std::nullopt, figures),
            "avg 25.00 ms, worst 0.00 ms | 120 clusters (30 software), 9000 triangles of 15000 source (12000 unique), "
            "9 instances\n"
            "avg divides the 0.20 s after the renderer was made by all 8 frames; they all warm up, so worst and the "
            "gpu figures measure none\n"
            "last shadow cascade: 40 clusters, 2000 triangles\n");
}

TEST(CaptureReport, NoFramesAverageTheWholeTime) {
  FrameFigures figures;
  // Zero frames must not become a division by zero: the whole 1.5 s stands as the average, 1500
  // ms.
  figures.frames = 0;
  figures.total_seconds = 1.5;
  const std::string report = capture_report(some_stats(), std::nullopt, figures);
  EXPECT_THAT(report, ::testing::StartsWith("avg 1500.00 ms, worst 0.00 ms |"));
}

// One frame count and the exact line expected for it. A streamed scene differs in this line only
// by the words "(settling included)".
struct ScopeCase {
  std::uint32_t frames;
  bool streamed;
  std::string_view line;
};

// The line after the average says which frames each figure covers, since
// the average counts the warm-up and the worst frame does not.
TEST(CaptureReport, TheLineAfterTheFiguresSaysWhichFramesEachCovers) {
  // The counts sit on the edges of the wording: none, a single frame, 11 as the last count that is
  // all warm-up, 12 as the first with one measured frame, and 20, which leaves 20 - 11 = 9
  // measured.
  const ScopeCase cases[] = {
      {0, false,
       "no frame was drawn: avg is the whole 1.50 s after the renderer was made, and worst and the gpu figures "
       "measure none\n"},
      {0, true,
       "no frame was drawn: avg is the whole 1.50 s after the renderer was made (settling included), and worst and "
       "the gpu figures measure none\n"},
      {1, false,
       "avg is the 1.50 s after the renderer was made for its one frame, which warms up, so worst and the gpu "
       "figures measure none\n"},
      {11, false,
       "avg divides the 1.50 s after the renderer was made by all 11 frames; they all warm up, so worst and the gpu "
       "figures measure none\n"},
      {12, true,
       "avg divides the 1.50 s after the renderer was made (settling included) by all 12 frames, the first 11 of "
       "which warm up; worst and the gpu figures are of the last one\n"},
      {20, false,
       "avg divides the 1.50 s after the renderer was made by all 20 frames, the first 11 of which warm up; worst "
       "and the gpu figures are of the last 9\n"},
  };
  for (const ScopeCase& c : cases) {
    FrameFigures figures;
    figures.frames = c.frames;
    figures.total_seconds = 1.5;
    // The memory figures can stay empty, since here it matters only whether streamed figures are
    // present.
    const std::optional<StreamedFigures> streamed =
        c.streamed ? std::optional(StreamedFigures{render::SceneMemory{}, "RGBA8 + RG8"}) : std::nullopt;
    // The search text joins the end of the figures line, the case's line and the start of the
    // cascade line, so it also fails if anything slips in between them.
    const std::string report = capture_report(some_stats(), streamed, figures);
    // Right under the figures it speaks of.
    EXPECT_THAT(report, ::testing::HasSubstr(" instances\n" + std::string(c.line) + "last shadow cascade: "))
        << c.frames << " frames";
  }
}

TEST(CaptureReport, ParticlesOverflowAndGpuTimes) {
  render::RenderStats stats = some_stats();
  stats.particle_emitters = 2;
  stats.particles_alive = 500;
  stats.particle_slots_reserved = 1024;
  stats.particle_slots_total = 65536;
  stats.particles_spawned = 700;
  stats.particles_dropped = 3;
  // A dropped count above zero brings out the warning. Only the main view's is set, so the warning
  // gives 0 for the cascade.
  stats.main_dropped = 5;
  FrameFigures figures;
  figures.frames = 20;
  figures.total_seconds = 1.0;
  // A sixteenth of a second is exact in a float, so the 62.50 ms has no rounding in it.
  figures.worst_seconds = 0.0625f;
  figures.latest = times_with({{17, 1.0f}, {25, 0.5f}});
  figures.totals.add(times_with({{17, 1.0f}}));
  // Section 17 averages (1 + 3) / 2 = 2 and peaks at 3. The 0.001 of section 20 stays below the
  // listing threshold in both lines, and is too small to move either total at two decimals.
  figures.totals.add(times_with({{17, 3.0f}, {20, 0.001f}}));

  // The line for the latest frame names every section, even those at 0.00, while the average and
  // maximum lines drop the small ones. It is built from GPU_SECTIONS so that the full list of
  // names need not be repeated here.
  std::string expected_latest = "gpu ms: ";
  for (std::size_t i = 0; i < render::profiler::GPU_SECTIONS.size(); ++i) {
    // Sections 17 and 25 carry the same times as figures.latest above, and together they give the
    // total of 1.50.
    const float ms = i == 17 ? 1.0f : i == 25 ? 0.5f : 0.0f;
    expected_latest += fmt::format("{}{} {:.2f}", i == 0 ? "" : ", ", render::profiler::GPU_SECTIONS[i], ms);
  }
  expected_latest += " | total 1.50\n";

  EXPECT_EQ(capture_report(stats, std::nullopt, figures),
            "avg 50.00 ms, worst 62.50 ms | 120 clusters (30 software), 9000 triangles of 15000 source (12000 unique), "
            "9 instances\n"
            "avg divides the 1.00 s after the renderer was made by all 20 frames, the first 11 of which warm up; "
            "worst and the gpu figures are of the last 9\n"
            "particles: 500 alive in 2 emitters, 1024 of 65536 slots reserved, 700 spawned, 3 dropped\n"
            "last shadow cascade: 40 clusters, 2000 triangles\n"
            "WARNING: the cull lists overflowed: 5 dropped in the main view, 0 in the last shadow cascade redrawn\n" +
                expected_latest +
                "gpu ms on average: resolve 2.00 | total 2.00\n"
                "gpu ms at most: resolve 3.00 | total 3.00\n");
}

TEST(CaptureReport, FewMeasuredFramesShowEmptyGpuFigures) {
  FrameFigures figures;
  // All 11 frames are warm-up, so nothing is added to the totals and their count is zero. The
  // averages must then come out as 0.00 and not as the NaN of 0 / 0.
  figures.frames = 11;
  figures.total_seconds = 0.11;
  // Setting latest, even to all zeros, is what brings the gpu lines into the report.
  figures.latest = SectionTimes{};
  const std::string report = capture_report(some_stats(), std::nullopt, figures);
  EXPECT_THAT(report, ::testing::HasSubstr("\ngpu ms on average:  | total 0.00\ngpu ms at most:  | total 0.00\n"));
}

TEST(CaptureReport, StreamedSceneAddsPagesBandsAndMemory) {
  render::RenderStats stats = some_stats();
  stats.streaming.pages = 40;
  stats.streaming.pages_installed = 12;
  stats.streaming.total_slots = 16;
  // 16 slots of 2^17 bytes (128 KiB) make 2097152 bytes, the 2 MiB in the expected text.
  stats.streaming.pool_bytes = 16ull << 17;
  stats.streaming.evicted = 4;
  stats.streaming.short_of_room = 1;
  stats.streaming.textures_at_middle = 3;
  stats.streaming.textures_at_top = 1;
  // 1048576 bytes print as 1.0 MiB and 5242880 as 5.0. 104858 is a tenth of a MiB rounded up, so
  // the pages come to 2.1 and show that the fraction is kept.
  StreamedFigures streamed{render::SceneMemory{1048576, 2097152 + 104858, 5242880}, "RGBA8 + RG8"};
  FrameFigures figures;
  figures.frames = 1;
  const std::string report = capture_report(stats, streamed, figures);
  EXPECT_THAT(report, ::testing::StartsWith(
                          "pages: 12 of 40 installed in a pool of 16 (2 MiB), 4 evicted, 1 short of room\n"
                          "scene memory: 1.0 MiB of records, 2.1 MiB of pages, 5.0 MiB of textures | textures: RGBA8 + "
                          "RG8, 3 at middle, 1 at top\n"
                          "avg "));

  // A banded count above zero adds the bands line between the pages and the scene memory; the
  // report above, without it, has nothing there. The four pairs print in index order as near,
  // middle, far and spare.
  stats.streaming.banded = 1;
  stats.streaming.bands[0] = {3, 4};
  stats.streaming.bands[1] = {2, 8};
  stats.streaming.bands[2] = {1, 2};
  stats.streaming.bands[3] = {0, 1};
  EXPECT_THAT(capture_report(stats, streamed, figures),
              ::testing::HasSubstr("short of room\nbands: near 3/4, middle 2/8, far 1/2, spare 0/1\nscene memory: "));
}

TEST(CaptureOutcome, SavedLineOrTheFirstOfTheErrors) {
  std::string out;
  EXPECT_TRUE(capture_outcome("out/shot.png", {}, out));
  EXPECT_EQ(out, "saved out/shot.png with no GPU errors\n");

  // Kept apart from the first output so that the check below can show a failed outcome writes
  // nothing to it.
  std::string untouched;
  // The error gives the count of all the errors but quotes only the first, so "second" must not
  // appear.
  const common::RunResult failed = capture_outcome("shot.png", {"Out of Memory", "second"}, untouched);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "2 GPU errors, first:\nOut of Memory");
  EXPECT_EQ(untouched, "");
}

// The sources are added one at a time to the same index and options, so each step shows the newer
// one winning while the earlier one is still there.
TEST(StartCamera, CameraOptionThenStartingViewThenTheDefault) {
  asset::SceneIndex index;
  options::ViewerOptions options;
  render::Camera plain = start_camera(options, index);
  EXPECT_EQ(plain.position, glm::vec3(0.0f, 2.0f, 10.0f));
  EXPECT_EQ(plain.yaw, 0.0f);
  EXPECT_EQ(plain.pitch, 0.0f);
  // 0.95993108 radians is 55 degrees.
  EXPECT_FLOAT_EQ(plain.fov_y, 0.95993108f);
  EXPECT_FLOAT_EQ(plain.near, 0.05f);

  // A starting view holds only a position, yaw and pitch, so the field of view checked below is
  // still the default.
  index.starting_view = asset::StartingView{{1.0f, 2.0f, 3.0f}, 0.5f, -0.25f};
  render::Camera scene = start_camera(options, index);
  EXPECT_EQ(scene.position, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(scene.yaw, 0.5f);
  EXPECT_EQ(scene.pitch, -0.25f);
  EXPECT_FLOAT_EQ(scene.fov_y, 0.95993108f);

  // The starting view stays set, so this shows that the option goes first. It also brings its own
  // field of view and near plane, 0.7 and 0.2.
  options.camera = options::Camera{{4.0f, 5.0f, 6.0f}, 1.0f, 0.1f, 0.7f, 0.2f};
  render::Camera given = start_camera(options, index);
  EXPECT_EQ(given.position, glm::vec3(4.0f, 5.0f, 6.0f));
  EXPECT_EQ(given.yaw, 1.0f);
  EXPECT_EQ(given.pitch, 0.1f);
  EXPECT_EQ(given.fov_y, 0.7f);
  EXPECT_EQ(given.near, 0.2f);
}

// Yaw 0 faces +x and a quarter turn faces -z, so a step adds step x cos(yaw) to x and takes step x
// sin(yaw) from z. At a quarter turn a step of 2 therefore ends at z -2.
TEST(StepCamera, MovesAlongTheYawAndKeepsTheHeight) {
  struct Case {
    float yaw, step;
    glm::vec3 after;
  };
  const float half_turn = 3.14159265f;
  const Case cases[] = {
      {0.0f, 1.0f, {1.0f, 2.0f, 0.0f}},
      {half_turn / 2, 2.0f, {0.0f, 2.0f, -2.0f}},
      {half_turn, 0.5f, {-0.5f, 2.0f, 0.0f}},
      {0.3f, 0.0f, {0.0f, 2.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    render::Camera camera;
    camera.position = {0.0f, 2.0f, 0.0f};
    camera.yaw = c.yaw;
    step_camera(camera, c.step);
    // A float cannot hold pi exactly, so sines and cosines that should be zero leave a tiny rest
    // and x and z need a tolerance. The height is not touched by the step and must match exactly.
    EXPECT_NEAR(camera.position.x, c.after.x, 1e-6f) << c.yaw;
    EXPECT_EQ(camera.position.y, c.after.y);
    EXPECT_NEAR(camera.position.z, c.after.z, 1e-6f) << c.yaw;
  }
  // --move 1 at yaw 0: x grows by one a frame.
  render::Camera camera;
  for (int frame = 0; frame < 3; ++frame) step_camera(camera, 1.0f);
  EXPECT_EQ(camera.position, glm::vec3(3.0f, 0.0f, 0.0f));
}

// The camera may end anywhere within the scene's reach; a --move that
// carries it past that by the last frame is refused before any frame.
TEST(CheckCameraPath, TheLastFrameMustStandWithinTheScenesReach) {
  struct Case {
    glm::vec3 start;
    float yaw, move;
    // Unsigned and 32 bits wide: the case of 4000000000 frames would not fit a signed int.
    std::uint32_t frames;
    bool inside;
  };
  const float quarter_turn = 1.57079633f;
  const Case cases[] = {
      {{0, 2, 10}, 0, 0.5f, 60, true},
      {{0, 2, 10}, 0, 1e6f, 1, true},     // to the edge in one step
      {{0, 2, 10}, 0, 1e6f, 2, false},    // past it in the second
      {{0, 2, 10}, 0, -1e5f, 60, false},  // backwards, 6000 km
      {{0, 2, 10}, quarter_turn, 20'001, 50, false},  // along -z
      {{0, 2, 10}, quarter_turn, 20'000, 49, true},
      {{999'999, 2, 0}, 0, 1, 1, true},
      {{999'999, 2, 0}, 0, 1, 2, false},
      {{999'999, 2, 0}, 0, -1, 4'000'000'000u, false},  // a long way back in small steps
      {{0, 2, 10}, 0, 1e6f, 0, true},  // no frame, no move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start x " << c.start.x << " yaw " << c.yaw << " move " << c.move
                                      << " frames " << c.frames);
    options::ViewerOptions options;
    options.move_step = c.move;
    options.frames = c.frames;
    render::Camera start;
    start.position = c.start;
    start.yaw = c.yaw;
    EXPECT_EQ(bool(check_camera_path(options, start)), c.inside);
  }
  options::ViewerOptions options;
  // 100000 x 60 gives the x of 6000000 in the message. At yaw 0 the z stays at its starting 10.
  options.move_step = 100'000;
  options.frames = 60;
  render::Camera start;
  start.position = {0, 2, 10};
  EXPECT_EQ(check_camera_path(options, start).error(),
            "--move 100000 takes the camera to x 6000000, z 10 by frame 60, past the 1000000 m a scene reaches along x "
            "and z");
}

// A press or hold reaches the game only through its bindings: anything they
// don't name is refused, and the message lists what they do name.
TEST(CheckPlayInput, PressesAndHoldsMustReachTheBindings) {
  const game::input::Bindings walking = game::input::default_bindings(false);
  const game::input::Bindings driving = game::input::default_bindings(true);
  // Bindings without a single key, for the wording used when there is no key to list. The case
  // table points into this result, so it has to outlive the loop.
  auto pads_only = game::input::parse_bindings("jump gamepad south\n");
  ASSERT_TRUE(pads_only);
  struct Case {
    // Null stands for a capture without play, where a press or hold is refused but an empty input
    // is still taken.
    const game::input::Bindings* bindings;
    std::vector<options::Press> presses;
    std::vector<options::Hold> holds;
    std::string error;  // empty: taken
  };
  // The messages list the names in the order of the bindings, so a changed default binding has to
  // be changed in these two texts too.
  const std::string walking_actions = "forward, right, run, turn, look_up, jump, interact or get_out";
  const std::string walking_keys = "KeyW, ArrowUp, KeyS, ArrowDown, KeyD, ArrowRight, KeyA, ArrowLeft, ShiftLeft, Space or KeyE";
  // Where a case gives a good entry before a bad one, the message must name the bad one: nosuch@1
  // after jump, KeyZ@1-5 after KeyW. A hold that starts and ends on the same frame, such as Space
  // on 3, is taken.
  const std::vector<Case> cases = {
      {&walking, {{"jump", 1}, {"get_out", 5}}, {{"KeyW", 0, 10}, {"Space", 3, 3}}, ""},
      {&driving, {{"handbrake", 2}, {"autopilot", 3}}, {{"KeyP", 0, 1}, {"KeyJ", 4, 9}}, ""},
      {nullptr, {}, {}, ""},
      {&walking, {{"jump", 1}, {"nosuch", 1}}, {},
       "--press expects an action of the scene's bindings (" + walking_actions + "), not nosuch@1"},
      // Names are matched exactly.
      {&walking, {{"Jump", 2}}, {}, "--press expects an action of the scene's bindings (" + walking_actions + "), not Jump@2"},
      // A driving action is no action of a scene that only walks.
      {&walking, {{"throttle", 0}}, {},
       "--press expects an action of the scene's bindings (" + walking_actions + "), not throttle@0"},
      // No action is none of them.
      {&walking, {{"", 7}}, {}, "--press expects an action of the scene's bindings (" + walking_actions + "), not @7"},
      {&walking, {}, {{"KeyW", 0, 5}, {"KeyZ", 1, 5}},
       "--hold expects a key that the scene's bindings use (" + walking_keys + "), not KeyZ@1-5"},
      {&walking, {}, {{"w", 0, 5}}, "--hold expects a key that the scene's bindings use (" + walking_keys + "), not w@0-5"},
      {&*pads_only, {}, {{"KeyW", 0, 5}},
       "--hold expects a key that the scene's bindings use, and they use none, not KeyW@0-5"},
      {nullptr, {{"jump", 3}}, {},
       "--press jump@3 does nothing without play: the capture plays with --play, --game or --world and a scene whose "
       "gameplay starts"},
      {nullptr, {}, {{"KeyW", 0, 9}},
       "--hold KeyW@0-9 does nothing without play: the capture plays with --play, --game or --world and a scene whose "
       "gameplay starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    options::ViewerOptions options;
    options.presses = c.presses;
    options.holds = c.holds;
    const common::RunResult checked = check_play_input(options, c.bindings);
    if (c.error.empty()) {
      // The streamed error is read only if the expectation fails, so it is not asked for on a
      // success.
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// Mouse steps, like presses and holds, reach nothing without play.
TEST(CheckPlayInput, MouseStepsNeedPlay) {
  const game::input::Bindings walking = game::input::default_bindings(false);
  const std::string without = " does nothing without play: the capture plays with --play, --game or --world and a "
                              "scene whose gameplay starts";
  options::ViewerOptions sideways;
  // Of two sideways steps the message names the first, and it prints 40.0f as 40, without
  // decimals.
  sideways.mouse_moves = {{40.0f, 3}, {1.0f, 4}};
  options::ViewerOptions down;
  down.mouse_downs = {{-2.5f, 0}};
  for (const auto& [options, error] : {std::pair{sideways, "--mouse 40@3" + without}, std::pair{down, "--mouse-down -2.5@0" + without}}) {
    SCOPED_TRACE(error);
    const common::RunResult refused = check_play_input(options, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
    // The same options pass once there are bindings: mouse steps have no name to look up in them.
    const common::RunResult taken = check_play_input(options, &walking);
    EXPECT_TRUE(taken) << taken.error();
  }
}

// The adjusted cases follow from 9 x the larger of the light and 0.012 x the daylight, capped at
// the daylight. With light 0.1 the floor of 1.2 wins and gives 10.8; with 1.5 the light wins and
// gives 13.5; with 50 the product of 450 is capped at 100. Without night eyes the daylight is left
// as it was.
TEST(NightAdjusted, HoldsTheDaylightNearTheLightWithNightEyesOnly) {
  struct Case {
    bool night_eyes;
    float light, daylight, adjusted;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {false, 0.1f, 100.0f, 100.0f},
      {true, 0.1f, 100.0f, 10.8f},    // 9 x 0.012 x 100
      {true, 1.5f, 100.0f, 13.5f},    // 9 x the light
      {true, 50.0f, 100.0f, 100.0f},  // never raised
      {true, 0.1f, 0.0f, 0.0f},       // no daylight: nothing to hold
      {true, nan, 100.0f, 10.8f},     // the light gives way
  };
  for (const Case& c : cases) {
    render::sky::SkyLighting sky;
    sky.sun_illuminance = c.light;
    sky.daylight_illuminance = c.daylight;
    // A value the adjustment has no business with, set so that the check below can see the rest of
    // the lighting carried over.
    sky.sky_intensity = 0.7f;
    const render::sky::SkyLighting adjusted = night_adjusted(sky, c.night_eyes);
    EXPECT_FLOAT_EQ(adjusted.daylight_illuminance, c.adjusted) << c.light << " " << c.daylight;
    EXPECT_EQ(adjusted.sky_intensity, 0.7f);
  }
}

// A pixel takes 4 bytes, and WebGPU wants the rows of a texture-to-buffer copy at multiples of
// 256. 64 pixels fill 256 bytes exactly, 65 need 260 and go up to 512, and 320 need 1280, already
// a multiple, so nothing is added.
TEST(CaptureRowPitch, RowsStartAtMultiplesOf256Bytes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 256}, {64, 256}, {65, 512}, {320, 1280}, {1600, 6400}};
  for (const auto& [width, pitch] : cases) EXPECT_EQ(capture_row_pitch(width), pitch) << width;
}

TEST(WritePng, WritesRowsUnchangedAndMakesTheFolders) {
  TempDir dir;
  // At 65 pixels a row is 260 bytes, not a multiple of 256. The writer takes rows packed tightly,
  // without the read-back's padding, and a mix-up of the two would shift the rows.
  const std::uint32_t width = 65, height = 3;
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  // Neighbouring bytes differ, alpha included, so swapped channels, shifted rows or colours
  // multiplied by alpha would show in the comparison.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
  const auto path = dir / "a" / "b" / "shot.png";
  ASSERT_TRUE(write_png(path, width, height, rgba));

  auto back = render::testing::read_png(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, width);
  EXPECT_EQ(back->height, height);
  EXPECT_EQ(back->rgba, rgba);

  // An older file is replaced.
  std::vector<std::uint8_t> black(4, 0);
  // The new picture is a single pixel, much smaller than the old one, so remains of the older file
  // would not go unnoticed.
  ASSERT_TRUE(write_png(path, 1, 1, black));
  EXPECT_EQ(render::testing::read_png(path)->rgba, black);
}

TEST(WritePng, AFolderInTheWayIsTheRunsError) {
  TempDir dir;
  // A plain file stands where the picture's folder should be, so the folder cannot be made. The
  // error must name that path.
  testing_support::write_file(dir / "file", "not a folder");
  const common::RunResult result = write_png(dir / "file" / "shot.png", 1, 1, std::vector<std::uint8_t>(4, 255));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::HasSubstr((dir / "file").string()));
}

// A write that fails part way (here: the file size limit, as a full disk
// would) is the run's error and leaves the older picture whole, with no
// cut-off file or temporary beside it.
TEST(WritePng, AFailedWriteLeavesTheOlderPicture) {
  TempDir dir;
  const auto path = dir / "shot.png";
  const std::vector<std::uint8_t> older = {10, 20, 30, 255};
  ASSERT_TRUE(write_png(path, 1, 1, older));
  // The file's bytes are kept, not its pixels, so the later comparison also catches a file
  // rewritten with the same picture.
  const std::string older_bytes = testing_support::read_file(path);

  // Noise does not compress: 64 KiB of it cannot fit under the limit.
  const std::uint32_t side = 128;
  std::vector<std::uint8_t> noise(std::size_t{side} * side * 4);
  // A fixed seed gives the same noise on every run. The unsigned arithmetic wraps at 32 bits by
  // rule, and the top byte is taken because the low bits of such a generator repeat after short
  // periods.
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : noise) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  // The size limit and the signal setting hold for the whole process, so they are changed in a
  // child and the other tests keep theirs.
  const testing_support::Outcome o = testing_support::in_child([&] {
    // Going over the limit raises SIGXFSZ, which by default ends the process. With it ignored the
    // write fails with an error instead, which is what write_png has to report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    // The exit code tells the outcomes apart: 3 if the limit could not be set, 0 if the write
    // wrongly succeeded, 1 for the expected failure.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    const common::RunResult written = write_png(path, side, side, noise);
    if (written) return 0;
    // The message crosses to the parent by way of stderr, where it is checked as o.err.
    std::fputs(written.error().c_str(), stderr);
    return 1;
  });
  ASSERT_EQ(o.exit_code, 1) << o.err;
  EXPECT_THAT(o.err, ::testing::StartsWith(path.string() + ": "));
  EXPECT_EQ(testing_support::read_file(path), older_bytes);
  std::vector<std::string> names;
  // Every entry of the folder is listed, so a leftover temporary under whatever name would fail
  // the check.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("shot.png"));

  // Without the limit the same picture replaces it.
  ASSERT_TRUE(write_png(path, side, side, noise));
  EXPECT_EQ(render::testing::read_png(path)->rgba, noise);
}

TEST(ErrorSink, CollectsEveryErrorInOrderWithoutLogging) {
  render::gpu::GpuContext context;
  // The route is made by hand, with no device behind it, and has to exist before the sink is
  // attached to it.
  context.errors = std::make_shared<webgpu::ErrorRoute>();
  ErrorSink sink;
  collect_gpu_errors(context, sink);
  context.errors->report(WGPUErrorType_Validation, "a buffer of size 0");
  // The repeat is on purpose: the same error twice must give two entries, not one.
  context.errors->report(WGPUErrorType_Validation, "a buffer of size 0");
  // An out of memory error is kept under the fixed text "Out of Memory", not its message; the
  // validation and internal errors keep theirs.
  context.errors->report(WGPUErrorType_OutOfMemory, "the allocation failed");
  context.errors->report(WGPUErrorType_Internal, "the driver gave up");
  EXPECT_THAT(sink.texts(),
              ElementsAre("a buffer of size 0", "a buffer of size 0", "Out of Memory", "the driver gave up"));
  // A copy shares the list.
  ErrorSink copy = sink;
  copy.push("later");
  // Four errors from the route and the one pushed through the copy make five.
  EXPECT_EQ(sink.texts().size(), 5u);
}

}  // namespace
}  // namespace tarnwick::viewer::headless
