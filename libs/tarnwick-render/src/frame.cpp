/*
 * Works out the numbers a frame needs ahead of its GPU work: sizes that fit the device and a
 * memory budget, camera matrices, the frame uniform, time steps and choices of what to draw.
 * Sizing goes from the device limits to a fitted frame, then to a budgeted one. In each frame the
 * camera matrices feed the uniform, and the history afterwards takes their unjittered product as
 * the next frame's previous matrix.
 */
#include "tarnwick/render/frame.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <glm/trigonometric.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/render/gi/screen.h"
#include "tarnwick/render/lighting/mod.h"

namespace tarnwick::render::frame {

namespace {

constexpr std::uint32_t MIN_RENDER_SIDE = 16;

// Side 1080 at scale 0.5 gives 540, but side 20 gives 16 and not 10, so a tiny output can render
// larger than itself.
std::uint32_t scaled_side(std::uint32_t side, float scale) {
  return std::max(saturating_cast<std::uint32_t>(static_cast<float>(side) * scale), MIN_RENDER_SIDE);
}

}  // namespace

glm::uvec2 render_size(std::uint32_t output_width, std::uint32_t output_height, float render_scale) {
  return {scaled_side(output_width, render_scale), scaled_side(output_height, render_scale)};
}

glm::uvec2 scale_sides(glm::uvec2 size, double share) {
  const auto side = [share](std::uint32_t s) {
    return std::max(static_cast<std::uint32_t>(static_cast<double>(s) * share), 1u);
  };
  return {side(size.x), side(size.y)};
}

// A storage buffer has to fit both the buffer limit and the binding limit, so the smaller one
// rules.
SizeLimits size_limits(const WGPULimits& limits) {
  return {limits.maxTextureDimension2D, std::min(limits.maxBufferSize, limits.maxStorageBufferBindingSize)};
}

std::optional<SizeFault> size_fault(const SizeLimits& limits, std::uint32_t output_width, std::uint32_t output_height,
                                    float render_scale) {
  const std::uint32_t side = limits.side;
  if (output_width > side || output_height > side) {
    return SizeFault{SizeFault::Kind::OutputSide, {output_width, output_height}, side};
  }
  const glm::uvec2 size = render_size(output_width, output_height, render_scale);
  if (size.x > side || size.y > side) return SizeFault{SizeFault::Kind::RenderSide, size, side};
  // Four bytes a pixel: 134217728 bytes allow 33554432 pixels, so 7680 by 4320 passes and 8192 by
  // 4320 does not. The product is taken in 64 bits because two 32-bit sides can overflow.
  const std::uint64_t most_pixels = limits.buffer_bytes / 4;
  if (std::uint64_t{size.x} * size.y > most_pixels) return SizeFault{SizeFault::Kind::RenderPixels, size, most_pixels};
  return std::nullopt;
}

// A frame that fits comes back unchanged. Otherwise the output is cut first, keeping its
// proportions, and the scale is lowered if the render size is still too large.
FittedFrame fit_frame(const SizeLimits& limits, std::uint32_t output_width, std::uint32_t output_height,
                      float render_scale) {
  if (!size_fault(limits, output_width, output_height, render_scale)) {
    return FittedFrame{{output_width, output_height}, render_scale};
  }
  glm::uvec2 output{std::max(output_width, 1u), std::max(output_height, 1u)};
  const std::uint32_t longest = std::max(output.x, output.y);
  if (longest > limits.side) {
    const auto cut = [&](std::uint32_t side) {
      // With a limit of 8192, 16384 by 4096 becomes 8192 by 2048. The product is formed in 64 bits
      // before the division, so nothing is lost until the final truncation.
      return std::max(static_cast<std::uint32_t>(std::uint64_t{side} * limits.side / longest), 1u);
    };
    output = {cut(output.x), cut(output.y)};
  }
  float scale = render_scale;
  if (size_fault(limits, output.x, output.y, scale)) {
    // The render size grows with the scale: the largest scale that keeps
    // both sides and the pixels within the limits, then stepped down past
    // the rounding of the sides.
    const double by_side = static_cast<double>(limits.side) / std::max(output.x, output.y);
    const double by_pixels = std::sqrt(static_cast<double>(limits.buffer_bytes / 4) /
                                       (static_cast<double>(output.x) * static_cast<double>(output.y)));
    scale = static_cast<float>(std::min({static_cast<double>(render_scale), by_side, by_pixels}));
    for (int step = 0; step < 64 && size_fault(limits, output.x, output.y, scale); ++step) {
      scale = std::nextafter(scale, 0.0f);
    }
    if (size_fault(limits, output.x, output.y, scale)) fatal("a frame fits the limits at some render scale");
  }
  return FittedFrame{output, scale};
}

// Adds up the bytes of the frame-sized targets per render pixel and per output pixel. Ocean and
// particle targets are counted whether or not a scene has them. The sizes are written by hand: a
// target that is added or changes format needs its term changed here, or the budget is computed
// from stale numbers.
PixelBytes target_bytes() {
  // A full mip chain holds a third more than its first level; a target at
  // half the size each way, a quarter of the pixels.
  constexpr double CHAIN = 4.0 / 3.0;
  constexpr double HALF = 0.25;
  constexpr double PROBES = 1.0 / (gi::screen::PROBE_SPACING * gi::screen::PROBE_SPACING);
  constexpr double RAYS = gi::screen::PROBE_RAY_CHOICES.back();
  constexpr double TILES = 1.0 / (lighting::TILE_SIZE * lighting::TILE_SIZE);
  PixelBytes bytes;
  bytes.render = 4.0 + 4.0 + 1.0                       // visibility depth and ids, and its R8 target
                 + 4.0 * CHAIN                         // the HZB (R32, at most the render size)
                 + 4.0 + 8.0 + 8.0 + 8.0 + 4.0         // G-buffer: RGBA8, 2 x RGBA16F, RG32F, R32F
                 + 8.0                                 // "hdr", RGBA16F
                 + 2.0 * (8.0 + 4.0)                   // screen GI: 2 diffuse RGBA16F and R32F depths
                 + 2.0 * 8.0 * HALF                    // its 2 reflections, RGBA16F
                 + 8.0 * RAYS * RAYS * PROBES          // its probe atlas, RGBA16F
                 + 2.0 * gi::screen::PROBE_SIZE * PROBES  // its probes and their scratch
                 + 4.0 * CHAIN                         // its depth pyramid, R32 (padded a little)
                 + 2.0 * 8.0 * HALF                    // the clouds' 2 RGBA16F
                 + lighting::TILE_WORDS * 4.0 * TILES  // the light tiles
                 + 4.0 + 8.0 + 8.0 + 4.0 + 8.0         // an ocean's water: depth, calm, scene, its depth and motion
                 + 4.0 + 1.0;                          // the particles' depth and reactive mask
  // 16 bytes of history and 16 * 0.25 * 4/3 of bloom make about 21.3 bytes a pixel, or 44236800
  // bytes at 1920 by 1080.
  bytes.output = 2.0 * 8.0                             // TAA history 0 and 1, RGBA16F
                 + 2.0 * 8.0 * HALF * CHAIN;           // bloom down and up, RGBA16F chains from half size
  return bytes;
}

double frame_bytes(const PixelBytes& per_pixel, glm::uvec2 output, float render_scale) {
  const glm::uvec2 rendered = render_size(output.x, output.y, render_scale);
  return per_pixel.output * static_cast<double>(output.x) * static_cast<double>(output.y) +
         per_pixel.render * static_cast<double>(rendered.x) * static_cast<double>(rendered.y);
}

namespace {

// The largest value in [low, high] for which `keeps` holds, where it holds
// for every value below one that does; `low` when none does.
template <typename Keeps>
double largest_keeping(double low, double high, Keeps keeps) {
  if (keeps(high)) return high;
  // Bisection: `high` has failed the test, and `low` has passed it or is still the starting value.
  // With a start of 0 and nothing that keeps, the gap stays as large as `high` itself, so the cap
  // of 60 steps is what ends the loop.
  for (int step = 0; step < 60 && high - low > high * 1e-7; ++step) {
    const double middle = low + (high - low) / 2.0;
    (keeps(middle) ? low : high) = middle;
  }
  return low;
}

}  // namespace

// Cuts in two stages. The render scale is lowered first, with the output left alone; if the lowest
// scale is still over the budget, the output shrinks at that scale. The result also carries the
// frame fitted to the limits alone, and a flag that tells whether the budget cut it.
BudgetedFrame fit_frame(const SizeLimits& limits, const FrameBudget& budget, std::uint32_t output_width,
                        std::uint32_t output_height, float render_scale) {
  const FittedFrame fitted = fit_frame(limits, output_width, output_height, render_scale);
  const double most = static_cast<double>(budget.bytes);
  const auto keeps = [&](glm::uvec2 output, float scale) { return frame_bytes(budget.per_pixel, output, scale) <= most; };
  if (keeps(fitted.output, fitted.render_scale)) return BudgetedFrame{fitted, fitted, false};

  // Smaller frames never take more, and stay within the limits.
  const float lowest = std::min(fitted.render_scale, LOWEST_BUDGET_SCALE);
  if (keeps(fitted.output, lowest)) {
    // The test casts to float just as the result does, so no rounding comes after the check.
    const double scale = largest_keeping(lowest, fitted.render_scale, [&](double s) {
      return keeps(fitted.output, static_cast<float>(s));
    });
    return BudgetedFrame{FittedFrame{fitted.output, static_cast<float>(scale)}, fitted, true};
  }
  // A share of 0 gives a 1 by 1 output, which is returned even when it is over the budget.
  const double share =
      largest_keeping(0.0, 1.0, [&](double s) { return keeps(scale_sides(fitted.output, s), lowest); });
  return BudgetedFrame{FittedFrame{scale_sides(fitted.output, share), lowest}, fitted, true};
}

WaterKind water_kind(bool has_ocean, std::size_t pond_count) {
  if (has_ocean) return WaterKind::Ocean;
  return pond_count > 0 ? WaterKind::Pond : WaterKind::None;
}

bool needs_new_targets(const std::optional<TargetsKey>& current, const TargetsKey& wanted) {
  return !current || *current != wanted;
}

// glm indexes by column, so this changes the terms multiplied by view z. With a clip w of -z,
// subtracting here moves NDC by plus the jitter at every depth.
glm::mat4 jittered(const glm::mat4& projection, glm::vec2 jitter_ndc) {
  glm::mat4 p = projection;
  p[2][0] -= jitter_ndc.x;
  p[2][1] -= jitter_ndc.y;
  return p;
}

CameraMatrices camera_matrices(const Camera& camera, std::uint32_t width, std::uint32_t height,
                               std::uint32_t frame_index) {
  CameraMatrices m;
  const float aspect = static_cast<float>(std::max(width, 1u)) / static_cast<float>(std::max(height, 1u));
  // A 90 degree field of view gives a focal of 1; at 16:9 the x scale is then 0.5625.
  m.focal = 1.0f / std::tan(camera.fov_y / 2.0f);
  m.proj_scale = {m.focal / aspect, m.focal};
  m.view = view_matrix(camera);
  m.projection = vg::reversed_z_projection(camera.fov_y, aspect, camera.near);
  m.jitter_ndc = vg::frame_jitter(frame_index, width, height);
  m.view_proj = jittered(m.projection, m.jitter_ndc) * m.view;
  m.unjittered_view_proj = m.projection * m.view;
  m.inv_view_proj = glm::inverse(m.view_proj);
  return m;
}

FrameUniform fill_uniform(const Camera& camera, std::uint32_t width, std::uint32_t height,
                          const CameraMatrices& matrices, const std::optional<glm::mat4>& previous,
                          const sky::SkyLighting& lighting, const UniformInputs& inputs) {
  FrameUniform u;
  u.view_proj = matrices.view_proj;
  u.inv_view_proj = matrices.inv_view_proj;
  u.unjittered_view_proj = matrices.unjittered_view_proj;
  // Without history the current matrix stands in, so camera motion reads as zero in the first
  // frame. Both choices are unjittered, which keeps jitter out of the difference.
  u.prev_view_proj = previous.value_or(matrices.unjittered_view_proj);
  u.view = matrices.view;
  u.camera_position = camera.position;
  u.frame_index = inputs.frame_index;
  u.viewport = {static_cast<float>(width), static_cast<float>(height)};
  u.inv_viewport = 1.0f / u.viewport;
  u.jitter_ndc = matrices.jitter_ndc;
  u.near = camera.near;
  u.debug_mode = inputs.debug_view;

  const sky::SkyFrameConstants s = sky::frame_constants(lighting);
  u.sun_direction = s.sun_direction;
  u.sun_illuminance = s.sun_illuminance;
  u.sun_color = s.sun_color;
  u.sky_intensity = s.sky_intensity;
  u.gi_intensity = s.gi_intensity;
  u.night_sky = s.night_sky;
  u.stars = s.stars;
  u.moon_radiance = s.moon_radiance;
  u.star_pole = s.star_pole;
  u.daylight_illuminance = s.daylight_illuminance;
  u.star_equinox = s.star_equinox;
  u.sun_disc = s.sun_disc;
  u.moon_disc = s.moon_disc;

  u.light_count = inputs.light_count;
  u.time = inputs.time;
  u.temporal_accumulation = inputs.temporal_accumulation ? 1u : 0u;
  u.mip_scale = inputs.render_scale * 0.6f;
  u.frame_seconds = std::clamp(inputs.time_step, 0.001f, 0.25f);
  u.sea_level = inputs.sea_level.value_or(NO_SEA_LEVEL);

  if (inputs.lamp) {
    const Lamp& lamp = *inputs.lamp;
    u.lamp_position = lamp.position;
    u.lamp_range = lamp.range;
    u.lamp_direction = lamp.direction;
    // Stored as a cosine, which compares directly with a dot product of unit vectors: a half angle
    // of 60 degrees gives 0.5.
    u.lamp_spread = std::cos(lamp.half_angle);
    u.lamp_intensity = lamp.intensity;
  }
  return u;
}

void FrameHistory::restart() {
  frame_index_ = 0;
  previous_view_proj_.reset();
  views_ = vg::MainViewHistory{};
}

// Belongs after the frame's uniform is filled; called earlier, the frame would find its own matrix
// as the previous one.
void FrameHistory::finish(const CameraMatrices& matrices) {
  previous_view_proj_ = matrices.unjittered_view_proj;
  ++frame_index_;
}

// Gives two forms of the step. A dt of 0 stays 0 in `clamped` but becomes 0.001 in
// `frame_seconds`, which can therefore be divided by; long stalls are cut to 0.25 in both. NaN
// counts as 0: fmax drops it in the first, and the second needs its own test because clamp would
// pass it through.
FrameSteps frame_steps(float dt) {
  FrameSteps steps;
  steps.clamped = std::fmin(std::fmax(dt, 0.0f), 0.25f);
  steps.frame_seconds = std::clamp(std::isnan(dt) ? 0.0f : dt, 0.001f, 0.25f);
  return steps;
}

// Bits 1 to 6 and 10 to 15 of the mask are set, so views 0, 7, 8 and 9 give false. The test
// against 16 comes first because a shift of 32 or more is undefined.
bool debug_passthrough(std::uint32_t debug_view) { return debug_view < 16 && ((0xFC7Eu >> debug_view) & 1u) != 0; }

namespace {

float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

// Grows with the light, from 0 to 1. A sun to daylight ratio of 0.255 gives a = 0.5 and a sky
// intensity of 0.1 gives b = 0.5, so the result is 0.25. The negated test catches NaN as well as a
// zero divisor.
float dimness(const sky::SkyLighting& lighting) {
  if (!(lighting.daylight_illuminance > 0.0f)) return 0.0f;
  const float a =
      std::clamp((lighting.sun_illuminance / lighting.daylight_illuminance - 0.01f) / 0.49f, 0.0f, 1.0f);
  const float b = std::clamp(lighting.sky_intensity / 0.2f, 0.0f, 1.0f);
  return smooth(a) * smooth(b);
}

// Caps the flash at 20 times the present light, with 0.0003 of the daylight as the least level
// used. Full cloud coverage lets a fifth of the light through.
float limited_flash(float flash, const sky::SkyLighting& lighting, float cloud_coverage) {
  const float through = (1.0f - 0.8f * cloud_coverage) * std::max(lighting.sky_intensity, 0.05f) *
                        lighting.sun_illuminance;
  return std::min(flash, 20.0f * std::max(0.0003f * lighting.daylight_illuminance, through));
}

// True until 0.3 after the last stroke, provided the bolt is close enough: the inverse square term
// falls to 1 at a distance of about 31600 when flagged and 49000 otherwise.
bool holds_exposure(const std::optional<BoltGlare>& bolt) {
  if (!bolt) return false;
  const float end = (bolt->stroke_times.empty() ? 0.0f : bolt->stroke_times.back()) + 0.3f;
  if (!(end > bolt->age)) return false;
  const float k = bolt->flagged ? 250.0f : 600.0f;
  const float near = 2000.0f / std::max(bolt->distance, 600.0f);
  return std::min(near * near * k, 8000.0f) > 1.0f;
}

// The angle says where the wind comes from, and adding 180 turns it to where it blows: speed 10
// from 270 gives about (5, 0), and from 0 about (0, 5).
glm::vec2 particle_wind(float wind_speed, float wind_from_degrees) {
  const float a = glm::radians(wind_from_degrees + 180.0f);
  return {std::sin(a) * wind_speed * 0.5f, -std::cos(a) * wind_speed * 0.5f};
}

// Snapped to cells 2 units wide, so the origin holds still while the camera moves within one: x
// from 4 up to but not including 6 gives -123, the centre of the cell 64 before the camera's.
glm::vec2 wind_field_origin(float camera_x, float camera_z) {
  return {(std::floor(camera_x / 2.0f) - 64.0f + 0.5f) * 2.0f, (std::floor(camera_z / 2.0f) - 64.0f + 0.5f) * 2.0f};
}

DrawChoices draw_choices(std::uint32_t debug_view, bool has_cards, bool rain_has_work, bool rain_targets,
                         bool bolt_active) {
  const bool lit = debug_view == 0;
  return DrawChoices{lit && has_cards, lit && rain_has_work && rain_targets, lit && bolt_active, debug_view == 13};
}

// Streaming changes wait until enough frames have passed, then are delivered together and cleared
// along with the counter; motion passes at once. When it is too early the flags stay set for a
// later call. The counter is reset here but not advanced, so the caller has to count.
Invalidation take_invalidation(std::uint8_t& streaming_flags, std::uint32_t& frames_since, bool motion_static,
                               bool motion_gi) {
  bool streaming_first = false;
  bool streaming_second = false;
  if ((streaming_flags & 3u) != 0 && frames_since >= STREAMING_REFRESH_FRAMES) {
    streaming_first = (streaming_flags & 1u) != 0;
    streaming_second = (streaming_flags & 2u) != 0;
    streaming_flags = 0;
    frames_since = 0;
  }
  return Invalidation{streaming_first || motion_static, motion_static, streaming_second || motion_gi};
}

// Orders the corners whichever way they were given: x0 = 5 and x1 = -3 become -3 and 5.
ocean::pond::Pond normalised_pond(const asset::Pond& pond) {
  return ocean::pond::Pond{std::fmin(pond.x0, pond.x1), std::fmin(pond.z0, pond.z1), std::fmax(pond.x0, pond.x1),
                           std::fmax(pond.z0, pond.z1), pond.level};
}

vg::MainViewInput main_view_input(const Camera& camera, const CameraMatrices& matrices, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t frame_index, float lod_threshold,
                                  float prefetch_radius, glm::vec2 hzb_size) {
  vg::MainViewInput in;
  in.view = matrices.view;
  in.position = camera.position;
  in.fov_y = camera.fov_y;
  in.near = camera.near;
  in.width = width;
  in.height = height;
  in.frame_index = frame_index;
  in.lod_threshold = lod_threshold;
  in.prefetch_radius = prefetch_radius;
  in.hzb_size = hzb_size;
  return in;
}

}  // namespace tarnwick::render::frame
