// Compiling the pipelines on helper devices: every pipeline made while a
// session records is compiled once and remembered, a later session makes no
// helpers for it but makes it at once from the list, progress counts up to
// the total, and a pipeline that fails gives the renderer's device the same
// error as without a session, on a first start and on a later one; what is
// made under a Later is waited for only by finish(), and what is made under
// an Unlisted is compiled but not made at once by the next start.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "render_gpu_testing.h"
#include "tarnwick/render/pipeline_warmup.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render {
namespace {

namespace fs = std::filesystem;
using webgpu::gpu_testing::CapturedErrors;

constexpr std::string_view COMPUTE = R"(
override SCALE: f32 = 1.0;
@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var picture: texture_2d<f32>;
@group(0) @binding(2) var written: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(8)
fn main(@builtin(global_invocation_id) id: vec3u) {
  values[id.x] = values[id.x] * SCALE + textureLoad(picture, vec2u(0u), 0).x;
  textureStore(written, vec2u(id.x, 0u), vec4f(1.0));
}
)";

constexpr std::string_view RENDER = R"(
@group(0) @binding(0) var<uniform> tint: vec4f;
@vertex fn vs_main(@location(0) p: vec2f) -> @builtin(position) vec4f { return vec4f(p, 0.0, 1.0); }
@fragment fn fs_main() -> @location(0) vec4f { return tint; }
)";

// A session's folder of its own.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("tarnwick-warmup-test-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Two compute pipelines (one shader, two constants), made as the passes
// make theirs.
void make_compute(const gpu::GpuContext& context) {
  const webgpu::BindGroupLayout layout =
      vg::LayoutEntries(WGPUShaderStage_Compute)
          .storage(false)
          .texture(WGPUTextureSampleType_Float)
          .storage_texture(WGPUTextureFormat_RGBA8Unorm, WGPUStorageTextureAccess_WriteOnly)
          .finish(context, "warm-up test");
  const webgpu::ShaderModule compute = shaders::module_from_text(context.device, COMPUTE, "warm-up test");
  const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
  for (double scale : {1.0, 2.0}) {
    const std::array<std::pair<std::string, double>, 1> constants{{{"SCALE", scale}}};
    (void)gpu::compute_pipeline(context, "warm-up test", compute, "main", layouts, constants);
  }
}

// A render pipeline, made as the passes make theirs.
void make_render(const gpu::GpuContext& context) {
  const webgpu::BindGroupLayout tint =
      vg::LayoutEntries(WGPUShaderStage_Fragment).uniform().finish(context, "warm-up tint");
  const webgpu::ShaderModule render = shaders::module_from_text(context.device, RENDER, "warm-up tint");
  const std::array<WGPUBindGroupLayout, 1> tint_layouts{tint.get()};
  const std::array<WGPUVertexAttribute, 1> attributes{{{nullptr, WGPUVertexFormat_Float32x2, 0, 0}}};
  WGPUVertexBufferLayout vertices = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  vertices.stepMode = WGPUVertexStepMode_Vertex;
  vertices.arrayStride = 8;
  vertices.attributeCount = attributes.size();
  vertices.attributes = attributes.data();
  const std::array<objects::BlendedTarget, 1> targets{{{WGPUTextureFormat_RGBA16Float, WGPU_BLEND_STATE_INIT}}};
  (void)objects::blended_pipeline(context, "warm-up tint", tint_layouts, render, targets, &vertices);
}

void make_pipelines(const gpu::GpuContext& context) {
  make_compute(context);
  make_render(context);
}

// Progress reports in the order given: (done, total).
using Progress = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A progress callback that records into `progress`.
std::function<void(std::uint32_t, std::uint32_t)> recorder(Progress& progress) {
  return [&progress](std::uint32_t done, std::uint32_t total) { progress.emplace_back(done, total); };
}

// The compute pipeline under a Later; the render pipeline, which a first
// frame would start with, outside it.
void make_later_compute(const gpu::GpuContext& context) {
  {
    const warmup::Later later;
    make_compute(context);
  }
  make_render(context);
}

TEST(PipelineWarmupGpu, PipelinesAreCompiledOnceAndRemembered) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const Folder folder;
  gpu::GpuContext context = render::testing::context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  context.bake_folder = folder.path;
  Progress progress;
  context.compile_progress = recorder(progress);

  warmup::Figures first;
  {
    warmup::Session session(context);
    make_pipelines(context);
    first = session.finish();
  }
  EXPECT_EQ(first.compiled, 3u);
  EXPECT_EQ(first.failed, 0u);
  EXPECT_EQ(first.known, 0u);
  EXPECT_EQ(first.made, 0u) << "nothing listed yet";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(3u, 3u));
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1].first, progress[i].first);

  progress.clear();
  warmup::Session again(context);
  make_pipelines(context);
  const warmup::Figures second = again.finish();
  EXPECT_EQ(second.compiled, 0u);
  EXPECT_EQ(second.known, 3u);
  EXPECT_EQ(second.made, 3u) << "the first start's pipelines, made at once";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(3u, 3u));
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

TEST(PipelineWarmupGpu, WhatIsMadeUnderALaterIsWaitedForOnlyByFinish) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const Folder folder;
  gpu::GpuContext context = render::testing::context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  context.bake_folder = folder.path;
  Progress progress;
  context.compile_progress = recorder(progress);

  warmup::Session session(context);
  make_later_compute(context);
  EXPECT_TRUE(session.finish_first()) << "three to compile";
  ASSERT_FALSE(progress.empty());
  const auto [done, total] = progress.back();
  EXPECT_EQ(total, 3u);
  EXPECT_GE(done, 1u) << "the render pipeline, made outside the Later, is compiled";
  const std::size_t reports = progress.size();

  const warmup::Figures figures = session.finish();
  EXPECT_EQ(figures.compiled, 3u) << "finish waits for what finish_first left";
  EXPECT_EQ(progress.size(), reports) << "the rest is logged, not reported";
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

TEST(PipelineWarmupGpu, WhatFinishWaitsForAfterFinishFirstIsReportedToTheCallbackGiven) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const Folder folder;
  gpu::GpuContext context = render::testing::context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  context.bake_folder = folder.path;
  Progress creation;
  context.compile_progress = recorder(creation);

  warmup::Session session(context);
  make_later_compute(context);
  EXPECT_TRUE(session.finish_first());
  const std::size_t reports = creation.size();
  Progress frame;
  session.report_to(recorder(frame));
  EXPECT_EQ(session.finish().compiled, 3u);
  EXPECT_EQ(creation.size(), reports) << "the first callback is left alone";
  ASSERT_FALSE(frame.empty()) << "told where things stand even when all was done before";
  EXPECT_EQ(frame.back(), std::make_pair(3u, 3u));
  for (std::size_t i = 1; i < frame.size(); ++i) EXPECT_LE(frame[i - 1].first, frame[i].first) << i;
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

TEST(PipelineWarmupGpu, UnlistedPipelinesAreCompiledButNotMadeAtOnceByTheNextStart) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const Folder folder;
  gpu::GpuContext context = render::testing::context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  context.bake_folder = folder.path;
  for (int start = 0; start < 2; ++start) {
    warmup::Session session(context);
    {
      const warmup::Unlisted unlisted;
      make_pipelines(context);
    }
    const warmup::Figures figures = session.finish();
    EXPECT_EQ(figures.compiled, start == 0 ? 3u : 0u) << "start " << start;
    EXPECT_EQ(figures.known, start == 0 ? 0u : 3u) << "start " << start;
    EXPECT_EQ(figures.made, 0u) << "start " << start;
  }
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

TEST(PipelineWarmupGpu, AFailingPipelineGivesTheSameErrorAsWithoutHelpers) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const Folder folder;
  gpu::GpuContext context = render::testing::context_of(gpu);
  const auto make_broken = [&] {
    const webgpu::BindGroupLayout layout =
        vg::LayoutEntries(WGPUShaderStage_Compute).storage(false).finish(context, "broken");
    const webgpu::ShaderModule module = shaders::module_from_text(
        context.device, "@compute @workgroup_size(1) fn main() { let x: f32 = missing; }", "broken");
    const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
    (void)gpu::compute_pipeline(context, "broken", module, "main", layouts);
    EXPECT_TRUE(webgpu::wait_for_queue(gpu));
    return errors.take();
  };
  const std::vector<std::string> without = make_broken();
  ASSERT_FALSE(without.empty());

  context.bake_folder = folder.path;
  // The first start, and a later one with what the first listed.
  for (int start = 0; start < 2; ++start) {
    warmup::Session session(context);
    const std::vector<std::string> with = make_broken();
    const warmup::Figures figures = session.finish();
    EXPECT_EQ(with, without) << "start " << start;
    EXPECT_EQ(figures.made, 0u) << "a pipeline that failed is never listed";
    EXPECT_TRUE(errors.take().empty()) << "the helpers' own errors stay theirs";
  }
}

TEST(PipelineWarmup, ProgressReadsAsTheLoadingScreenShowsIt) {
  EXPECT_EQ(warmup::progress_text(34, 61), "compiling shaders: 34 of 61");
}

}  // namespace
}  // namespace tarnwick::render
