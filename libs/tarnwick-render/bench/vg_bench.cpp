// The clustered path against plain drawing: an instance grid of about
// 10,000,000 source triangles (500 instances of one built 20,000-triangle
// mesh, near and far) drawn at 1280 x 720. Prints the GPU time of culling
// and of rasterisation from the profiler, the triangles drawn per frame, and
// the frame time of the clustered path against one plain indexed draw per
// instance at full detail into a depth target.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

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
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
constexpr std::uint32_t GRID = 100;  // quads per side: 20,000 triangles
constexpr std::uint32_t ROWS = 25, COLUMNS = 20;

// A bumpy square of GRID x GRID quads over [-1, 1] in x and z.
builder::SourceMesh bumpy_square() {
  builder::SourceMesh mesh;
  for (std::uint32_t j = 0; j <= GRID; ++j)
    for (std::uint32_t i = 0; i <= GRID; ++i) {
      const float x = -1.0f + 2.0f * static_cast<float>(i) / GRID;
      const float z = -1.0f + 2.0f * static_cast<float>(j) / GRID;
      builder::SourceVertex v;
      v.position = {x, 0.15f * std::sin(4.0f * x) * std::cos(5.0f * z), z};
      v.normal = {0, 1, 0};
      v.uv = {static_cast<float>(i) / GRID, static_cast<float>(j) / GRID};
      mesh.vertices.push_back(v);
    }
  for (std::uint32_t j = 0; j < GRID; ++j)
    for (std::uint32_t i = 0; i < GRID; ++i) {
      const std::uint32_t a = j * (GRID + 1) + i, b = a + 1, c = a + GRID + 1, d = c + 1;
      // Counter-clockwise seen from above.
      mesh.indices.insert(mesh.indices.end(), {a, c, b, b, c, d});
    }
  return mesh;
}

std::array<float, 16> place(std::uint32_t row, std::uint32_t column) {
  const glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(3.0f * column, 0.0f, -3.0f * row));
  std::array<float, 16> out{};
  std::memcpy(out.data(), glm::value_ptr(m), sizeof out);
  return out;
}

double wait_ms(const gpu::GpuContext& context, const std::chrono::steady_clock::time_point start) {
  (void)webgpu::wait_for_queue(context.gpu());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ClusteredAgainstPlainDrawing(benchmark::State& state) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  // The scene: one built mesh, placed ROWS x COLUMNS times.
  const builder::SourceMesh source = bumpy_square();
  builder::SceneInput input;
  builder::BuildOptions options;
  options.single_level = 0;  // the whole level-of-detail ladder
  input.meshes.push_back(builder::dag::build_cluster_dag(source, std::nullopt, options));
  input.materials.push_back(asset::Material{});
  for (std::uint32_t r = 0; r < ROWS; ++r)
    for (std::uint32_t c = 0; c < COLUMNS; ++c) input.instances.push_back(asset::Instance{place(r, c), 0, 0});
  const asset::SceneFile file = builder::paging::lay_out_pages(input);
  const auto pages = static_cast<std::uint32_t>(file.index.pages.size());
  const scene::GpuScene uploaded = scene::upload(context, file.index, pages);
  auto streaming = streaming::Streaming::open(context, file.index, pages);
  if (!streaming) return state.SkipWithError(streaming.error().c_str());
  streaming->install_at_open(context, uploaded, pages,
                             [&](std::uint32_t p) { return asset::paged::page_bytes(file, p); });

  const gpu::TextureTarget bones = gpu::storage_texture(context, "bones", 1, 1, WGPUTextureFormat_RGBA32Float);
  const gpu::TextureTarget lists = gpu::storage_texture(context, "bone lists", 1, 1, WGPUTextureFormat_RGBA32Uint);
  const vg::SceneBindings bindings = vg::scene_bindings(uploaded, bones.view.get(), lists.view.get());
  const vg::culling::CullPipelines cull = vg::culling::build(context, false, false);
  const vg::raster::RasterPipelines raster = vg::raster::build(context, false, false, false);
  const vg::ViewSlots slots(context, pages);
  WGPUBufferDescriptor request_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  request_desc.size = 4ull * (pages + 2 * (pages / 32 + 1) + 64);
  request_desc.usage = WGPUBufferUsage_Storage;
  const webgpu::Buffer requests = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &request_desc));
  const vg::culling::CullResources resources =
      vg::culling::create_stats(context, cull, "main cull", vg::culling::main_capacities(false), requests);
  const vg::raster::VisibilityBuffer visibility = vg::raster::visibility_targets(context, raster, WIDTH, HEIGHT);
  const vg::hzb::Hzb pyramid = vg::hzb::build(context, visibility);
  const webgpu::BindGroup scene_group = vg::culling::scene_bind_group(cull, context, slots.buffer(), bindings, pyramid.chain);
  const vg::raster::RasterBindGroups groups = vg::raster::bind_groups(raster, context, slots.buffer(), bindings, resources);
  profiler::GpuProfiler profiler(context);

  vg::MainViewInput view;
  view.position = {-4.0f, 2.5f, 4.0f};
  view.view = glm::lookAtRH(view.position, glm::vec3(20, 0, -30), glm::vec3(0, 1, 0));
  view.fov_y = std::numbers::pi_v<float> / 3;
  view.near = 0.1f;
  view.width = WIDTH;
  view.height = HEIGHT;
  view.hzb_size = {static_cast<float>(pyramid.shape.width), static_cast<float>(pyramid.shape.height)};
  vg::MainViewHistory history;

  // The plain path: the source mesh at full detail, one draw per instance.
  const auto vertex_bytes = source.vertices.size() * 12;
  std::vector<float> positions;
  for (const auto& v : source.vertices) positions.insert(positions.end(), v.position.begin(), v.position.end());
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = vertex_bytes;
  desc.usage = WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst;
  const webgpu::Buffer vertices = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  wgpuQueueWriteBuffer(context.queue.get(), vertices.get(), 0, positions.data(), vertex_bytes);
  desc.size = source.indices.size() * 4;
  desc.usage = WGPUBufferUsage_Index | WGPUBufferUsage_CopyDst;
  const webgpu::Buffer indices = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  wgpuQueueWriteBuffer(context.queue.get(), indices.get(), 0, source.indices.data(), desc.size);
  std::vector<glm::mat4> transforms;
  for (const auto& i : input.instances) transforms.push_back(glm::make_mat4(i.transform.data()));
  desc.size = transforms.size() * 64;
  desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  const webgpu::Buffer transform_buffer = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  wgpuQueueWriteBuffer(context.queue.get(), transform_buffer.get(), 0, transforms.data(), desc.size);
  desc.size = 64;
  desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  const webgpu::Buffer uniform = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  const glm::mat4 view_proj =
      vg::reversed_z_projection(view.fov_y, static_cast<float>(WIDTH) / HEIGHT, view.near) * view.view;
  wgpuQueueWriteBuffer(context.queue.get(), uniform.get(), 0, &view_proj, 64);
  const webgpu::ShaderModule plain_module = shaders::module_from_text(context.device, R"(
@group(0) @binding(0) var<uniform> view_proj: mat4x4f;
@group(0) @binding(1) var<storage, read> transforms: array<mat4x4f>;
@vertex fn vs(@location(0) p: vec3f, @builtin(instance_index) i: u32) -> @builtin(position) vec4f {
    return view_proj * transforms[i] * vec4f(p, 1.0);
}
)", "plain draw");
  WGPUVertexAttribute attribute = WGPU_VERTEX_ATTRIBUTE_INIT;
  attribute.format = WGPUVertexFormat_Float32x3;
  WGPUVertexBufferLayout vertex_layout = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  vertex_layout.arrayStride = 12;
  vertex_layout.attributeCount = 1;
  vertex_layout.attributes = &attribute;
  WGPUDepthStencilState depth_state = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth_state.format = WGPUTextureFormat_Depth32Float;
  depth_state.depthWriteEnabled = WGPUOptionalBool_True;
  depth_state.depthCompare = WGPUCompareFunction_Greater;
  WGPURenderPipelineDescriptor pipeline_desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  pipeline_desc.vertex.module = plain_module.get();
  pipeline_desc.vertex.entryPoint = webgpu::view("vs");
  pipeline_desc.vertex.bufferCount = 1;
  pipeline_desc.vertex.buffers = &vertex_layout;
  pipeline_desc.primitive.cullMode = WGPUCullMode_Back;
  pipeline_desc.depthStencil = &depth_state;
  const webgpu::RenderPipeline plain =
      webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(context.device.get(), &pipeline_desc));
  const webgpu::BindGroupLayout plain_layout =
      webgpu::BindGroupLayout::adopt(wgpuRenderPipelineGetBindGroupLayout(plain.get(), 0));
  const gpu::Resource plain_resources[] = {gpu::Resource::of(uniform), gpu::Resource::of(transform_buffer)};
  const webgpu::BindGroup plain_group = gpu::bind_group(context, "plain draw", plain_layout, plain_resources);
  WGPUTextureDescriptor depth_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  depth_desc.size = {WIDTH, HEIGHT, 1};
  depth_desc.format = WGPUTextureFormat_Depth32Float;
  depth_desc.usage = WGPUTextureUsage_RenderAttachment;
  const webgpu::Texture depth = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &depth_desc));
  const webgpu::TextureView depth_view = webgpu::TextureView::adopt(wgpuTextureCreateView(depth.get(), nullptr));

  double clustered_ms = 0, plain_ms = 0;
  std::uint32_t triangles = 0;
  std::array<float, profiler::GPU_SECTIONS.size()> timings{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    vg::main_view_fill(context.queue, slots, view, history);
    auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    vg::raster::clear_depth(encoder, visibility);
    for (std::uint32_t phase = 0; phase < 2; ++phase) {
      profiler.mark(encoder, 13 + 2 * phase);  // "cull 1" / "cull 2"
      vg::culling::run_view(cull, encoder, scene_group, bindings, phase, resources, phase == 1);
      profiler.mark(encoder, 14 + 2 * phase);  // "raster 1" / "raster 2"
      vg::raster::dispatch(raster, encoder, groups, phase, resources, visibility);
      vg::hzb::dispatch(pyramid, encoder);
    }
    profiler.mark(encoder, profiler::END_SECTION);
    profiler.resolve(encoder);
    auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
    profiler.request_map();
    clustered_ms = wait_ms(context, start);
    context.poll();
    if (profiler.state() == profiler::GpuProfiler::TimingsValid) timings = profiler.timings();

    start = std::chrono::steady_clock::now();
    encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    WGPURenderPassDepthStencilAttachment depth_attachment = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth_attachment.view = depth_view.get();
    depth_attachment.depthLoadOp = WGPULoadOp_Clear;
    depth_attachment.depthStoreOp = WGPUStoreOp_Store;
    depth_attachment.depthClearValue = 0.0f;
    WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass_desc.depthStencilAttachment = &depth_attachment;
    const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
    wgpuRenderPassEncoderSetPipeline(pass.get(), plain.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, plain_group.get(), 0, nullptr);
    wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, vertices.get(), 0, vertex_bytes);
    wgpuRenderPassEncoderSetIndexBuffer(pass.get(), indices.get(), WGPUIndexFormat_Uint32, 0, source.indices.size() * 4);
    for (std::uint32_t i = 0; i < transforms.size(); ++i)
      wgpuRenderPassEncoderDrawIndexed(pass.get(), static_cast<std::uint32_t>(source.indices.size()), 1, 0, 0, i);
    wgpuRenderPassEncoderEnd(pass.get());
    commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
    plain_ms = wait_ms(context, start);
  }
  // The triangles of the last frame's cut, both phases.
  WGPUBufferDescriptor read_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  read_desc.size = sizeof(vg::culling::CullState);
  read_desc.usage = WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead;
  const webgpu::Buffer staging = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &read_desc));
  auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), resources.state.get(), 0, staging.get(), 0, read_desc.size);
  auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  if (auto bytes = webgpu::read_buffer(context.gpu(), staging, 0, read_desc.size)) {
    vg::culling::CullState cull_state;
    std::memcpy(&cull_state, bytes->data(), sizeof cull_state);
    triangles = cull_state.triangle_count;
  }
  const double cull_ms = timings[13] + timings[15];
  const double raster_ms = timings[14] + timings[16];
  state.counters["cull_ms"] = cull_ms;
  state.counters["raster_ms"] = raster_ms;
  state.counters["triangles"] = triangles;
  state.counters["clustered_ms"] = clustered_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["plain_over_clustered"] = clustered_ms > 0 ? plain_ms / clustered_ms : 0;
  fmt::print("source triangles {}, drawn per frame {}; GPU cull {:.2f} ms, raster {:.2f} ms (profiler{}); "
             "frame {:.1f} ms clustered, {:.1f} ms plain: plain / clustered = {:.1f}\n",
             source.indices.size() / 3 * transforms.size(), triangles, cull_ms, raster_ms,
             profiler.enabled() ? "" : " without timestamps: 0", clustered_ms, plain_ms,
             clustered_ms > 0 ? plain_ms / clustered_ms : 0.0);
}
BENCHMARK(BM_ClusteredAgainstPlainDrawing)->Iterations(bench_pick(4, 2))->Unit(benchmark::kMillisecond);

}  // namespace
