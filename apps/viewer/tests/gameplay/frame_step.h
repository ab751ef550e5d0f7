#pragma once
// One frame's time at 60 frames a second, as the gameplay tests step play
// and drawing.

namespace tarnwick::viewer::testing_support {

inline constexpr float STEP = 1.0f / 60.0f;

}  // namespace tarnwick::viewer::testing_support
