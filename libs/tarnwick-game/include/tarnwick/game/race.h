#pragma once
// Lap timing on a scene's track: each timed car's Lap record, the events one
// step of it gives, the lines they make in the game's log, and the "racing"
// system, which also keeps every car's wheel poses for drawing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/vec3.hpp>

#include "tarnwick/game/track.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::world {
class World;
}

namespace tarnwick::game::race {

// One fixed step, as the lap clock counts it.
inline constexpr double STEP_SECONDS = 0.016666666666666666;
// A step that moves a car further than this along the track crosses no line
// (a reset or a placement, not driving).
inline constexpr float LONGEST_STEP = 40.0f;

// The first lap began.
struct LapStarted {
  friend bool operator==(const LapStarted&, const LapStarted&) = default;
};
// A sector was closed.
struct LapSplit {
  std::uint64_t sector = 0;
  double time = 0.0;                 // seconds
  std::optional<double> best_before;  // the sector's best before this split
  friend bool operator==(const LapSplit&, const LapSplit&) = default;
};
// A lap was completed.
struct LapFinished {
  bool valid = true;
  std::uint32_t lap = 0;  // counted from 1
  double time = 0.0;
  std::optional<double> best_before;
  friend bool operator==(const LapFinished&, const LapFinished&) = default;
};
using LapEvent = std::variant<LapStarted, LapSplit, LapFinished>;

// One timed car.
struct Lap {
  bool running = false;  // false until the car first crosses the start line
  double time = 0.0;     // of the running lap
  std::optional<double> last;
  std::optional<double> best;  // only valid laps
  std::optional<std::uint64_t> locate_hint;
  std::vector<double> splits;                     // of the running lap
  std::vector<std::optional<double>> best_splits;  // one per sector, only valid times
  std::optional<float> previous_along;
  std::uint64_t sector = 0;     // being timed now
  std::uint64_t next_line = 0;  // 0 the start line, k the k-th sector line
  double split_time = 0.0;      // `time` when the last line was crossed
  std::uint32_t laps = 0;       // completed, valid or not
  float along = 0.0f;
  float driven = 0.0f;  // metres forward since the start line was last crossed
  bool valid = true;
  bool last_valid = true;

  Lap() = default;
  explicit Lap(const track::Track& track);

  // One step of the car at `position`; the events it gives, in order.
  std::vector<LapEvent> update(const track::Track& track, const track::Vec3& position, bool off_track, double dt);
  // Closes the sector being timed at lap time t.
  void record_split(double t, std::vector<LapEvent>& events);
  // The car was put somewhere else: the running lap no longer counts, and
  // the next update only finds the car again.
  void moved_away();

  friend bool operator==(const Lap&, const Lap&) = default;
};

// Where line `line` lies along the track: the start line at 0, sector line
// k where the k-th sector begins.
float line_position(const track::Track& track, std::uint64_t line);

// "M:SS.mmm" of a time in seconds; minutes are not limited to 59.
std::string lap_time_text(double seconds);

// The game-log line of an event: "lap 1 started", "lap N: M:SS.mmm" with
// its suffix; none for a split.
std::optional<std::string> lap_line(const LapEvent& event);

// What the "racing" system shares with the game.
struct RacingState {
  std::shared_ptr<std::vector<std::string>> laps = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<const track::Track> track;
  bool off_road = false;  // the scene has a surfaces grid: no lap is ever off track
};

// True when at least one wheel touches the ground and none that does stands
// on asphalt or kerb.
bool off_the_track(const std::array<vehicle::WheelState, 4>& wheels);

// One step of racing: every car's wheel poses, then the laps of the cars
// that have one.
void racing_step(RacingState& state, world::World& world);

// Appends the "racing" system to the third stage.
void add_system(world::World& world, RacingState state);

inline constexpr std::string_view SYSTEM_NAME = "racing";

}  // namespace tarnwick::game::race
