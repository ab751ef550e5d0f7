#pragma once
// Flyover camera paths: a text of keyframes (a time, where the camera is
// and the point it looks at), read into a CameraPath, and the camera at any
// time along it. Position and look-at point each follow a uniform
// Catmull-Rom spline through the keyframes.

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/render/camera.h"

namespace tarnwick::viewer::paths::camera_path {

// The lens every sampled camera has.
inline constexpr float PATH_FOV = 0.9599311f;  // vertical, radians (55 degrees)
inline constexpr float PATH_NEAR = 0.05f;      // metres

struct Keyframe {
  float t = 0.0f;  // seconds
  float position[3] = {};
  float look_at[3] = {};
};

struct CameraPath {
  // At least two, with strictly increasing times.
  std::vector<Keyframe> keyframes;

  // One keyframe a line: "T X Y Z LX LY LZ" (seven numbers separated by
  // white space); "#" starts a comment, blank lines are skipped. The first
  // fault gives "line N: ..." (N counts every line from 1), or "a path
  // needs at least two keyframes".
  static Expected<CameraPath, std::string> parse(std::string_view text);

  // The camera at `t` seconds, held at the ends: at the keyframe's position,
  // looking at its look-at point (yaw and pitch 0 where the two coincide),
  // with PATH_FOV and PATH_NEAR. All arithmetic is f32.
  render::Camera sample(float t) const;

  // The last keyframe's time.
  float duration() const { return keyframes.back().t; }
};

}  // namespace tarnwick::viewer::paths::camera_path
