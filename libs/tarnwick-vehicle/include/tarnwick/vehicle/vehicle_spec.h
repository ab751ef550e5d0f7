#pragma once
// The vehicle file: a truck's description, its defaults, the reader and the
// checks that decide whether the dynamics can run it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "tarnwick/base/expected.h"

namespace tarnwick::vehicle {

// Degrees to radians as the file reader converts them (a 32-bit constant).
inline constexpr float DEG_TO_RAD = 0.017453292f;
// Radians to degrees: the 32-bit float nearest 180/pi.
inline constexpr float RAD_TO_DEG = 57.29578f;
// Revolutions per minute to radians per second.
inline constexpr float RPM_TO_RAD = 0.10471976f;

struct TorquePoint {
  float rpm = 0.0f;
  float newton_metres = 0.0f;
  bool operator==(const TorquePoint&) const = default;
};

// One axle: its place, wheels, suspension, brakes and whether it is driven.
struct AxleSpec {
  float at = 0.0f;
  float track = 0.0f;
  float radius = 0.0f;
  float inertia = 0.0f;
  float spring = 0.0f;
  float bump = 0.0f;
  float rebound = 0.0f;
  float bar = 0.0f;
  float travel_up = 0.0f;
  float travel_down = 0.0f;
  float roll_centre = 0.0f;
  float brake = 0.0f;
  float grip = 0.0f;
  bool driven = false;
  bool operator==(const AxleSpec&) const = default;

  static AxleSpec front_default();
  static AxleSpec rear_default();
};

// The tyre shared by all four wheels.
struct TyreSpec {
  float along_c = 1.6f;
  float along_e = 0.4f;
  float across_c = 1.36f;
  float across_e = 0.2f;
  float grip_along = 1.72f;
  float grip_across = 1.68f;
  float peak_ratio = 0.09f;
  float peak_angle = 7.5f * DEG_TO_RAD;  // radians
  float load = 4000.0f;
  float sensitivity = 0.14f;
  float relaxation = 0.28f;
  bool operator==(const TyreSpec&) const = default;
};

struct DiffSpec {
  float preload = 0.0f;  // N m
  float power = 0.0f;    // lock share under drive
  float coast = 0.0f;    // lock share on the overrun
  bool operator==(const DiffSpec&) const = default;
};

struct TransferSpec {
  float low = 2.64f;
  float front = 0.5f;
  float lock = 30000.0f;
  float locker = 30000.0f;
  bool operator==(const TransferSpec&) const = default;
};

struct TraySpec {
  float width = 0.0f;
  float depth = 0.0f;
  float length = 0.0f;
  glm::vec3 position{0.0f};
  bool operator==(const TraySpec&) const = default;
};

// A truck. Default-constructed, it is the default truck (no tray, no transfer).
struct VehicleSpec {
  float mass = 1320.0f;
  float pitch_inertia = 1780.0f;
  float yaw_inertia = 1950.0f;
  float roll_inertia = 540.0f;
  glm::vec3 centre{0.0f, 0.4f, 0.04f};
  glm::vec3 body_size{1.9f, 0.9f, 4.5f};
  glm::vec3 body_middle{0.0f, 0.65f, 0.0f};
  std::optional<TraySpec> tray;
  AxleSpec front = AxleSpec::front_default();
  AxleSpec rear = AxleSpec::rear_default();
  TyreSpec tyre;
  std::vector<TorquePoint> torque = default_torque();
  float engine_friction_constant = 35.0f;  // N m
  float engine_friction_per_rpm = 0.011f;  // N m per rpm
  float engine_idle = 1000.0f;             // rpm
  float engine_limit = 8500.0f;            // rpm
  float engine_inertia = 0.13f;
  std::vector<float> gears{3.15f, 2.29f, 1.78f, 1.45f, 1.21f, 1.03f};
  float reverse = 2.9f;
  float final_drive = 3.7f;
  float shift_time = 0.06f;
  float gearbox_efficiency = 0.93f;
  float clutch_torque = 900.0f;
  float cruise = 1.0f;
  DiffSpec diff{60.0f, 0.45f, 0.3f};
  DiffSpec front_diff{0.0f, 0.0f, 0.0f};
  std::optional<TransferSpec> transfer;
  float drag = 0.92f;
  float downforce = 1.9f;
  float aero_balance = 0.42f;
  float steering_lock = 26.0f * DEG_TO_RAD;  // radians
  float ackermann = 0.6f;
  float steering_quickness = 1.0f;
  float anti_dive = 0.25f;
  float anti_squat = 0.3f;
  bool abs = true;
  bool traction = true;
  bool stability = true;
  bool descent = false;

  bool operator==(const VehicleSpec&) const = default;

  // Engine torque at full throttle, N m, from the torque curve.
  float torque_at(float rpm) const;

  static std::vector<TorquePoint> default_torque();
};

struct SpecError {
  std::uint32_t line = 0;  // 1-based
  std::string message;
  std::string to_string() const;  // "line N: message"
};

namespace spec {

// Reads a whole vehicle file. Every error stops the reading; a refusal of the
// checks is reported on line 1.
Expected<VehicleSpec, SpecError> parse(std::string_view text);

// The first failed check's message, or success.
Expected<void, std::string> validate(const VehicleSpec& spec);

// A 32-bit float in plain decimal, the fewest digits that read back the same,
// never with an exponent: 50, 0.05, 10000000.
std::string format_number(float value);

}  // namespace spec
}  // namespace tarnwick::vehicle
