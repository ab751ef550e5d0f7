#include "tarnwick/render/shadow/mod.h"

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/shadow/lists.h"

namespace tarnwick::render::shadow {

namespace {

void check_cascade(std::uint32_t cascade) {
  if (cascade >= CASCADE_COUNT) fatal("a shadow cascade is numbered below {}, not {}", CASCADE_COUNT, cascade);
}

// Rows R, U, L with the translation that puts `eye` at the origin: a view
// looking along -L.
glm::mat4 light_view(glm::vec3 r, glm::vec3 u, glm::vec3 l, glm::vec3 eye) {
  glm::mat4 v(1.0f);
  v[0] = {r.x, u.x, l.x, 0.0f};
  v[1] = {r.y, u.y, l.y, 0.0f};
  v[2] = {r.z, u.z, l.z, 0.0f};
  v[3] = {-glm::dot(r, eye), -glm::dot(u, eye), -glm::dot(l, eye), 1.0f};
  return v;
}

// Orthographic, right-handed, depth 0 to 1, near 0: x from -half_x to
// half_x, y likewise, depth 1 at `far`.
glm::mat4 light_projection(float half_x, float half_y, float far) {
  glm::mat4 o(0.0f);
  o[0][0] = 1.0f / half_x;
  o[1][1] = 1.0f / half_y;
  o[2][2] = -1.0f / far;
  o[3][3] = 1.0f;
  return o;
}

float frustum_slope_squared(const Camera& camera, float aspect) {
  const float t = std::tan(camera.fov_y / 2.0f);
  return (aspect * aspect + 1.0f) * t * t;
}

// The eye fields every shadow view of the camera shares.
void set_eye(vg::PassView& view, const Camera& camera, glm::vec3 light, float eye_lod_scale, float eye_near) {
  view.eye_position = camera.position;
  view.eye_lod_scale = eye_lod_scale;
  view.eye_near = std::max(eye_near, 0.001f);
  view.eye_light = light;
}

// The shadow pipelines: depth only, the test less, the slope-scaled bias
// of the depth maps, no culling (the clusters' own facing test decides).
webgpu::RenderPipeline depth_pipeline(const gpu::GpuContext& context, std::string_view label,
                                      std::span<const WGPUBindGroupLayout> layouts, const webgpu::ShaderModule& module,
                                      std::string_view vertex_entry, std::optional<std::string_view> fragment_entry,
                                      float slope_bias = vg::raster::SLOPE_BIAS) {
  const webgpu::PipelineLayout layout = objects::pipeline_layout(context, label, layouts);

  WGPUDepthStencilState depth = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth.format = MAP_FORMAT;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  depth.depthCompare = WGPUCompareFunction_Less;
  depth.stencilReadMask = 0;
  depth.stencilWriteMask = 0;
  depth.depthBias = 0;
  depth.depthBiasSlopeScale = slope_bias;
  depth.depthBiasClamp = 0.0f;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  if (fragment_entry) {
    fragment.module = module.get();
    fragment.entryPoint = webgpu::view(*fragment_entry);
  }

  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.layout = layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view(vertex_entry);
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.frontFace = WGPUFrontFace_CCW;
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.depthStencil = &depth;
  desc.multisample.count = 1;
  desc.fragment = fragment_entry ? &fragment : nullptr;
  return gpu::render_pipeline(context, desc, layouts);
}

webgpu::RenderPassEncoder depth_pass(const webgpu::CommandEncoder& encoder, std::string_view label,
                                     const webgpu::TextureView& target, bool clear) {
  WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
  depth.view = target.get();
  depth.depthLoadOp = clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
  depth.depthStoreOp = WGPUStoreOp_Store;
  depth.depthClearValue = 1.0f;
  WGPURenderPassDescriptor pass = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass.label = webgpu::view(label);
  pass.depthStencilAttachment = &depth;
  return webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass));
}

}  // namespace

// ---- Resources ----

SunShadows build_pipelines(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster) {
  SunShadows s = build_maps(context);
  add_pipelines(s, context, raster);
  return s;
}

SunShadows build_maps(const gpu::GpuContext& context) {
  SunShadows s;
  s.maps = objects::texture(context, "shadow maps", {WGPUTextureDimension_2D, MAP_SIZE, MAP_SIZE, MAP_LAYERS, 1},
                            MAP_FORMAT, WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
  layer_views(s.maps, 0, CASCADE_COUNT, s.cascade_views);
  s.array_view = objects::view(s.maps, WGPUTextureViewDimension_2DArray);
  std::vector<webgpu::TextureView> moving;
  layer_views(s.maps, MOVING_LAYER, MOVING_LAYER + 1, moving);
  s.moving_view = moving.at(0);
  WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
  sampler.label = webgpu::view("shadow comparison");
  sampler.addressModeU = WGPUAddressMode_ClampToEdge;
  sampler.addressModeV = WGPUAddressMode_ClampToEdge;
  sampler.addressModeW = WGPUAddressMode_ClampToEdge;
  sampler.compare = WGPUCompareFunction_LessEqual;
  sampler.magFilter = WGPUFilterMode_Linear;
  sampler.minFilter = WGPUFilterMode_Linear;
  sampler.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  sampler.lodMinClamp = 0.0f;
  sampler.lodMaxClamp = 32.0f;
  sampler.maxAnisotropy = 1;
  s.sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler));
  s.uniform = objects::uniform_of(context, "shadow", s.shadows);

  // Every layer starts at the far depth, which every receiver compares
  // less than or equal to: lit until a cascade is drawn.
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  std::vector<webgpu::TextureView> layers;
  layer_views(s.maps, 0, MAP_LAYERS, layers);
  for (const webgpu::TextureView& layer : layers) {
    const webgpu::RenderPassEncoder pass = depth_pass(encoder, "shadow clear", layer, true);
    wgpuRenderPassEncoderEnd(pass.get());
  }
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  return s;
}

void add_pipelines(SunShadows& s, const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster) {
  const std::array<WGPUBindGroupLayout, 1> layouts = {raster.raster_layout.get()};
  s.pipeline = depth_pipeline(context, "shadow", layouts, raster.hardware_module, "vs_depth", std::nullopt);
  s.empty_layout = vg::LayoutEntries(WGPUShaderStage_Vertex | WGPUShaderStage_Fragment).finish(context, "empty");
  s.empty_group = gpu::bind_group(context, "empty", s.empty_layout, {});
  if (raster.masked) {
    const std::array<WGPUBindGroupLayout, 3> masked = {raster.raster_layout.get(), s.empty_layout.get(),
                                                       raster.masked_layout.get()};
    s.masked_pipeline = depth_pipeline(context, "masked shadow", masked, raster.masked_hardware_module, "vs_masked",
                                       "fs_masked_depth");
  }
  s.software_depth = vg::raster::software_depth_targets(raster, context, MAP_SIZE, MAP_SIZE);
}

vg::LayoutEntries& append_sun_shadow_bindings(vg::LayoutEntries& entries) {
  return entries.uniform()
      .texture(WGPUTextureSampleType_Depth, WGPUTextureViewDimension_2DArray)
      .sampler(WGPUSamplerBindingType_Comparison);
}

// ---- Fitting ----

float slice_near(const Camera& camera, std::uint32_t cascade) {
  check_cascade(cascade);
  return cascade == 0 ? camera.near : SPLITS[cascade - 1];
}

float blend_start(const Camera& camera, std::uint32_t cascade) {
  check_cascade(cascade);
  return cascade == 0 ? camera.near : BLEND_STARTS[cascade - 1];
}

std::pair<glm::vec3, glm::vec3> light_basis(glm::vec3 light) {
  const glm::vec3 up = std::abs(light.y) > POLE ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
  const glm::vec3 r = glm::normalize(glm::cross(up, light));
  return {r, glm::cross(light, r)};
}

// The same float operations every frame: a kept cascade stays valid only
// while its refit is equal value for value.
CascadeFit fit_cascade(const Camera& camera, float aspect, glm::vec3 light, float near_end, float far_end) {
  const float n = near_end;
  const float f = far_end;
  const float k2 = frustum_slope_squared(camera, aspect);
  const float middle = (1.0f + k2) * (n + f) / 2.0f;
  const float c = std::isnan(middle) ? f : std::min(f, middle);
  const float radius =
      FIT_INFLATION * std::sqrt(std::max((c - n) * (c - n) + n * n * k2, (f - c) * (f - c) + f * f * k2));
  const glm::vec3 p = camera.position + frame::camera_forward(camera.yaw, camera.pitch) * c;

  const auto [r, u] = light_basis(light);
  const float step = (2.0f * radius / static_cast<float>(MAP_SIZE)) * SNAP_TEXELS;
  const float a = std::round(glm::dot(r, p) / step);
  const float b = std::round(glm::dot(u, p) / step);
  const float d = std::round(glm::dot(light, p) / step);
  const glm::vec3 centre = step * (a * r + b * u + d * light);
  const glm::vec3 eye = centre + LIGHT_REACH * light;

  CascadeFit fit;
  fit.view_proj = light_projection(radius, radius, LIGHT_REACH + 2.0f * radius) * light_view(r, u, light, eye);
  fit.centre = centre;
  fit.radius = radius;
  return fit;
}

float light_angle(glm::vec3 a, glm::vec3 b) {
  const glm::dvec3 x(a), y(b);
  return static_cast<float>(std::atan2(glm::length(glm::cross(x, y)), glm::dot(x, y)));
}

// ---- Whether a kept cascade serves ----

std::array<glm::vec3, 8> slice_corners(const Camera& camera, float aspect, float z1, float z2) {
  const glm::mat4 view = frame::view_matrix(camera);
  const glm::vec3 right(view[0][0], view[1][0], view[2][0]);
  const glm::vec3 up(view[0][1], view[1][1], view[2][1]);
  const glm::vec3 back(view[0][2], view[1][2], view[2][2]);
  const float t = std::tan(camera.fov_y / 2.0f);
  std::array<glm::vec3, 8> corners{};
  std::size_t i = 0;
  for (const float z : {z1, z2}) {
    for (const float sy : {-1.0f, 1.0f}) {
      for (const float sx : {-1.0f, 1.0f}) {
        const glm::vec3 local(sx * aspect * t * z, sy * t * z, -z);
        corners[i++] = camera.position + right * local.x + up * local.y + back * local.z;
      }
    }
  }
  return corners;
}

bool corners_inside(std::span<const glm::vec3> corners, std::span<const glm::vec4> planes, float margin) {
  for (const glm::vec4& plane : planes) {
    for (const glm::vec3& corner : corners) {
      if (!(glm::dot(glm::vec3(plane), corner) + plane.w - margin >= 0.0f)) return false;
    }
  }
  return true;
}

std::array<glm::vec4, 6> widen_planes(std::array<glm::vec4, 6> planes, float amount, float far_extra) {
  for (glm::vec4& plane : planes) plane.w += amount;
  planes[5].w += far_extra;
  return planes;
}

ReceiverBounds receiver_bounds(const Camera& camera, float aspect, glm::vec3 light, std::uint32_t cascade,
                               float radius) {
  const float texel = 2.0f * radius / static_cast<float>(MAP_SIZE);
  ReceiverBounds out;
  // The shader's filter radius in texels, its largest normal offset
  // (1.2 + 8 x 0.8 texels), a texel's diagonal, and room to spare.
  out.margin = (std::max(0.018f / texel, 1.0f) * 1.5f + 7.6f + std::sqrt(2.0f)) * texel + 0.35f;
  const float widening = SNAP_TEXELS * texel + out.margin;

  const float half_fov = camera.fov_y / 2.0f;
  const float t = std::tan(half_fov);
  const float wide_t = std::tan(half_fov + WIDENING);
  const float wide_aspect = std::tan(std::atan(aspect * t) + WIDENING) / wide_t;
  const float near =
      blend_start(camera, cascade) / std::sqrt(1.0f + wide_t * wide_t * (1.0f + wide_aspect * wide_aspect));
  const float split = SPLITS[cascade];
  const glm::mat4 frustum =
      glm::perspectiveRH_ZO(camera.fov_y + 2.0f * WIDENING, wide_aspect, near, split) * frame::view_matrix(camera);
  const float corner_slope = t * std::sqrt(1.0f + aspect * aspect);
  const float far_extra = split * (1.0f - std::cos(WIDENING) + corner_slope * std::sin(WIDENING));
  const std::array<glm::vec4, 6> planes =
      widen_planes(vg::culling::frustum_planes(frustum), widening, far_extra);
  // A caster outside a plane that faces the light lies farther from the
  // light than all it bounds; the others stay open towards the light.
  for (const glm::vec4& plane : planes) {
    if (glm::dot(glm::vec3(plane), light) >= 0.0f) out.planes[out.count++] = plane;
  }
  return out;
}

bool cascade_still_valid(const SunShadows& shadows, std::uint32_t cascade, const Camera& camera, float aspect,
                         glm::vec3 light, float lod_threshold, float eye_lod_scale) {
  check_cascade(cascade);
  const std::optional<CascadeRecord>& record = shadows.records[cascade];
  if (!record) return false;
  if (!(light_angle(record->light, light) <= ANGLE_TOLERANCE[cascade])) return false;
  const CascadeFit fit =
      fit_cascade(camera, aspect, record->light, slice_near(camera, cascade), SPLITS[cascade]);
  if (fit.view_proj != record->view_proj) return false;
  if (record->lod_threshold != lod_threshold || record->eye_lod_scale != eye_lod_scale) return false;
  const float z1 = blend_start(camera, cascade) / std::sqrt(1.0f + frustum_slope_squared(camera, aspect));
  const std::array<glm::vec3, 8> corners = slice_corners(camera, aspect, z1, SPLITS[cascade]);
  return corners_inside(corners, std::span(record->receiver_planes).first(record->receiver_plane_count),
                        record->margin);
}

// ---- Choosing ----

CascadeChoice choose_cascades(const std::array<bool, CASCADE_COUNT>& stale,
                              const std::array<bool, CASCADE_COUNT>& recorded, std::uint64_t next_in_turn,
                              bool redraw_all_now) {
  CascadeChoice choice;
  choice.next_in_turn = next_in_turn;
  choice.drawn[0] = stale[0];
  for (std::uint32_t k = 1; k < CASCADE_COUNT; ++k) choice.drawn[k] = !recorded[k];
  const std::uint64_t first = (next_in_turn + 2) % 3;  // 0 for cascade 1
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::uint64_t cascade = 1 + (first + i) % 3;
    if (stale[cascade]) {
      choice.drawn[cascade] = true;
      choice.next_in_turn = cascade == 3 ? 1 : cascade + 1;
      break;
    }
  }
  if (redraw_all_now) choice.drawn = stale;
  return choice;
}

Stamps hand_out_stamps(std::uint32_t stamp, const std::array<bool, CASCADE_COUNT>& drawn) {
  const auto n = static_cast<std::uint32_t>(std::count(drawn.begin(), drawn.end(), true));
  Stamps out;
  out.restarted = stamp + n > LAST_STAMP;
  std::uint32_t next = out.restarted ? 0 : stamp;
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    if (drawn[k]) out.of[k] = ++next;
  }
  out.last = n == 0 ? stamp : next;
  return out;
}

// ---- The moving layer ----

bool moving_touches(const SunShadows& shadows, std::uint32_t cascade, std::span<const std::array<float, 4>> spheres,
                    bool within_receivers) {
  check_cascade(cascade);
  const std::optional<CascadeRecord>& record = shadows.records[cascade];
  if (!record || spheres.empty()) return false;
  const glm::mat4& m = shadows.shadows.view_proj[cascade];
  const float radius = shadows.spheres[cascade].w;
  const float depth = LIGHT_REACH + 2.0f * radius;
  for (const auto& [x, y, z, r] : spheres) {
    const glm::vec3 centre(x, y, z);
    glm::vec4 clip = m * glm::vec4(centre, 1.0f);
    clip /= clip.w;
    const float side = 1.0f + r / radius;
    if (!(std::abs(clip.x) <= side && std::abs(clip.y) <= side && clip.z >= -r / depth && clip.z <= 1.0f + r / depth)) {
      continue;
    }
    bool inside = true;
    for (std::uint64_t i = 0; within_receivers && inside && i < record->receiver_plane_count; ++i) {
      const glm::vec4& plane = record->receiver_planes[i];
      inside = glm::dot(glm::vec3(plane), centre) + plane.w >= -r;
    }
    if (inside) return true;
  }
  return false;
}

UnionView union_view(glm::vec3 light, std::span<const glm::vec4> cascades) {
  const auto [r, u] = light_basis(light);
  float smallest = std::numeric_limits<float>::max();
  glm::vec2 low(std::numeric_limits<float>::max()), high(std::numeric_limits<float>::lowest());
  float towards = std::numeric_limits<float>::lowest();
  float away = std::numeric_limits<float>::max();
  for (const glm::vec4& sphere : cascades) {
    const glm::vec3 c(sphere);
    const float radius = sphere.w;
    smallest = std::min(smallest, radius);
    const glm::vec2 at(glm::dot(r, c), glm::dot(u, c));
    low = glm::min(low, at - radius);
    high = glm::max(high, at + radius);
    towards = std::max(towards, glm::dot(light, c));
    away = std::min(away, glm::dot(light, c) - 2.0f * radius);
  }
  const float near_end = towards + LIGHT_REACH;
  const glm::vec2 middle = (low + high) * 0.5f;
  const glm::vec3 eye = middle.x * r + middle.y * u + near_end * light;
  UnionView out;
  out.view_proj =
      light_projection((high.x - low.x) * 0.5f, (high.y - low.y) * 0.5f, near_end - away) * light_view(r, u, light, eye);
  out.point = middle.x * r + middle.y * u + ((near_end + away) * 0.5f) * light;
  out.lod_scale = static_cast<float>(MOVING_SIZE) / (2.0f * smallest);
  return out;
}

// ---- The update ----

ShadowPlan plan_update(SunShadows& s, std::uint32_t first_slot, std::uint32_t first_moving_slot, const Camera& camera,
                       float aspect, glm::vec3 light_direction, float lod_threshold, float eye_lod_scale,
                       std::span<const std::array<float, 4>> movable_spheres) {
  ShadowPlan plan;
  ShadowUpdate& result = plan.result;
  result.moving_union = movable_spheres.size() <= UNION_LIMIT;
  s.shadows.moving = glm::vec4(0.0f);
  const float length = glm::length(light_direction);
  // No direction to cast from: nothing is fitted or drawn, and the maps and
  // the requests to redraw them wait for one.
  if (!(length > 0.0f) || !std::isfinite(length)) return plan;
  const glm::vec3 light = light_direction / length;

  std::array<bool, CASCADE_COUNT> valid{}, stale{}, recorded{};
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    valid[k] = cascade_still_valid(s, k, camera, aspect, light, lod_threshold, eye_lod_scale);
    stale[k] = !valid[k] || s.redraw[k];
    recorded[k] = s.records[k].has_value();
  }
  const CascadeChoice choice = choose_cascades(stale, recorded, s.next_in_turn, s.redraw_all_now);
  s.next_in_turn = choice.next_in_turn;
  s.redraw_all_now = false;
  result.drawn = choice.drawn;
  const Stamps stamps = hand_out_stamps(s.stamp, choice.drawn);
  s.stamp = stamps.last;
  result.stamps_restarted = stamps.restarted;

  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    if (!choice.drawn[k]) continue;
    s.redraw[k] = false;
    const CascadeFit fit = fit_cascade(camera, aspect, light, slice_near(camera, k), SPLITS[k]);
    s.spheres[k] = glm::vec4(fit.centre, fit.radius);
    s.shadows.view_proj[k] = fit.view_proj;
    s.shadows.texel_size[static_cast<int>(k)] = 2.0f * fit.radius / static_cast<float>(MAP_SIZE);
    const ReceiverBounds bounds = receiver_bounds(camera, aspect, light, k, fit.radius);

    vg::PassView view = vg::PassView::ortho(fit.view_proj, fit.centre, static_cast<float>(MAP_SIZE),
                                            static_cast<float>(MAP_SIZE),
                                            static_cast<float>(MAP_SIZE) / (2.0f * fit.radius), lod_threshold);
    set_eye(view, camera, light, eye_lod_scale, blend_start(camera, k));
    view.allow_software = vg::RASTER_SMALL_TO_SOFTWARE;
    view.receiver_planes = bounds.planes;
    view.receiver_plane_count = static_cast<std::uint32_t>(bounds.count);
    view.stamp = stamps.of[k];
    view.masked_lists = 1;
    view.speck_texels = s.speck_texels;
    plan.views.emplace_back(first_slot + k, view);

    CascadeRecord record;
    record.view_proj = fit.view_proj;
    record.receiver_planes = bounds.planes;
    record.receiver_plane_count = bounds.count;
    record.light = light;
    record.lod_threshold = lod_threshold;
    record.eye_lod_scale = eye_lod_scale;
    record.margin = bounds.margin;
    s.records[k] = record;
  }

  // What moves is drawn into the quarters of the cascades it comes near.
  std::array<std::uint8_t, CASCADE_COUNT> touched{};
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    result.moving[k] = moving_touches(s, k, movable_spheres, choice.drawn[k] || valid[k]);
    touched[k] = result.moving[k] ? 1 : 0;
    s.shadows.moving[static_cast<int>(k)] = result.moving[k] ? 1.0f : 0.0f;
  }
  const auto moving_view = [&](const glm::mat4& view_proj, glm::vec3 point, float lod_scale) {
    vg::PassView view = vg::PassView::ortho(view_proj, point, static_cast<float>(MOVING_SIZE),
                                            static_cast<float>(MOVING_SIZE), lod_scale, lod_threshold);
    set_eye(view, camera, light, eye_lod_scale, camera.near);
    view.instance_filter = vg::INSTANCES_MOVABLE;
    view.masked_lists = 1;
    return view;
  };
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    if (!result.moving[k]) continue;
    plan.views.emplace_back(first_moving_slot + k,
                            moving_view(s.shadows.view_proj[k], glm::vec3(s.spheres[k]),
                                        static_cast<float>(MOVING_SIZE) / (2.0f * s.spheres[k].w)));
  }
  if (result.moving_union && result.any_moving()) {
    const std::vector<glm::vec4> spheres = cascades_to_draw(touched, 0, CASCADE_COUNT, s.spheres);
    const UnionView all = union_view(light, spheres);
    plan.views.emplace_back(first_moving_slot + CASCADE_COUNT, moving_view(all.view_proj, all.point, all.lod_scale));
  }
  return plan;
}

ShadowUpdate update(SunShadows& shadows, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                    std::uint32_t first_slot, std::uint32_t first_moving_slot, const Camera& camera, float aspect,
                    glm::vec3 light_direction, float lod_threshold, float eye_lod_scale,
                    std::span<const std::array<float, 4>> movable_spheres) {
  const ShadowPlan plan = plan_update(shadows, first_slot, first_moving_slot, camera, aspect, light_direction,
                                      lod_threshold, eye_lod_scale, movable_spheres);
  for (const auto& [slot, view] : plan.views) slots.write(context.queue, slot, view);
  objects::write(context, shadows.uniform, shadows.shadows);
  return plan.result;
}

// ---- Recording ----

void draw_hardware(const SunShadows& shadows, const webgpu::RenderPassEncoder& pass,
                   const vg::raster::RasterBindGroups& groups, std::uint32_t slot,
                   const vg::culling::CullResources& cull) {
  const std::uint32_t offset = vg::slot_offset(slot);
  wgpuRenderPassEncoderSetPipeline(pass.get(), shadows.pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, groups.raster.get(), 1, &offset);
  wgpuRenderPassEncoderDrawIndirect(pass.get(), cull.arguments.get(), vg::culling::ARGS_DRAW);
  if (shadows.masked_pipeline && groups.masked) {
    wgpuRenderPassEncoderSetPipeline(pass.get(), shadows.masked_pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, shadows.empty_group.get(), 0, nullptr);
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 2, groups.masked.get(), 0, nullptr);
    wgpuRenderPassEncoderDrawIndirect(pass.get(), cull.arguments.get(), vg::culling::ARGS_MASKED_DRAW);
  }
}

void encode_cascades(SunShadows& shadows, const webgpu::CommandEncoder& encoder,
                     const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                     const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& scene,
                     vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                     std::uint32_t first_slot, std::uint32_t first_moving_slot, const ShadowUpdate& update) {
  // No word may keep an old stamp that a new drawing would take for its own.
  if (update.stamps_restarted) {
    wgpuCommandEncoderClearBuffer(encoder.get(), shadows.software_depth.words.get(), 0, WGPU_WHOLE_SIZE);
  }
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    if (!update.drawn[k]) continue;
    const std::uint32_t slot = first_slot + k;
    vg::culling::run_view(cull, encoder, aux_scene_group, scene, slot, aux_cull, false);
    vg::raster::software_depth_dispatch(raster, encoder, raster_groups, slot, aux_cull, shadows.software_depth);
    const webgpu::RenderPassEncoder pass = depth_pass(encoder, "shadow cascade", shadows.cascade_views[k], true);
    draw_hardware(shadows, pass, raster_groups, slot, aux_cull);
    vg::raster::draw_software_depth(raster, pass, raster_groups, slot, aux_cull, shadows.software_depth);
    wgpuRenderPassEncoderEnd(pass.get());
  }

  if (!update.any_moving()) return;
  // With the union view every quarter draws its lists, each through its own
  // cascade's matrix.
  if (update.moving_union) {
    vg::culling::run_view(cull, encoder, aux_scene_group, scene, first_moving_slot + CASCADE_COUNT, aux_cull, false);
  }
  bool first = true;
  for (std::uint32_t k = 0; k < CASCADE_COUNT; ++k) {
    if (!update.moving[k]) continue;
    const std::uint32_t slot = first_moving_slot + k;
    if (!update.moving_union) vg::culling::run_view(cull, encoder, aux_scene_group, scene, slot, aux_cull, false);
    const webgpu::RenderPassEncoder pass = depth_pass(encoder, "moving shadows", shadows.moving_view, first);
    first = false;
    wgpuRenderPassEncoderSetViewport(pass.get(), static_cast<float>((k % 2) * MOVING_SIZE),
                                     static_cast<float>((k / 2) * MOVING_SIZE), static_cast<float>(MOVING_SIZE),
                                     static_cast<float>(MOVING_SIZE), 0.0f, 1.0f);
    draw_hardware(shadows, pass, raster_groups, slot, aux_cull);
    wgpuRenderPassEncoderEnd(pass.get());
  }
}

// ---- The seabed depth view ----

SeabedView build_seabed_pipeline(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster) {
  SeabedView s;
  s.texture = objects::texture(context, "seabed", {WGPUTextureDimension_2D, SEABED_MAP_SIZE, SEABED_MAP_SIZE, 1, 1},
                               MAP_FORMAT, WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
  s.depth_view = objects::view(s.texture, WGPUTextureViewDimension_2D);
  const std::array<WGPUBindGroupLayout, 1> layouts = {raster.raster_layout.get()};
  s.pipeline = depth_pipeline(context, "seabed", layouts, raster.hardware_module, "vs_depth", std::nullopt, 0.0f);
  const SeabedRecord start = seabed_view_matrix(glm::vec3(0.0f), 0.0f);
  s.published_view_proj = start.view_proj;
  s.published_levels = {start.top, start.range};
  // Nothing drawn reads as the deepest.
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  wgpuRenderPassEncoderEnd(depth_pass(encoder, "seabed clear", s.depth_view, true).get());
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  return s;
}

SeabedRecord seabed_view_matrix(glm::vec3 position, float sea_level) {
  const float cx = std::round(position.x / SEABED_SNAP) * SEABED_SNAP;
  const float cz = std::round(position.z / SEABED_SNAP) * SEABED_SNAP;
  const float top = sea_level + SEABED_ABOVE;
  // View: x = world x - cx, y = cz - world z, z = world y - top (rows).
  glm::mat4 view(0.0f);
  view[0] = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
  view[1] = glm::vec4(0.0f, 0.0f, 1.0f, 0.0f);
  view[2] = glm::vec4(0.0f, -1.0f, 0.0f, 0.0f);
  view[3] = glm::vec4(-cx, cz, -top, 1.0f);
  glm::mat4 projection(0.0f);
  projection[0][0] = 1.0f / SEABED_HALF_WIDTH;
  projection[1][1] = 1.0f / SEABED_HALF_WIDTH;
  projection[2][2] = -1.0f / SEABED_RANGE;
  projection[3][3] = 1.0f;
  return SeabedRecord{projection * view, top, SEABED_RANGE};
}

std::optional<vg::PassView> plan_seabed_view(SeabedView& seabed, glm::vec3 camera_position, float sea_level,
                                             float lod_threshold) {
  const SeabedRecord rec = seabed_view_matrix(camera_position, sea_level);
  if (!seabed.redraw && seabed.has_view == 1 && rec.top == seabed.top && rec.range == seabed.range &&
      rec.view_proj == seabed.view_proj && lod_threshold == seabed.lod_threshold) {
    return std::nullopt;
  }
  seabed.redraw = false;
  seabed.has_view = 1;
  seabed.view_proj = rec.view_proj;
  seabed.top = rec.top;
  seabed.range = rec.range;
  seabed.lod_threshold = lod_threshold;
  seabed.published_view_proj = rec.view_proj;
  seabed.published_levels = {rec.top, rec.range};
  // The view's camera: the world point at clip (0, 0, 0).
  const glm::vec4 eye = glm::inverse(rec.view_proj) * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  const auto size = static_cast<float>(SEABED_MAP_SIZE);
  return vg::PassView::ortho(rec.view_proj, glm::vec3(eye) / eye.w, size, size, 1.0f, lod_threshold);
}

bool update_seabed_view(SeabedView& seabed, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                        std::uint32_t slot, glm::vec3 camera_position, float sea_level, float lod_threshold) {
  const auto view = plan_seabed_view(seabed, camera_position, sea_level, lod_threshold);
  if (!view) return false;
  slots.write(context.queue, slot, *view);
  return true;
}

void encode_seabed(SeabedView& seabed, const webgpu::CommandEncoder& encoder,
                   const vg::raster::RasterPipelines&, const vg::culling::CullPipelines& cull,
                   const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& scene,
                   vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                   std::uint32_t slot) {
  vg::culling::run_view(cull, encoder, aux_scene_group, scene, slot, aux_cull, false);
  const webgpu::RenderPassEncoder pass = depth_pass(encoder, "seabed", seabed.depth_view, true);
  const std::uint32_t offset = vg::slot_offset(slot);
  wgpuRenderPassEncoderSetPipeline(pass.get(), seabed.pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, raster_groups.raster.get(), 1, &offset);
  wgpuRenderPassEncoderDrawIndirect(pass.get(), aux_cull.arguments.get(), vg::culling::ARGS_DRAW);
  wgpuRenderPassEncoderEnd(pass.get());
}

void encode_frame_cascades(SunShadows& shadows, const webgpu::CommandEncoder& encoder,
                           const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                           const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& bindings,
                           vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                           std::uint32_t first_slot, std::uint32_t first_moving_slot, const ShadowUpdate& update) {
  encode_cascades(shadows, encoder, raster, cull, aux_scene_group, bindings, aux_cull, raster_groups, first_slot,
                  first_moving_slot, update);
  if (update.any_drawn()) {
    vg::culling::read_stats(aux_cull);
    vg::culling::copy_stats(aux_cull, encoder);
  }
}

}  // namespace tarnwick::render::shadow
