// Flyover path files and the texts of --tap come from outside the program:
// any bytes must read as a path (and sample anywhere along it) or give one
// message, and any text must make a tap.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "camera_path.h"
#include "timelines.h"

namespace {

using namespace tarnwick::viewer;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool modest(const paths::camera_path::Keyframe& k) {
  for (int c = 0; c < 3; ++c) {
    if (!(std::fabs(k.position[c]) < 1e30f) || !(std::fabs(k.look_at[c]) < 1e30f)) return false;
  }
  return true;
}

void check_path(std::string_view text) {
  auto path = paths::camera_path::CameraPath::parse(text);
  if (!path) {
    check(!path.error().empty());
    return;
  }
  const auto& keys = path->keyframes;
  check(keys.size() >= 2);
  for (std::size_t i = 1; i < keys.size(); ++i) check(keys[i].t > keys[i - 1].t);
  // Finite times, and a flyover of at most a day.
  for (const auto& key : keys) check(std::isfinite(key.t));
  check(keys.back().t - std::min(keys.front().t, 0.0f) <= 86'400.0f);

  constexpr float inf = std::numeric_limits<float>::infinity();
  for (float t : {keys.front().t, keys.back().t, 0.5f * keys.front().t + 0.5f * keys.back().t, -inf, inf,
                  std::numeric_limits<float>::quiet_NaN()}) {
    const tarnwick::render::Camera camera = path->sample(t);
    check(camera.fov_y == paths::camera_path::PATH_FOV && camera.near == paths::camera_path::PATH_NEAR);
  }
  // At the first keyframe the camera stands on it.
  if (modest(keys[0]) && modest(keys[1]) && (keys.size() < 3 || modest(keys[2]))) {
    const tarnwick::render::Camera first = path->sample(keys.front().t);
    for (int c = 0; c < 3; ++c) check(first.position[c] == keys[0].position[c]);
  }
}

void check_tap(const std::string& text) {
  const app::TapAction action = app::read_tap(text);
  check((action.kind == app::TapKind::Quit) == (text == "quit"));
  if (action.kind == app::TapKind::Mouse || action.kind == app::TapKind::Place) check(action.name.empty());
  if (action.kind == app::TapKind::Key) check(text.starts_with("key:") && action.name == text.substr(4));
  if (action.kind == app::TapKind::Shot) check(text.starts_with("shot:") && action.name == text.substr(5));

  // Held from 1 to 2 s and crossed by frames of every kind.
  const std::vector<options::Tap> taps = {{text, 1.0f, 2.0f}};
  const std::vector<options::UiRun> runs = {{text, 1.0f}};
  for (const auto& [old, now] : {std::pair{0.0f, 1.5f}, {1.5f, 1.5f}, {1.5f, 2.5f}, {0.0f, 3.0f}}) {
    const app::AutomationEffects effects = app::automation_effects(old, now, runs, taps);
    check(!effects.tap_down || !effects.controls.empty());
    check(effects.controls.size() <= 1 && effects.mouse.size() <= 1 && effects.truck_places.size() <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_path(text);
  check_tap(text);
  return 0;
}
