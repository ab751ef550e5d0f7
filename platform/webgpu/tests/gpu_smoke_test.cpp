// Real WGSL on the Vulkan adapter (lavapipe in CI): compute with atomics, a
// triangle read back from an RGBA8 target, timestamps, and a broken shader
// reaching the uncaptured-error route.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/testing.h"

namespace {

using namespace tarnwick::webgpu;
using gpu_testing::CapturedErrors;

Buffer make_buffer(const Gpu& gpu, std::uint64_t size, WGPUBufferUsage usage, const char* label) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = view(label);
  desc.usage = usage;
  desc.size = size;
  return Buffer::adopt(wgpuDeviceCreateBuffer(gpu.device.get(), &desc));
}

void submit(const Gpu& gpu, const CommandEncoder& encoder) {
  CommandBuffer commands = CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(gpu.queue.get(), 1, &raw);
}

template <class T>
std::vector<T> as(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

ComputePipeline make_compute_pipeline(const Gpu& gpu, const ShaderModule& module) {
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = view("main");
  return ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(gpu.device.get(), &desc));
}

BindGroup bind_buffers(const Gpu& gpu, const ComputePipeline& pipeline, std::initializer_list<WGPUBuffer> buffers) {
  BindGroupLayout layout = BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  std::vector<WGPUBindGroupEntry> entries;
  for (WGPUBuffer buffer : buffers) {
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = static_cast<std::uint32_t>(entries.size());
    entry.buffer = buffer;
    entries.push_back(entry);
  }
  WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  desc.layout = layout.get();
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  return BindGroup::adopt(wgpuDeviceCreateBindGroup(gpu.device.get(), &desc));
}

TEST(GpuSmoke, AdapterIsVulkan) {
  TARNWICK_REQUIRE_GPU(gpu);
  const AdapterDescription adapter = describe(gpu.adapter);
  EXPECT_EQ(adapter.backend, WGPUBackendType_Vulkan) << backend_name(adapter.backend);
  EXPECT_FALSE(adapter.description.empty());
}

// The heaps where the adapter has the feature that tells them (every Vulkan
// device has a device-local heap); none where it has not.
TEST(GpuSmoke, AdapterTellsItsMemoryHeaps) {
  TARNWICK_REQUIRE_GPU(gpu);
  const AdapterDescription adapter = describe(gpu.adapter);
  if (!wgpuAdapterHasFeature(gpu.adapter.get(), WGPUFeatureName_AdapterPropertiesMemoryHeaps)) {
    EXPECT_TRUE(adapter.heaps.empty());
    return;
  }
  ASSERT_FALSE(adapter.heaps.empty());
  bool device_local = false;
  for (const MemoryHeap& heap : adapter.heaps) {
    EXPECT_GT(heap.size, 0u);
    device_local = device_local || (heap.properties & WGPUHeapProperty_DeviceLocal) != 0;
  }
  EXPECT_TRUE(device_local);
}

TEST(GpuSmoke, ComputeShaderWithAtomicsSums) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);

  // Every invocation adds its input to one atomic and counts itself in another.
  constexpr std::uint32_t count = 64 * 40;
  std::vector<std::uint32_t> input(count);
  for (std::uint32_t i = 0; i < count; ++i) input[i] = (i * 2654435761u) % 1000u;
  const std::uint32_t expected_sum = std::accumulate(input.begin(), input.end(), 0u);

  ShaderModule module = create_wgsl_module(gpu, R"(
    @group(0) @binding(0) var<storage, read> input: array<u32>;
    @group(0) @binding(1) var<storage, read_write> totals: array<atomic<u32>, 2>;

    @compute @workgroup_size(64)
    fn main(@builtin(global_invocation_id) id: vec3<u32>) {
      if (id.x < arrayLength(&input)) {
        atomicAdd(&totals[0], input[id.x]);
        atomicAdd(&totals[1], 1u);
      }
    }
  )", "atomic sum");
  ComputePipeline pipeline = make_compute_pipeline(gpu, module);

  Buffer in = make_buffer(gpu, count * 4, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, "input");
  wgpuQueueWriteBuffer(gpu.queue.get(), in.get(), 0, input.data(), count * 4);
  Buffer totals = make_buffer(gpu, 8, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst,
                              "totals");
  const std::array<std::uint32_t, 2> zero{0, 0};
  wgpuQueueWriteBuffer(gpu.queue.get(), totals.get(), 0, zero.data(), 8);
  Buffer readback = make_buffer(gpu, 8, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, "readback");
  BindGroup group = bind_buffers(gpu, pipeline, {in.get(), totals.get()});

  CommandEncoder encoder = CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(gpu.device.get(), nullptr));
  ComputePassEncoder pass = ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // One workgroup more than needed: its invocations must add nothing.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), count / 64 + 1, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), totals.get(), 0, readback.get(), 0, 8);
  submit(gpu, encoder);

  auto bytes = read_buffer(gpu, readback, 0, 8);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const auto result = as<std::uint32_t>(*bytes);
  EXPECT_EQ(result[0], expected_sum);
  EXPECT_EQ(result[1], count);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(GpuSmoke, TriangleDrawsIntoRgba8Target) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  constexpr std::uint32_t size = 64;

  WGPUTextureDescriptor texture_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  texture_desc.label = view("target");
  texture_desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  texture_desc.size = {size, size, 1};
  texture_desc.format = WGPUTextureFormat_RGBA8Unorm;
  Texture target = Texture::adopt(wgpuDeviceCreateTexture(gpu.device.get(), &texture_desc));
  TextureView target_view = TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));

  // The lower-left half of the target: pixel (x, y), y from the top, is
  // covered exactly when x < y.
  const std::array<float, 6> positions{-1.f, -1.f, 1.f, -1.f, -1.f, 1.f};
  Buffer vertices = make_buffer(gpu, sizeof(positions), WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst, "vertices");
  wgpuQueueWriteBuffer(gpu.queue.get(), vertices.get(), 0, positions.data(), sizeof(positions));

  ShaderModule module = create_wgsl_module(gpu, R"(
    @vertex
    fn vs_main(@location(0) position: vec2<f32>) -> @builtin(position) vec4<f32> {
      return vec4<f32>(position, 0.0, 1.0);
    }

    @fragment
    fn fs_main() -> @location(0) vec4<f32> {
      return vec4<f32>(1.0, 0.5, 0.0, 1.0);
    }
  )", "triangle");

  WGPUVertexAttribute attribute = WGPU_VERTEX_ATTRIBUTE_INIT;
  attribute.format = WGPUVertexFormat_Float32x2;
  attribute.shaderLocation = 0;
  WGPUVertexBufferLayout vertex_layout = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  vertex_layout.arrayStride = 8;
  vertex_layout.attributeCount = 1;
  vertex_layout.attributes = &attribute;

  WGPUColorTargetState color_target = WGPU_COLOR_TARGET_STATE_INIT;
  color_target.format = WGPUTextureFormat_RGBA8Unorm;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = view("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &color_target;

  WGPURenderPipelineDescriptor pipeline_desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  pipeline_desc.vertex.module = module.get();
  pipeline_desc.vertex.entryPoint = view("vs_main");
  pipeline_desc.vertex.bufferCount = 1;
  pipeline_desc.vertex.buffers = &vertex_layout;
  pipeline_desc.fragment = &fragment;
  RenderPipeline pipeline = RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(gpu.device.get(), &pipeline_desc));

  WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  attachment.view = target_view.get();
  attachment.loadOp = WGPULoadOp_Clear;
  attachment.storeOp = WGPUStoreOp_Store;
  attachment.clearValue = {0.0, 0.0, 1.0, 1.0};
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.colorAttachmentCount = 1;
  pass_desc.colorAttachments = &attachment;

  CommandEncoder encoder = CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(gpu.device.get(), nullptr));
  RenderPassEncoder pass = RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, vertices.get(), 0, sizeof(positions));
  wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
  submit(gpu, encoder);

  auto pixels = gpu_testing::read_texture(gpu, target, size, size, 4);
  ASSERT_TRUE(pixels) << pixels.error().message;
  const std::array<std::uint8_t, 4> triangle{255, 128, 0, 255};
  const std::array<std::uint8_t, 4> clear{0, 0, 255, 255};
  int wrong = 0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      if (x == y) continue;  // on the edge: either colour is right
      const std::uint8_t* p = pixels->data() + (y * size + x) * 4;
      const auto& want = x < y ? triangle : clear;
      for (int c = 0; c < 4; ++c) {
        // 0.5 may round either way.
        if (std::abs(int{p[c]} - int{want[c]}) > 1 && ++wrong <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << " is " << int{p[c]} << ", want "
                        << int{want[c]};
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(GpuSmoke, TimestampsAreOrderedAndSpanRealWork) {
  TARNWICK_REQUIRE_GPU(gpu);
  if (!wgpuDeviceHasFeature(gpu.device.get(), WGPUFeatureName_TimestampQuery)) {
    TARNWICK_WEBGPU_UNAVAILABLE_("the adapter has no timestamp queries");
  }
  CapturedErrors errors(gpu);

  // Enough arithmetic that the pass takes measurable time on a CPU driver.
  ShaderModule module = create_wgsl_module(gpu, R"(
    @group(0) @binding(0) var<storage, read_write> out: array<f32>;

    @compute @workgroup_size(64)
    fn main(@builtin(global_invocation_id) id: vec3<u32>) {
      var x = f32(id.x);
      for (var i = 0u; i < 2000u; i++) {
        x = sin(x) * 1.0001 + cos(x * 0.5);
      }
      out[id.x] = x;
    }
  )", "busy");
  ComputePipeline pipeline = make_compute_pipeline(gpu, module);
  constexpr std::uint32_t invocations = 64 * 16;
  Buffer out = make_buffer(gpu, invocations * 4, WGPUBufferUsage_Storage, "busy output");
  BindGroup group = bind_buffers(gpu, pipeline, {out.get()});

  constexpr std::uint32_t stamps = 4;
  WGPUQuerySetDescriptor query_desc = WGPU_QUERY_SET_DESCRIPTOR_INIT;
  query_desc.type = WGPUQueryType_Timestamp;
  query_desc.count = stamps;
  QuerySet queries = QuerySet::adopt(wgpuDeviceCreateQuerySet(gpu.device.get(), &query_desc));
  Buffer resolved = make_buffer(gpu, stamps * 8, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc, "resolved");
  Buffer readback = make_buffer(gpu, stamps * 8, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, "readback");

  // 0 and 3 from the encoder around the pass, 1 and 2 from the pass itself.
  WGPUPassTimestampWrites writes = WGPU_PASS_TIMESTAMP_WRITES_INIT;
  writes.querySet = queries.get();
  writes.beginningOfPassWriteIndex = 1;
  writes.endOfPassWriteIndex = 2;
  WGPUComputePassDescriptor pass_desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  pass_desc.timestampWrites = &writes;

  CommandEncoder encoder = CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(gpu.device.get(), nullptr));
  wgpuCommandEncoderWriteTimestamp(encoder.get(), queries.get(), 0);
  ComputePassEncoder pass = ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_desc));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), invocations / 64, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
  wgpuCommandEncoderWriteTimestamp(encoder.get(), queries.get(), 3);
  wgpuCommandEncoderResolveQuerySet(encoder.get(), queries.get(), 0, stamps, resolved.get(), 0);
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), resolved.get(), 0, readback.get(), 0, stamps * 8);
  submit(gpu, encoder);

  auto bytes = read_buffer(gpu, readback, 0, stamps * 8);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const auto t = as<std::uint64_t>(*bytes);
  EXPECT_LE(t[0], t[1]);
  EXPECT_LE(t[1], t[2]);
  EXPECT_LE(t[2], t[3]);
  EXPECT_GT(t[2], t[1]) << "the pass did real work, so its span is positive";
  // Quantised timestamps would all be multiples of 65,536 ns.
  EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](std::uint64_t v) { return v % 65536 != 0; }))
      << "timestamps look quantised: " << t[0] << " " << t[1] << " " << t[2] << " " << t[3];
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(GpuSmoke, BrokenWgslReachesTheUncapturedErrorRoute) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  ShaderModule module = create_wgsl_module(gpu, R"(
    @compute @workgroup_size(1)
    fn main() {
      let x = no_such_identifier + 1;
    }
  )", "broken shader");
  EXPECT_TRUE(module) << "an invalid module is still an object";
  ASSERT_TRUE(wait_for_queue(gpu));

  const auto messages = errors.take();
  ASSERT_THAT(messages, ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(messages.front(), ::testing::StartsWith("validation: "));
  EXPECT_THAT(messages.front(), ::testing::HasSubstr("no_such_identifier"));
  EXPECT_THAT(messages.front(), ::testing::HasSubstr("broken shader"));
}

TEST(GpuSmoke, ExceptionInErrorHandlerIsThrownAgainAfterTheLibraryCall) {
  TARNWICK_REQUIRE_GPU(gpu);
  // Puts the shared device's route back however the test ends.
  struct Restore {
    const Gpu& gpu;
    ErrorRoute::Handler previous;
    ~Restore() { gpu.errors->set_handler(std::move(previous)); }
  } restore{gpu, gpu.errors->set_handler([](WGPUErrorType, std::string_view message) {
              throw std::runtime_error("handler saw: " + std::string(message));
            })};
  EXPECT_THROW(
      {
        ShaderModule module = create_wgsl_module(gpu, "fn broken( {", "throwing handler");
        wait_for_queue(gpu);
      },
      std::runtime_error);
  gpu.errors->set_handler({});
  // Nothing is left pending: the next wait is clean.
  EXPECT_TRUE(wait_for_queue(gpu));
}

}  // namespace
