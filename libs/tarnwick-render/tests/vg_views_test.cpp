#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/render/vg/views.h"
#include "vg_testing.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;

bool outside(const std::array<glm::vec4, 6>& planes, const glm::vec3& c, float r) {
  for (const glm::vec4& p : planes)
    if (glm::dot(glm::vec3(p), c) + p.w < -r) return true;
  return false;
}

TEST(VgFrustumPlanes, OrthographicMapHasSixRealUnitPlanes) {
  // x in [-10, 10], y in [-5, 5], depth 0..1 over z in [-1, -21].
  const glm::mat4 proj = glm::orthoRH_ZO(-10.0f, 10.0f, -5.0f, 5.0f, 1.0f, 21.0f);
  const auto planes = culling::frustum_planes(proj);
  for (const glm::vec4& p : planes) EXPECT_NEAR(glm::length(glm::vec3(p)), 1.0f, 1e-5f);
  struct Case {
    glm::vec3 centre;
    float radius;
    bool out;
  };
  const std::vector<Case> cases = {
      {{0, 0, -10}, 0.5f, false}, {{-11, 0, -10}, 0.5f, true},  {{-10.4f, 0, -10}, 0.5f, false},
      {{11, 0, -10}, 0.5f, true}, {{0, -6, -10}, 0.5f, true},   {{0, 6, -10}, 0.5f, true},
      {{0, 0, 0}, 0.5f, true},    {{0, 0, -0.6f}, 0.5f, false}, {{0, 0, -22}, 0.5f, true},
  };
  for (const Case& c : cases) EXPECT_EQ(outside(planes, c.centre, c.radius), c.out) << c.centre.x << "," << c.centre.y << "," << c.centre.z;
}

TEST(VgFrustumPlanes, InfiniteReversedZHasNoFarPlaneAndANearPlane) {
  const glm::mat4 proj = reversed_z_projection(std::numbers::pi_v<float> / 2, 1.0f, 0.5f);
  const auto planes = culling::frustum_planes(proj);
  EXPECT_EQ(planes[4], glm::vec4(0, 0, 0, 1));  // zero normal: passes everything
  EXPECT_FALSE(outside(planes, {0, 0, -1e7f}, 1.0f));
  EXPECT_TRUE(outside(planes, {0, 0, -0.2f}, 0.1f));   // in front of the near plane
  EXPECT_TRUE(outside(planes, {0, 0, 5.0f}, 1.0f));    // behind the camera
  EXPECT_TRUE(outside(planes, {-30, 0, -10}, 1.0f));   // 90 degree field: beyond x = -z
  EXPECT_FALSE(outside(planes, {-9, 0, -10}, 1.0f));
  // A huge but finite normal is normalised as usual.
  glm::mat4 big(0.0f);
  big[0][3] = 1e30f;
  big[3][3] = 1.0f;
  const auto huge = culling::frustum_planes(big);
  EXPECT_NEAR(glm::length(glm::vec3(huge[0])), 1.0f, 1e-5f);
  EXPECT_NEAR(huge[0].w, 1e-30f, 1e-33f);
}

TEST(VgPassView, OrthoDefaults) {
  const glm::mat4 proj = glm::orthoRH_ZO(-4.0f, 4.0f, -4.0f, 4.0f, 0.0f, 8.0f);
  const PassView v = PassView::ortho(proj, {1, 2, 3}, 2048, 1024, 256, 1.5f);
  EXPECT_EQ(v.raster_view_proj, proj);
  EXPECT_EQ(v.planes, culling::frustum_planes(proj));
  EXPECT_EQ(v.occlusion_view, glm::mat4(1.0f));
  EXPECT_EQ(v.camera_position, glm::vec3(1, 2, 3));
  EXPECT_EQ(v.viewport, glm::vec2(2048, 1024));
  EXPECT_EQ(v.lod_scale, 256.0f);
  EXPECT_EQ(v.lod_threshold, 1.5f);
  EXPECT_EQ(v.proj_scale, glm::vec2(1, 1));
  EXPECT_EQ(v.hzb_size, glm::vec2(1, 1));
  EXPECT_EQ(v.is_ortho, 1u);
  EXPECT_EQ(v.instance_filter, static_cast<std::uint32_t>(INSTANCES_STATIC));
  EXPECT_EQ(v.eye_light, glm::vec3(0, 1, 0));
  EXPECT_EQ(v.phase | v.occlusion_enabled | v.allow_software | v.receiver_plane_count | v.stamp | v.masked_lists |
                v.hold_requests,
            0u);
  EXPECT_EQ(v.near + v.eye_lod_scale + v.eye_near + v.prefetch_radius + v.speck_texels, 0.0f);
}

TEST(VgPassView, InstanceFilters) {
  struct Case {
    std::uint32_t filter;
    std::uint32_t material;
    bool drawn;
  };
  const std::uint32_t m = INSTANCE_MOVABLE, h = INSTANCE_HIDDEN, g = INSTANCE_STAYS_IN_GI;
  const std::vector<Case> cases = {
      {INSTANCES_ALL, 7, true},        {INSTANCES_ALL, m | 7, true},   {INSTANCES_ALL, h, false},
      {INSTANCES_STATIC, 0, true},     {INSTANCES_STATIC, m, false},   {INSTANCES_STATIC, h, false},
      {INSTANCES_MOVABLE, 0, false},   {INSTANCES_MOVABLE, m, true},   {INSTANCES_MOVABLE, m | h, false},
      {INSTANCES_GI, 0, true},         {INSTANCES_GI, m, false},       {INSTANCES_GI, m | g, true},
      {INSTANCES_GI, g | h, false},    {4, m, true},                   {99, 0, true},
      {4, h, false},
  };
  for (const Case& c : cases) EXPECT_EQ(view_draws(c.filter, c.material), c.drawn) << c.filter << " " << c.material;
}

TEST(VgMainViews, FirstFrameHasNoOcclusionAndLaterFramesUseThePreviousView) {
  MainViewInput input;
  input.view = glm::lookAtRH(glm::vec3(0, 2, 5), glm::vec3(0, 2, 0), glm::vec3(0, 1, 0));
  input.position = {0, 2, 5};
  input.fov_y = std::numbers::pi_v<float> / 3;
  input.near = 0.1f;
  input.width = 1920;
  input.height = 1080;
  input.lod_threshold = 1.0f;
  input.prefetch_radius = 3.0f;
  input.hzb_size = {1024, 1024};
  MainViewHistory history;
  const auto [a0, a1] = main_views(input, history);
  EXPECT_EQ(a0.occlusion_enabled, 0u);
  EXPECT_EQ(a0.phase, 0u);
  EXPECT_EQ(a0.occlusion_view, input.view);
  EXPECT_EQ(a1.occlusion_enabled, 1u);
  EXPECT_EQ(a1.phase, 1u);
  // 0.5 x 1080 / tan(30 degrees): an error of 1 cm at 9.35 m is one pixel.
  EXPECT_NEAR(a0.lod_scale, 935.3f, 0.05f);
  const float py = 1.0f / std::tan(input.fov_y / 2);
  EXPECT_NEAR(a1.proj_scale.y, py, 1e-6f);
  EXPECT_NEAR(a1.proj_scale.x, py * 1080.0f / 1920.0f, 1e-6f);
  EXPECT_EQ(a0.allow_software, RASTER_SMALL_TO_SOFTWARE);
  EXPECT_EQ(a0.masked_lists, 1u);
  EXPECT_EQ(a0.prefetch_radius, 3.0f);
  EXPECT_EQ(a0.hzb_size, glm::vec2(1024, 1024));
  EXPECT_EQ(a0.instance_filter, static_cast<std::uint32_t>(INSTANCES_ALL));
  EXPECT_EQ(a0.planes[4], glm::vec4(0, 0, 0, 1));
  EXPECT_TRUE(history.occlusion_ready);

  // The jitter reaches the raster matrix only: a point straight ahead lands
  // off centre by exactly the jitter.
  const glm::vec4 ahead = a0.raster_view_proj * glm::vec4(0, 2, -5, 1);
  const glm::vec2 jitter = frame_jitter(0, 1920, 1080);
  EXPECT_NEAR(ahead.x / ahead.w, jitter.x, 1e-6f);
  EXPECT_NEAR(ahead.y / ahead.w, jitter.y, 1e-6f);
  EXPECT_NEAR(jitter.x, 0.0f, 1e-9f);                       // halton(1, 2) = 0.5
  EXPECT_NEAR(jitter.y, (1.0f / 3 - 0.5f) * 2 / 1080, 1e-9f);  // halton(1, 3) = 1/3

  MainViewInput next = input;
  next.view = glm::lookAtRH(glm::vec3(1, 2, 5), glm::vec3(1, 2, 0), glm::vec3(0, 1, 0));
  next.fov_y = std::numbers::pi_v<float> / 2;
  const auto [b0, b1] = main_views(next, history);
  EXPECT_EQ(b0.occlusion_enabled, 1u);
  EXPECT_EQ(b0.occlusion_view, input.view);
  EXPECT_EQ(b0.proj_scale, a1.proj_scale);
  EXPECT_EQ(b1.occlusion_view, next.view);
  EXPECT_NEAR(b1.proj_scale.y, 1.0f, 1e-6f);
}

TEST(VgViewSlots, HoldsFollowTheFilterAndSlotsLieAtTheirOffsets) {
  EXPECT_EQ(slot_offset(SLOT_RAIN), 8704u);
  EXPECT_EQ(slot_offset(SLOT_RAIN) + PASS_VIEW_SIZE, 9152u);
  EXPECT_EQ(VIEW_SLOTS_SIZE, 9216u);
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const ViewSlots slots(context, 100);
  EXPECT_EQ(slots.static_hold(), 100u);
  EXPECT_EQ(slots.gi_hold(), 104u);
  EXPECT_EQ(wgpuBufferGetSize(slots.buffer().get()), 9216u);
  PassView v;
  struct Case {
    std::uint32_t filter;
    std::uint32_t hold;
  };
  for (const Case c : {Case{INSTANCES_STATIC, 100}, Case{INSTANCES_GI, 104}, Case{INSTANCES_MOVABLE, 0},
                       Case{INSTANCES_ALL, 0}}) {
    v.instance_filter = c.filter;
    EXPECT_EQ(slots.held(v).hold_requests, c.hold) << c.filter;
  }
}

// Every field of the record, written by the host and read back by a shader
// field by field.
TEST(VgPassViewOnGpu, EveryFieldReadsBackAtItsOffset) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  PassView v;
  std::uint32_t words[112];
  for (std::uint32_t i = 0; i < 112; ++i) words[i] = 0x40000000u + i * 0x10000u;  // distinct normal floats
  std::memcpy(&v, words, sizeof v);

  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = sizeof(PassView);
  desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  const webgpu::Buffer uniform = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  wgpuQueueWriteBuffer(context.queue.get(), uniform.get(), 0, &v, sizeof v);
  const std::vector<std::byte> zeros(sizeof(PassView));
  const webgpu::Buffer out = render::testing::storage_with(context, zeros);

  const std::string text = shaders::source("vg/pass_view.wgsl") + R"(
@group(0) @binding(0) var<uniform> view: PassView;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
fn m(at: u32, x: mat4x4f) { for (var c = 0u; c < 4u; c++) { for (var r = 0u; r < 4u; r++) { out[at + c * 4u + r] = bitcast<u32>(x[c][r]); } } }
fn v4(at: u32, x: vec4f) { out[at] = bitcast<u32>(x.x); out[at + 1u] = bitcast<u32>(x.y); out[at + 2u] = bitcast<u32>(x.z); out[at + 3u] = bitcast<u32>(x.w); }
fn v3(at: u32, x: vec3f) { out[at] = bitcast<u32>(x.x); out[at + 1u] = bitcast<u32>(x.y); out[at + 2u] = bitcast<u32>(x.z); }
fn v2(at: u32, x: vec2f) { out[at] = bitcast<u32>(x.x); out[at + 1u] = bitcast<u32>(x.y); }
fn f(at: u32, x: f32) { out[at] = bitcast<u32>(x); }
@compute @workgroup_size(1) fn main() {
  m(0u, view.raster_view_proj); m(16u, view.occlusion_view);
  for (var i = 0u; i < 6u; i++) { v4(32u + 4u * i, view.planes[i]); v4(80u + 4u * i, view.receiver_planes[i]); }
  v3(56u, view.camera_position); f(59u, view.lod_threshold); v2(60u, view.viewport); v2(62u, view.proj_scale);
  v2(64u, view.hzb_size); f(66u, view.near); f(67u, view.lod_scale); out[68] = view.is_ortho; out[69] = view.phase;
  out[70] = view.occlusion_enabled; out[71] = view.allow_software; v3(72u, view.eye_position);
  f(75u, view.eye_lod_scale); f(76u, view.eye_near); out[77] = view.receiver_plane_count;
  out[78] = view.instance_filter; out[79] = view.stamp; v3(104u, view.eye_light); out[107] = view.masked_lists;
  f(108u, view.prefetch_radius); out[109] = view.hold_requests; f(110u, view.speck_texels); out[111] = view._pad;
}
)";
  const WGPUBuffer buffers[] = {uniform.get(), out.get()};
  render::testing::run_probe(context, text, buffers);
  const auto got = render::testing::read_records<std::uint32_t>(context, out.get(), 0, 112);
  ASSERT_EQ(got.size(), 112u);
  for (std::uint32_t i = 0; i < 112; ++i) EXPECT_EQ(got[i], words[i]) << "word " << i;
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
