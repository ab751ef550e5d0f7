#include "tarnwick/render/vg/views.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>

#include "tarnwick/render/vg/records.h"

namespace tarnwick::render::vg {

bool view_draws(std::uint32_t filter, std::uint32_t material) {
  if (material & INSTANCE_HIDDEN) return false;
  const bool movable = (material & INSTANCE_MOVABLE) != 0;
  switch (filter) {
    case INSTANCES_STATIC:
      return !movable;
    case INSTANCES_MOVABLE:
      return movable;
    case INSTANCES_GI:
      return !movable || (material & INSTANCE_STAYS_IN_GI) != 0;
    default:
      return true;
  }
}

PassView PassView::ortho(const glm::mat4& view_proj, const glm::vec3& camera_position, float width, float height,
                         float lod_scale, float lod_threshold) {
  PassView view;
  view.raster_view_proj = view_proj;
  view.planes = culling::frustum_planes(view_proj);
  view.occlusion_view = glm::mat4(1.0f);
  view.camera_position = camera_position;
  view.lod_scale = lod_scale;
  view.lod_threshold = lod_threshold;
  view.viewport = {width, height};
  view.proj_scale = {1.0f, 1.0f};
  view.hzb_size = {1.0f, 1.0f};
  view.near = 0.0f;
  view.is_ortho = 1;
  view.instance_filter = INSTANCES_STATIC;
  view.eye_light = {0.0f, 1.0f, 0.0f};
  return view;
}

ViewSlots::ViewSlots(const gpu::GpuContext& context, std::uint32_t page_count)
    : static_hold_(page_count), gi_hold_(page_count + (page_count + 31) / 32) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("view slots");
  desc.size = VIEW_SLOTS_SIZE;
  desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  buffer_ = gpu::create_buffer(context, desc);
}

PassView ViewSlots::held(PassView view) const {
  if (view.instance_filter == INSTANCES_STATIC) {
    view.hold_requests = static_hold_;
  } else if (view.instance_filter == INSTANCES_GI) {
    view.hold_requests = gi_hold_;
  }
  return view;
}

void ViewSlots::write(const webgpu::Queue& queue, std::uint32_t slot, const PassView& view) const {
  const PassView record = held(view);
  wgpuQueueWriteBuffer(queue.get(), buffer_.get(), slot * VIEW_SLOT_STRIDE, &record, sizeof record);
}

namespace culling {

std::array<glm::vec4, 6> frustum_planes(const glm::mat4& m) {
  // Row i of the matrix (m is indexed [column][row]).
  const auto row = [&m](int i) { return glm::vec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
  const glm::vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  std::array<glm::vec4, 6> planes = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r2, r3 - r2};
  for (glm::vec4& p : planes) {
    // Scaled by the largest component first, so that a huge normal's length
    // does not overflow.
    const float largest = std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)});
    const glm::vec4 scaled = largest > 0.0f ? p / largest : p;
    const float length = largest > 0.0f ? glm::length(glm::vec3(scaled)) * largest : 0.0f;
    p = length > 1e-6f ? scaled / glm::length(glm::vec3(scaled)) : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  }
  return planes;
}

}  // namespace culling

glm::mat4 reversed_z_projection(float fov_y, float aspect, float near) {
  const float py = 1.0f / std::tan(fov_y / 2.0f);
  const float px = py / aspect;
  glm::mat4 p(0.0f);
  p[0] = {px, 0.0f, 0.0f, 0.0f};
  p[1] = {0.0f, py, 0.0f, 0.0f};
  p[2] = {0.0f, 0.0f, 0.0f, -1.0f};
  p[3] = {0.0f, 0.0f, near, 0.0f};
  return p;
}

namespace {

float halton(std::uint32_t index, std::uint32_t base) {
  float result = 0.0f;
  float fraction = 1.0f;
  while (index > 0) {
    fraction /= static_cast<float>(base);
    result += fraction * static_cast<float>(index % base);
    index /= base;
  }
  return result;
}

}  // namespace

glm::vec2 frame_jitter(std::uint32_t frame_index, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t index = frame_index % 8 + 1;
  const glm::vec2 point(halton(index, 2) - 0.5f, halton(index, 3) - 0.5f);
  return point * glm::vec2(2.0f / static_cast<float>(std::max(width, 1u)), 2.0f / static_cast<float>(std::max(height, 1u)));
}

std::pair<PassView, PassView> main_views(const MainViewInput& input, MainViewHistory& history) {
  const float width = static_cast<float>(std::max(input.width, 1u));
  const float height = static_cast<float>(std::max(input.height, 1u));
  const float py = 1.0f / std::tan(input.fov_y / 2.0f);
  const float px = py / (width / height);
  const glm::mat4 projection = reversed_z_projection(input.fov_y, width / height, input.near);
  const glm::mat4 view_proj = projection * input.view;
  glm::mat4 jittered_projection = projection;
  const glm::vec2 jitter = frame_jitter(input.frame_index, input.width, input.height);
  jittered_projection[2][0] -= jitter.x;
  jittered_projection[2][1] -= jitter.y;

  PassView common;
  common.raster_view_proj = jittered_projection * input.view;
  common.planes = culling::frustum_planes(view_proj);
  common.camera_position = input.position;
  common.lod_threshold = input.lod_threshold;
  common.viewport = {width, height};
  common.hzb_size = input.hzb_size;
  common.near = input.near;
  common.lod_scale = 0.5f * height * py;
  common.is_ortho = 0;
  common.allow_software = RASTER_SMALL_TO_SOFTWARE;
  common.instance_filter = INSTANCES_ALL;
  common.eye_light = {0.0f, 1.0f, 0.0f};
  common.masked_lists = 1;
  common.prefetch_radius = input.prefetch_radius;

  PassView first = common;
  first.phase = 0;
  first.occlusion_enabled = history.occlusion_ready ? 1 : 0;
  first.occlusion_view = history.occlusion_ready ? history.previous_view : input.view;
  first.proj_scale = history.occlusion_ready ? history.previous_proj_scale : glm::vec2(px, py);

  PassView second = common;
  second.phase = 1;
  second.occlusion_enabled = 1;
  second.occlusion_view = input.view;
  second.proj_scale = {px, py};

  history.occlusion_ready = true;
  history.previous_view = input.view;
  history.previous_proj_scale = {px, py};
  return {first, second};
}

void main_view_fill(const webgpu::Queue& queue, const ViewSlots& slots, const MainViewInput& input,
                    MainViewHistory& history) {
  const auto [first, second] = main_views(input, history);
  slots.write(queue, SLOT_MAIN_PHASE_0, first);
  slots.write(queue, SLOT_MAIN_PHASE_1, second);
}

}  // namespace tarnwick::render::vg
