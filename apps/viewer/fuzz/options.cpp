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
  // Starts with one empty argument, so n NUL bytes give n + 1 arguments: `a`, NUL, NUL, `b` reads
  // as "a", "" and "b", and an empty input as a single "".
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto parsed = tarnwick::viewer::options::parse_options(args);
  if (!parsed) {
    check(!parsed.error().empty());
    return 0;
  }
  const float length = std::sqrt(parsed->sky.sun_direction.x * parsed->sky.sun_direction.x +
                                 parsed->sky.sun_direction.y * parsed->sky.sun_direction.y +
                                 parsed->sky.sun_direction.z * parsed->sky.sun_direction.z);
  // The sun's direction must come out at unit length within 0.001; a NaN fails as well, since its
  // comparison is false.
  check(std::fabs(length - 1.0f) < 1e-3f);
  check(parsed->geometry_budget % tarnwick::viewer::options::MEBIBYTE == 0);
  // Both ends count, so an hour of 24 passes as well as 0.
  if (parsed->clock) check(parsed->clock->hour >= 0.0f && parsed->clock->hour <= 24.0f);
  // No value that means nothing gets through.
  if (parsed->clock) check(parsed->clock->day_length == 0.0f || parsed->clock->day_length >= 1.0f);
  // Only NaN is ruled out for these two; an infinite value passes.
  check(!std::isnan(parsed->render.prefetch_radius) && !std::isnan(parsed->render.speck_texels));
  if (parsed->bob) {
    const auto& bob = *parsed->bob;
    check(std::isfinite(bob.x) && std::isfinite(bob.z) && std::isfinite(bob.radius) && bob.radius >= 0.0f &&
          std::isfinite(bob.height) && std::isfinite(bob.amplitude));
  }
  // Written as `>=` so that NaN fails along with negatives, while an infinite radius passes.
  if (parsed->instances_near) check(parsed->instances_near->radius >= 0.0f);
  for (const auto& placed : parsed->effects) {
    for (float x : placed.position) check(std::isfinite(x));
  }
  // A tap may start and end at the same moment, but not end before it starts.
  for (const auto& tap : parsed->taps) check(std::isfinite(tap.from) && std::isfinite(tap.to) && tap.from <= tap.to);
  for (const auto& run : parsed->ui_runs) check(std::isfinite(run.at));
  // Holds are not checked for being finite, only for order and a key; a NaN at either end still
  // fails the comparison.
  for (const auto& hold : parsed->holds) check(hold.from <= hold.to && !hold.key.empty());
  for (const auto& press : parsed->presses) check(!press.action.empty());
  const float reach = tarnwick::viewer::options::FARTHEST;
  if (parsed->sea_level) check(std::fabs(*parsed->sea_level) <= reach);
  for (const auto& pond : parsed->ponds) {
    // Strict on both axes, so a pond without width or depth must have been refused by the parser.
    check(pond.x0 < pond.x1 && pond.z0 < pond.z1);
    for (float x : {pond.x0, pond.z0, pond.x1, pond.z1, pond.level}) check(std::fabs(x) <= reach);
  }
  // Mouse steps may be negative or zero; they need only be finite.
  for (const auto& step : parsed->mouse_moves) check(std::isfinite(step.pixels));
  for (const auto& step : parsed->mouse_downs) check(std::isfinite(step.pixels));
  return 0;
}
