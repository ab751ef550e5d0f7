#pragma once
// Implicit solves of one substep of the driveline: engine, clutch, gearbox,
// transfer centre, differentials and brakes as stiff couplings whose torque is
// limited to a capacity. Computed in 64-bit floats.

#include <array>

namespace tarnwick::vehicle::drivetrain {

// Stiffness of each coupling, N m per rad/s of relative speed.
inline constexpr double CLUTCH_STIFFNESS = 400.0;
inline constexpr double CENTRE_STIFFNESS = 20000.0;
inline constexpr double DIFF_STIFFNESS = 3000.0;
inline constexpr double BRAKE_STIFFNESS = 60000.0;

struct WheelInput {
  float spin = 0.0f;     // rad/s
  float inertia = 1.0f;  // kg m^2
  float radius = 0.3f;   // m
  float force = 0.0f;    // N, the tyre's longitudinal force at the current spin
  float slope = 0.0f;    // N per rad/s, that force's slope (never negative)
  float brake = 0.0f;    // N m the brake can carry; 0 is no brake
};

struct EngineInput {
  float spin = 0.0f;      // rad/s
  float inertia = 0.13f;  // kg m^2
  float torque = 0.0f;    // N m, net of friction
};

// One driven axle without a transfer case.
struct TwoWheelInputs {
  EngineInput engine;
  float ratio = 0.0f;       // overall ratio, negative in reverse, 0 in neutral
  float efficiency = 1.0f;  // share of the clutch's torque reaching the wheels
  float clutch_capacity = 0.0f;
  float diff_capacity = 0.0f;
  std::array<WheelInput, 2> wheels;  // left, right
};

struct TwoWheelResult {
  float engine_spin = 0.0f;
  std::array<float, 2> wheel_spin{};
  float clutch_torque = 0.0f;  // positive when the engine drives the wheels
};

// Both axles joined by a transfer case.
struct FourWheelInputs {
  EngineInput engine;
  float ratio = 0.0f;
  float efficiency = 1.0f;
  float front_share = 0.5f;  // share of the drive going to the front axle
  float clutch_capacity = 0.0f;
  float centre_capacity = 0.0f;
  float front_diff_capacity = 0.0f;
  float rear_diff_capacity = 0.0f;
  std::array<WheelInput, 4> wheels;  // 0 front left .. 3 rear right
};

struct FourWheelResult {
  float engine_spin = 0.0f;
  std::array<float, 4> wheel_spin{};
  float clutch_torque = 0.0f;
};

TwoWheelResult solve_two_wheel(const TwoWheelInputs& in, float h);
FourWheelResult solve_four_wheel(const FourWheelInputs& in, float h);
// A wheel of an undriven axle, alone with its brake; returns its new spin.
float solve_single_wheel(const WheelInput& wheel, float h);

}  // namespace tarnwick::vehicle::drivetrain
