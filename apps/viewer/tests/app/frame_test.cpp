// The frame's own pieces: the free camera, the day-clock key, the sky and
// darkness of a frame, and the script files looked at for changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "child.h"
#include "frame.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::TempDir;
using testing_support::write_file;

constexpr float STEP = 1.0f / 60.0f;

std::unordered_set<devices::KeyCode> held(std::initializer_list<std::string_view> names) {
  std::unordered_set<devices::KeyCode> keys;
  for (std::string_view name : names) keys.insert(*devices::key_of_name(name));
  return keys;
}

// The keys the flying camera takes from the menus are the keys it reads.
TEST(FlyCamera, TheKeysItTakesAreTheKeysItReads) {
  const auto reads = [](const FlyKeys& k) { return k.forward != 0.0f || k.right != 0.0f || k.up != 0.0f || k.fast; };
  for (const std::string_view key : FLY_KEYS) EXPECT_TRUE(reads(fly_keys(held({key})))) << key;
  for (const std::string_view key : {"ArrowUp", "ArrowDown", "Enter", "Space", "Escape", "KeyF", "KeyG", "ShiftRight"}) {
    EXPECT_FALSE(reads(fly_keys(held({key})))) << key;
  }
}

TEST(FlyCamera, KeysAskForDirectionsAndShiftForSpeed) {
  const FlyKeys none = fly_keys({});
  EXPECT_EQ(none.forward, 0.0f);
  EXPECT_FALSE(none.fast);
  const FlyKeys keys = fly_keys(held({"KeyW", "KeyA", "KeyE", "KeyQ", "ShiftLeft"}));
  EXPECT_EQ(keys.forward, 1.0f);
  EXPECT_EQ(keys.right, -1.0f);
  EXPECT_EQ(keys.up, 0.0f);  // E and Q cancel
  EXPECT_TRUE(keys.fast);
  EXPECT_FALSE(fly_keys(held({"ShiftRight"})).fast);
}

TEST(FlyCamera, ShiftFliesFiveTimesAsFastAndEasesInOverATenthOfASecond) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "with Shift" : "without Shift");
    FlyCamera camera;  // at yaw 0 forward is -z
    const FlyKeys keys{1.0f, 0.0f, 0.0f, fast};
    const float top = 8.0f * (fast ? 5.0f : 1.0f);
    float time = 0.0f;
    while (time < 0.1f - STEP / 2) {
      fly(camera, {}, keys, STEP);
      time += STEP;
    }
    // 1 - e^-1 of the way after a tenth of a second.
    EXPECT_NEAR(-camera.velocity.z, top * (1.0f - std::exp(-1.0f)), top * 0.001f);
    for (int i = 0; i < 60; ++i) fly(camera, {}, keys, STEP);
    EXPECT_NEAR(-camera.velocity.z, top, top * 0.001f);
    EXPECT_NEAR(camera.velocity.x, 0.0f, 1e-5f);
    EXPECT_LT(camera.camera.position.z, -0.8f * top * 1.0f);
  }
}

TEST(FlyCamera, DirectionsFollowYawAndPitch) {
  struct Case {
    float yaw, pitch;
    FlyKeys keys;
    glm::vec3 direction;
  };
  const float quarter = 1.5707964f;
  const std::vector<Case> cases = {
      {0.0f, 0.0f, {1, 0, 0, false}, {0, 0, -1}},
      {quarter, 0.0f, {1, 0, 0, false}, {-1, 0, 0}},
      {quarter, 0.0f, {0, 1, 0, false}, {0, 0, -1}},
      {0.0f, 0.0f, {0, -1, 0, false}, {-1, 0, 0}},
      {0.0f, 0.0f, {0, 0, 1, false}, {0, 1, 0}},
      {0.0f, 0.5f, {-1, 0, 0, false}, {0, -std::sin(0.5f), std::cos(0.5f)}},
  };
  for (const Case& c : cases) {
    FlyCamera camera;
    camera.camera.yaw = c.yaw;
    camera.camera.pitch = c.pitch;
    for (int i = 0; i < 240; ++i) fly(camera, {}, c.keys, STEP);
    const glm::vec3 v = camera.velocity / 8.0f;
    EXPECT_NEAR(v.x, c.direction.x, 1e-3f) << c.yaw << " " << c.pitch;
    EXPECT_NEAR(v.y, c.direction.y, 1e-3f) << c.yaw << " " << c.pitch;
    EXPECT_NEAR(v.z, c.direction.z, 1e-3f) << c.yaw << " " << c.pitch;
  }
}

TEST(FlyCamera, LookTurnsAndPitchStaysWithinTheLimit) {
  FlyCamera camera;
  fly(camera, {0.25f, 100.0f}, {}, STEP);
  EXPECT_FLOAT_EQ(camera.camera.yaw, 0.25f);
  EXPECT_FLOAT_EQ(camera.camera.pitch, 1.5f);
  fly(camera, {0.0f, -0.5f}, {}, STEP);
  EXPECT_FLOAT_EQ(camera.camera.pitch, 1.0f);
  fly(camera, {0.0f, -1e9f}, {}, STEP);
  EXPECT_FLOAT_EQ(camera.camera.pitch, -1.5f);
}

TEST(DayClockKey, MovesOnAnHourAndRollsIntoTheNextDay) {
  const render::sky::SkyLighting fixed = options::default_sky();
  struct Case {
    std::optional<options::TimeOfDay> clock;
    float day, hour;
    std::string line;
  };
  const auto at = [&](float day, float hour) { return std::optional<options::TimeOfDay>(options::TimeOfDay{fixed, day, hour, 12.0f, 0.0f, 600.0f}); };
  std::vector<Case> cases = {
      // Without a clock: a standing clock at 10:00 on day 172.
      {std::nullopt, 172.0f, 10.0f, "time 10:00"},
      {at(40.0f, 5.5f), 40.0f, 6.5f, "time 6:00"},
      {at(40.0f, 23.0f), 41.0f, 0.0f, "time 0:00"},
      {at(365.0f, 23.0f), 1.0f, 0.0f, "time 0:00"},
      {at(366.0f, 12.0f), 1.0f, 13.0f, "time 13:00"},
  };
  for (Case& c : cases) {
    tarnwick::CapturedStderr captured;
    step_hour(c.clock, fixed);
    const std::string log = captured.end();
    ASSERT_TRUE(c.clock.has_value());
    EXPECT_FLOAT_EQ(c.clock->day, c.day);
    EXPECT_FLOAT_EQ(c.clock->hour, c.hour);
    EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] " + c.line + "\n"));
  }
  std::optional<options::TimeOfDay> made;
  tarnwick::CapturedStderr captured;
  step_hour(made, fixed);
  (void)captured.end();
  EXPECT_EQ(made->latitude, 38.0f);
  EXPECT_EQ(made->turn, 0.0f);
  EXPECT_EQ(made->day_length, 0.0f);  // it does not run by itself
  EXPECT_EQ(made->sky.sun_illuminance, fixed.sun_illuminance);
  EXPECT_EQ(made->sky.daylight_illuminance, fixed.daylight_illuminance);
}

TEST(FrameSky, DarknessReadsTheDaylightBeforeTheEyesAdapt) {
  render::sky::SkyLighting night = options::default_sky();
  night.sun_illuminance = 10.0f;
  night.daylight_illuminance = 10'000.0f;
  std::optional<options::TimeOfDay> none;
  const FrameSky adapted = frame_sky(none, night, true, STEP);
  EXPECT_EQ(adapted.sky.daylight_illuminance, 1080.0f);  // 9 x 0.012 x 10000
  EXPECT_EQ(adapted.daylight, 10'000.0f);
  EXPECT_EQ(adapted.light, 10.0f);
  EXPECT_TRUE(is_dark(adapted.light, adapted.daylight));
  EXPECT_EQ(frame_sky(none, night, false, STEP).sky.daylight_illuminance, 10'000.0f);

  // A running clock moves on by the frame time.
  std::optional<options::TimeOfDay> clock = options::TimeOfDay{options::default_sky(), 100.0f, 12.0f, 38.0f, 0.0f, 86'400.0f};
  (void)frame_sky(clock, night, false, 3600.0f);
  EXPECT_FLOAT_EQ(clock->hour, 13.0f);
}

TEST(FrameSky, DarkBelowAFifthOfATenthOfTheDaylight) {
  const std::vector<std::tuple<float, float, bool>> cases = {
      {1000.0f, 10'000.0f, false}, {499.0f, 10'000.0f, true}, {500.0f, 10'000.0f, false},
      {0.0f, 0.0f, false},         {3.0f, 0.0f, false},       {-1.0f, 0.0f, true},
  };
  for (const auto& [light, daylight, dark] : cases) EXPECT_EQ(is_dark(light, daylight), dark) << light << " " << daylight;
}

// Moves the file's time on by a second, so the change is seen whatever the
// file system's time resolution.
void touch(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1)); }

// Scripts come with the scene; only those with a file on disk inside the
// folder are watched, and one without a file is no fault.
TEST(Scripts, OnlyFilesOnDiskInsideTheFolderAreWatched) {
  TempDir dir;
  write_file(dir / "scripts" / "walk.star", "x = 1\n");
  tarnwick::CapturedStderr captured;
  const std::vector<WatchedScript> watched =
      watch_scripts(dir / "scripts", {"walk.star", "../secret.star", "gone.star", "gate.star"});
  const std::string log = captured.end();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].name, "walk.star");
  EXPECT_EQ(watched[0].path, dir / "scripts" / "walk.star");
  EXPECT_TRUE(watched[0].modified.has_value());
  EXPECT_THAT(log, HasSubstr("WARN  tarnwick_viewer::desktop::native] `../secret.star` is not inside the folder\n"));
  EXPECT_THAT(log, Not(HasSubstr("gone.star"))) << log;
  EXPECT_THAT(log, Not(HasSubstr("gate.star"))) << log;
}

TEST(Scripts, AChangedFileIsReadOnceAndAnUnreadableOneOnlyAfterItChangesAgain) {
  TempDir dir;
  const fs::path file = dir / "walk.star";
  write_file(file, "x = 1\n");
  std::vector<WatchedScript> watched = watch_scripts(dir.path(), {"walk.star"});
  EXPECT_TRUE(changed_scripts(watched).empty()) << "a file whose time did not change is not read";

  write_file(file, "x = 2\n");
  touch(file);
  std::vector<ChangedScript> changed = changed_scripts(watched);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].name, "walk.star");
  EXPECT_EQ(changed[0].text, "x = 2\n");
  EXPECT_TRUE(changed_scripts(watched).empty());

  // A folder where the file was: looked at, but it can't be read.
  fs::remove(file);
  fs::create_directory(file);
  touch(file);
  tarnwick::CapturedStderr captured;
  EXPECT_TRUE(changed_scripts(watched).empty());
  EXPECT_TRUE(changed_scripts(watched).empty());
  const std::string log = captured.end();
  const std::string line = "ERROR tarnwick_viewer::desktop::native] " + file.string() + ": ";
  EXPECT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line)) << "tried again without a change: " << log;

  // A missing file is passed over without a word.
  fs::remove(file);
  captured.begin();
  EXPECT_TRUE(changed_scripts(watched).empty());
  EXPECT_EQ(captured.end(), "");
}

// Walks a run clock frame by frame as the frame does, `frames` frames of
// STEP; gives the time each frame drawn carries (0 for one left undrawn).
std::vector<float> drawn_times(bool trial, std::uint32_t frames, std::optional<std::uint32_t> picture_at = {}) {
  FrameClocks clocks;
  std::vector<float> out;
  for (std::uint32_t i = 0; i < frames; ++i) {
    clocks.run += STEP;
    out.push_back(drawn_time(clocks, trial, picture_at == i, STEP).value_or(0.0f));
  }
  return out;
}

TEST(TrialFrames, AfterTheFirstSecondOneInFourIsDrawnWithTheTimeOfThoseLeftOut) {
  const std::uint32_t first = 60;  // a second of frames, all drawn
  const std::vector<float> times = drawn_times(true, first + 4 * TRIAL_DRAWS_ONE_IN);
  float total = 0.0f;
  std::uint32_t drawn = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    total += times[i];
    if (times[i] == 0.0f) continue;
    ++drawn;
    // The first second's frames each carry their own step, the later ones four.
    EXPECT_NEAR(times[i], i < first ? STEP : TRIAL_DRAWS_ONE_IN * STEP, 1e-5f) << "frame " << i;
  }
  EXPECT_EQ(drawn, first + 4);
  // No frame's time is lost: the renderer steps as far as play did.
  EXPECT_NEAR(total, static_cast<float>(times.size()) * STEP, 1e-4f);
}

TEST(TrialFrames, APictureIsDrawnOnItsOwnFrameAndEveryFrameOutsideATrial) {
  // A frame the trial would leave undrawn, and one drawn the frame before.
  const std::vector<float> plain = drawn_times(true, 100);
  std::uint32_t at = 70;
  while (plain[at] != 0.0f || plain[at - 1] == 0.0f) ++at;
  const std::vector<float> trial = drawn_times(true, 100, at);
  EXPECT_NEAR(trial[at], STEP, 1e-6f);
  // The count of frames left out begins again after it.
  for (std::uint32_t i = at + 1; i < at + TRIAL_DRAWS_ONE_IN; ++i) EXPECT_EQ(trial[i], 0.0f) << i;
  EXPECT_NEAR(trial[at + TRIAL_DRAWS_ONE_IN], TRIAL_DRAWS_ONE_IN * STEP, 1e-5f);
  for (float t : drawn_times(false, 100)) EXPECT_NEAR(t, STEP, 1e-6f);
}

}  // namespace
}  // namespace tarnwick::viewer::app
