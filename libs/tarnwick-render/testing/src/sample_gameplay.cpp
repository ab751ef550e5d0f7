// The sample scene's gameplay texts: the truck and its driver, the loop of
// track round the middle of the terrain, the gate across the track and the
// walls at the terrain's edges; and the town's places.

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <string_view>

#include "tarnwick/text/lines.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::render::testing::sample {

namespace {

using text::format_number;

constexpr float PI = 3.14159265f;
constexpr float NEAR_END = TRACK_NEAR_END, FAR_END = TRACK_FAR_END;
constexpr float STRAIGHT = NEAR_END - FAR_END;
// The start line lies 6 m ahead of the truck.
constexpr float START_Z = TRUCK_Z - 6.0f;
constexpr int POINTS = 48;

// The default truck as a four-by-four, with a tray on its back behind the
// cab. Both axles are driven through a transfer case (2H, 4H, 4L) whose
// lockers lock the rear differential, then both. The front differential
// limits its slip as the rear one does: with an open one, a front wheel
// that the hills' twist lifts would spin away the front axle's share, and
// the traction control would cut the engine on a slope it could climb.
constexpr std::string_view TRUCK_VEHICLE =
    "# A prospector's four-by-four with a tray.\n"
    "tray 1.2 0.35 1.5 at 0 1 1.4\n"
    "front driven=yes\n"
    "transfer low=2.64 front=0.5 lock=30000 locker=30000\n"
    "front_diff preload=60 power=0.45 coast=0.3\n";

std::string track_text() {
  std::string out = "# A loop round the middle, driven anticlockwise seen from above.\nname Sample loop\n";
  const float first = NEAR_END - START_Z;
  for (int i = 0; i < POINTS; ++i) {
    const TrackPlace p = along_loop(first + TRACK_LENGTH * static_cast<float>(i) / POINTS);
    const float length = std::hypot(p.lx, p.lz);
    out += fmt::format("p {} {} {} {} 0 {} 4.5 4.5 l=kerb:0.6,grass:4 r=kerb:0.6,grass:4\n", format_number(p.x),
                       format_number(terrain_height(p.x, p.z)), format_number(p.z), format_number(p.lx / length),
                       format_number(p.lz / length));
  }
  // The far end is the second sector.
  out += fmt::format("sector {}\n", POINTS / 3);
  return out;
}

std::string placed(std::string_view file, float x, float above, float z, std::string_view rest) {
  return fmt::format("actor {} {} {} {} 0 {}\n", file, format_number(x), format_number(terrain_height(x, z) + above),
                     format_number(z), rest);
}

// Four boxes, each 2 m thick, whose inner faces stand on the terrain's
// edges, long enough to close the corners, from well below the lowest
// ground to well above the highest: nothing walks or drives off the ground,
// nor climbs over.
std::string edge_walls() {
  const float half = TERRAIN_HALF, thick = 2.0f, length = 2.0f * (TERRAIN_HALF + thick);
  const float high = 2.0f * EDGE_WALL_HEIGHT, out = half + 0.5f * thick;
  std::string walls = "# Walls, unseen, along the terrain's edges.\n";
  for (const float side : {-1.0f, 1.0f}) {
    walls += fmt::format("blocker 0 0 {} {} {} {} 0\n", format_number(side * out), format_number(length),
                         format_number(high), format_number(thick));
    walls += fmt::format("blocker {} 0 0 {} {} {} 0\n", format_number(side * out), format_number(thick),
                         format_number(high), format_number(length));
  }
  return walls;
}

std::string place_line(const Place& p) {
  return fmt::format("place {} {} {} {} {}\n", p.name, format_number(p.x), format_number(terrain_height(p.x, p.z)),
                     format_number(p.z), format_number(p.radius));
}

}  // namespace

TrackPlace along_loop(float s) {
  const float r = TRACK_HALF_SPAN, arc = PI * r;
  s = std::fmod(s, TRACK_LENGTH);
  if (s < 0.0f) s += TRACK_LENGTH;
  if (s < STRAIGHT) return {r, NEAR_END - s, -1.0f, 0.0f};
  s -= STRAIGHT;
  if (s < arc) {
    const float a = s / r;  // round the far end
    return {r * std::cos(a), FAR_END - r * std::sin(a), -std::cos(a), std::sin(a)};
  }
  s -= arc;
  if (s < STRAIGHT) return {-r, FAR_END + s, 1.0f, 0.0f};
  s -= STRAIGHT;
  const float a = PI + s / r;  // round the near end
  return {r * std::cos(a), NEAR_END - r * std::sin(a), -std::cos(a), std::sin(a)};
}

std::vector<asset::GameplayFile> gameplay() {
  std::string scene = "track loop.track\n";
  scene += edge_walls();
  scene += placed("truck.actor", TRUCK_X, 0.4f, TRUCK_Z,
                  fmt::format("instances={}+{}", TRUCK_FIRST_INSTANCE, TRUCK_INSTANCES));
  scene += placed("driver.actor", TRUCK_X - 3.0f, 0.1f, TRUCK_Z, fmt::format("instances={}+1", DRIVER_INSTANCE));
  scene += placed("gate.actor", -TRACK_HALF_SPAN, 0.0f, GATE_Z, fmt::format("instances={}+2", GATE_FIRST_INSTANCE));
  return {
      {"scene.game", scene},
      {"loop.track", track_text()},
      {"truck.actor", "name truck\ncamera 0 2.2 6\nvehicle truck.vehicle\n"},
      {"truck.vehicle", std::string(TRUCK_VEHICLE)},
      {"driver.actor", "name driver\ncamera 0 1.6 0\ncharacter 0.3 1.8\nscript walk.star\n"},
      {"walk.star",
       "# The driver walks and turns as the player asks: 3 m/s, 6 running.\n"
       "def on_tick(self, dt):\n"
       "    self.yaw = self.yaw + input(\"turn\") * dt\n"
       "    pace = 6 if held(\"run\") else 3\n"
       "    f = input(\"forward\") * pace\n"
       "    r = input(\"right\") * pace\n"
       "    s = sin(self.yaw)\n"
       "    c = cos(self.yaw)\n"
       "    self.walk = vec3(r * c - f * s, 0, -f * c - r * s)\n"},
      {"gate.actor", "name gate\nscript gate.star\ncollider box 11 3 2 at 0 1.5 0 sensor\n"},
      {"gate.star",
       "# Counts what goes through the gate.\n"
       "def on_begin(self):\n"
       "    self.vars.through = 0\n"
       "\n"
       "def on_enter(self, other):\n"
       "    self.vars.through += 1\n"
       "    log(\"through the gate:\", self.vars.through)\n"},
  };
}

std::vector<asset::GameplayFile> town_gameplay() {
  std::vector<asset::GameplayFile> files = gameplay();
  files.push_back({"town.places", "# The hub's places: the trail to the sample map, the Gold Buyer and the shed.\n" +
                                      place_line(TRAILHEAD) + place_line(BUYER) + place_line(SHED)});
  return files;
}

}  // namespace tarnwick::render::testing::sample
