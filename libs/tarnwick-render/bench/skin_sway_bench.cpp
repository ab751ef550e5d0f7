// Posing and swaying: the host time of one frame's skinning upload for 100
// posed skins of 64 bones (target: at most 0.5 ms a frame on one core), and
// the GPU time of the main view's cull and raster over a field of grass
// swaying in a steady wind against the same field built without swaying
// (target: at most 1.5 times), at 1280 x 720.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/builder/dag.h"
#include "tarnwick/builder/paging.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/testing/meshes.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/motion.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/skin.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/render/wind/mod.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

constexpr std::uint32_t SKINS = 100;
constexpr std::uint32_t BONES = 64;
constexpr double UPLOAD_TARGET_MS = 0.5;

// Poses are queued on the host, then skin.upload sends them in one go, and only that call is
// timed. The skeleton, instances and handles are made by hand because the upload needs their
// tables, not any geometry.
void BM_SkinUpload(benchmark::State& state) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  // One skeleton of 64 bones posed 100 times, each pose on its own instance.
  asset::SceneIndex scene;
  asset::Skeleton skeleton;
  // The bones form a single chain: joint b hangs from b - 1, and joint 0 has parent -1 as the
  // root. Bone 3 rests at a height of 0.3, so its inverse bind matrix moves by -0.3, and its
  // scale.y is 0.35, halfway along its 0.1 long piece.
  for (std::uint32_t b = 0; b < BONES; ++b) {
    asset::Joint joint;
    joint.parent = b == 0 ? -1 : static_cast<std::int32_t>(b - 1);
    const glm::mat4 inverse_bind = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -0.1f * b, 0.0f));
    std::memcpy(joint.matrix.data(), glm::value_ptr(inverse_bind), sizeof inverse_bind);
    joint.scale = {0.0f, 0.1f * b + 0.05f, 0.0f};
    // The word takes the bit pattern of the float 0.1. A plain conversion to an integer would
    // store 0.
    joint.word = std::bit_cast<std::uint32_t>(0.1f);
    skeleton.joints.push_back(joint);
  }
  scene.skeletons = {skeleton};
  asset::Mesh mesh;
  mesh.root_node = 0;
  mesh.skin_offset = 0;
  scene.meshes = {mesh};
  std::vector<scene::InstanceHandle> handles;
  // All skins start at skeleton entry 0, while instance k names skin k, so the skeleton is shared
  // but each instance has a pose of its own. Handle k carries the same index k, and Skin and
  // Motion are given the same list, so both mean the same instance by it.
  for (std::uint32_t k = 0; k < SKINS; ++k) {
    scene.skins.push_back(0);
    scene.instances.push_back(asset::Instance{{}, 0, 0});
    scene.instance_skins.push_back(k);
    handles.push_back({1, k});
  }
  skin::Skin skin(context, scene, handles, SKINS);
  motion::Motion motion(std::vector<vg::Instance>(SKINS), handles, std::vector<scene::Sphere>(SKINS));

  // Each skin's chain of bones bending a little more every frame.
  std::vector<glm::mat4> pose(BONES);
  std::uint32_t frame = 0;
  double upload_ms = 0.0;
  for (auto _ : state) {
    // Each bone is placed relative to the one before, so the turns add up along the chain. At
    // frame 10, skin 5 turns 0.015 radians per joint, and its last bone has turned 64 x 0.015 =
    // 0.96. Adding k keeps the skins of a frame different, and adding the frame number means no
    // skin repeats its last pose.
    for (std::uint32_t k = 0; k < SKINS; ++k) {
      glm::mat4 m(1.0f);
      for (std::uint32_t b = 0; b < BONES; ++b) {
        m = m * glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.1f, 0.0f)) *
            glm::rotate(glm::mat4(1.0f), 0.001f * static_cast<float>(frame + k), glm::vec3(0.0f, 0.0f, 1.0f));
        pose[b] = m;
      }
      // A refused pose ends the benchmark, since an upload of fewer than SKINS poses would give a
      // time that does not answer the target.
      if (!skin.queue_pose(k, pose)) return state.SkipWithError("a pose was refused");
    }
    // The clock starts after the matrices are built and queued and stops before the submission, so
    // neither is counted.
    const auto start = std::chrono::steady_clock::now();
    skin.upload(context, motion);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    upload_ms += ms;
    (void)motion.take_changes();
    // The frame's one submission, which the queue's writes go out with.
    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
    context.poll();
    ++frame;
  }
  // There are no warm-up frames here: the first upload counts in the mean like the others.
  upload_ms /= static_cast<double>(state.iterations());
  state.counters["upload_ms"] = upload_ms;
  fmt::print("skinning upload of {} posed skins of {} bones: {:.3f} ms a frame, target at most {:.1f} ms: {}\n", SKINS,
             BONES, upload_ms, UPLOAD_TARGET_MS, upload_ms <= UPLOAD_TARGET_MS ? "met" : "missed");
}

// Both sizes are 16:9, so a short run frames the field the same way with fewer pixels.
const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
constexpr std::uint32_t PATCHES = 20;  // a side: 400 patches of 256 blades, 2 m square each
constexpr double SWAY_TARGET = 1.5;

// The GPU milliseconds of the main view's two culls and rasterisations.
struct CullAndRaster {
  vg::culling::CullPipelines cull;
  vg::raster::RasterPipelines raster;
  vg::culling::CullResources resources;
  webgpu::BindGroup scene_group;
  vg::raster::RasterBindGroups groups;
};

// Draws one field with two sets of passes, built with and without swaying, and compares their GPU
// times. Scene, view, wind, targets and depth pyramid are shared, so the sways argument is the
// only thing that differs between the two sides.
void BM_SwayingGrassCullAndRaster(benchmark::State& state) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  // The field: one built patch of grass, placed PATCHES x PATCHES times.
  builder::SceneInput input;
  builder::BuildOptions options;
  options.single_level = 0;
  input.meshes.push_back(builder::dag::build_cluster_dag(render::testing::meshes::grass_patch(0.0f, 0.0f, 1.0f, 16, 0.45f),
                                                         std::nullopt, options));
  asset::Material grass;
  grass.base_color = {0.25f, 0.55f, 0.15f, 1.0f};
  // The material sways on both sides of the comparison. Standing still comes from how the passes
  // are built, not from a second scene.
  grass.flags = asset::MATERIAL_SWAYS | asset::MATERIAL_FOLIAGE | asset::MATERIAL_TWO_SIDED;
  grass.uv_scale = 1.0f;
  grass.texture_layer = -1;
  input.materials = {grass};
  for (std::uint32_t r = 0; r < PATCHES; ++r)
    for (std::uint32_t c = 0; c < PATCHES; ++c) {
      // The products are floats, so the subtraction cannot wrap as unsigned numbers would. With 20
      // patches a side, x runs from -20 to 18 and z from 0 to -38, in steps of 2 m.
      const glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(2.0f * c - PATCHES, 0.0f, -2.0f * r));
      std::array<float, 16> placed{};
      std::memcpy(placed.data(), glm::value_ptr(m), sizeof placed);
      input.instances.push_back(asset::Instance{placed, 0, 0});
    }
  const asset::SceneFile file = builder::paging::lay_out_pages(input);
  // The file's full page count sizes the scene upload, the streaming, the install and the view
  // slots alike. Keep them on this one value if it changes.
  const auto pages = static_cast<std::uint32_t>(file.index.pages.size());
  const scene::GpuScene uploaded = scene::upload(context, file.index, pages);
  auto streaming = streaming::Streaming::open(context, file.index, pages);
  if (!streaming) return state.SkipWithError(streaming.error().c_str());
  streaming->install_at_open(context, uploaded, pages,
                             [&](std::uint32_t p) { return asset::paged::page_bytes(file, p); });

  // A steady 8 m/s wind over the field, as the wind pass writes it.
  vg::MainViewInput view;
  view.position = {0.0f, 1.7f, 3.0f};
  // The camera stands 3 m before the first row at eye height and looks down -z, along the rows.
  view.view = glm::lookAtRH(view.position, glm::vec3(0.0f, 0.0f, -15.0f), glm::vec3(0, 1, 0));
  view.fov_y = std::numbers::pi_v<float> / 3;
  view.near = 0.1f;
  view.width = WIDTH;
  view.height = HEIGHT;
  {
    // The field is written once, before the first frame, so all frames read the same wind and
    // their times can be compared.
    const wind::WindField field = wind::build_field(context, uploaded.wind_field.view);
    wind::FieldParams params;
    params.now.mean = {8.0f, 2.0f};
    params.now.time = 10.0f;
    params.previous.mean = {7.5f, 2.0f};
    params.previous.time = 10.0f - 1.0f / 60.0f;
    // Centres the grid on the camera in x and z. N texels have N - 1 gaps between them, hence the
    // - 1: five texels 2 m apart would start 0.5 x 4 x 2 = 4 m before the camera.
    params.origin = glm::vec2(view.position.x, view.position.z) - 0.5f * (wind::FIELD_TEXELS - 1) * wind::FIELD_TEXEL;
    params.texel = wind::FIELD_TEXEL;
    params.sway = 1.0f;
    params.fade = {40.0f, 60.0f};
    auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    wind::encode_field(field, context, encoder, params);
    auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    // No wait is needed here: the queue runs submissions in order, so the wind is written before
    // later frames read it.
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
  }

  const vg::SceneBindings bindings = vg::scene_bindings(uploaded);
  const vg::ViewSlots slots(context, pages);
  WGPUBufferDescriptor request_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  // The size is counted in 4-byte words. For 100 pages that is 100 + 2 x (3 + 1) + 64 = 172 words,
  // or 688 bytes. The + 1 makes up for the division rounding down.
  request_desc.size = 4ull * (pages + 2 * (pages / 32 + 1) + 64);
  request_desc.usage = WGPUBufferUsage_Storage;
  const webgpu::Buffer requests = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &request_desc));
  // The passes as built for this field, and as built for a field that stands still.
  const auto passes = [&](bool sways, const vg::hzb::Hzb& pyramid) {
    CullAndRaster p;
    p.cull = vg::culling::build(context, false, sways);
    p.raster = vg::raster::build(context, false, false, sways);
    // The raster groups bind these resources, so they have to exist before bind_groups is called.
    p.resources = vg::culling::create_stats(context, p.cull, "main cull", vg::culling::main_capacities(false), requests);
    p.scene_group = vg::culling::scene_bind_group(p.cull, context, slots.buffer(), bindings, pyramid.chain);
    p.groups = vg::raster::bind_groups(p.raster, context, slots.buffer(), bindings, p.resources);
    return p;
  };
  // These pipelines serve only to create the visibility targets. The order matters: the pyramid is
  // built from the targets, and the cull's bind group needs the pyramid's chain.
  const vg::raster::RasterPipelines shape = vg::raster::build(context, false, false, true);
  const vg::raster::VisibilityBuffer visibility = vg::raster::visibility_targets(context, shape, WIDTH, HEIGHT);
  const vg::hzb::Hzb pyramid = vg::hzb::build(context, visibility);
  // Must be set before the first frame, which hands the view to main_view_fill.
  view.hzb_size = {static_cast<float>(pyramid.shape.width), static_cast<float>(pyramid.shape.height)};
  const CullAndRaster swaying = passes(true, pyramid);
  const CullAndRaster still = passes(false, pyramid);
  profiler::GpuProfiler profiler(context);
  if (!profiler.enabled()) return state.SkipWithError("no GPU timestamps on this device");

  // Sections "cull 1" to "raster 2" of one frame of these passes.
  const auto frame = [&](const CullAndRaster& p) -> std::optional<double> {
    // A fresh history for each frame, so that a swaying frame passes none on to a still one or the
    // other way round.
    vg::MainViewHistory history;
    vg::main_view_fill(context.queue, slots, view, history);
    auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    vg::raster::clear_depth(encoder, visibility);
    // The pyramid is dispatched after each phase's raster, so the second cull comes after a
    // pyramid made from what the first phase drew.
    for (std::uint32_t phase = 0; phase < 2; ++phase) {
      // Phase 0 marks sections 13 and 14, phase 1 marks 15 and 16. No mark stands between the
      // raster and the pyramid, so the pyramid's time falls in the raster sections, on both sides
      // alike.
      profiler.mark(encoder, 13 + 2 * phase);
      vg::culling::run_view(p.cull, encoder, p.scene_group, bindings, phase, p.resources, phase == 1);
      profiler.mark(encoder, 14 + 2 * phase);
      vg::raster::dispatch(p.raster, encoder, p.groups, phase, p.resources, visibility);
      vg::hzb::dispatch(pyramid, encoder);
    }
    profiler.mark(encoder, profiler::END_SECTION);
    profiler.resolve(encoder);
    auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
    // Mapping is asked for only after the submit, because WebGPU rejects a submission that uses a
    // buffer with a map pending.
    profiler.request_map();
    (void)webgpu::wait_for_queue(context.gpu());
    context.poll();
    (void)webgpu::wait_for_queue(context.gpu());
    context.poll();
    // Without valid timings the frame yields nothing, and the loop below leaves that iteration out
    // instead of adding a zero.
    if (profiler.state() != profiler::GpuProfiler::TimingsValid) return std::nullopt;
    const auto& t = profiler.timings();
    return static_cast<double>(t[13] + t[14] + t[15] + t[16]);
  };
  // Warm both.
  for (int i = 0; i < 2; ++i) {
    (void)frame(swaying);
    (void)frame(still);
  }
  double swaying_ms = 0.0, still_ms = 0.0;
  int timed = 0;
  for (auto _ : state) {
    const auto s = frame(swaying);
    // The profiler gives the timings of the frame before the last one
    // copied: each side takes two frames so that its own are read.
    const auto s2 = frame(swaying);
    const auto t = frame(still);
    const auto t2 = frame(still);
    // An iteration counts only if both sides were read, so the two means cover the same iterations
    // and share one divisor.
    if (!s2 || !t2) continue;
    (void)s;
    (void)t;
    swaying_ms += *s2;
    still_ms += *t2;
    ++timed;
    // The benchmark's own time column shows the swaying side alone; the still side appears in the
    // counters and the printed line.
    state.SetIterationTime(*s2 / 1000.0);
  }
  if (timed == 0) return state.SkipWithError("no timings arrived");
  swaying_ms /= timed;
  still_ms /= timed;
  // The test avoids dividing by zero. As an example, 3.0 ms swaying against 2.4 ms still gives
  // 1.25, which is within the target.
  const double ratio = still_ms > 0.0 ? swaying_ms / still_ms : 0.0;
  state.counters["swaying_ms"] = swaying_ms;
  state.counters["still_ms"] = still_ms;
  state.counters["ratio"] = ratio;
  fmt::print("cull and raster of {} grass patches: swaying {:.3f} ms, standing still {:.3f} ms, {:.2f} times; target at "
             "most {:.1f} times: {}\n",
             PATCHES * PATCHES, swaying_ms, still_ms, ratio, SWAY_TARGET, ratio <= SWAY_TARGET ? "met" : "missed");
}

}  // namespace

// UseManualTime makes the library report what SetIterationTime was given, in seconds, instead of
// its own clock. The fixed iteration count keeps it from repeating the loop until a minimum time
// is reached.
BENCHMARK(BM_SkinUpload)->Iterations(bench_pick(200, 2))->UseManualTime()->Unit(benchmark::kMillisecond);
// Each iteration draws four frames, two per side, so 4 iterations make 16 frames after the 4
// warm-up ones.
BENCHMARK(BM_SwayingGrassCullAndRaster)->Iterations(bench_pick(4, 2))->UseManualTime()->Unit(benchmark::kMillisecond);
