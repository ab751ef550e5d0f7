#pragma once
// What every frame fixes before its passes: the render size, whether the
// size-dependent targets still fit, the main camera's matrices with their
// sub-pixel jitter, the `FrameUniform` that nearly every pass reads (its
// record is in frame_uniform.h, below the passes), and the per-frame choices
// of the frame's passes.

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <webgpu/webgpu.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/asset/scene.h"
#include "tarnwick/render/camera.h"
#include "tarnwick/render/frame_uniform.h"
#include "tarnwick/render/ocean/pond.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/render/vg/views.h"

namespace tarnwick::render {

namespace frame {

// The sea level written when there is no sea: below anything a shader tests.
inline constexpr float NO_SEA_LEVEL = -1.0e30f;

// The size the scene is rendered at: the output size times the scale, each
// side converted with saturation (negative or not-a-number gives 0) and
// raised to at least 16.
glm::uvec2 render_size(std::uint32_t output_width, std::uint32_t output_height, float render_scale);

// A size cut by one share (at most 1) each way: both sides times the share,
// rounded down and each at least 1, so that the shape stays nearly the same.
glm::uvec2 scale_sides(glm::uvec2 size, double share);

// What a device allows the size-dependent targets: each side of a texture
// at most `side` pixels, a storage buffer at most `buffer_bytes`.
struct SizeLimits {
  std::uint32_t side = 0;
  std::uint64_t buffer_bytes = 0;
};

// Why frames of an output size can't be drawn at a render scale within the
// limits: a side of the output past the largest texture side, a side of the
// render size past it, or a render size with more pixels than the visibility
// buffers hold (4 bytes a pixel in one storage buffer). None when they fit.
struct SizeFault {
  enum class Kind { OutputSide, RenderSide, RenderPixels };
  Kind kind = Kind::OutputSide;
  glm::uvec2 size{0};      // the output size, or the render size
  std::uint64_t limit = 0;  // the largest side, or the most pixels
};
// The limits of a device's: its largest 2-D texture side, and the smaller
// of its largest buffer and largest storage buffer binding.
SizeLimits size_limits(const WGPULimits& limits);

std::optional<SizeFault> size_fault(const SizeLimits& limits, std::uint32_t output_width, std::uint32_t output_height,
                                    float render_scale);

// The largest frame within the limits for an output asked at a render
// scale: the output as asked, or, when a side is past the largest texture
// side, both sides cut by the same share (each at least 1); then the scale
// as asked, or the largest below it at which the render size fits. What
// fits comes back unchanged. The limits hold at least a 16 x 16 render, as
// every WebGPU device's do.
struct FittedFrame {
  glm::uvec2 output{0};
  float render_scale = 1.0f;
  friend bool operator==(const FittedFrame&, const FittedFrame&) = default;
};
FittedFrame fit_frame(const SizeLimits& limits, std::uint32_t output_width, std::uint32_t output_height,
                      float render_scale);

// Bytes a pixel of the render size and of the output size.
struct PixelBytes {
  double render = 0.0;
  double output = 0.0;
};

// What the size-dependent targets hold a pixel at their most: with an
// ocean's water targets and the most probe rays, each mip chain full.
PixelBytes target_bytes();

// The bytes of frames of an output size at a render scale, at these rates.
double frame_bytes(const PixelBytes& per_pixel, glm::uvec2 output, float render_scale);

// What a window's frames may take of the GPU's memory: at most `bytes`,
// counted at `per_pixel` (the targets and whatever else the caller draws at
// those sizes).
struct FrameBudget {
  std::uint64_t bytes = 0;
  PixelBytes per_pixel;
};

// Below this render scale a budget cuts the output instead: the temporal
// upscaling draws a fair picture from a quarter of the output's pixels, not
// from fewer, and the output's own bytes would stay.
inline constexpr float LOWEST_BUDGET_SCALE = 0.5f;

// The largest frame within the limits (as above) and the budget: the frame
// fitted to the limits, then, when its bytes are past the budget, its scale
// lowered to the largest that keeps within it, though not below
// LOWEST_BUDGET_SCALE (nor below a lower scale asked); past that, its
// output cut by one share at that scale (each side at least 1). A budget
// that no frame keeps within gives a 1 x 1 output. With the frame come the
// frame fitted to the limits alone and whether the budget cut it, so that a
// caller can say why without fitting again.
struct BudgetedFrame {
  FittedFrame frame;    // within the limits and the budget
  FittedFrame limited;  // within the limits alone
  bool cut = false;     // the budget cut `limited` down to `frame`
};
BudgetedFrame fit_frame(const SizeLimits& limits, const FrameBudget& budget, std::uint32_t output_width,
                        std::uint32_t output_height, float render_scale);

// The kind of water the size-dependent targets were made for.
enum class WaterKind { None, Ocean, Pond };

// The water targets a scene needs: ocean when it has an ocean, else pond when
// it has at least one pond, else none.
WaterKind water_kind(bool has_ocean, std::size_t pond_count);

// What the size-dependent targets are made for; when any of it changes they
// are remade.
struct TargetsKey {
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t render_width = 0;
  std::uint32_t render_height = 0;
  std::uint32_t probe_rays = 0;
  WaterKind water = WaterKind::None;
  bool operator==(const TargetsKey&) const = default;
};

// Whether the targets must be made anew: there are none, or they were made
// for something else.
bool needs_new_targets(const std::optional<TargetsKey>& current, const TargetsKey& wanted);

// The main camera's matrices for one frame at a render size.
struct CameraMatrices {
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};           // reversed-depth infinite perspective
  glm::mat4 view_proj{1.0f};            // jittered
  glm::mat4 unjittered_view_proj{1.0f};
  glm::mat4 inv_view_proj{1.0f};
  glm::vec2 jitter_ndc{0.0f};
  glm::vec2 proj_scale{1.0f};           // (focal / aspect, focal)
  float focal = 1.0f;                   // 1 / tan(fov / 2)
};

// The projection with the jitter subtracted from its third column's x and y,
// which moves the image by +jitter in normalised device coordinates.
glm::mat4 jittered(const glm::mat4& projection, glm::vec2 jitter_ndc);

CameraMatrices camera_matrices(const Camera& camera, std::uint32_t width, std::uint32_t height,
                               std::uint32_t frame_index);

// Everything else the uniform is filled from.
struct UniformInputs {
  std::uint32_t frame_index = 0;
  std::uint32_t debug_view = 0;
  std::uint32_t light_count = 0;
  float time = 0.0f;          // seconds, this frame's step already added
  float time_step = 0.0f;     // this frame's step, unclamped
  bool temporal_accumulation = true;
  float render_scale = 1.0f;
  std::optional<float> sea_level;  // none: no sea
  std::optional<Lamp> lamp;
};

// The uniform of one frame. `previous`: last frame's unjittered
// view-projection, none when there is no previous frame.
FrameUniform fill_uniform(const Camera& camera, std::uint32_t width, std::uint32_t height,
                          const CameraMatrices& matrices, const std::optional<glm::mat4>& previous,
                          const sky::SkyLighting& lighting, const UniformInputs& inputs);

// What the main view keeps from one frame to the next: the frame index and
// time, and the matrices of the previous frame for temporal filtering and the
// first culling phase's occlusion test.
class FrameHistory {
 public:
  // New targets: no previous frame, the frame index (and so the jitter
  // sequence) starts again.
  void restart();
  // Adds the frame's step (unclamped) to the time.
  void advance(float time_step) { time_ += time_step; }
  // After the frame's uniform and views were written: this frame's matrices
  // become the previous ones and the frame index moves on.
  void finish(const CameraMatrices& matrices);

  std::uint32_t frame_index() const { return frame_index_; }
  float time() const { return time_; }
  const std::optional<glm::mat4>& previous_view_proj() const { return previous_view_proj_; }
  vg::MainViewHistory& views() { return views_; }
  const vg::MainViewHistory& views() const { return views_; }

 private:
  std::uint32_t frame_index_ = 0;
  float time_ = 0.0f;
  std::optional<glm::mat4> previous_view_proj_;
  vg::MainViewHistory views_;
};


// ---- Per-frame choices of the frame's passes ----

// The time steps of a frame of dt seconds: the clamped step that particles,
// lightning, wind and rain advance by (max(dt, 0), at most 0.25 s), and the
// uniform's frame_seconds (dt clamped to 0.001 .. 0.25 s).
struct FrameSteps {
  float clamped = 0.0f;
  float frame_seconds = 0.001f;
};
FrameSteps frame_steps(float dt);

// Whether post-processing shows a debug view unexposed: true for views 1 to
// 6 and 10 to 15.
bool debug_passthrough(std::uint32_t debug_view);

// How far the scene is from daylight, 0 (bright) to 1, which bounds the
// exposure: 0 when there is no separate daylight figure.
float dimness(const sky::SkyLighting& lighting);

// A lightning flash's illuminance as the clouds get it: limited to 20 times
// the brightest of the dim daylight and the light the sky lets through.
float limited_flash(float flash, const sky::SkyLighting& lighting, float cloud_coverage);

// What the exposure hold reads of the active bolt.
struct BoltGlare {
  std::vector<float> stroke_times;  // seconds after the strike
  float age = 0.0f;                 // seconds
  float distance = 0.0f;            // metres
  bool flagged = false;             // the bolt's flag byte is set
};
// While a near enough bolt still strokes, exposure holds still.
bool holds_exposure(const std::optional<BoltGlare>& bolt);

// The particles' wind (x, z), metres a second: half the weather's wind,
// blowing away from where it comes from (compass degrees).
glm::vec2 particle_wind(float wind_speed, float wind_from_degrees);

// The wind field's origin: 128 cells of 2 m centred on the camera's cell.
glm::vec2 wind_field_origin(float camera_x, float camera_z);

// Which optional draws a frame records.
struct DrawChoices {
  bool cards = false;
  bool rain = false;
  bool bolt = false;
  bool particle_debug = false;  // particles draw their debug output
  bool operator==(const DrawChoices&) const = default;
};
DrawChoices draw_choices(std::uint32_t debug_view, bool has_cards, bool rain_has_work, bool rain_targets,
                         bool bolt_active);

// Streaming's change flags are taken at most every this many frames.
inline constexpr std::uint32_t STREAMING_REFRESH_FRAMES = 30;

// What moved geometry invalidates this frame.
struct Invalidation {
  bool cascades = false;     // the four cascades, the ocean surface and the rain cover
  bool fifth = false;        // the shadows' fifth redraw flag
  bool gi_volume = false;    // the GI volume is voxelised again
  bool operator==(const Invalidation&) const = default;
};
// Consumes streaming's two change flags (bits 0 and 1 of `streaming_flags`)
// when one is set and `frames_since` is at least 30 (both are reset then),
// and adds motion's two flags.
Invalidation take_invalidation(std::uint8_t& streaming_flags, std::uint32_t& frames_since, bool motion_static,
                               bool motion_gi);

// A pond of the scene's pond section with its least corner first; where the
// first of a pair is not a number the second is taken.
ocean::pond::Pond normalised_pond(const asset::Pond& pond);

// The main views' inputs for this frame.
vg::MainViewInput main_view_input(const Camera& camera, const CameraMatrices& matrices, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t frame_index, float lod_threshold,
                                  float prefetch_radius, glm::vec2 hzb_size);

}  // namespace frame

}  // namespace tarnwick::render
