// The command line and game.txt's run words come from outside the program:
// any arguments must parse to a record or to a one-line message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

// The input is the arguments separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto parsed = tarnwick::viewer::desktop::parse_options(args);
  if (!parsed) {
    check(!parsed.error().empty());
    return 0;
  }
  const float length = std::sqrt(parsed->sky.sun_direction.x * parsed->sky.sun_direction.x +
                                 parsed->sky.sun_direction.y * parsed->sky.sun_direction.y +
                                 parsed->sky.sun_direction.z * parsed->sky.sun_direction.z);
  check(std::fabs(length - 1.0f) < 1e-3f);
  check(parsed->geometry_budget % tarnwick::viewer::desktop::MEBIBYTE == 0);
  if (parsed->clock) check(parsed->clock->hour >= 0.0f && parsed->clock->hour <= 24.0f);
  return 0;
}
