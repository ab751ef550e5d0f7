#pragma once
// Driving the truck: the player's actions as its controls, the drive-mode,
// lock and tyre toggles, the autopilot that laps the track, putting a lost
// truck back on the track (the "driving" system), the wheel poses kept for
// drawing, and the car readout with its one-line text.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "tarnwick/ecs/entity.h"
#include "tarnwick/game/ground.h"
#include "tarnwick/game/race.h"
#include "tarnwick/game/track.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/world/input.h"

namespace tarnwick::world {
class World;
}

namespace tarnwick::game::drive {

using vehicle::DriveControls;

// The autopilot's manner: look-ahead (m, plus s per m/s of speed), the
// lateral acceleration it allows in bends, how hard it plans to brake
// (m/s^2) and its top speed (m/s).
struct AutopilotTuning {
  float lookahead = 0.0f;
  float lookahead_per_speed = 0.0f;
  float lateral_accel = 0.0f;
  float braking = 0.0f;
  float top_speed = 0.0f;
  friend bool operator==(const AutopilotTuning&, const AutopilotTuning&) = default;
};
inline constexpr AutopilotTuning TRACK_TUNING{7.0f, 0.55f, 13.0f, 12.0f, 80.0f};
// Off road it creeps.
inline constexpr AutopilotTuning OFF_ROAD_TUNING{3.6f, 0.42f, 2.4f, 2.8f, 11.0f};

// A truck further than this below the start of its nearest track segment
// has fallen off the world and goes back on the track.
inline constexpr float FALLEN_DEPTH = 14.0f;
// The autopilot counts as stuck while it stays within this of where it was.
inline constexpr float STUCK_RADIUS = 1.5f;
inline constexpr float STUCK_LOCKS_AFTER = 2.0f;  // s, off road: lock both diffs
inline constexpr float STUCK_RESET_AFTER = 6.0f;  // s: back on the track
// A reset puts the truck this far behind its nearest track point...
inline constexpr float RESET_BEHIND = 8.0f;
// ...and this far above the track's surface.
inline constexpr float RESET_LIFT = 0.05f;

// The "driving" system's state, made by play set-up.
struct DrivingState {
  std::optional<std::uint64_t> locate_hint;
  std::shared_ptr<float> drive_input = std::make_shared<float>(0.0f);  // written by the app before each frame
  std::optional<ecs::Entity> truck;  // the played actor, when it has a car
  std::shared_ptr<const track::Track> track;
  std::shared_ptr<const ground::SurfaceGrid> grid;
  AutopilotTuning tuning = TRACK_TUNING;
  glm::vec3 anchor{0.0f};  // where the stuck timer last started
  float stuck_time = 0.0f;
  bool autopilot = false;
  bool saved_automatic = true;  // the truck's gearbox setting before the autopilot
  bool off_road = false;        // the scene has a surfaces grid
};

// The state play set-up makes: the tuning follows whether a grid loaded.
DrivingState driving_state(std::shared_ptr<float> drive_input, std::optional<ecs::Entity> truck,
                           std::shared_ptr<const track::Track> track, std::shared_ptr<const ground::SurfaceGrid> grid);

// The controls the step's actions ask for, values as they are.
DriveControls apply_controls(const world::Actions& actions);

// A point's speed cap (m/s) from the ground under it: +infinity but on mud,
// bog, rock and ford.
using GroundLimit = std::function<float(glm::vec3)>;
float surface_speed_cap(std::uint8_t surface);
float ground_limit(const ground::SurfaceGrid& grid, glm::vec3 point);

struct AutopilotDrive {
  DriveControls controls;
  std::uint64_t segment = 0;  // of its track locate, the next hint
};

// The controls that keep a truck at `position`, facing `forward` at `speed`
// (m/s, signed), going round the track as fast as its bends, its bumps and
// the ground limit (when given) allow.
AutopilotDrive autopilot(const track::Track& track, glm::vec3 position, glm::vec3 forward, float speed,
                         std::optional<std::uint64_t> locate_hint, const AutopilotTuning& tuning,
                         const GroundLimit& limit);

// Puts the entity upright on the track 8 m behind its nearest point, at
// rest; its running lap no longer counts. Nothing happens without a
// Transform.
void reset_to_track(world::World& world, ecs::Entity entity, const track::Track& track);

// Wheels, engine and gearbox at rest, in neutral, controls released; the
// toggles and the ground wetness are kept.
void put_at_rest(physics::car::Car& car);

// The two-wheel-drive-only truck has no transfer case and no locks.
inline bool has_transfer(const physics::car::Car& car) { return car.vehicle.spec.transfer.has_value(); }

// One step of driving.
void driving_step(DrivingState& state, world::World& world);

// Appends the "driving" system to the first stage.
void add_system(world::World& world, DrivingState state);

inline constexpr std::string_view SYSTEM_NAME = "driving";

// ---- Wheel poses for drawing ---------------------------------------------

struct WheelPose {
  glm::vec3 offset{0.0f};  // the wheel's centre in the car's frame
  float steer = 0.0f;      // rad
  float spin = 0.0f;       // rad
  float spin_rate = 0.0f;  // rad/s
  friend bool operator==(const WheelPose&, const WheelPose&) = default;
};

// The last two steps' poses of a car's four wheels (0, 1 front; 2, 3 rear).
struct Wheels {
  std::array<WheelPose, 4> current{};
  std::array<WheelPose, 4> previous{};

  Wheels() = default;
  explicit Wheels(const physics::car::Car& car) : current(poses(car)), previous(current) {}

  static std::array<WheelPose, 4> poses(const physics::car::Car& car);
  friend bool operator==(const Wheels&, const Wheels&) = default;
};

// ---- The car readout -----------------------------------------------------

struct WheelReadout {
  glm::vec3 contact_point{0.0f};  // world space
  float surface_speed_difference = 0.0f;  // the tyre's surface speed less the car's, m/s
  float sink = 0.0f;                      // m into soft ground
  float load_ratio = 0.0f;                // 1 at rest
  std::uint8_t surface = 0;               // a ground surface number
  bool contact = false;
  friend bool operator==(const WheelReadout&, const WheelReadout&) = default;
};

// The truck's tray in its own frame: its floor at centre.y, its top at
// centre.y + size.y.
struct TrayBox {
  glm::vec3 size{0.0f};
  glm::vec3 centre{0.0f};
  friend bool operator==(const TrayBox&, const TrayBox&) = default;
};

// A snapshot of the truck, its wheels and its lap, refreshed every frame
// while the player drives and, with the walker's part, while they walk.
struct CarReadout {
  std::optional<race::Lap> lap;
  std::string track_name;
  std::array<WheelReadout, 4> wheels{};
  // The vehicle's own readout as its last step left it.
  float speed = 0.0f;  // m/s, signed
  float rpm = 0.0f;
  std::int32_t gear = 0;
  float throttle = 0.0f;
  glm::vec3 felt_acceleration{0.0f};  // in g: forward, right, up
  std::uint8_t drive = 0;             // 0 "2H", 1 "4H", 2 "4L"
  bool abs = false;
  bool traction = false;
  bool stability = false;
  bool limiter = false;
  bool front_locked = false;
  bool rear_locked = false;
  bool aired_down = false;
  bool descent = false;
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  // The pose the last step left the car in, where the physics has it and
  // what rides on it: the drawn position and rotation trail it by up to a
  // step.
  glm::vec3 step_position{0.0f};
  glm::quat step_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  std::optional<TrayBox> tray;
  glm::vec3 walker_position{0.0f};
  float walker_heading = 0.0f;  // rad
  glm::vec3 position{0.0f};
  float rev_limit = 0.0f;  // rpm
  // The driver's smoothed steering and pedals.
  float driver_steer = 0.0f;
  float driver_throttle = 0.0f;
  float driver_brake = 0.0f;
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  glm::vec3 velocity{0.0f};
  float pitch = 0.0f;  // degrees, nose up positive
  float roll = 0.0f;   // degrees
  bool on_foot = false;
  bool four_wheel_drive = false;
  std::uint8_t camera_mode = 0;
};

// A new readout for a scene's track ("" without one).
CarReadout new_readout(std::string track_name, std::uint8_t camera_mode);

// The frame's refresh of the car's part, driving or on foot: `world` is the
// car's interpolated world matrix; the lap part follows `lap` (dropped
// without one). It marks the player as driving.
void refresh_from_car(CarReadout& readout, const physics::car::Car& car, const glm::mat4& world,
                      std::uint8_t camera_mode, const race::Lap* lap);

// The walker's part while the player walks, after the car's.
void refresh_on_foot(CarReadout& readout, glm::vec3 walker_position, float walker_heading);

// The readout as one line: speed, gear and rpm, the assists, the drive,
// locks and angles of a four-wheel-drive truck, and the lap.
std::string format_car_hud(const CarReadout& readout);

}  // namespace tarnwick::game::drive
