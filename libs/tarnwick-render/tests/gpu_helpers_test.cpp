/*
 * Checks the helpers that number bindings, size record buffers, make storage textures and build
 * compute pipelines and bind groups. Apart from the numbering, the tests run on a real device and
 * read back what it reports or computes. The compute tests follow one path: records go into a
 * storage buffer, a single dispatch writes a second buffer, and read_back copies that one to where
 * the CPU can compare it. Device errors are captured from the start and taken at checkpoints,
 * because a bad descriptor shows up there and not as a failed call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;
using render::testing::context_of;

// Numbers at or above the skipped one move up by one: three bindings skipping 1 become 0, 2, 3. A
// skip past the last number, such as 3 or 9 for three bindings, changes nothing, and no bindings
// give an empty list whatever is skipped.
TEST(GpuBindings, NumbersSkipOnePositionAndShiftTheRest) {
  struct Case {
    std::size_t count;
    std::optional<std::uint32_t> skipped;
    std::vector<std::uint32_t> numbers;
  };
  const std::vector<Case> cases = {
      {3, std::nullopt, {0, 1, 2}}, {3, 1, {0, 2, 3}}, {3, 0, {1, 2, 3}}, {3, 3, {0, 1, 2}}, {3, 9, {0, 1, 2}},
      {0, 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(binding_numbers(c.count, c.skipped), c.numbers);
}

// Copies a buffer (CopySrc) to a mappable one and reads it; only tests wait.
std::vector<std::byte> read_back(const GpuContext& context, const webgpu::Buffer& buffer, std::uint64_t size) {
  // WebGPU lets MapRead be combined with CopyDst alone, so a storage buffer cannot be mapped
  // itself and its bytes need this second buffer.
  const webgpu::Buffer staging =
      render::testing::buffer(context, size, WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead);
  const auto encoder = render::testing::encoder(context);
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), buffer.get(), 0, staging.get(), 0, size);
  render::testing::submit(context, encoder);
  // The copy has to be submitted before the map is asked for, or the staging buffer would be read
  // without the data.
  auto bytes = webgpu::read_buffer(context.gpu(), staging, 0, size);
  // ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
  // here and gives an empty vector. Callers must check the size before they copy from it.
  if (!bytes) ADD_FAILURE() << bytes.error().message;
  return bytes ? *bytes : std::vector<std::byte>{};
}

// Eight floats make 32 bytes, one light record; the assertion below stops the build if the two
// sizes drift apart.
struct Light {
  std::array<float, 8> words;
};
static_assert(sizeof(Light) == LIGHT_RECORD_SIZE);

TEST(GpuRecords, SizeIsCountTimesRecordSizeOrOneRecord) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const GpuContext context = context_of(gpu);
  // WebGPU refuses to bind an empty range, so a scene without lights still needs a buffer of one
  // record.
  const webgpu::Buffer empty = light_records_buffer(context, "lights", std::span<const Light>{});
  EXPECT_EQ(wgpuBufferGetSize(empty.get()), LIGHT_RECORD_SIZE);
  EXPECT_EQ(wgpuBufferGetUsage(empty.get()), WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
  // A buffer left mapped after its first fill would make any submit that uses it fail.
  EXPECT_EQ(wgpuBufferGetMapState(empty.get()), WGPUBufferMapState_Unmapped);
  const std::vector<Light> lights = {Light{{1, 2, 3, 4, 5, 6, 7, 8}}, Light{{-1, -2, -3, -4, -5, -6, -7, -8}}};
  const webgpu::Buffer filled = light_records_buffer(context, "lights", std::span<const Light>(lights));
  EXPECT_EQ(wgpuBufferGetSize(filled.get()), 2 * LIGHT_RECORD_SIZE);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GpuTextures, StorageTextureIsAtLeastOneTexelWithItsUsages) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const GpuContext context = context_of(gpu);
  struct Case {
    std::uint32_t width, height, want_width, want_height;
  };
  // Each side is raised to one on its own, so 64 x 0 becomes 64 x 1 and keeps its width. A texture
  // with a zero side is a validation error.
  for (const Case& c : std::vector<Case>{{0, 0, 1, 1}, {64, 0, 64, 1}, {64, 32, 64, 32}}) {
    const TextureTarget t = storage_texture(context, "target", c.width, c.height, WGPUTextureFormat_R32Float,
                                            WGPUTextureUsage_CopySrc);
    EXPECT_EQ(wgpuTextureGetWidth(t.texture.get()), c.want_width);
    EXPECT_EQ(wgpuTextureGetHeight(t.texture.get()), c.want_height);
    // The target's own width and height must tell the raised size, not the one asked for.
    EXPECT_EQ(t.width, c.want_width);
    EXPECT_EQ(t.height, c.want_height);
    EXPECT_EQ(wgpuTextureGetMipLevelCount(t.texture.get()), 1u);
    EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(t.texture.get()), 1u);
    EXPECT_EQ(wgpuTextureGetFormat(t.texture.get()), WGPUTextureFormat_R32Float);
    // Only CopySrc was passed in; the helper adds the texture and storage bindings.
    EXPECT_EQ(wgpuTextureGetUsage(t.texture.get()),
              WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding);
    EXPECT_TRUE(t.view);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// pcg of every index plus an overridable offset, computed with the library's
// math file on the GPU: exercises the pipeline, bind-group and record helpers.
constexpr std::string_view PCG_SHADER = R"(
override OFFSET: u32 = 0u;
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {
    output[id.x] = pcg(input[id.x]) + OFFSET;
}
)";

TEST(GpuPipelines, ComputePipelineRunsWithBindGroupSkippingAndConstants) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const GpuContext context = context_of(gpu);

  // Bindings 0 and 2 with a gap at 1 match the shader's declarations, which is what the skipping
  // helper has to fill.
  const webgpu::BindGroupLayout layout = render::testing::buffer_layout(
      context, {{0, WGPUBufferBindingType_ReadOnlyStorage}, {2, WGPUBufferBindingType_Storage}});
  // The math file is put in front of the test's shader because pcg is defined there.
  const webgpu::ShaderModule module =
      shaders::module_from_text(context.device, shaders::source("common/math.wgsl") + std::string(PCG_SHADER), "pcg");
  const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
  // Replaces the shader's default OFFSET of 0. If the constant were lost on the way, every result
  // would be 7 too small.
  const std::array<std::pair<std::string, double>, 1> constants{{{"OFFSET", 7.0}}};
  const webgpu::ComputePipeline pipeline = compute_pipeline(context, "pcg", module, "main", layouts, constants);

  // 64 input words as four 64-byte records.
  struct Words {
    std::array<std::uint32_t, 16> w;
  };
  static_assert(sizeof(Words) == MATERIAL_RECORD_SIZE);
  std::vector<Words> input(4);
  // Word i lies in record i / 16 at place i % 16: word 37 is 37003, in record 2 at place 5.
  for (std::uint32_t i = 0; i < 64; ++i) input[i / 16].w[i % 16] = i * 1000u + 3u;
  const webgpu::Buffer in = material_records_buffer(context, "input", std::span<const Words>(input));
  const webgpu::Buffer out =
      render::testing::buffer(context, 64 * 4, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);

  const std::array<Resource, 2> resources{Resource::of(in), Resource::of(out)};
  // Skipping 1 numbers the two resources 0 and 2, as the layout has them.
  const webgpu::BindGroup group = bind_group_skipping(context, "pcg", layout, resources, 1);
  ASSERT_THAT(errors.take(), IsEmpty());

  const auto encoder = render::testing::encoder(context);
  // One workgroup of 64 invocations covers all 64 words.
  render::testing::dispatch(encoder, pipeline, group, 1);
  render::testing::submit(context, encoder);

  const std::vector<std::byte> bytes = read_back(context, out, 64 * 4);
  ASSERT_EQ(bytes.size(), 256u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    std::uint32_t got = 0;
    std::memcpy(&got, bytes.data() + i * 4, 4);
    // The C++ pcg is the reference, so this also holds the shader's version and the CPU's to the
    // same values.
    EXPECT_EQ(got, noise::pcg(i * 1000u + 3u) + 7u) << i;
  }
  EXPECT_THAT(errors.take(), IsEmpty());

  // Numbered without the skip, the same resources do not fit the layout.
  const webgpu::BindGroup wrong = bind_group(context, "pcg", layout, resources);
  EXPECT_THAT(errors.take(), Not(IsEmpty()));
}

TEST(GpuRecords, EmptyRecordBufferReadsAsZeros) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const GpuContext context = context_of(gpu);
  // Copy the record buffer with a tiny compute pass into a readable buffer.
  const webgpu::Buffer records = cluster_records_buffer(context, "clusters", std::span<const std::array<std::byte, 48>>{});
  ASSERT_EQ(wgpuBufferGetSize(records.get()), CLUSTER_RECORD_SIZE);
  const webgpu::BindGroupLayout layout = render::testing::buffer_layout(
      context, {{0, WGPUBufferBindingType_ReadOnlyStorage}, {1, WGPUBufferBindingType_Storage}});
  // New WebGPU buffers start as zeros, so a plain copy would look right even if the pass never
  // ran. Adding one tells a zero that was read from a word never written. Twelve invocations cover
  // the 48 bytes of one record.
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(12) fn main(@builtin(global_invocation_id) id: vec3u) { dst[id.x] = src[id.x] + 1u; }
)", "copy");
  const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
  const auto pipeline = compute_pipeline(context, "copy", module, "main", layouts);
  const auto out =
      render::testing::buffer(context, CLUSTER_RECORD_SIZE, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  const std::array<Resource, 2> resources{Resource::of(records), Resource::of(out)};
  const auto group = bind_group(context, "copy", layout, resources);
  const auto encoder = render::testing::encoder(context);
  render::testing::dispatch(encoder, pipeline, group, 1);
  render::testing::submit(context, encoder);
  const std::vector<std::byte> bytes = read_back(context, out, CLUSTER_RECORD_SIZE);
  std::vector<std::uint32_t> words(12);
  // Stops here if the read failed, since the copy below takes 48 bytes unconditionally.
  ASSERT_EQ(bytes.size(), 48u);
  std::memcpy(words.data(), bytes.data(), 48);
  // Every word of the zero record, plus one.
  EXPECT_THAT(words, Each(1u));
  EXPECT_THAT(errors.take(), IsEmpty());
}

// One 48-byte record leaves 2 of the 50 bytes over. fatal_message returns the text the run would
// have ended with, so it can be compared.
TEST(GpuRecords, ListNotAWholeNumberOfRecordsEndsTheRun) {
  TARNWICK_REQUIRE_GPU(gpu);
  const GpuContext context = context_of(gpu);
  const std::array<std::byte, 50> bytes{};
  EXPECT_EQ(render::testing::fatal_message([&] { record_buffer(context, "bad", bytes, CLUSTER_RECORD_SIZE); }),
            "50 bytes are not a whole number of 48-byte records");
}

}  // namespace
}  // namespace tarnwick::render::gpu
