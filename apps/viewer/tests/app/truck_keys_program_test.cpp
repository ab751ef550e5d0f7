// The truck's keys in the built program's window: enter held to get out and
// back in without any menus (on a trial's clock), and R, pressed for real
// (xdotool on the test's X server), putting the truck back on the track.

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>
#include <glm/vec2.hpp>

#include <cmath>

#include "program_window.h"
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

// R, pressed once the truck has been driven off the loop and stopped, puts
// it back on the loop's centre line facing along it, as the profile tells.
TEST_F(ProgramWindow, RPutsTheTruckBackOnTheTrack) {
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const fs::path profile = dir_ / "save" / "profile.txt";
  start({"--size", "160x90", "--world", "world.txt"});
  if (IsSkipped() || HasFatalFailure()) return;
  tool("windowfocus --sync " + std::to_string(window_));
  tool("key Return");
  ASSERT_TRUE(run_->wait_for_log("] no menus: play starts\n", SIGN_WAIT)) << run_->report();
  std::optional<LeftAt> first;
  ASSERT_TRUE(wait_until([&] { return (first = left_at(profile, "sample")).has_value(); }, SIGN_WAIT)) << run_->report();

  // Off to the right at full lock, then braked to a stop.
  tool("keydown w keydown d");
  EXPECT_TRUE(wait_until([&] { return title_speed(title()).value_or(0.0f) >= 12.0f; }, SIGN_WAIT)) << title();
  tool("keyup w keyup d keydown s");
  EXPECT_TRUE(wait_until([&] { return title_speed(title()).value_or(99.0f) <= 1.0f; }, SIGN_WAIT)) << title();
  tool("keyup s");
  // The profile is written every few seconds of play.
  std::optional<LeftAt> off;
  ASSERT_TRUE(wait_until(
      [&] {
        off = left_at(profile, "sample");
        return off && std::hypot(off->x - first->x, off->z - first->z) > 1.5f;
      },
      SIGN_WAIT))
      << read_file(profile);
  const OffTheLoop before = off_the_loop(off->x, off->z);
  EXPECT_TRUE(before.metres > 1.0f || turn_between(before.heading, off->heading) > 15.0f)
      << "still on the loop before R: " << off->x << " " << off->z << " heading " << off->heading;

  // The truck is put down at rest in neutral, where the loop slopes: the
  // handbrake keeps it there for the profile to tell.
  tool("key r keydown space");
  std::optional<LeftAt> back;
  const bool on_the_loop = wait_until(
      [&] {
        back = left_at(profile, "sample");
        if (!back || std::hypot(back->x - off->x, back->z - off->z) < 2.0f) return false;
        const OffTheLoop along = off_the_loop(back->x, back->z);
        return along.metres < 0.8f && turn_between(along.heading, back->heading) < 8.0f;
      },
      SIGN_WAIT);
  tool("keyup space");
  EXPECT_TRUE(on_the_loop) << "from " << off->x << " " << off->z << " heading " << off->heading << ": "
                           << read_file(profile);
  expect_clean_close();
}

}  // namespace
}  // namespace tarnwick::viewer::app
