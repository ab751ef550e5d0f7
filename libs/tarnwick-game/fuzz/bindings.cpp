// Bindings read from any text evaluate to finite actions, whatever the
// controls hold.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "tarnwick/game/input.h"

using namespace tarnwick::game;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto bindings = input::parse_bindings(input);
  if (!bindings) {
    if (bindings.error().line == 0) std::abort();
    return 0;
  }
  input::InputState state;
  const float values[] = {1.0f, -0.7f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -3e38f, 0.2f};
  std::size_t i = 0;
  for (const auto& binding : bindings->lines) {
    const float v = values[i++ % std::size(values)];
    if (input::is_motion_control(binding.device, binding.control)) state.add_control(binding.device, binding.control, v);
    else state.set_control(binding.device, binding.control, v);
  }
  for (float motion_time : {0.0f, 1e-30f, 1.0f / 60}) {
    const auto actions = bindings->evaluate(state, motion_time);
    for (const auto& [name, value] : actions.values) {
      if (!std::isfinite(value) || value == 0.0f) std::abort();
    }
  }
  return 0;
}
