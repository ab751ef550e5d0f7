#include "clock.h"

#include <cmath>

#include "options.h"
#include "tarnwick/text/numbers.h"

namespace tarnwick::viewer::options {

render::sky::SkyLighting TimeOfDay::advance(float dt) {
  if (day_length > 0.0f) {
    const float h = hour + dt * 24.0f / day_length;
    const float days = std::floor(h / 24.0f);
    hour = h - 24.0f * days;
    float wrapped = std::fmod(days + (day - 1.0f), 365.0f);
    if (wrapped < 0.0f) wrapped += 365.0f;
    day = wrapped + 1.0f;
  }
  return render::sky::SkyLighting::at(sky, {day, hour}, {latitude, turn});
}

namespace {

// One part of a clock time: digits with at most one point, as a clock is
// read; a sign, an exponent or a word ("-1", "1e-45", "inf") reads as no
// time of day.
std::optional<float> clock_part(std::string_view text) {
  bool digits = false, point = false, nonzero = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
      nonzero = nonzero || c != '0';
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  const auto value = text::numbers::parse_f32(text);
  if (!value) return std::nullopt;
  // Written out in digits, a part below what a float holds in full would
  // still be taken for a time it is not.
  if (std::fpclassify(*value) == FP_SUBNORMAL || (*value == 0.0f && nonzero)) return std::nullopt;
  return *value;
}

}  // namespace

std::optional<float> parse_clock_time(std::string_view text) {
  float hours = 0.0f;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const auto h = clock_part(text.substr(0, colon));
    const auto m = clock_part(text.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    hours = *h + *m / 60.0f;
  } else {
    const auto h = clock_part(text);
    if (!h) return std::nullopt;
    hours = *h;
  }
  if (hours > 24.0f) return std::nullopt;
  return hours;
}

}  // namespace tarnwick::viewer::options
