#include "camera_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/numbers.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::paths::camera_path {

namespace {

constexpr std::size_t NUMBERS_PER_LINE = 7;
// A flyover renders every 60th of a second of its path: a day of path is
// over five million frames, and more is no benchmark.
constexpr float LONGEST_PATH_SECONDS = 86'400.0f;

// One channel of the uniform Catmull-Rom segment from p1 to p2.
float catmull_rom(float p0, float p1, float p2, float p3, float u) {
  const float u2 = u * u, u3 = u2 * u;
  return 0.5f * (2.0f * p1 + (p2 - p0) * u + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * u2 +
                 (3.0f * p1 - p0 - 3.0f * p2 + p3) * u3);
}

}  // namespace

Expected<CameraPath, std::string> CameraPath::parse(std::string_view text) {
  CameraPath path;
  text = text::without_bom(text);
  std::size_t number = 0;
  std::size_t first_line = 0;  // the first keyframe's
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = text::trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    std::vector<float> values;
    for (std::string_view word : text::split_words(line)) {
      auto value = text::numbers::parse_f32(word);
      if (!value) return unexpected(fmt::format("line {}: '{}' is not a number", number, excerpt(word)));
      values.push_back(*value);
    }
    if (values.size() != NUMBERS_PER_LINE) {
      return unexpected(fmt::format("line {}: expected 7 numbers, found {}", number, values.size()));
    }
    const Keyframe key{values[0], {values[1], values[2], values[3]}, {values[4], values[5], values[6]}};
    if (!std::isfinite(key.t)) {
      return unexpected(fmt::format("line {}: the time must be a finite number of seconds, not {}", number, key.t));
    }
    // The flyover runs from 0 to the last time; the path may start before.
    const float start = std::min(path.keyframes.empty() ? key.t : path.keyframes.front().t, 0.0f);
    if (key.t - start > LONGEST_PATH_SECONDS) {
      // A path that starts before 0 can be too long because of its first
      // time, however short this one is: name both.
      if (start < 0.0f) {
        return unexpected(fmt::format("line {}: a path lasts at most a day ({} s), and this one runs from {} s on "
                                      "line {} to {} s",
                                      number, LONGEST_PATH_SECONDS, start, first_line, key.t));
      }
      return unexpected(fmt::format("line {}: a path lasts at most a day ({} s), and this time is {} s", number,
                                    LONGEST_PATH_SECONDS, key.t));
    }
    // A time that is not a number is never later than another.
    if (!path.keyframes.empty() && !(key.t > path.keyframes.back().t)) {
      return unexpected(fmt::format("line {}: times must increase", number));
    }
    if (path.keyframes.empty()) first_line = number;
    path.keyframes.push_back(key);
  }
  if (path.keyframes.size() < 2) return unexpected(std::string("a path needs at least two keyframes"));
  return path;
}

render::Camera CameraPath::sample(float t) const {
  const std::vector<Keyframe>& k = keyframes;
  const std::size_t n = k.size();
  t = std::clamp(t, k.front().t, k.back().t);
  // The keyframes at or before t.
  const auto at_or_before = static_cast<std::size_t>(
      std::partition_point(k.begin(), k.end(), [t](const Keyframe& key) { return key.t <= t; }) - k.begin());
  const std::size_t e = std::clamp<std::size_t>(at_or_before, 1, n - 1);
  const Keyframe& p0 = k[e >= 2 ? e - 2 : 0];
  const Keyframe& p1 = k[e - 1];
  const Keyframe& p2 = k[e];
  const Keyframe& p3 = k[std::min(e + 1, n - 1)];
  const float u = (t - p1.t) / (p2.t - p1.t);

  float position[3], look_at[3];
  for (int c = 0; c < 3; ++c) {
    position[c] = catmull_rom(p0.position[c], p1.position[c], p2.position[c], p3.position[c], u);
    look_at[c] = catmull_rom(p0.look_at[c], p1.look_at[c], p2.look_at[c], p3.look_at[c], u);
  }

  render::Camera camera;
  camera.position = glm::vec3(position[0], position[1], position[2]);
  camera.fov_y = PATH_FOV;
  camera.near = PATH_NEAR;
  const float dx = look_at[0] - position[0], dy = look_at[1] - position[1], dz = look_at[2] - position[2];
  const float inverse = 1.0f / std::sqrt(dx * dx + dy * dy + dz * dz);
  if (std::isfinite(inverse) && inverse > 0.0f) {
    camera.yaw = std::atan2(-dx * inverse, -dz * inverse);
    camera.pitch = std::asin(std::clamp(dy * inverse, -1.0f, 1.0f));
  }
  return camera;
}

}  // namespace tarnwick::viewer::paths::camera_path
