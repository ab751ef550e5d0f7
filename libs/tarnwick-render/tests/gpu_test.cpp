/*
 * Checks how a GPU is picked, judged and started. The rules come first, as plain functions fed
 * with made-up limits and heaps: which back ends to try, which fallbacks a limit calls for, which
 * limits are too low, and how much memory a frame may use. The GpuStart tests then run start() on
 * real instances and expect its context, log and errors to agree with those same functions. Tests
 * that need a Vulkan adapter end early where there is none, after start() has returned and before
 * its result is used.
 */
#include "tarnwick/render/gpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::render::gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// WebGPU's default limits with three per-stage counts replaced. All three are plain integers, so
// their order matters: storage buffers, storage textures, sampled textures.
WGPULimits with_stage_limits(std::uint32_t storage_buffers, std::uint32_t storage_textures,
                             std::uint32_t sampled_textures) {
  WGPULimits l = webgpu_default_limits();
  l.maxStorageBuffersPerShaderStage = storage_buffers;
  l.maxStorageTexturesPerShaderStage = storage_textures;
  l.maxSampledTexturesPerShaderStage = sampled_textures;
  return l;
}

// A null pointer stands for a variable that is not set, and gives the default list.
TEST(GpuBackends, DefaultSetIsThePrimaryOneWithoutOpenGl) {
  const auto backends = backends_from(nullptr);
  EXPECT_THAT(backends, ElementsAre(WGPUBackendType_Vulkan, WGPUBackendType_Metal, WGPUBackendType_D3D12,
                                    WGPUBackendType_WebGPU));
}

TEST(GpuBackends, VariableNamesTheBackEnds) {
  EXPECT_THAT(backends_from("vulkan"), ElementsAre(WGPUBackendType_Vulkan));
  // Spaces and letter case are ignored, and "gl" stands for both OpenGL and OpenGL ES. The second
  // "gl" adds nothing, and the order is that of first mention.
  EXPECT_THAT(parse_backends(" GL , vulkan,gl"),
              ElementsAre(WGPUBackendType_OpenGL, WGPUBackendType_OpenGLES, WGPUBackendType_Vulkan));
  EXPECT_THAT(parse_backends("dx12,metal"), ElementsAre(WGPUBackendType_D3D12, WGPUBackendType_Metal));
  // Unknown names are left out; nothing left means no back end at all.
  EXPECT_THAT(parse_backends("glide,,vulkan"), ElementsAre(WGPUBackendType_Vulkan));
  EXPECT_TRUE(backends_from("").empty());
}

TEST(GpuLimits, FallbacksFollowTheirThresholds) {
  struct Case {
    std::uint32_t storage_buffers, storage_textures, sampled_textures;
    Fallbacks expected;
  };
  // The expected flags are not in the order of the counts. Up to 4 storage textures set the first
  // flag, up to 16 sampled textures the second, and up to 10 storage buffers the third. The rows
  // sit on both sides of each threshold: 10 storage buffers still need the pool in one binding, 11
  // do not.
  const std::vector<Case> cases = {
      {8, 4, 16, {true, true, true}},
      {10, 5, 17, {false, false, true}},
      {11, 5, 17, {false, false, false}},
      {11, 4, 17, {true, false, false}},
      {11, 8, 16, {false, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_fallbacks(with_stage_limits(c.storage_buffers, c.storage_textures, c.sampled_textures)),
              c.expected)
        << c.storage_buffers << " " << c.storage_textures << " " << c.sampled_textures;
  }
  // The start-up log carries this same text, so a change of wording also shows in the GpuStart
  // tests.
  EXPECT_EQ(debug_text(Fallbacks{true, false, true}),
            "Fallbacks { separate_depth: true, ocean_depth_from_pyramid: false, pool_in_one_binding: true }");
}

TEST(GpuLimits, HardMinimumReportsStorageBuffersBeforeStorageTextures) {
  EXPECT_EQ(check_limits(with_stage_limits(7, 8, 16)).error(), "needs 8 storage buffers per stage, has 7");
  // Both counts are too low here, yet only the storage buffers are named.
  EXPECT_EQ(check_limits(with_stage_limits(4, 2, 16)).error(), "needs 8 storage buffers per stage, has 4");
  EXPECT_EQ(check_limits(with_stage_limits(8, 3, 16)).error(), "needs 4 storage textures per stage, has 3");
  // Exactly 8 and 4 are enough, and a low count of sampled textures is no reason to refuse the
  // GPU.
  EXPECT_TRUE(check_limits(with_stage_limits(8, 4, 1)));
}

TEST(GpuLimits, LoweringTakesTheSmallerMaximaAndTheLargerAlignments) {
  WGPULimits adapter = webgpu_default_limits();
  adapter.maxStorageBuffersPerShaderStage = 10;
  adapter.maxBufferSize = 4ull << 30;
  adapter.minUniformBufferOffsetAlignment = 64;
  adapter.minStorageBufferOffsetAlignment = 512;
  adapter.maxComputeWorkgroupsPerDimension = 1000;
  const WGPULimits lowered = lower_limits(adapter, webgpu_default_limits());
  // For a maximum the smaller value wins: the default of 8 over the adapter's 10, and below, 256
  // MiB over 4 GiB.
  EXPECT_EQ(lowered.maxStorageBuffersPerShaderStage, 8u);
  EXPECT_EQ(lowered.maxBufferSize, 268435456u);
  // For an alignment the larger value is the stricter one, so 256 wins over the adapter's 64,
  // while the adapter's 512 stands against the default of 256.
  EXPECT_EQ(lowered.minUniformBufferOffsetAlignment, 256u);
  EXPECT_EQ(lowered.minStorageBufferOffsetAlignment, 512u);
  // The adapter's value is already under the default and must not be raised to it.
  EXPECT_EQ(lowered.maxComputeWorkgroupsPerDimension, 1000u);
  // An undefined cap leaves the adapter's value.
  WGPULimits open = WGPU_LIMITS_INIT;
  open.maxStorageBuffersPerShaderStage = 9;
  const WGPULimits partly = lower_limits(adapter, open);
  EXPECT_EQ(partly.maxStorageBuffersPerShaderStage, 9u);
  // The undefined mark is the largest 32-bit number, so simply taking the larger alignment would
  // choose the mark itself. It has to be told apart before the comparison.
  EXPECT_EQ(partly.minUniformBufferOffsetAlignment, 64u);
  EXPECT_EQ(partly.maxBufferSize, 4ull << 30);
}

TEST(GpuStartErrors, TextsAndNames) {
  using Kind = GpuStartError::Kind;
  // Each kind puts its own opening before the detail, which is passed through unchanged.
  EXPECT_EQ((GpuStartError{Kind::NoAdapter, "none was found"}.text()), "no suitable GPU adapter: none was found");
  EXPECT_EQ((GpuStartError{Kind::Device, "limits too high"}.text()), "could not create a GPU device: limits too high");
  EXPECT_EQ((GpuStartError{Kind::Unsupported, "needs 8 storage buffers per stage, has 4"}.text()),
            "this GPU is not supported: needs 8 storage buffers per stage, has 4");
  EXPECT_EQ(kind_name(Kind::NoAdapter), "NoAdapter");
  EXPECT_EQ(kind_name(Kind::Device), "Device");
  EXPECT_EQ(kind_name(Kind::Unsupported), "Unsupported");
}

// Half a GPU's own memory (its largest device-local heap) where it is told;
// the fixed figure where it is not, and on a CPU adapter, whose memory is
// the machine's. An integrated GPU's memory is the machine's too: half the
// largest heap it shares with it (host-visible), never less than the fixed
// figure, whatever carve-out it reports as device-local.
TEST(GpuFrameBudget, OwnMemoryOnAGpuTheSharedHeapOnAnIntegratedOneElseTheFixedFigure) {
  // One adapter as it describes itself, with the budget expected for it; the text names the row
  // when it fails.
  struct Case {
    const char* what;
    WGPUAdapterType type;
    std::vector<webgpu::MemoryHeap> heaps;
    std::uint64_t budget;
  };
  // As Dawn tells Vulkan's heaps: device-local from the heap, the rest from
  // the memory types that draw from it.
  constexpr WGPUHeapProperty OWN = WGPUHeapProperty_DeviceLocal | WGPUHeapProperty_HostUncached;
  // The machine's memory as the GPU sees it: the host can map it, but it is not device-local.
  constexpr WGPUHeapProperty SHARED =
      WGPUHeapProperty_HostVisible | WGPUHeapProperty_HostCoherent | WGPUHeapProperty_HostCached;
  // Device-local memory that the host can map as well. Discrete and integrated GPUs both report
  // such heaps, so the flags alone do not settle the rule; the adapter type does.
  constexpr WGPUHeapProperty MAPPED_OWN =
      WGPUHeapProperty_DeviceLocal | WGPUHeapProperty_HostVisible | WGPUHeapProperty_HostCoherent;
  constexpr WGPUAdapterType DISCRETE = WGPUAdapterType_DiscreteGPU;
  constexpr WGPUAdapterType INTEGRATED = WGPUAdapterType_IntegratedGPU;
  // Halving 8 GiB of its own gives a discrete GPU 4 GiB, and 2 GiB gives 1 GiB, below the fixed
  // figure and still used. On an integrated GPU the 512 MiB carve-out loses to the 16 GiB heap,
  // giving 8 GiB, while a shared heap of 2 GiB would give 1 GiB and is lifted to the fixed 1.5
  // GiB. An unknown kind is treated like a discrete GPU.
  const Case cases[] = {
      {"a GPU of 8 GiB beside 16 GiB of the machine's", DISCRETE, {{OWN, 8ull << 30}, {SHARED, 16ull << 30}},
       4ull << 30},
      {"a GPU of 2 GiB, below the fixed figure", DISCRETE, {{OWN, 2ull << 30}, {SHARED, 16ull << 30}}, 1ull << 30},
      {"a GPU with its memory mapped too", DISCRETE, {{MAPPED_OWN, 12ull << 30}, {SHARED, 32ull << 30}}, 6ull << 30},
      {"a GPU that does not tell", DISCRETE, {}, FIXED_FRAME_BUDGET},
      {"a carve-out of 512 MiB beside 16 GiB shared", INTEGRATED,
       {{MAPPED_OWN, 512ull << 20}, {SHARED, 16ull << 30}}, 8ull << 30},
      {"a carve-out the host cannot map", INTEGRATED, {{OWN, 512ull << 20}, {SHARED, 6ull << 30}}, 3ull << 30},
      {"one heap of the machine's 12 GiB", INTEGRATED, {{MAPPED_OWN | WGPUHeapProperty_HostCached, 12ull << 30}},
       6ull << 30},
      {"a small shared heap", INTEGRATED, {{MAPPED_OWN, 512ull << 20}, {SHARED, 2ull << 30}}, FIXED_FRAME_BUDGET},
      {"a carve-out alone", INTEGRATED, {{MAPPED_OWN, 512ull << 20}}, FIXED_FRAME_BUDGET},
      {"an integrated GPU that does not tell", INTEGRATED, {}, FIXED_FRAME_BUDGET},
      {"an unknown kind that tells", WGPUAdapterType_Unknown, {{OWN, 12ull << 30}, {SHARED, 32ull << 30}},
       6ull << 30},
      {"an unknown kind that does not tell", WGPUAdapterType_Unknown, {}, FIXED_FRAME_BUDGET},
      {"a CPU adapter telling the machine's memory", WGPUAdapterType_CPU,
       {{MAPPED_OWN | WGPUHeapProperty_HostCached, 23ull << 30}}, FIXED_FRAME_BUDGET},
  };
  for (const Case& c : cases) {
    // Only the type and the heaps are filled in; the rest of the description keeps its defaults.
    webgpu::AdapterDescription info;
    info.type = c.type;
    info.heaps = c.heaps;
    EXPECT_EQ(frame_budget(info), c.budget) << c.what;
  }
  // The rows above use the constant by name, so this line alone notices a change of its value.
  EXPECT_EQ(FIXED_FRAME_BUDGET, 1536ull << 20);
}

// ---- Starting on the machine's GPU (each start makes a device of its own) ----

// The instance of these tests: Vulkan only, whatever the environment says.
Instance vulkan_instance() {
  auto instance = create_instance({WGPUBackendType_Vulkan});
  // Without an instance there is nothing to test or to skip on, so the run ends here.
  if (!instance) fatal("no instance: {}", instance.error());
  return std::move(*instance);
}

// Ends the test when start-up found no Vulkan adapter, as every GPU test
// does: a failure under CI, else a skip.
#define END_TEST_WITHOUT_ADAPTER(result)                                                     \
  if (!result && result.error().kind == GpuStartError::Kind::NoAdapter) {                    \
    if (webgpu::gpu_testing::in_ci()) GTEST_FAIL() << "CI=true and " << result.error().text(); \
    GTEST_SKIP() << "no GPU test here: " << result.error().text();                           \
  }

// Starts without a cap, so the device must be given all that the adapter offers.
TEST(GpuStart, StartsOnTheAdapterWithItsOwnLimitsAndLogsIt) {
  const Instance instance = vulkan_instance();
  WGPULimits adapter_limits = WGPU_LIMITS_INIT;
  tarnwick::CapturedStderr captured;
  auto context = start(instance);
  // The capture spans start() alone, so the log holds what start-up wrote and nothing from the
  // checks.
  const std::string log = captured.end();
  // A skip works by returning from the function it stands in, which is why this is a macro used in
  // the test's own body. Errors of other kinds pass through to the assertion below.
  END_TEST_WITHOUT_ADAPTER(context);
  ASSERT_TRUE(context) << context.error().text();

  ASSERT_EQ(wgpuAdapterGetLimits(context->adapter.get(), &adapter_limits), WGPUStatus_Success);
  WGPULimits device_limits = WGPU_LIMITS_INIT;
  ASSERT_EQ(wgpuDeviceGetLimits(context->device.get(), &device_limits), WGPUStatus_Success);
  // The adapter's own limits, not WebGPU's defaults.
  EXPECT_EQ(context->limits.maxBufferSize, adapter_limits.maxBufferSize);
  EXPECT_EQ(device_limits.maxBufferSize, adapter_limits.maxBufferSize);
  EXPECT_EQ(device_limits.maxStorageBuffersPerShaderStage, adapter_limits.maxStorageBuffersPerShaderStage);
  // With no cap, the adapter's raw limits must lead to the same fallbacks as the context's.
  EXPECT_EQ(context->fallbacks, choose_fallbacks(adapter_limits));
  EXPECT_EQ(context->compressed_textures,
            static_cast<bool>(wgpuAdapterHasFeature(context->adapter.get(), WGPUFeatureName_TextureCompressionBC)));
  EXPECT_TRUE(context->queue);

  EXPECT_THAT(log, HasSubstr(fmt::format("tarnwick_render::gpu] using {} (Vulkan)", adapter_name(context->info))));
  // Whether there are fallbacks depends on the machine, so both forms of the log line are
  // accepted, each only in its own case.
  if (context->fallbacks.any()) {
    EXPECT_THAT(log, HasSubstr("with fallbacks for its limits: " + debug_text(context->fallbacks)));
  } else {
    EXPECT_THAT(log, ::testing::Not(HasSubstr("with fallbacks")));
  }
  EXPECT_EQ(context->frame_budget, frame_budget(context->info));
  // llvmpipe is the device name of Mesa's CPU driver for Vulkan. Its limits are known, so exact
  // values can be checked here: 10 storage buffers call for the pool in one binding and 16 sampled
  // textures for the ocean fallback.
  if (context->info.device.find("llvmpipe") != std::string::npos) {
    // Lavapipe: 10 storage buffers and 16 sampled textures per stage; the
    // machine's memory, told as its own.
    EXPECT_EQ(context->fallbacks, (Fallbacks{false, true, true}));
    EXPECT_TRUE(context->timestamp_query);
    EXPECT_EQ(context->frame_budget, FIXED_FRAME_BUDGET);
  }
}

TEST(GpuStart, WebGpuDefaultLimitsGiveEveryFallback) {
  const Instance instance = vulkan_instance();
  tarnwick::CapturedStderr captured;
  // The defaults of 8 storage buffers, 4 storage textures and 16 sampled textures lie at or under
  // every threshold, so even a strong GPU capped to them takes all three fallbacks.
  auto context = start(instance, nullptr, webgpu_default_limits(), WGPUPowerPreference_LowPower);
  const std::string log = captured.end();
  END_TEST_WITHOUT_ADAPTER(context);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->fallbacks, (Fallbacks{true, true, true}));
  EXPECT_THAT(log, HasSubstr("with fallbacks for its limits: Fallbacks { separate_depth: true, "
                             "ocean_depth_from_pyramid: true, pool_in_one_binding: true }"));
  WGPULimits device_limits = WGPU_LIMITS_INIT;
  ASSERT_EQ(wgpuDeviceGetLimits(context->device.get(), &device_limits), WGPUStatus_Success);
  const WGPULimits defaults = webgpu_default_limits();
  // The adapter may offer less than a default, so maxima are checked as upper bounds and the
  // alignment below as a lower one.
  EXPECT_LE(device_limits.maxStorageBuffersPerShaderStage, defaults.maxStorageBuffersPerShaderStage);
  EXPECT_LE(device_limits.maxBufferSize, defaults.maxBufferSize);
  EXPECT_LE(device_limits.maxStorageBufferBindingSize, defaults.maxStorageBufferBindingSize);
  EXPECT_GE(device_limits.minUniformBufferOffsetAlignment, defaults.minUniformBufferOffsetAlignment);
  // The context keeps the larger of the two alignments, so that offsets worked out from it suit
  // both.
  EXPECT_EQ(context->limits.minStorageBufferOffsetAlignment,
            std::max(defaults.minStorageBufferOffsetAlignment, device_limits.minStorageBufferOffsetAlignment));
}

// The cap brings both counts below their minimum on whatever adapter is found; the limits left
// undefined stay the adapter's. As in check_limits, the storage buffers are named first.
TEST(GpuStart, TooFewStorageBuffersIsUnsupportedBeforeStorageTextures) {
  const Instance instance = vulkan_instance();
  WGPULimits cap = WGPU_LIMITS_INIT;
  cap.maxStorageBuffersPerShaderStage = 4;
  cap.maxStorageTexturesPerShaderStage = 1;
  auto context = start(instance, nullptr, cap);
  END_TEST_WITHOUT_ADAPTER(context);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, GpuStartError::Kind::Unsupported);
  EXPECT_EQ(context.error().text(), "this GPU is not supported: needs 8 storage buffers per stage, has 4");
}

TEST(GpuStart, NoAdapterOnBackEndsTheMachineLacks) {
  // An instance can be made for a back end the machine lacks, and even for an empty list. The
  // failure comes only from start(), as NoAdapter, which is the kind the other tests skip on.
  for (const auto& backends : std::vector<std::vector<WGPUBackendType>>{{WGPUBackendType_Metal}, {}}) {
    auto instance = create_instance(backends);
    ASSERT_TRUE(instance) << instance.error();
    auto context = start(*instance);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, GpuStartError::Kind::NoAdapter);
    EXPECT_THAT(context.error().text(), StartsWith("no suitable GPU adapter: "));
  }
}

}  // namespace
}  // namespace tarnwick::render::gpu
