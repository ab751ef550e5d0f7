// A controller's reports come from a device: any bytes must decode without
// fault, for every family and bus, into values within their ranges.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sony.h"

namespace {

using namespace tarnwick::viewer::devices::sony;

void check_range(float v, float low, float high) {
  if (!(v >= low && v <= high)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> report(data, size);
  for (ControllerFamily family : {ControllerFamily::DualShock4, ControllerFamily::DualSense}) {
    for (bool bluetooth : {false, true}) {
      const auto values = decode_report(family, bluetooth, report);
      if (!values) continue;
      if (size < 10) __builtin_trap();  // an id and at least nine data bytes
      for (float stick : {values->left_x, values->left_y, values->right_x, values->right_y}) check_range(stick, -1, 1);
      check_range(values->l2, 0, 1);
      check_range(values->r2, 0, 1);
      if (values->hat > 15 || values->face > 15 || (values->buttons & 0x0C) != 0) __builtin_trap();

      tarnwick::game::input::InputState input;
      write_controls(*values, input);
      if (input.value_count() > 20) __builtin_trap();
      for (auto name : {"left_x", "left_y", "right_x", "right_y", "l2", "r2", "up", "down", "left", "right"}) {
        check_range(input.value(tarnwick::game::input::InputDevice::Gamepad, name), -1, 1);
      }
    }
  }
  return 0;
}
