/*
 * Checks, on the CPU alone, where sun_direction puts the sun, moon, pole and equinox, what light
 * SkyLighting::at makes of them, how snap_direction rounds, and what frame_constants fills in. The
 * axes are x east, y up and -z north; latitudes are in degrees, but the turn that follows them is
 * in radians. The lighting tests call sun_direction themselves to find hours and expected
 * directions, so when both groups fail, start with the SkyPositions ones. No state is shared: each
 * lighting test starts from a new base().
 */
#include "tarnwick/render/sky/mod.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>

namespace tarnwick::render::sky {
namespace {

constexpr float DEG = 0.017453292f;

void expect_near(glm::vec3 got, glm::vec3 want, float tolerance, const char* what) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

// Azimuth 0 is north (-z), 90 east (+x) and 180 south (+z). For example, direction(21.56, 180) is
// about (0, 0.367, 0.930).
glm::vec3 direction(float elevation_deg, float azimuth_deg) {
  const float e = elevation_deg * DEG, a = azimuth_deg * DEG;
  return {std::sin(a) * std::cos(e), std::sin(e), -std::cos(a) * std::cos(e)};
}

// Needs a vector of unit length, since asin takes y as the sine of the elevation.
float elevation_deg(glm::vec3 v) { return std::asin(v.y) / DEG; }

struct SunCase {
  const char* name;
  float day, hour, latitude;
  glm::vec3 sun;
};

TEST(SkyPositions, SunStandsWhereTheFormulasPutIt) {
  // Equinox day: a = pi/2, so the declination is 0.
  const float equinox_day = 81.25f;
  // At a summer solstice noon the sun stands 90 - latitude + 23.44 degrees up from the southern
  // horizon. At 45N that is 68.44, whose sine and cosine are the 0.930 and 0.368 below; on the
  // equator it is 113.44, past the zenith, so z turns negative.
  const SunCase cases[] = {
      {"summer solstice noon at 45N, due south", 172, 12, 45, {0.0f, 0.930f, 0.368f}},
      {"summer solstice 6h at 45N, north of east", 172, 6, 45, {0.918f, 0.281f, -0.281f}},
      {"summer solstice noon on the equator, north of the zenith", 172, 12, 0, {0.0f, 0.918f, -0.398f}},
      {"equinox noon on the equator, overhead", equinox_day, 12, 0, {0.0f, 1.0f, 0.0f}},
      {"equinox 18h on the equator, setting due west", equinox_day, 18, 0, {-1.0f, 0.0f, 0.0f}},
      {"summer solstice midnight at the north pole, 23.44 degrees up",
       172, 0, 90, direction(23.44f, 0.0f)},
      {"winter solstice noon at 45N, 21.56 degrees up due south", 355, 12, 45, direction(21.56f, 180.0f)},
  };
  for (const auto& c : cases) {
    const SkyPositions p = sun_direction({c.day, c.hour}, {c.latitude, 0.0f});
    // An error of 0.01 on a unit vector is about 0.57 degrees, which leaves room for the rounded
    // table; the length is held much tighter.
    expect_near(p.sun, c.sun, 0.01f, c.name);
    EXPECT_NEAR(glm::length(p.sun), 1.0f, 1e-5f) << c.name;
  }
}

TEST(SkyPositions, PoleAndEquinox) {
  const SkyPositions p = sun_direction({172, 12}, {45, 0});
  // The pole stands due north, as high as the latitude, so its y and z are the sine and negated
  // cosine of 45 degrees.
  expect_near(p.pole, {0.0f, 0.70710678f, -0.70710678f}, 1e-5f, "pole");
  expect_near(p.equinox, {-1.0f, 0.007f, 0.007f}, 0.01f, "equinox near due west");
  EXPECT_NEAR(glm::length(p.equinox), 1.0f, 1e-5f);
}

TEST(SkyPositions, MoonPhases) {
  // New moon at the start of day 6: unlit, and standing with the sun.
  const SkyPositions fresh = sun_direction({6, 0}, {45, 0});
  EXPECT_NEAR(fresh.moon_lit, 0.0f, 1e-6f);
  expect_near(fresh.moon, fresh.sun, 1e-5f, "new moon with the sun");
  // Half a synodic month later it is full and opposite the sun.
  const float half_month_days = 29.53059f / 2.0f;
  // Half a month is 14.765 days, which splits into day 6 + 14 = 20 and hour 0.765 x 24 = 18.37.
  const float day = 6.0f + std::floor(half_month_days);
  const float hour = (half_month_days - std::floor(half_month_days)) * 24.0f;
  const SkyPositions full = sun_direction({day, hour}, {0, 0});
  EXPECT_NEAR(full.moon_lit, 1.0f, 1e-4f);
  // A dot product within 0.02 of -1 lets the two stand up to about 11.5 degrees away from exactly
  // opposite.
  EXPECT_NEAR(glm::dot(full.moon, full.sun), -1.0f, 0.02f);
}

TEST(SkyPositions, TurnRotatesEveryVectorAboutUp) {
  const float turn = 0.7f;
  const SkyPositions still = sun_direction({120, 9.5f}, {30, 0});
  const SkyPositions turned = sun_direction({120, 9.5f}, {30, turn});
  // A positive turn carries +z towards +x, and so north towards -x. It leaves y alone, so no
  // elevation changes.
  const auto rotate = [&](glm::vec3 v) {
    return glm::vec3(v.x * std::cos(turn) + v.z * std::sin(turn), v.y, -v.x * std::sin(turn) + v.z * std::cos(turn));
  };
  expect_near(turned.sun, rotate(still.sun), 1e-5f, "sun");
  expect_near(turned.moon, rotate(still.moon), 1e-5f, "moon");
  expect_near(turned.pole, rotate(still.pole), 1e-5f, "pole");
  expect_near(turned.equinox, rotate(still.equinox), 1e-5f, "equinox");
  EXPECT_FLOAT_EQ(turned.moon_lit, still.moon_lit);
}

SkyLighting base() {
  SkyLighting b;
  // The star and moon amounts expected at night are fractions of this value: full stars are 0.002
  // x 100000 = 200.
  b.sun_illuminance = 100000.0f;
  b.sun_color = {1.0f, 0.9f, 0.8f};
  b.sky_intensity = 0.5f;
  b.gi_intensity = 0.25f;
  return b;
}

// On the equinox at the equator the sun's elevation is 90 degrees less the
// hour angle, so an hour picks an exact sun elevation.
float equator_hour_for_elevation(float elevation_deg) { return 12.0f + (90.0f - elevation_deg) / 15.0f; }

TEST(SkyLighting, DaylightKeepsTheBaseAndFillsTheSky) {
  const SkyLighting b = base();
  const SkyLighting s = SkyLighting::at(b, {172, 12}, {45, 0});
  EXPECT_FLOAT_EQ(s.sun_illuminance, b.sun_illuminance);
  EXPECT_EQ(s.sun_color, b.sun_color);
  EXPECT_FLOAT_EQ(s.sky_intensity, 0.5f);
  EXPECT_FLOAT_EQ(s.gi_intensity, 0.25f);
  EXPECT_FLOAT_EQ(s.daylight_illuminance, 100000.0f);
  EXPECT_FLOAT_EQ(s.night_sky, 12.0f);
  EXPECT_FLOAT_EQ(s.stars, 0.0f);
  EXPECT_NEAR(s.moon_radiance, 3000.0f, 0.01f);
  // Has to stop the test on failure, because the next check dereferences sun_disc.
  ASSERT_TRUE(s.sun_disc && s.moon_disc);
  // The tolerance is wider than half of snap_direction's 0.05 degree step, about 0.00044 radians,
  // so a snapped direction passes too.
  expect_near(s.sun_direction, *s.sun_disc, 1e-3f, "light follows the sun");
}

TEST(SkyLighting, TwilightAndNightTable) {
  struct Case {
    const char* name;
    float sun_elevation;
    float illuminance_fraction;  // of the base illuminance, -1 when checked otherwise
    float night;
  };
  const auto smooth = [](float x) { return x * x * (3.0f - 2.0f * x); };
  // Sunlight fades by smoothstep between -5 and -10 degrees. Night is 1 - smooth(c), where c =
  // (elevation + 14) / 8 is held to 0 to 1: at -7.5 degrees c is 0.8125 and night about 0.092,
  // which makes the stars 18.5 out of 200.
  const Case cases[] = {
      {"sun 5 degrees below: full light", -5.0f, 1.0f, 0.0f},
      {"sun 7.5 degrees below: half the fade", -7.5f, smooth(0.5f), 1.0f - smooth(0.8125f)},
      {"sun 10 degrees below: nothing from either body", -10.0f, 0.0f, 1.0f - smooth(0.5f)},
  };
  const SkyLighting b = base();
  for (const auto& c : cases) {
    const float day = 81.25f;  // equinox
    const SkyLighting s = SkyLighting::at(b, {day, equator_hour_for_elevation(c.sun_elevation)}, {0, 0});
    // Halfway through the fade the fraction changes by 0.3 per degree, so 2e-3 allows an elevation
    // error of less than 0.007 degrees.
    EXPECT_NEAR(s.sun_illuminance / b.sun_illuminance, c.illuminance_fraction, 2e-3f) << c.name;
    EXPECT_NEAR(s.stars, 0.002f * c.night * b.sun_illuminance, 0.3f) << c.name;
  }
}

// The evening hour at which the sun sinks to an elevation, found by bisection.
float evening_hour_for_elevation(float day, float latitude, float elevation) {
  float lo = 12.0f, hi = 24.0f;  // the sun sinks through the afternoon and evening
  for (int i = 0; i < 60; ++i) {
    const float mid = 0.5f * (lo + hi);
    // The sun stays above the elevation at lo and at or below it at hi, so the elevation asked for
    // must lie between those of noon and midnight. Sixty halvings go past what a float hour can
    // resolve.
    if (elevation_deg(sun_direction({day, mid}, {latitude, 0}).sun) > elevation) lo = mid; else hi = mid;
  }
  return 0.5f * (lo + hi);
}

TEST(SkyLighting, DeepTwilightWithTheMoonDownIsDark) {
  // Sun 12 degrees below the horizon just before new moon: the moon runs a
  // little ahead of the sun, so it has set already.
  const SkyLighting b = base();
  const float day = 5.0f;
  const float hour = evening_hour_for_elevation(day, 0, -12.0f);
  const SkyPositions p = sun_direction({day, hour}, {0, 0});
  ASSERT_NEAR(elevation_deg(p.sun), -12.0f, 1e-3f);
  ASSERT_LT(elevation_deg(p.moon), -4.0f);
  const SkyLighting s = SkyLighting::at(b, {day, hour}, {0, 0});
  EXPECT_EQ(s.sun_illuminance, 0.0f);
  // With the sun below -10 degrees the light already takes the moon's direction, even though its
  // illuminance is 0.
  expect_near(s.sun_direction, p.moon, 2e-3f, "the moon's direction");
  EXPECT_EQ(s.sun_color, b.sun_color * glm::vec3(1.0f, 0.97f, 0.92f));
  // The smoothstep of 0.25 is 0.15625, so n is 0.84375. The stars are then 168.75 and the moon's
  // radiance (0.03 - 0.0232875) x 100000 = 671.25.
  const float n = 1.0f - 0.25f * 0.25f * (3.0f - 0.5f);  // c = (-12 + 14) x 0.125
  EXPECT_NEAR(s.stars, 0.002f * n * b.sun_illuminance, 0.5f);
  EXPECT_NEAR(s.moon_radiance, (0.03f - 0.0276f * n) * b.sun_illuminance, 1.0f);
}

TEST(SkyLighting, FullMoonHighAtMidnightLightsTheScene) {
  const SkyLighting b = base();
  // Full moon at day 20, hour 18.37; six hours later it stands high.
  const SkyLighting s = SkyLighting::at(b, {21, 0.37f}, {0, 0});
  const SkyPositions p = sun_direction({21, 0.37f}, {0, 0});
  ASSERT_GT(elevation_deg(p.moon), 6.0f);
  // Below -14 degrees c is 0 and n is 1, so the stars and the moon's radiance sit at their end
  // values, 200 and 240.
  ASSERT_LT(elevation_deg(p.sun), -14.0f);
  EXPECT_NEAR(s.sun_illuminance, 4e-4f * b.sun_illuminance * p.moon_lit, 0.01f);
  EXPECT_GT(p.moon_lit, 0.99f);
  EXPECT_NEAR(s.stars, 0.002f * b.sun_illuminance, 1e-3f);
  EXPECT_NEAR(s.moon_radiance, 0.0024f * b.sun_illuminance, 0.01f);
}

TEST(SnapDirection, ElevationAndAzimuthLandOnTheGrid) {
  struct Case {
    float elevation, azimuth, want_elevation, want_azimuth;
  };
  // The grid step is 0.05 degrees: 30.02 lies nearer to 30.00, 30.03 nearer to 30.05, and negative
  // angles round as mirror images.
  const Case cases[] = {
      {30.02f, 10.0f, 30.00f, 10.0f},
      {30.03f, 10.0f, 30.05f, 10.0f},
      {-30.03f, -10.03f, -30.05f, -10.05f},
      {45.0f, 123.456f, 45.0f, 123.45f},
  };
  for (const auto& c : cases) {
    const glm::vec3 got = snap_direction(direction(c.elevation, c.azimuth));
    expect_near(got, direction(c.want_elevation, c.want_azimuth), 2e-6f, "snapped");
  }
  // Exactly half a step goes away from zero.
  const float q = 0.0008726646f;
  // Here q is the grid step in radians, and the vector points north, half a step up. Rounding to 0
  // instead would miss by a whole q, far more than 1e-7.
  const glm::vec3 half_up = snap_direction({0.0f, std::sin(0.5f * q), -std::cos(0.5f * q)});
  EXPECT_NEAR(std::asin(half_up.y), q, 1e-7f);
}

TEST(FrameConstants, CopyRules) {
  SkyLighting s = base();
  s.sun_direction = {0.0f, 1.0f, 0.0f};
  s.moon_radiance = 7.0f;
  s.daylight_illuminance = 0.0f;
  // Both discs are unset and the daylight is 0, so the fallbacks apply: the sun disc takes the
  // light's direction, the moon disc points straight down, and the daylight takes the sun's
  // illuminance.
  SkyFrameConstants f = frame_constants(s);
  EXPECT_EQ(f.moon_radiance, 0.0f) << "no moon disc draws no moon";
  EXPECT_EQ(f.daylight_illuminance, s.sun_illuminance);
  EXPECT_EQ(f.sun_disc, s.sun_direction);
  EXPECT_EQ(f.moon_disc, glm::vec3(0.0f, -1.0f, 0.0f));

  s.moon_disc = glm::vec3(1.0f, 0.0f, 0.0f);
  // This axis differs from sun_direction, so the check below can tell the disc from the fallback.
  s.sun_disc = glm::vec3(0.0f, 0.0f, 1.0f);
  s.daylight_illuminance = 5.0f;
  f = frame_constants(s);
  EXPECT_EQ(f.moon_radiance, 7.0f);
  EXPECT_EQ(f.daylight_illuminance, 5.0f);
  EXPECT_EQ(f.sun_disc, glm::vec3(0.0f, 0.0f, 1.0f));
  EXPECT_EQ(f.moon_disc, glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(f.sun_color, s.sun_color);
  EXPECT_EQ(f.star_pole, s.star_pole);
}

}  // namespace
}  // namespace tarnwick::render::sky
