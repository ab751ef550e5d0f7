// The town's truck up its slopes, as a player climbs them: stopped on the
// slope facing up it, the drive chosen with the keys, then full throttle.
// The steepest slope of each way between the town's places, in each drive
// a player would climb in, empty and with two of the heaviest nuggets in
// the tray, on dry ground and soaked; and every rise of the ground between
// the places, soaked and loaded, in the drives that climb.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "play_fixtures.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::game {
namespace {

using input::InputDevice;
using world::transform::Transform;
namespace sample = render::testing::sample;

// The drive a player chooses with the keys from the one the truck starts in.
struct Drive {
  const char* what;
  std::vector<const char*> keys;  // pressed one after another
  std::uint8_t mode;              // 0 2H, 1 4H, 2 4L
  bool front_locked, rear_locked;
  const char* shown;  // what the readout's line says of it
};
const Drive IN_4H{"4H, as it starts", {}, 1, false, false, "   4H   pitch"};
const Drive IN_4L{"4L", {"KeyT"}, 2, false, false, "   4L   pitch"};
const Drive LOCKED{"4L, both diffs locked", {"KeyT", "KeyG", "KeyG"}, 2, true, true, "   4L  diffs locked   pitch"};
// The rear wheels alone: for the track.
const Drive IN_2H{"2H", {"KeyT", "KeyT"}, 0, false, false, "   2H   pitch"};

// The heaviest nugget the gold field makes, and where two lie in the tray
// in the truck's frame (the vehicle text's `tray 1.2 0.35 1.5 at 0 1 1.4`:
// its floor 1 m up, from 0.65 m to 2.15 m behind the middle).
constexpr float NUGGET_KG = 15.0f;
const glm::vec3 NUGGET_SIZE(0.13f, 0.06f, 0.1f);  // 780 cm^3 of gold
const std::vector<glm::vec3> IN_THE_TRAY = {{-0.3f, 1.1f, 1.1f}, {0.3f, 1.1f, 1.7f}};

// Up the slope this far, within this long, counts as climbed: on the
// steepest slopes, and on each rise.
constexpr float STEEPEST_CLIMB = 8.0f;
constexpr int STEEPEST_FRAMES = 6 * 60;
constexpr float RISE_CLIMB = 5.0f;
constexpr int RISE_FRAMES = 3 * 60;

struct Climb {
  bool climbed = false;
  float seconds = 0.0f;    // to the end of the climb, or the time given
  float up = 0.0f;         // metres up the slope's line at the end
  float rise = 0.0f;       // metres higher
  float top_speed = 0.0f;  // km/h
  std::optional<drive::CarReadout> readout;  // once the drive was chosen
  std::string shown;
};

// The town played afresh for each climb, on the tiny scene's collision.
class Town {
 public:
  static const asset::SceneFile& scene() {
    static const asset::SceneFile s = render::testing::town_scene(render::testing::SampleSize::Tiny);
    return s;
  }

  Town() : instances_(transforms()), game_(testing::made(gameplay(), instances_, &*scene().collision_shapes)) {}

  Climb climb(const sample::Slope& slope, const Drive& drive, bool loaded, bool wet, float metres, int most_frames) {
    frames(10);
    const ecs::Entity truck = game_.played->entity;
    play::place_car(game_.world, truck, {slope.x, sample::terrain_height(slope.x, slope.z), slope.z},
                    slope.heading_degrees());
    *game_.drive_input = wet ? 1.0f : 0.0f;
    // Stopped on the handbrake while it settles, and the nuggets put in.
    key("Space", true);
    frames(30);
    if (loaded) {
      const Transform& t = pose(truck);
      for (const glm::vec3& at : IN_THE_TRAY)
        game_.spawn_thing(t.translation + t.rotation * at, t.rotation, NUGGET_SIZE, NUGGET_KG);
    }
    frames(60);
    for (const char* k : drive.keys) {
      key(k, true);
      frames(1);
      key(k, false);
      frames(1);
    }
    Climb c;
    c.readout = game_.readout;
    if (c.readout) c.shown = drive::format_car_hud(*c.readout);

    const glm::vec3 start = pose(truck).translation;
    const glm::vec2 way(slope.way_x, slope.way_z);
    key("Space", false);
    key("KeyW", true);
    int frame = 0;
    for (; frame < most_frames && !c.climbed; ++frame) {
      frames(1);
      const glm::vec3 now = pose(truck).translation;
      c.up = glm::dot(glm::vec2(now.x - start.x, now.z - start.z), way);
      c.rise = now.y - start.y;
      c.top_speed = std::max(c.top_speed, car().vehicle.readout.speed * 3.6f);
      c.climbed = c.up >= metres;
    }
    key("KeyW", false);
    c.seconds = static_cast<float>(frame) / 60.0f;
    return c;
  }

 private:
  static std::vector<instances::Matrix> transforms() {
    std::vector<instances::Matrix> out;
    for (const asset::Instance& i : scene().index.instances) out.push_back(i.transform);
    return out;
  }
  static testing::Gameplay gameplay() {
    testing::Gameplay g;
    g.files = scene().index.gameplay_files;
    return g;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) game_.frame(testing::STEP, input_, instances_);
    game_.log_queue.clear();
  }
  void key(const char* name, bool down) { input_.set_control(InputDevice::Key, name, down ? 1.0f : 0.0f); }
  const Transform& pose(ecs::Entity e) { return *game_.world.get<Transform>(e); }
  physics::car::Car& car() { return *game_.world.get<physics::car::Car>(game_.played->entity); }

  testing::FakeInstances instances_;
  play::Game game_;
  input::InputState input_;
};

std::string told(const sample::Slope& slope, const Drive& drive, bool loaded, bool wet) {
  return fmt::format("{} (1 in {:.1f} at {:.1f}, {:.1f}, heading {:.0f}) in {}, {}, {}", slope.route, 1.0f / slope.grade,
                     slope.x, slope.z, slope.heading_degrees(), drive.what,
                     loaded ? "two 15 kg nuggets in the tray" : "the tray empty", wet ? "soaked" : "dry");
}

// The drive the keys chose, as the readout has it and its line shows it.
void expect_drive(const Climb& c, const Drive& drive) {
  ASSERT_TRUE(c.readout.has_value());
  EXPECT_TRUE(c.readout->four_wheel_drive);
  EXPECT_EQ(c.readout->drive, drive.mode);
  EXPECT_EQ(c.readout->front_locked, drive.front_locked);
  EXPECT_EQ(c.readout->rear_locked, drive.rear_locked);
  EXPECT_NE(c.shown.find(drive.shown), std::string::npos) << c.shown;
}

TEST(SampleClimb, TheSteepestSlopeOfEachWayBetweenThePlacesInEachDrive) {
  const std::vector<sample::Slope> slopes = sample::steepest_slopes(Town::scene());
  ASSERT_EQ(slopes.size(), 7u);
  for (const sample::Slope& slope : slopes) {
    // Each a climb: steeper than 1 in 10.
    EXPECT_GT(slope.grade, 0.1f) << slope.route;
    std::vector<Drive> drives = {IN_4H, IN_4L, LOCKED};
    // Round the loop, on the track's bed: what 2H is for.
    if (&slope == &slopes.front()) drives.push_back(IN_2H);
    for (const Drive& drive : drives) {
      for (const bool loaded : {false, true}) {
        for (const bool wet : {false, true}) {
          SCOPED_TRACE(told(slope, drive, loaded, wet));
          const Climb c = Town().climb(slope, drive, loaded, wet, STEEPEST_CLIMB, STEEPEST_FRAMES);
          expect_drive(c, drive);
          EXPECT_TRUE(c.climbed) << "got " << c.up << " m up in " << c.seconds << " s, at most " << c.top_speed
                                 << " km/h";
          EXPECT_GT(c.rise, 0.0f);
        }
      }
    }
  }
}

TEST(SampleClimb, EveryRiseBetweenThePlacesSoakedAndLoaded) {
  const std::vector<sample::Slope> rises = sample::rises_between_places(Town::scene());
  ASSERT_FALSE(rises.empty());
  for (const Drive& drive : {IN_4H, IN_4L}) {
    for (const sample::Slope& rise : rises) {
      SCOPED_TRACE(told(rise, drive, true, true));
      const Climb c = Town().climb(rise, drive, true, true, RISE_CLIMB, RISE_FRAMES);
      expect_drive(c, drive);
      EXPECT_TRUE(c.climbed) << "got " << c.up << " m up in " << c.seconds << " s, at most " << c.top_speed << " km/h";
    }
  }
}

}  // namespace
}  // namespace tarnwick::game
