#pragma once
// The sea state behind the waves. Each frame the ocean description blends
// towards a newly set one, the wind over the sea follows the weather's
// slowly, and from both comes the sea state whose directional spectrum (a
// wind sea after Elfouhaily et al. with a JONSWAP swell) the wave passes
// draw. The same spectrum, integrated here, gives the mean square slope of
// the waves too short to draw, which the shading turns into roughness.

#include <array>
#include <cstdint>

#include <glm/vec2.hpp>

#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/sea_state.h"
#include "tarnwick/render/ocean/waves.h"

namespace tarnwick::render::ocean::spectrum {

inline constexpr std::size_t SLOPE_ENTRIES = 32;
// Entry i of the slope table stands for log10 k = SLOPE_START + i x SLOPE_STEP.
inline constexpr float SLOPE_START = -2.0f;
inline constexpr float SLOPE_STEP = 5.0f / 31.0f;
// The sea wind follows the weather's with this time constant, seconds.
inline constexpr float WIND_FOLLOW_SECONDS = 60.0f;

// The smoothed wind over the sea.
struct SeaWind {
  float speed = 0.0f;      // m/s
  float direction = 0.0f;  // radians, towards; not wrapped
  bool set = false;
};

// The renderer's ocean, made on the first frame that asks for one.
struct Ocean {
  waves::Waves waves;
  std::array<float, SLOPE_ENTRIES> slopes{};  // the unresolved-slope table
  SeaState slope_state;                       // what the table was made from
  bool slopes_made = false;
  float slope_seconds = 0.0f;  // since the table was made
  SeaWind wind;
  OceanPreset current;
  OceanPreset target;
  OceanPreset start;
  float blend_duration = 0.0f;  // seconds
  float blend_elapsed = 0.0f;
};

// An ocean whose current, target and starting descriptions are `preset`.
Ocean make(const gpu::GpuContext& context, const OceanPreset& preset, std::uint32_t size);

// A new description: the blend starts from the present one and lasts
// `seconds` (a negative time counts as 0, which sets it at once).
void set_description(Ocean& ocean, const OceanPreset& preset, float seconds);

// The frame's sea: a new Waves when the tile size changed, then the host
// steps (`advance`) and the uniform "ocean".
void update(Ocean& ocean, const gpu::GpuContext& context, const clouds::WeatherPreset& weather, float dt,
            std::uint32_t size);

// The host steps of a frame: the description's blend, the sea wind, the
// sea state and the slope table. Returns the sea state.
SeaState advance(Ocean& ocean, const clouds::WeatherPreset& weather, float dt);

// Every field of start + (target - start) s, the swell's origin turning
// the shorter way round.
OceanPreset blended(const OceanPreset& start, const OceanPreset& target, float s);

// The wind over the sea after dt seconds of following `weather`.
void follow_wind(SeaWind& wind, const clouds::WeatherPreset& weather, float dt);

// The sea state of a wind and a description.
SeaState sea_state(const SeaWind& wind, const OceanPreset& description);

SpectrumConstants constants(const SeaState& state);

// The pieces of the spectrum, as "ocean/common.wgsl" has them.
float wind_curvature(const SpectrumConstants& c, float k);
float jonswap_shape(float omega, float peak, float enhancement);
float banner_spread(float ratio);
float spread(float beta, float angle);
float wrap_angle(float a);
// The directional spectrum S(k), m^4.
float directional_spectrum(const SpectrumConstants& c, glm::vec2 k);

// The mean square slope of the wind-sea waves shorter than each of 32
// wavenumbers, from k = 0.01 to 1000 rad/m.
std::array<float, SLOPE_ENTRIES> unresolved_slopes(const SpectrumConstants& c);

// The frame's sea: `update`, then the waves' passes.
void encode_frame(Ocean& ocean, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const clouds::WeatherPreset& weather, float dt, std::uint32_t size);

}  // namespace tarnwick::render::ocean::spectrum
