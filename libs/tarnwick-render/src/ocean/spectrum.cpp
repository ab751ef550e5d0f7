/*
 * Carries the state of the sea from frame to frame and computes its wave spectrum. encode_frame
 * calls update, which rebuilds the waves if their size changed and then lets advance blend the
 * preset, ease the wind and refresh the slope table when due. The resulting SeaState is written to
 * the wave parameters before the wave passes are encoded. constants condenses a SeaState into the
 * numbers that the spectrum functions share.
 */
#include "tarnwick/render/ocean/spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnwick::render::ocean::spectrum {

namespace {

constexpr float PI = std::numbers::pi_v<float>;
constexpr float RADIANS = PI / 180.0f;

// x mod m, made non-negative.
float positive_mod(float x, float m) {
  // fmod keeps the sign of x: -30 mod 360 comes out as -30 and is lifted to 330.
  const float r = std::fmod(x, m);
  return r < 0.0f ? r + m : r;
}

}  // namespace

Ocean make(const gpu::GpuContext& context, const OceanPreset& preset, std::uint32_t size) {
  Ocean o;
  o.waves = waves::build(context, size);
  // With all three equal, advance keeps the look steady until set_description is called.
  o.current = preset;
  o.target = preset;
  o.start = preset;
  return o;
}

void set_description(Ocean& ocean, const OceanPreset& preset, float seconds) {
  // Starts from the look now shown, not from the old target, so a change in the middle of a blend
  // does not jump.
  ocean.start = ocean.current;
  ocean.target = preset;
  ocean.blend_elapsed = 0.0f;
  ocean.blend_duration = std::max(seconds, 0.0f);
  // The negated test also takes NaN seconds as an immediate change.
  if (!(ocean.blend_duration > 0.0f)) ocean.current = preset;
}

OceanPreset blended(const OceanPreset& start, const OceanPreset& target, float s) {
  const auto mix = [s](float a, float b) { return a + (b - a) * s; };
  OceanPreset p;
  for (int i = 0; i < 3; ++i) {
    p.absorption[i] = mix(start.absorption[i], target.absorption[i]);
    p.scattering[i] = mix(start.scattering[i], target.scattering[i]);
  }
  p.turbidity = mix(start.turbidity, target.turbidity);
  p.foam = mix(start.foam, target.foam);
  p.choppiness = mix(start.choppiness, target.choppiness);
  p.swell_height = mix(start.swell_height, target.swell_height);
  p.swell_period = mix(start.swell_period, target.swell_period);
  p.fetch = mix(start.fetch, target.fetch);
  // Finds the shorter way round. From 350 to 10 the sum is 200, so the turn is +20 and not -340;
  // halfway, s = 0.5 gives 360, which wraps to 0.
  const float d = positive_mod(target.swell_from - start.swell_from + 540.0f, 360.0f);
  p.swell_from = positive_mod((d - 180.0f) * s + start.swell_from, 360.0f);
  return p;
}

void follow_wind(SeaWind& wind, const clouds::WeatherPreset& weather, float dt) {
  // The weather says where the wind comes from; half a turn more gives where it blows to. With
  // east at +x and north at -z, a wind from 270 blows towards +x.
  const float a = (weather.wind_from + 180.0f) * RADIANS;
  const float x = std::sin(a) * weather.wind_speed;
  const float z = -std::cos(a) * weather.wind_speed;
  const float raw_speed = 0.5f * std::sqrt(x * x + z * z);
  const float raw_direction = std::atan2(z, x);
  // The first call takes the wind as it is, so the sea does not build up from calm.
  if (!wind.set) {
    wind = SeaWind{raw_speed, raw_direction, true};
    return;
  }
  // The exponential makes the easing independent of frame rate: two half steps cover as much as
  // one whole. A negative dt moves nothing.
  const float k = 1.0f - std::exp(-std::max(dt, 0.0f) / WIND_FOLLOW_SECONDS);
  wind.speed += k * (raw_speed - wind.speed);
  // Brings the difference into half a turn either way, so the wind turns by the shorter side. The
  // stored direction itself is not wrapped.
  const float w = positive_mod(raw_direction - wind.direction + PI, 2.0f * PI) - PI;
  wind.direction += k * w;
}

SeaState sea_state(const SeaWind& wind, const OceanPreset& description) {
  const float b = (description.swell_from + 180.0f) * RADIANS;
  // Fetch goes from kilometres to metres here, and the swell's compass angle becomes a heading in
  // radians like the wind's.
  return SeaState{wind.speed,
                  wind.direction,
                  description.fetch * 1000.0f,
                  description.swell_height,
                  description.swell_period,
                  std::atan2(-std::cos(b), std::sin(b))};
}

SeaState advance(Ocean& ocean, const clouds::WeatherPreset& weather, float dt) {
  if (ocean.blend_duration > 0.0f && ocean.blend_elapsed < ocean.blend_duration) {
    ocean.blend_elapsed += dt;
    const float t = std::clamp(ocean.blend_elapsed / ocean.blend_duration, 0.0f, 1.0f);
    // Smoothstep starts and ends the blend gently: a quarter of the time gives about 0.16 of the
    // change.
    ocean.current = blended(ocean.start, ocean.target, t * t * (3.0f - 2.0f * t));
  } else {
    ocean.current = ocean.target;
  }
  follow_wind(ocean.wind, weather, dt);
  const SeaState state = sea_state(ocean.wind, ocean.current);
  ocean.slope_seconds += std::max(dt, 0.0f);
  // Building the table takes 4001 spectrum samples, so it waits out the interval and a real change
  // of state. The clock runs on while nothing changes, so a change after a long steady spell is
  // taken up at once.
  if (!ocean.slopes_made || (ocean.slope_seconds >= RECOMPUTE_SECONDS && !(state == ocean.slope_state))) {
    ocean.slopes = unresolved_slopes(constants(state));
    ocean.slope_state = state;
    ocean.slopes_made = true;
    ocean.slope_seconds = 0.0f;
  }
  return state;
}

void update(Ocean& ocean, const gpu::GpuContext& context, const clouds::WeatherPreset& weather, float dt,
            std::uint32_t size) {
  if (ocean.waves.size != size) ocean.waves = waves::build(context, size);
  const SeaState state = advance(ocean, weather, dt);
  waves::write_params(ocean.waves, context, state, ocean.current, dt);
}

SpectrumConstants constants(const SeaState& state) {
  const float g = GRAVITY;
  // The floor keeps the divisions by u * u finite in a dead calm.
  const float u = std::max(state.wind_speed, 0.3f);
  const float f = std::isnan(state.fetch) ? 1.0f : std::max(state.fetch, 1.0f);
  const float x = g * f / (u * u);
  // Tends to 0.84 over a very long fetch, a fully grown sea, and is capped at 5 for a short one.
  const float omega = std::min(0.84f * std::pow(std::tanh(std::pow(x / 22000.0f, 0.4f)), -0.75f), 5.0f);
  SpectrumConstants c;
  c.inverse_wave_age = omega;
  c.sharpening = omega < 1.0f ? 1.7f : 1.7f + 6.0f * std::log10(omega);
  c.width = 0.08f * (1.0f + 4.0f / (omega * omega * omega));
  c.peak_wavenumber = g * omega * omega / (u * u);
  c.peak_speed = std::sqrt(g / c.peak_wavenumber);
  c.long_level = 0.006f * std::pow(omega, 0.55f);
  const float z0 = 3.7e-5f * u * u / g * std::pow(u / c.peak_speed, 0.9f);
  const float friction = 0.41f * u / std::log(10.0f / z0);
  const float r = friction / RIPPLE_SPEED;
  // The logarithm turns negative in light wind: r = 0.3 would give a level below zero, so it is
  // held at 0.
  c.short_level = std::max(r < 1.0f ? 0.01f * (1.0f + std::log(r)) : 0.01f * (1.0f + 3.0f * std::log(r)), 0.0f);
  c.wind_direction = state.wind_direction;

  c.swell_peak = 2.0f * PI / std::max(state.swell_period, 1.0f);
  const double low = 0.3 * c.swell_peak;
  const double step = (12.0 * c.swell_peak - low) / 4000.0;
  double integral = 0.0;
  for (int i = 0; i < 4000; ++i) {
    const double w = low + (i + 0.5) * step;
    integral += jonswap_shape(static_cast<float>(w), c.swell_peak, SWELL_PEAK_ENHANCEMENT);
  }
  integral *= step;
  // Significant wave height is four standard deviations, so (height / 4) squared is the variance
  // wanted. Dividing by the summed shape scales the swell to it; height 1.5 asks for about 0.14.
  const double h = state.swell_height / 4.0;
  c.swell_level = integral > 0.0 ? static_cast<float>(h * h / integral) : 0.0f;
  c.swell_direction = state.swell_direction;
  return c;
}

float wind_curvature(const SpectrumConstants& c, float k) {
  // Written as a negation so that NaN is turned away along with zero and negative wavenumbers.
  if (!(k > 0.0f)) return 0.0f;
  const float g = GRAVITY;
  const float speed = std::sqrt(g / k);
  const float root = std::sqrt(k / c.peak_wavenumber);
  const float ratio = c.peak_wavenumber / k;
  const float cutoff = std::exp(-1.25f * std::min(ratio * ratio, 80.0f));
  const float sharpening = std::exp(-(root - 1.0f) * (root - 1.0f) / (2.0f * c.width * c.width));
  const float peak = cutoff * std::pow(c.sharpening, sharpening) *
                     std::exp(-c.inverse_wave_age / std::sqrt(10.0f) * (root - 1.0f));
  const float long_waves = 0.5f * c.long_level * c.peak_speed / speed * peak;
  const float q = k / RIPPLE_WAVENUMBER - 1.0f;
  const float ripples = std::exp(-0.25f * q * q);
  const float short_waves = 0.5f * c.short_level * RIPPLE_SPEED / speed * ripples * cutoff;
  return long_waves + short_waves;
}

// Gives the shape without a level; constants sums it over frequency to find the factor for the
// wanted height.
float jonswap_shape(float omega, float peak, float enhancement) {
  if (!(omega > 0.0f)) return 0.0f;
  const float width = omega <= peak ? 0.07f : 0.09f;
  const float d = omega - peak;
  const float r = std::exp(-d * d / (2.0f * width * width * peak * peak));
  const float p = peak / omega;
  return std::pow(enhancement, r) * std::exp(-1.25f * p * p * p * p) / std::pow(omega, 5.0f);
}

float banner_spread(float ratio) {
  float beta;
  if (ratio < 0.95f) {
    beta = 2.61f * std::pow(ratio, 1.3f);
  } else if (ratio < 1.6f) {
    beta = 2.28f * std::pow(ratio, -1.3f);
  } else {
    beta = std::pow(10.0f, -0.4f + 0.8393f * std::exp(-0.567f * std::log(ratio * ratio)));
  }
  // The floor keeps spread from dividing zero by zero when the ratio is tiny.
  return std::max(beta, 0.01f);
}

float spread(float beta, float angle) {
  const float sech = 1.0f / std::cosh(beta * angle);
  // The tanh factor makes the spread sum to 1 over a full circle, so it shares out energy by
  // direction without adding any.
  return beta / (2.0f * std::tanh(beta * PI)) * sech * sech;
}

// Brings an angle into -pi to pi, as spread peaks at zero alone: 3 pi / 2 becomes -pi / 2.
float wrap_angle(float a) { return a + PI - 2.0f * PI * std::floor((a + PI) / (2.0f * PI)) - PI; }

float directional_spectrum(const SpectrumConstants& c, glm::vec2 k) {
  const float length = std::sqrt(k.x * k.x + k.y * k.y);
  if (length < 1.0e-6f) return 0.0f;
  const float g = GRAVITY;
  const float omega = std::sqrt(g * length);
  const float theta = std::atan2(k.y, k.x);
  const float omega_peak = std::sqrt(g * c.peak_wavenumber);
  const float k4 = length * length * length * length;
  const float wind_sea = wind_curvature(c, length) / k4 *
                         spread(banner_spread(omega / omega_peak), wrap_angle(theta - c.wind_direction));
  // g / (2 omega) turns a density per frequency into one per wavenumber in deep water, and
  // dividing by length spreads it over the wavenumber plane.
  const float swell = c.swell_level * jonswap_shape(omega, c.swell_peak, SWELL_PEAK_ENHANCEMENT) *
                      spread(SWELL_SPREAD, wrap_angle(theta - c.swell_direction)) * (g / (2.0f * omega)) / length;
  return wind_sea + swell;
}

// Entry i holds the wind sea's slope variance from wavenumber 10^(SLOPE_START + i * SLOPE_STEP) up
// to 2000. Summing downwards from the top fills all entries in one sweep; the swell is left out.
std::array<float, SLOPE_ENTRIES> unresolved_slopes(const SpectrumConstants& c) {
  std::array<float, SLOPE_ENTRIES> table{};
  const double top = std::log10(2000.0);
  const double step = (top - SLOPE_START) / 4000.0;
  double sum = 0.0;
  int i = static_cast<int>(SLOPE_ENTRIES) - 1;
  for (int l = 0; l <= 4000; ++l) {
    const double lk = top - l * step;
    while (i >= 0 && lk <= SLOPE_START + i * static_cast<double>(SLOPE_STEP)) {
      table[static_cast<std::size_t>(i)] = static_cast<float>(sum);
      --i;
    }
    const double k = std::pow(10.0, lk);
    const double dk = k * std::numbers::ln10 * step;
    sum += wind_curvature(c, static_cast<float>(k)) / k * dk;
  }
  // Rounding can leave the lowest entry unfilled after the last sample; it then gets the whole
  // sum.
  for (; i >= 0; --i) table[static_cast<std::size_t>(i)] = static_cast<float>(sum);
  return table;
}

void encode_frame(Ocean& ocean, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const clouds::WeatherPreset& weather, float dt, std::uint32_t size) {
  update(ocean, context, weather, dt, size);
  waves::encode(ocean.waves, encoder);
}

}  // namespace tarnwick::render::ocean::spectrum
