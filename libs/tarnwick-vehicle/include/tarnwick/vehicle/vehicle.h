#pragma once
// The simulated truck: its state, its set-up from a VehicleSpec, the wheel
// contact with any ground query, the tyre forces and the step that advances it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "tarnwick/vehicle/vehicle_spec.h"
#include "tarnwick/vehicle/tyre.h"

namespace tarnwick::vehicle {

enum class GroundSurface : std::uint8_t {
  asphalt = 0,
  kerb = 1,
  grass = 2,
  gravel = 3,
  concrete = 4,
  dirt = 5,
  mud = 6,
  bog = 7,
  litter = 8,
  rock = 9,
  ford = 10,
  sand = 11,
};

inline constexpr int GROUND_SURFACE_COUNT = 12;

// Exact, case-sensitive: "asphalt" .. "sand"; anything else is none.
std::optional<GroundSurface> ground_surface_from_name(std::string_view name);
// Dirt, mud, bog, litter, ford and sand give under the tyre.
bool is_soft(GroundSurface s);

// How a surface treats a tyre and a wheel.
struct SurfaceFactors {
  float grip;           // A: friction factor
  float wet_change;     // B: share of grip gained (or lost) when fully wet
  float rolling_rest;   // C: rolling resistance coefficient at rest
  float rolling_speed;  // D: the same at 14 m/s and above
  float peak_stretch;   // E: factor on where the force peaks
  float flattening;     // F: share of the slip past the peak that no longer counts
  float bump_amplitude; // m
  float bump_cell;      // m
  float dig_rate;       // 0 where the surface does not deform
  float settle_rate;
  float upshift_slip;   // slip ratio above which the automatic gearbox does not change up
};
const SurfaceFactors& surface_factors(GroundSurface s);

// The ground query's answer.
struct GroundHit {
  float distance = 0.0f;
  glm::vec3 normal{0.0f, 1.0f, 0.0f};  // faces against the ray
  GroundSurface surface = GroundSurface::asphalt;
};

// The world's ground as the vehicle sees it: one ray cast. The caller keeps
// the object alive for the call of Vehicle::step it is given to.
class GroundQuery {
 public:
  virtual ~GroundQuery() = default;
  // Nearest hit within length along the unit direction, or none.
  virtual std::optional<GroundHit> cast(glm::vec3 origin, glm::vec3 direction, float length) const = 0;
};

// A GroundQuery over any callable (origin, direction, length) -> optional<GroundHit>.
template <class F>
class GroundQueryFn final : public GroundQuery {
 public:
  explicit GroundQueryFn(F f) : f_(std::move(f)) {}
  std::optional<GroundHit> cast(glm::vec3 origin, glm::vec3 direction, float length) const override {
    return f_(origin, direction, length);
  }

 private:
  F f_;
};

// The chassis state handed in and out of a step.
struct BodyState {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z: the car's frame in the world
  glm::vec3 position{0.0f};                    // the car's origin
  glm::vec3 linear_velocity{0.0f};             // of the centre of mass
  glm::vec3 angular_velocity{0.0f};
  bool operator==(const BodyState&) const = default;
};

struct DriveControls {
  float throttle = 0.0f;   // 0..1
  float brake = 0.0f;      // 0..1
  float steer = 0.0f;      // -1..1, a share of the steering lock, + to the right
  float handbrake = 0.0f;  // 0..1
  bool shift_up = false;
  bool shift_down = false;
  bool operator==(const DriveControls&) const = default;
};

struct VehicleReadout {
  float speed = 0.0f;  // m/s along the car's forward axis
  float rpm = 0.0f;
  std::int32_t gear = 0;
  float throttle = 0.0f;
  glm::vec3 felt_acceleration{0.0f};  // in g: forward, right, up (1 at rest)
  std::uint8_t drive_mode = 0;
  bool anti_lock = false;
  bool traction = false;
  bool stability = false;
  bool limiter = false;
  bool front_locked = false;
  bool rear_locked = false;
  bool aired_down = false;
  bool descent = false;
  bool operator==(const VehicleReadout&) const = default;
};

struct WheelState {
  float longitudinal_force = 0.0f;
  float lateral_force = 0.0f;
  float spin = 0.0f;         // rad/s, + rolling forward
  float spin_angle = 0.0f;   // rad, in (-2 pi, 2 pi)
  float compression = 0.0f;  // m, upward from the mount point
  float sink = 0.0f;         // m into soft ground
  float steer_angle = 0.0f;  // rad
  float load = 0.0f;         // N
  float slip_ratio = 0.0f;
  float relaxed_slip = 0.0f;  // tangent of the relaxed slip angle
  float brake_scale = 1.0f;   // anti-lock brakes' share, 0.05..1
  std::optional<GroundSurface> surface;
  bool contact = false;
  bool operator==(const WheelState&) const = default;
};

// One wheel's tyre record, rebuilt every substep.
struct TyreContact {
  bool valid = false;
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  glm::vec3 side{1.0f, 0.0f, 0.0f};
  float longitudinal_speed = 0.0f;
  float reference_speed = 2.0f;
  float grip = 1.0f;
  float peak_stretch = 1.0f;
  float flattening = 0.0f;
  float rolling_force = 0.0f;
};

// What a tyre evaluation needs of the truck.
struct TyreModel {
  const TyreSpec& spec;
  const TyreShape& along;
  const TyreShape& across;
};

// Surface, wetness, axle grip and pressure applied to a tyre record with the
// given longitudinal speed and load: fills reference speed, grip, peak
// stretch, flattening and rolling force.
void tyre_surface(TyreContact& contact, GroundSurface surface, float longitudinal_speed, float load, float sink,
                  float radius, float axle_grip, float wetness, bool aired_down);

// One substep of the slip-angle relaxation: the relaxed slip (tangent of the
// slip angle) moves toward its target, faster the faster the wheel rolls.
float relax_slip(float relaxed_slip, float target, float longitudinal_speed, float relaxation, float h);

// The tyre's longitudinal force at spin (rad/s), before the friction ellipse.
float tyre_longitudinal_force(const TyreModel& tyre, const TyreContact& contact, float load, float relaxed_slip,
                              float radius, float spin);

struct TyreForces {
  float slip_ratio = 0.0f;    // at the new spin, before flattening
  float longitudinal = 0.0f;  // after the friction ellipse
  float lateral = 0.0f;
};

// Final forces at the new spin: the longitudinal force given (the
// drivetrain's linearisation), the lateral one from the relaxed slip, both
// limited together by the friction ellipse.
TyreForces tyre_final_forces(const TyreModel& tyre, const TyreContact& contact, float load, float relaxed_slip,
                             float radius, float new_spin, float longitudinal);

// The value noise of a surface's bumps at a world point, in -1..1.
float bump_noise(float x, float z, float cell);

struct WheelPose {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 translation{0.0f};
};

class Vehicle {
 public:
  // Builds a truck standing in neutral at idle. A spec that fails the checks
  // is a broken rule: the run ends ("an unsound vehicle: ...").
  Vehicle(VehicleSpec spec, float gravity);

  // Advances the truck by dt in ten substeps over the given ground; body is
  // read and overwritten with the state at the end of the step.
  void step(BodyState& body, const DriveControls& controls, const GroundQuery& ground, float dt);

  // Wheel 0..3's transform in the car's frame, for drawing.
  WheelPose wheel_pose(int wheel) const;

  // Wheel spins weighted by the current drive split.
  float driveshaft_speed() const;

  // The wheel's mount point (centre at zero compression) in the car's frame.
  glm::vec3 mount_point(int wheel) const;
  const AxleSpec& axle_of(int wheel) const { return wheel < 2 ? spec.front : spec.rear; }
  int gear_count() const { return static_cast<int>(spec.gears.size()); }

  static constexpr std::uint8_t SHIFT_UP = 0;
  static constexpr std::uint8_t SHIFT_DOWN = 1;
  static constexpr std::uint8_t SHIFT_NONE = 2;
  static constexpr std::uint8_t MODE_2H = 0;
  static constexpr std::uint8_t MODE_4H = 1;
  static constexpr std::uint8_t MODE_4L = 2;

  VehicleSpec spec;
  VehicleReadout readout;
  std::array<WheelState, 4> wheels;
  float shift_timer = 0.0f;
  std::uint8_t shift_state = SHIFT_NONE;
  TyreShape along_shape;
  TyreShape across_shape;
  float static_load_front = 0.0f;
  float static_load_rear = 0.0f;
  float mass = 0.0f;
  float gravity = 0.0f;
  float engine_speed = 0.0f;  // rad/s
  std::int32_t gear = 0;
  float clutch_torque = 0.0f;
  float traction_factor = 1.0f;
  float sideslip = 0.0f;
  float wetness = 0.0f;
  bool front_lock = false;
  bool rear_lock = false;
  bool limiter = false;
  bool aired_down = false;
  std::uint8_t drive_mode = MODE_2H;

 private:
  struct DriveSplit {
    float front = 0.0f;  // per front wheel
    float rear = 0.0f;   // per rear wheel
    float low = 1.0f;    // low-range factor
  };
  DriveSplit drive_split() const;
  float overall_ratio(std::int32_t gear, float low) const;
  void request_gear(const DriveControls& controls, float forward_speed);
  void set_steering(float steer);
};

}  // namespace tarnwick::vehicle
