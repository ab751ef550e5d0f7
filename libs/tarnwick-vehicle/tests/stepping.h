#pragma once
// The step and the gravity the vehicle tests drive with.

namespace tarnwick::vehicle::testing {

// One step of the game, at 60 steps a second.
inline constexpr float DT = 1.0f / 60.0f;
// Gravity, m/s².
inline constexpr float G = 9.81f;

}  // namespace tarnwick::vehicle::testing
