#pragma once
// What drives the waves from one frame to the next: the sea state (the
// wind over the sea, its fetch and the swell), the constants of the
// directional wave spectrum made from it, and the uniform "ocean" that
// carries those constants and the sea's clock to the wave passes.

#include <glm/vec4.hpp>

#include <cstddef>
#include <cstdint>

namespace tarnwick::render::ocean {

// The spectrum's fixed numbers; "ocean/common.wgsl" holds the same.
inline constexpr float GRAVITY = 9.81f;
inline constexpr float RIPPLE_WAVENUMBER = 370.0f;  // rad/m
inline constexpr float RIPPLE_SPEED = 0.23f;        // m/s
inline constexpr float SWELL_PEAK_ENHANCEMENT = 6.0f;
inline constexpr float SWELL_SPREAD = 8.0f;
// The sea repeats exactly after this many seconds.
inline constexpr double REPEAT_SECONDS = 1000.0;
// Tile widths of the three cascades, metres.
inline constexpr float TILE_WIDTHS[3] = {1000.0f, 128.0f, 17.0f};
// Wavenumbers where cascade 0 hands over to 1 and 1 to 2: 6 x 2 pi / 128
// and 6 x 2 pi / 17.
inline constexpr float BAND_EDGES[2] = {0.29452431f, 2.2175949f};
inline constexpr std::uint32_t OCEAN_SEED = 24301;  // 0x5eed
// The sea state may change the constants at most this often, seconds.
inline constexpr float RECOMPUTE_SECONDS = 0.25f;

// Directions are angles in the (x, z) plane (x east, z south) of where a
// thing travels towards.
struct SeaState {
  float wind_speed = 0.0f;      // m/s
  float wind_direction = 0.0f;  // radians
  float fetch = 0.0f;           // metres
  float swell_height = 0.0f;    // metres
  float swell_period = 0.0f;    // seconds
  float swell_direction = 0.0f; // radians

  friend bool operator==(const SeaState&, const SeaState&) = default;
};

struct SpectrumConstants {
  float peak_wavenumber = 0.0f;   // k_p, rad/m
  float inverse_wave_age = 0.0f;  // Omega
  float wind_direction = 0.0f;
  float long_level = 0.0f;        // alpha_p
  float short_level = 0.0f;       // alpha_m
  float sharpening = 0.0f;        // gamma
  float width = 0.0f;             // sigma
  float peak_speed = 0.0f;        // c_p, m/s
  float swell_level = 0.0f;
  float swell_peak = 0.0f;        // omega_p, rad/s
  float swell_direction = 0.0f;
};

// The uniform "ocean" (`OceanParams` in "ocean/common.wgsl").
struct OceanParams {
  glm::vec4 sizes{TILE_WIDTHS[0], TILE_WIDTHS[1], TILE_WIDTHS[2], 0.0f};
  glm::vec4 bands{BAND_EDGES[0], BAND_EDGES[1], 0.0f, 0.0f};
  glm::vec4 wind{0.0f};    // k_p, Omega, wind direction, alpha_m
  glm::vec4 shape{0.0f};   // alpha_p, gamma, sigma, c_p
  glm::vec4 swell{0.0f};   // swell level, omega_p, swell direction, 0
  glm::vec4 motion{0.0f};  // share of the repeat the sea clock has run, 0, 0, 0
  std::uint32_t seed = OCEAN_SEED;
  std::uint32_t pad[3] = {0, 0, 0};
};
static_assert(sizeof(OceanParams) == 112);
static_assert(offsetof(OceanParams, motion) == 80);
static_assert(offsetof(OceanParams, seed) == 96);

}  // namespace tarnwick::render::ocean
