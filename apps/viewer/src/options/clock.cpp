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

std::optional<float> parse_clock_time(std::string_view text) {
  float hours = 0.0f;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const auto h = text::numbers::parse_f32(text.substr(0, colon));
    const auto m = text::numbers::parse_f32(text.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    hours = *h + *m / 60.0f;
  } else {
    const auto h = text::numbers::parse_f32(text);
    if (!h) return std::nullopt;
    hours = *h;
  }
  // NaN fails both comparisons.
  if (!(hours >= 0.0f && hours <= 24.0f)) return std::nullopt;
  return hours;
}

}  // namespace tarnwick::viewer::options
