// The truck's keys in the built program's window, on a trial's clock:
// enter held to get out and back in without any menus, and, in a world
// without its page, held beside the loaded tray and tapped there, and R
// putting the truck back on the track.

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>
#include <glm/vec2.hpp>

#include <cmath>

#include "program_window.h"
#include "tarnwick/text/lines.h"
#include "trial_run.h"

namespace tarnwick::viewer::app {
namespace {

namespace sample = render::testing::sample;

// Where the profile says the truck was left on a map: x, z and its heading
// in degrees; none without the line.
struct LeftAt {
  float x = 0.0f, z = 0.0f, heading = 0.0f;
};
std::optional<LeftAt> left_at(const fs::path& profile, const std::string& map) {
  if (!fs::exists(profile)) return std::nullopt;
  const std::optional<std::array<float, 4>> at = truck_left_in(read_file(profile), map);
  if (!at) return std::nullopt;
  return LeftAt{(*at)[0], (*at)[2], (*at)[3]};
}

// How far a point is off the sample's loop (its straights and half
// circles), and the heading of travel along the loop beside it.
struct OffTheLoop {
  float metres = 0.0f;
  float heading = 0.0f;  // degrees; 0 faces -z
};
OffTheLoop off_the_loop(float x, float z) {
  glm::vec2 out;  // from the loop's centre line outwards, x and z
  float metres = 0.0f;
  if (z <= sample::TRACK_NEAR_END && z >= sample::TRACK_FAR_END) {
    out = {x >= 0.0f ? 1.0f : -1.0f, 0.0f};
    metres = std::fabs(std::fabs(x) - sample::TRACK_HALF_SPAN);
  } else {
    const float centre = z > sample::TRACK_NEAR_END ? sample::TRACK_NEAR_END : sample::TRACK_FAR_END;
    const glm::vec2 d(x, z - centre);
    out = glm::normalize(d);
    metres = std::fabs(glm::length(d) - sample::TRACK_HALF_SPAN);
  }
  // The loop runs along -z on its right straight, where the truck starts.
  const glm::vec2 travel(out.y, -out.x);
  return {metres, glm::degrees(std::atan2(-travel.x, -travel.y))};
}

float turn_between(float a, float b) {
  const float d = std::fmod(std::fabs(a - b), 360.0f);
  return std::min(d, 360.0f - d);
}

// Without a world there are no menus, yet enter held at a standstill gets
// the driver out, and held again (F this time) gets them back in; each hold
// does it once.
TEST_F(ProgramWindow, WithoutAWorldEnterHeldGetsOutAndBackIn) {
  start({"--size", "160x90", "--play", "--trial", "trial", "--tap", "key:Enter@2-3", "--tap", "key:KeyF@3.5-4.5",
         "--tap", "quit@5", "sample.tarnwick"});
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* sign : {"] driver: out of the truck\n", "] driver: back in the truck\n", "] the run ends: "}) {
    EXPECT_TRUE(run_->wait_for_log(sign, SIGN_WAIT)) << sign << run_->report();
  }
  end_expected_ = true;
  ASSERT_TRUE(run_->wait_exit(EXIT_WAIT).has_value()) << run_->report();
  const std::string log = run_->err();
  std::size_t driver_lines = 0;
  for (std::size_t at = log.find("] driver: "); at != std::string::npos; at = log.find("] driver: ", at + 1)) ++driver_lines;
  EXPECT_EQ(driver_lines, 2u) << log;
  EXPECT_LT(log.find("] driver: out of the truck\n"), log.find("] driver: back in the truck\n")) << log;
}

// The run's steps on its trial clock, in seconds: play starts (the title's
// Return); out of the truck and, held, back in beside its loaded tray; out
// again, a step back to stand by the tray (the door is ahead of its reach
// once the truck has settled on the slope it was left on), a tap of F takes
// a nugget from the tray, and held, back in with it; then R on the
// handbrake.
struct TraySteps {
  float start = 0.5f, out = 1.0f, back_in = 2.5f, out_again = 3.6f, back_to_tray = 4.3f, tap = 4.8f, in_with_it = 5.5f,
        hold_for = 0.6f, handbrake = 6.5f, r_key = 6.8f, quit = 8.0f;
};
constexpr TraySteps STEPS;
// Eight seconds of the trial's clock, which a loaded machine draws slowly.
constexpr std::chrono::seconds TRAY_RUN_WAIT = 150s;

// Where the truck was left, off the loop to the right of its start and
// turned across it, and what rides in its tray.
constexpr LeftAt OFF_THE_LOOP{21.5f, -4.0f, -40.0f};

// Without the page, left off the loop: enter held beside the loaded tray
// gets back in and does nothing else; a tap of F there takes a nugget out,
// which goes back in with the driver at the next hold. Then R, on the
// handbrake, puts the truck back on the loop's centre line facing along
// it, as the profile the quit writes tells.
TEST_F(ProgramWindow, RPutsTheTruckBackOnTheTrack) {
  const OffTheLoop before = off_the_loop(OFF_THE_LOOP.x, OFF_THE_LOOP.z);
  ASSERT_TRUE(before.metres > 1.0f && turn_between(before.heading, OFF_THE_LOOP.heading) > 15.0f);
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  // The ground's height there, as the profile keeps it.
  const float ground = std::stof(fmt::format("{:.2f}", sample::terrain_height(OFF_THE_LOOP.x, OFF_THE_LOOP.z)));
  fs::create_directories(dir_ / "trial");
  std::ofstream(dir_ / "trial" / "profile.txt")
      << "day 1\nmoney 0\ndetector slung\n"
      << "nugget 1 0.5 11 aboard -0.300 1.100 1.100 0.0000 0.0000 0.0000 1.0000\n"
      << "nugget 2 0.5 12 aboard 0.300 1.100 1.700 0.0000 0.0000 0.0000 1.0000\n"
      << fmt::format("map sample\nat sample {:.2f} {:.2f} {:.2f} {:.1f}\n", OFF_THE_LOOP.x, ground, OFF_THE_LOOP.z,
                     OFF_THE_LOOP.heading);
  const auto at = [](float seconds) { return fmt::format("{:.1f}", seconds); };
  const auto held = [&](float from) { return "key:Enter@" + at(from) + "-" + at(from + STEPS.hold_for); };
  std::vector<std::string> args{"--size", "160x90", "--world", "world.txt", "--trial", "trial"};
  for (const std::string& tap : {"key:Enter@" + at(STEPS.start), held(STEPS.out), held(STEPS.back_in),
                                 held(STEPS.out_again), "key:KeyS@" + at(STEPS.back_to_tray) + "-" + at(STEPS.tap - 0.2f),
                                 "key:KeyF@" + at(STEPS.tap), held(STEPS.in_with_it),
                                 "key:Space@" + at(STEPS.handbrake) + "-" + at(STEPS.quit),
                                 "key:KeyR@" + at(STEPS.r_key), "quit@" + at(STEPS.quit)}) {
    args.insert(args.end(), {"--tap", tap});
  }
  start(args);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* sign : {"] no menus: play starts\n", "] driver: out of the truck\n", "] driver: back in the truck\n",
                           "] driver: out of the truck\n", "] gold: untray\n", "] driver: back in the truck\n",
                           "] gold: into the tray with the driver\n"}) {
    if (!next_sign(sign, TRAY_RUN_WAIT)) return;
  }
  const std::optional<std::string> ended = quit_by_the_automation(TRAY_RUN_WAIT);
  if (!ended) return;
  const std::string& log = *ended;
  EXPECT_THAT(log, HasSubstr("] the truck is where it was left: " +
                             text::format_vec3(OFF_THE_LOOP.x, ground, OFF_THE_LOOP.z) + "\n"));
  // The holds did the getting in alone: the one nugget taken out is the
  // tap's, and none went into the tray on a press.
  EXPECT_EQ(count_of(log, "] gold: untray\n"), 1u) << log;
  EXPECT_EQ(log.find("] gold: tray\n"), std::string::npos) << log;

  const std::string profile = read_file(dir_ / "trial" / "profile.txt");
  std::size_t aboard = 0;
  for (const std::string_view line : text::split_lines(profile)) {
    aboard += line.starts_with("nugget ") && line.find(" aboard ") != std::string_view::npos;
  }
  EXPECT_EQ(aboard, 2u) << profile;
  const std::optional<LeftAt> back = left_at(dir_ / "trial" / "profile.txt", "sample");
  ASSERT_TRUE(back.has_value()) << profile;
  const OffTheLoop along = off_the_loop(back->x, back->z);
  EXPECT_GT(std::hypot(back->x - OFF_THE_LOOP.x, back->z - OFF_THE_LOOP.z), 2.0f) << profile;
  EXPECT_LT(along.metres, 0.8f) << profile;
  EXPECT_LT(turn_between(along.heading, back->heading), 8.0f) << profile;
}

}  // namespace
}  // namespace tarnwick::viewer::app
