#pragma once
// The views the cluster cull and the rasterisers see the scene through. A
// view is one 448-byte `PassView` record in a 512-byte slot of the uniform
// buffer "view slots"; every cull and raster bind group binds that buffer
// with a dynamic offset, so a pass chooses its view by slot number alone.
// The record is a format shared with "vg/pass_view.wgsl": a field changes on
// both sides together.

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg {

// Which instances a view draws (PassView::instance_filter). A hidden
// instance is drawn by no view; any other value draws every instance.
enum InstanceFilter : std::uint32_t {
  INSTANCES_ALL = 0,
  INSTANCES_STATIC = 1,   // not movable: views kept from frame to frame
  INSTANCES_MOVABLE = 2,  // movable only
  INSTANCES_GI = 3,       // not movable, or movable and staying in the GI
};

// Whether a view with `filter` draws an instance whose material word
// (index | INSTANCE_ flags) is `material`.
bool view_draws(std::uint32_t filter, std::uint32_t material);

// PassView::allow_software.
inline constexpr std::uint32_t RASTER_HARDWARE_ONLY = 0;
inline constexpr std::uint32_t RASTER_SMALL_TO_SOFTWARE = 1;
inline constexpr std::uint32_t RASTER_ALL_TO_SOFTWARE = 2;

// One view, as the uniform buffer holds it. Matrices are column-major,
// clip = M * (world, 1).
struct PassView {
  glm::mat4 raster_view_proj{1.0f};  // world to clip for the rasterisers (jittered for the main view)
  glm::mat4 occlusion_view{1.0f};    // world to view space of the view whose pyramid the occlusion test reads
  std::array<glm::vec4, 6> planes{};  // frustum planes, inside where dot(n, p) + w >= 0
  glm::vec3 camera_position{0.0f};
  float lod_threshold = 0;  // largest allowed projected error, pixels
  glm::vec2 viewport{0.0f};
  glm::vec2 proj_scale{0.0f};  // x and y scale of the occlusion view's projection
  glm::vec2 hzb_size{0.0f};    // level 0 of the depth pyramid
  float near = 0;
  float lod_scale = 0;  // pixels per world unit (at unit distance in perspective)
  std::uint32_t is_ortho = 0;
  std::uint32_t phase = 0;  // 0: occlusion against last frame's depth; 1: this frame's
  std::uint32_t occlusion_enabled = 0;
  std::uint32_t allow_software = 0;  // RASTER_*
  glm::vec3 eye_position{0.0f};      // orthographic view drawn for a camera: that camera
  float eye_lod_scale = 0;           // 0 for none
  float eye_near = 0;
  std::uint32_t receiver_plane_count = 0;  // 0 to 6
  std::uint32_t instance_filter = INSTANCES_ALL;
  std::uint32_t stamp = 0;  // software depth maps: which drawing, 1 to 255
  std::array<glm::vec4, 6> receiver_planes{};
  glm::vec3 eye_light{0.0f, 1.0f, 0.0f};  // towards the light, for a shadow view
  std::uint32_t masked_lists = 0;
  float prefetch_radius = 0;
  std::uint32_t hold_requests = 0;  // page-request word of a kept view's request bits
  float speck_texels = 0;
  std::uint32_t padding = 0;

  // The orthographic view of a depth map or voxel volume, every other field
  // defaulted (static instances, no occlusion, hardware raster); the caller
  // completes what its view needs.
  static PassView ortho(const glm::mat4& view_proj, const glm::vec3& camera_position, float width, float height,
                        float lod_scale, float lod_threshold);
};
static_assert(sizeof(PassView) == 448);
static_assert(offsetof(PassView, occlusion_view) == 64);
static_assert(offsetof(PassView, planes) == 128);
static_assert(offsetof(PassView, camera_position) == 224);
static_assert(offsetof(PassView, lod_threshold) == 236);
static_assert(offsetof(PassView, viewport) == 240);
static_assert(offsetof(PassView, proj_scale) == 248);
static_assert(offsetof(PassView, hzb_size) == 256);
static_assert(offsetof(PassView, near) == 264);
static_assert(offsetof(PassView, lod_scale) == 268);
static_assert(offsetof(PassView, is_ortho) == 272);
static_assert(offsetof(PassView, phase) == 276);
static_assert(offsetof(PassView, occlusion_enabled) == 280);
static_assert(offsetof(PassView, allow_software) == 284);
static_assert(offsetof(PassView, eye_position) == 288);
static_assert(offsetof(PassView, eye_lod_scale) == 300);
static_assert(offsetof(PassView, eye_near) == 304);
static_assert(offsetof(PassView, receiver_plane_count) == 308);
static_assert(offsetof(PassView, instance_filter) == 312);
static_assert(offsetof(PassView, stamp) == 316);
static_assert(offsetof(PassView, receiver_planes) == 320);
static_assert(offsetof(PassView, eye_light) == 416);
static_assert(offsetof(PassView, masked_lists) == 428);
static_assert(offsetof(PassView, prefetch_radius) == 432);
static_assert(offsetof(PassView, hold_requests) == 436);
static_assert(offsetof(PassView, speck_texels) == 440);

inline constexpr std::uint64_t PASS_VIEW_SIZE = sizeof(PassView);
inline constexpr std::uint64_t VIEW_SLOT_STRIDE = 512;
inline constexpr std::uint32_t VIEW_SLOT_COUNT = 18;
inline constexpr std::uint64_t VIEW_SLOTS_SIZE = VIEW_SLOT_STRIDE * VIEW_SLOT_COUNT;

// Fixed slots of "view slots".
inline constexpr std::uint32_t SLOT_MAIN_PHASE_0 = 0;
inline constexpr std::uint32_t SLOT_MAIN_PHASE_1 = 1;
inline constexpr std::uint32_t SLOT_FIRST_CASCADE = 2;  // to 5
inline constexpr std::uint32_t SLOT_FIRST_GI = 6;       // to 10
inline constexpr std::uint32_t SLOT_SEABED = 11;
inline constexpr std::uint32_t SLOT_FIRST_MOVING = 12;  // to 15
inline constexpr std::uint32_t SLOT_MOVING_CULL = 16;
inline constexpr std::uint32_t SLOT_RAIN = 17;

// The dynamic offset of a slot.
constexpr std::uint32_t slot_offset(std::uint32_t slot) { return static_cast<std::uint32_t>(slot * VIEW_SLOT_STRIDE); }

// The uniform buffer "view slots" and where the kept views' request bits
// begin among the page-request words.
class ViewSlots {
 public:
  ViewSlots() = default;
  // `page_count`: the scene's pages (n): static kept views set bits from word
  // n on, GI views from word n + ceil(n / 32).
  ViewSlots(const gpu::GpuContext& context, std::uint32_t page_count);

  // `view` with hold_requests filled from its filter.
  PassView held(PassView view) const;
  // Writes `held(view)` into the slot through the queue, in place for the
  // next submitted command buffer.
  void write(const webgpu::Queue& queue, std::uint32_t slot, const PassView& view) const;

  const webgpu::Buffer& buffer() const { return buffer_; }
  std::uint32_t static_hold() const { return static_hold_; }
  std::uint32_t gi_hold() const { return gi_hold_; }

 private:
  webgpu::Buffer buffer_;
  std::uint32_t static_hold_ = 0;
  std::uint32_t gi_hold_ = 0;
};

namespace culling {

// The six planes of a view-projection (left, right, bottom, top, near, far),
// normalised; a plane with no normal (as the far plane of an infinite
// projection) is (0, 0, 0, 1), which nothing lies outside.
std::array<glm::vec4, 6> frustum_planes(const glm::mat4& view_proj);

}  // namespace culling

// What the main camera's two views are made from each frame.
struct MainViewInput {
  glm::mat4 view{1.0f};  // the camera's view matrix: right-handed, looking down -z
  glm::vec3 position{0.0f};
  float fov_y = 1.0f;  // radians
  float near = 0.1f;
  std::uint32_t width = 1;  // render size
  std::uint32_t height = 1;
  std::uint32_t frame_index = 0;  // the jitter's frame index
  float lod_threshold = 1.0f;
  float prefetch_radius = 0.0f;
  glm::vec2 hzb_size{1.0f};
};

// What the main views keep from frame to frame: whether the depth pyramid
// holds a previous frame, and that frame's view and projection scales.
struct MainViewHistory {
  bool occlusion_ready = false;
  glm::mat4 previous_view{1.0f};
  glm::vec2 previous_proj_scale{1.0f};
};

// The infinite reversed-Z projection: depth 1 at the near plane, falling
// towards 0 at infinity.
glm::mat4 reversed_z_projection(float fov_y, float aspect, float near);

// The frame's sub-pixel jitter in clip units: the Halton points of bases 2
// and 3 at (frame_index mod 8) + 1, less 0.5, times 2 / render size.
glm::vec2 frame_jitter(std::uint32_t frame_index, std::uint32_t width, std::uint32_t height);

// The main camera's views of slots 0 (phase 0) and 1 (phase 1). Afterwards
// the history holds this frame's view and scales and is ready.
std::pair<PassView, PassView> main_views(const MainViewInput& input, MainViewHistory& history);

// main_views written into slots 0 and 1.
void main_view_fill(const webgpu::Queue& queue, const ViewSlots& slots, const MainViewInput& input,
                    MainViewHistory& history);

}  // namespace tarnwick::render::vg
