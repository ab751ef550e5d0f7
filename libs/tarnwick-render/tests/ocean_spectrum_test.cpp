// The sea state on the host: the spectrum's constants and slope table
// against a double-precision evaluation of the same formulas, the blend of
// descriptions, the sea wind's slow follow and the wave uniform's clock.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/ocean/waves.h"

namespace tarnwick::render::ocean {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double G = 9.81;

// The spectrum again, in double.
struct Reference {
  double kp, omega, alpha_p, alpha_m, gamma, sigma, cp, swell_level, swell_peak;
};

double jonswap(double w, double peak, double enhancement) {
  if (w <= 0.0) return 0.0;
  const double width = w <= peak ? 0.07 : 0.09;
  const double r = std::exp(-(w - peak) * (w - peak) / (2.0 * width * width * peak * peak));
  return std::pow(enhancement, r) * std::exp(-1.25 * std::pow(peak / w, 4.0)) / std::pow(w, 5.0);
}

Reference reference(const SeaState& s) {
  Reference r{};
  const double u = std::max<double>(s.wind_speed, 0.3);
  const double f = std::max<double>(s.fetch, 1.0);
  const double x = G * f / (u * u);
  r.omega = std::min(0.84 * std::pow(std::tanh(std::pow(x / 22000.0, 0.4)), -0.75), 5.0);
  r.gamma = r.omega < 1.0 ? 1.7 : 1.7 + 6.0 * std::log10(r.omega);
  r.sigma = 0.08 * (1.0 + 4.0 / std::pow(r.omega, 3.0));
  r.kp = G * r.omega * r.omega / (u * u);
  r.cp = std::sqrt(G / r.kp);
  r.alpha_p = 0.006 * std::pow(r.omega, 0.55);
  const double z0 = 3.7e-5 * u * u / G * std::pow(u / r.cp, 0.9);
  const double ustar = 0.41 * u / std::log(10.0 / z0);
  const double ratio = ustar / 0.23;
  r.alpha_m = std::max(ratio < 1.0 ? 0.01 * (1.0 + std::log(ratio)) : 0.01 * (1.0 + 3.0 * std::log(ratio)), 0.0);
  r.swell_peak = 2.0 * PI / std::max<double>(s.swell_period, 1.0);
  const double low = 0.3 * r.swell_peak;
  const double step = (12.0 - 0.3) * r.swell_peak / 4000.0;
  double integral = 0.0;
  for (int i = 0; i < 4000; ++i) integral += jonswap(low + (i + 0.5) * step, r.swell_peak, 6.0) * step;
  r.swell_level = std::pow(s.swell_height / 4.0, 2.0) / integral;
  return r;
}

double curvature(const Reference& r, double k) {
  const double c = std::sqrt(G / k);
  const double root = std::sqrt(k / r.kp);
  const double cutoff = std::exp(-1.25 * std::min(std::pow(r.kp / k, 2.0), 80.0));
  const double peak = cutoff * std::pow(r.gamma, std::exp(-(root - 1.0) * (root - 1.0) / (2.0 * r.sigma * r.sigma))) *
                      std::exp(-r.omega / std::sqrt(10.0) * (root - 1.0));
  const double ripples = std::exp(-0.25 * std::pow(k / 370.0 - 1.0, 2.0));
  return 0.5 * r.alpha_p * r.cp / c * peak + 0.5 * r.alpha_m * 0.23 / c * ripples * cutoff;
}

SeaState state(float wind, float fetch, float height, float period) {
  return SeaState{wind, 0.7f, fetch, height, period, -2.0f};
}

void expect_close(double got, double want, double relative, const char* what) {
  EXPECT_NEAR(got, want, relative * std::abs(want) + 1e-12) << what;
}

TEST(SeaSpectrum, ConstantsMatchTheFormulasInDouble) {
  const SeaState cases[] = {
      state(10.0f, 100000.0f, 1.0f, 10.0f),  // a fresh breeze over open water
      state(0.0f, 30000.0f, 0.0f, 8.0f),     // calm: the wind floor, no swell
      state(25.0f, 500.0f, 3.0f, 0.5f),      // a gale over a short fetch; the period floor
      state(4.0f, std::nanf(""), 0.4f, 14.0f),  // fetch that is not a number counts as 1 m
  };
  for (const SeaState& s : cases) {
    SCOPED_TRACE(::testing::Message() << s.wind_speed << " m/s, fetch " << s.fetch);
    const SpectrumConstants c = spectrum::constants(s);
    SeaState floored = s;
    if (std::isnan(floored.fetch)) floored.fetch = 1.0f;
    const Reference r = reference(floored);
    expect_close(c.inverse_wave_age, r.omega, 1e-5, "Omega");
    expect_close(c.peak_wavenumber, r.kp, 1e-5, "k_p");
    expect_close(c.peak_speed, r.cp, 1e-5, "c_p");
    expect_close(c.sharpening, r.gamma, 1e-5, "gamma");
    expect_close(c.width, r.sigma, 1e-5, "sigma");
    expect_close(c.long_level, r.alpha_p, 1e-5, "alpha_p");
    expect_close(c.short_level, r.alpha_m, 1e-4, "alpha_m");
    expect_close(c.swell_peak, r.swell_peak, 1e-6, "omega_p");
    expect_close(c.swell_level, r.swell_level, 1e-4, "swell level");
    EXPECT_EQ(c.wind_direction, s.wind_direction);
    EXPECT_EQ(c.swell_direction, s.swell_direction);
  }
  // A calm still has the 0.3 m/s floor; no swell height, no swell.
  EXPECT_EQ(spectrum::constants(state(0.0f, 30000.0f, 0.0f, 8.0f)).peak_wavenumber,
            spectrum::constants(state(0.3f, 30000.0f, 0.0f, 8.0f)).peak_wavenumber);
  EXPECT_EQ(spectrum::constants(state(5.0f, 30000.0f, 0.0f, 8.0f)).swell_level, 0.0f);
}

TEST(SeaSpectrum, SlopeTableMatchesTheWalkInDouble) {
  for (const SeaState& s : {state(10.0f, 100000.0f, 1.0f, 10.0f), state(2.0f, 5000.0f, 0.0f, 9.0f)}) {
    const auto table = spectrum::unresolved_slopes(spectrum::constants(s));
    const Reference r = reference(s);
    const double top = std::log10(2000.0);
    const double step = (top + 2.0) / 4000.0;
    std::array<double, 32> want{};
    double sum = 0.0;
    int i = 31;
    for (int l = 0; l <= 4000; ++l) {
      const double lk = top - l * step;
      while (i >= 0 && lk <= -2.0 + i * 5.0 / 31.0) want[i--] = sum;
      const double k = std::pow(10.0, lk);
      sum += curvature(r, k) / k * k * std::log(10.0) * step;
    }
    for (; i >= 0; --i) want[i] = sum;
    for (int e = 0; e < 32; ++e) EXPECT_NEAR(table[e], want[e], 1e-3 * want[0] + 1e-9) << "entry " << e;
    // Shorter waves only ever add: the table falls from the longest.
    for (int e = 1; e < 32; ++e) EXPECT_LE(table[e], table[e - 1]);
    EXPECT_GT(table[0], table[31]);
  }
}

TEST(SeaSpectrum, DescriptionsBlendWithTheSwellTurningTheShortWay) {
  OceanPreset a;
  OceanPreset b;
  a.swell_from = 350.0f;
  b.swell_from = 10.0f;
  b.swell_height = 2.0f;
  a.absorption = {0.2f, 0.1f, 0.0f};
  b.absorption = {0.4f, 0.3f, 0.2f};
  struct Case {
    float s;
    float from;
  };
  for (const Case c : {Case{0.0f, 350.0f}, Case{0.25f, 355.0f}, Case{0.5f, 0.0f}, Case{0.75f, 5.0f}, Case{1.0f, 10.0f}}) {
    const OceanPreset p = spectrum::blended(a, b, c.s);
    EXPECT_NEAR(p.swell_from, c.from, 1e-3f) << c.s;
    EXPECT_NEAR(p.swell_height, a.swell_height + (2.0f - a.swell_height) * c.s, 1e-5f);
    EXPECT_NEAR(p.absorption.y, 0.1f + 0.2f * c.s, 1e-6f);
  }
  // The other way round it also passes north.
  EXPECT_NEAR(spectrum::blended(b, a, 0.5f).swell_from, 0.0f, 1e-3f);

  spectrum::Ocean ocean;
  ocean.current = ocean.target = ocean.start = a;
  const clouds::WeatherPreset weather;
  // Duration 0: in force in the same frame.
  spectrum::set_description(ocean, b, 0.0f);
  EXPECT_EQ(ocean.current, b);
  spectrum::advance(ocean, weather, 0.016f);
  EXPECT_EQ(ocean.current, b);
  // A negative time counts as 0.
  spectrum::set_description(ocean, a, -4.0f);
  EXPECT_EQ(ocean.current, a);
  // Ten seconds: smoothstep from the present description.
  spectrum::set_description(ocean, b, 10.0f);
  EXPECT_EQ(ocean.current, a);
  spectrum::advance(ocean, weather, 5.0f);
  EXPECT_NEAR(ocean.current.swell_from, 0.0f, 1e-3f);
  spectrum::advance(ocean, weather, 6.0f);
  EXPECT_EQ(ocean.current, b);
}

TEST(SeaSpectrum, SeaWindFollowsTheWeatherOverAMinuteTheShortWay) {
  clouds::WeatherPreset weather;
  weather.wind_speed = 10.0f;
  weather.wind_from = 270.0f;  // from the west: blowing east, +x
  spectrum::SeaWind wind;
  spectrum::follow_wind(wind, weather, 1.0f);
  EXPECT_TRUE(wind.set);
  EXPECT_NEAR(wind.speed, 5.0f, 1e-5f);  // half the weather's
  EXPECT_NEAR(wind.direction, 0.0f, 1e-5f);

  // Turn 170 degrees and double: from 100 degrees the wind blows towards
  // -170 degrees (west, a little north); after 60 s, 63 % of the change,
  // turned through north (negative angles) rather than south.
  weather.wind_from = 100.0f;
  weather.wind_speed = 20.0f;
  const float turn = 170.0f * std::numbers::pi_v<float> / 180.0f;
  float largest = -1.0f;
  for (int i = 0; i < 60; ++i) {
    spectrum::follow_wind(wind, weather, 1.0f);
    largest = std::max(largest, wind.direction);
  }
  const double share = 1.0 - std::exp(-1.0);
  EXPECT_NEAR(wind.speed, 5.0 + 5.0 * share, 1e-3);
  EXPECT_NEAR(wind.direction, -turn * share, 1e-3);
  EXPECT_LE(largest, 0.0f);
  // A calm weather leaves a still sea wind, which the constants floor.
  spectrum::SeaWind calm;
  weather.wind_speed = 0.0f;
  spectrum::follow_wind(calm, weather, 0.0f);
  EXPECT_EQ(calm.speed, 0.0f);
}

TEST(SeaSpectrum, ConstantsAreRedrawnOnlyWhenTheStateChangesAndTheClockRepeats) {
  waves::SeaClock clock;
  OceanParams params;
  const SeaState s = state(8.0f, 50000.0f, 1.0f, 9.0f);
  EXPECT_TRUE(waves::advance_params(clock, params, s, 0.016f));
  EXPECT_EQ(params.wind.x, spectrum::constants(s).peak_wavenumber);
  EXPECT_EQ(params.shape.w, spectrum::constants(s).peak_speed);
  EXPECT_EQ(params.swell.x, spectrum::constants(s).swell_level);
  EXPECT_EQ(params.seed, 24301u);
  EXPECT_EQ(params.sizes, glm::vec4(1000.0f, 128.0f, 17.0f, 0.0f));
  int drawn = 0;
  for (int i = 0; i < 100; ++i) drawn += waves::advance_params(clock, params, s, 0.016f);
  EXPECT_EQ(drawn, 0);
  // A changed state waits for 0.25 s since the last drawing.
  SeaState windier = s;
  windier.wind_speed = 9.0f;
  waves::SeaClock fresh;
  waves::advance_params(fresh, params, s, 0.0f);
  EXPECT_FALSE(waves::advance_params(fresh, params, windier, 0.2f));
  EXPECT_TRUE(waves::advance_params(fresh, params, windier, 0.05f));
  EXPECT_EQ(params.wind.x, spectrum::constants(windier).peak_wavenumber);

  // The clock's share of its 1000 s repeat wraps to 0.
  waves::SeaClock repeat;
  waves::advance_params(repeat, params, s, 999.5f);
  EXPECT_NEAR(params.motion.x, 0.9995f, 1e-6f);
  waves::advance_params(repeat, params, s, 0.5f);
  EXPECT_EQ(params.motion.x, 0.0f);
  waves::advance_params(repeat, params, s, -3.0f);  // time never runs back
  EXPECT_EQ(params.motion.x, 0.0f);
}

TEST(SeaSpectrum, OceanUpdatesTheSlopeTableOnlyOnChange) {
  spectrum::Ocean ocean;
  clouds::WeatherPreset weather;
  const SeaState first = spectrum::advance(ocean, weather, 0.016f);
  EXPECT_TRUE(ocean.slopes_made);
  EXPECT_EQ(ocean.slopes, spectrum::unresolved_slopes(spectrum::constants(first)));
  EXPECT_NEAR(first.fetch, 30000.0f, 1e-2f);
  // Swell from 100 degrees (east of south-east) travels west-north-west.
  const float b = (100.0f + 180.0f) * std::numbers::pi_v<float> / 180.0f;
  EXPECT_NEAR(first.swell_direction, std::atan2(-std::cos(b), std::sin(b)), 1e-6f);
  weather.wind_speed = 20.0f;
  spectrum::advance(ocean, weather, 0.1f);
  EXPECT_EQ(ocean.slope_state, first);  // too soon
  const SeaState later = spectrum::advance(ocean, weather, 0.2f);
  EXPECT_EQ(ocean.slope_state, later);
}

}  // namespace
}  // namespace tarnwick::render::ocean
