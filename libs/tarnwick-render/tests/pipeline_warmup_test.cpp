// Compiling the pipelines on helper devices: every pipeline made while a
// session records is compiled once and remembered, a later session makes no
// helpers for it but makes it at once from the list, progress counts up to
// the total, and a pipeline that fails gives the renderer's device the same
// error as without a session, on a first start and on a later one; what is
// made under a Later is waited for only by finish(), and what is made under
// an Unlisted is compiled but not made at once by the next start. What is
// kept is kept per set of limits: a folder written under one set and read
// under another gives no GPU error in either order, a listed pipeline the
// device cannot make is a miss, a list cut short or damaged is a miss
// and is written whole again, and whatever else stands in a list's place is
// a miss told once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache_damage_testing.h"
#include "gpu_objects.h"
#include "layout_entries.h"
#include "render_gpu_testing.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/pipeline_warmup.h"
#include "tarnwick/render/shader_cache.h"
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

// A session's folder of its own, never the same path twice in a run.
fs::path new_folder_path() {
  static int made = 0;
  return fs::temp_directory_path() / fmt::format("tarnwick-warmup-test-{}-{}", ::getpid(), made++);
}

struct Folder {
  fs::path path = new_folder_path();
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

// A CPU driver's context, whose pipelines the helpers compile, with a cache
// folder of its own and its count recorded in `progress`; other drivers
// skip. Each test ends with the queue done and no GPU error.
class HelperCompiledWarmup : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_GPU(gpu);
    gpu_ = &gpu;
    errors_.emplace(gpu);
    context = render::testing::context_of(gpu);
    if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
    context.bake_folder = folder_.path;
    context.compile_progress = recorder(progress);
  }
  void TearDown() override {
    if (gpu_ == nullptr || IsSkipped()) return;
    ASSERT_TRUE(webgpu::wait_for_queue(*gpu_));
    EXPECT_TRUE(errors_->take().empty());
  }

 private:
  const webgpu::Gpu* gpu_ = nullptr;
  std::optional<CapturedErrors> errors_;
  const Folder folder_;

 protected:
  Progress progress;
  gpu::GpuContext context;
};

TEST_F(HelperCompiledWarmup, PipelinesAreCompiledOnceAndRemembered) {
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
  // Each report says something new, and nothing goes back.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_NE(progress[i - 1], progress[i]) << i;
    EXPECT_LE(progress[i - 1].first, progress[i].first) << i;
    EXPECT_LE(progress[i - 1].second, progress[i].second) << i;
  }

  progress.clear();
  warmup::Session again(context);
  make_pipelines(context);
  const warmup::Figures second = again.finish();
  EXPECT_EQ(second.compiled, 0u);
  EXPECT_EQ(second.known, 3u);
  EXPECT_EQ(second.made, 3u) << "the first start's pipelines, made at once";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(3u, 3u));
}

// The count is told while the pipelines are made, not only once the wait
// for the helpers begins: the first as soon as there is one to compile.
TEST_F(HelperCompiledWarmup, TheCountIsToldWhileThePipelinesAreMade) {
  warmup::Session session(context);
  make_compute(context);
  ASSERT_FALSE(progress.empty()) << "nothing told while the first pipelines were made";
  EXPECT_EQ(progress.front().second, 1u) << "told at the first";
  make_render(context);
  const warmup::Figures figures = session.finish();
  EXPECT_EQ(figures.compiled, 3u);
  EXPECT_EQ(progress.back(), std::make_pair(3u, 3u)) << "the wait tells the whole count";
}

TEST_F(HelperCompiledWarmup, WhatIsMadeUnderALaterIsWaitedForOnlyByFinish) {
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
}

TEST_F(HelperCompiledWarmup, WhatFinishWaitsForAfterFinishFirstIsReportedToTheCallbackGiven) {
  warmup::Session session(context);
  make_later_compute(context);
  EXPECT_TRUE(session.finish_first());
  const std::size_t reports = progress.size();
  Progress frame;
  session.report_to(recorder(frame));
  EXPECT_EQ(session.finish().compiled, 3u);
  EXPECT_EQ(progress.size(), reports) << "the first callback is left alone";
  ASSERT_FALSE(frame.empty()) << "told where things stand even when all was done before";
  EXPECT_EQ(frame.back(), std::make_pair(3u, 3u));
  for (std::size_t i = 1; i < frame.size(); ++i) EXPECT_LE(frame[i - 1].first, frame[i].first) << i;
}

TEST_F(HelperCompiledWarmup, UnlistedPipelinesAreCompiledButNotMadeAtOnceByTheNextStart) {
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

// ---- Kept per set of limits ----

// The pipeline the passes make for the device's limits, as the visibility
// resolve does: five storage textures out, or four when the limits choose
// separate depth (five would not make a layout there).
void make_limits_variant(const gpu::GpuContext& context) {
  const std::uint32_t outputs = context.fallbacks.separate_depth ? 4 : 5;
  vg::LayoutEntries entries(WGPUShaderStage_Compute);
  std::string source;
  std::string body;
  for (std::uint32_t i = 0; i < outputs; ++i) {
    entries.storage_texture(WGPUTextureFormat_RGBA8Unorm, WGPUStorageTextureAccess_WriteOnly);
    source += fmt::format("@group(0) @binding({0}) var out{0}: texture_storage_2d<rgba8unorm, write>;\n", i);
    body += fmt::format("  textureStore(out{}, id.xy, vec4f(1.0));\n", i);
  }
  source += "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3u) {\n" + body + "}\n";
  const webgpu::BindGroupLayout layout = entries.finish(context, "warm-up outputs");
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, source, "warm-up outputs");
  const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
  (void)gpu::compute_pipeline(context, "warm-up outputs", module, "main", layouts);
  make_render(context);
}

// A start of the GPU as the program's, with the bake folder of
// XDG_CACHE_HOME; ends the test without an adapter or a CPU driver.
#define START_GPU(name, limits)                                                                  \
  auto name = gpu::start(*instance, nullptr, limits);                                           \
  if (!name && name.error().kind == gpu::GpuStartError::Kind::NoAdapter) {                       \
    TARNWICK_WEBGPU_UNAVAILABLE_(name.error().text());                                           \
  }                                                                                              \
  ASSERT_TRUE(name) << name.error().text();                                                      \
  if (name->cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver"

TEST(PipelineWarmupGpu, AFolderWrittenUnderOneSetOfLimitsIsReadUnderAnotherWithoutErrors) {
  const Folder folder;
  const webgpu::gpu_testing::ScopedEnv cache_home("XDG_CACHE_HOME", folder.path.c_str());
  auto instance = gpu::create_instance({WGPUBackendType_Vulkan});
  ASSERT_TRUE(instance) << instance.error();
  using Limits = std::optional<WGPULimits>;
  const Limits adapters = std::nullopt;
  const Limits webgpu_limits = gpu::webgpu_default_limits();
  struct Order {
    const char* name;
    Limits first, second;
  };
  const Order orders[] = {{"the adapter's limits, then WebGPU's", adapters, webgpu_limits},
                          {"WebGPU's limits, then the adapter's", webgpu_limits, adapters}};
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    fs::remove_all(folder.path / "tarnwick");
    // The first set, the other, and the first again: each finds only its own.
    const std::array<Limits, 3> starts{order.first, order.second, order.first};
    std::array<const shader_cache::Store*, 3> stores{};
    for (std::size_t start = 0; start < starts.size(); ++start) {
      SCOPED_TRACE(fmt::format("start {}", start));
      START_GPU(context, starts[start]);
      if (!starts[start] && context->fallbacks.separate_depth) GTEST_SKIP() << "the adapter's limits are WebGPU's";
      stores[start] = context->shader_cache;
      CapturedErrors errors(context->gpu());
      warmup::Figures figures;
      {
        warmup::Session session(*context);
        make_limits_variant(*context);
        figures = session.finish();
      }
      ASSERT_TRUE(webgpu::wait_for_queue(context->gpu()));
      EXPECT_TRUE(errors.take().empty());
      EXPECT_EQ(figures.failed, 0u);
      if (start < 2) {
        EXPECT_EQ(figures.made, 0u) << "nothing listed under these limits";
        EXPECT_EQ(figures.known, 0u);
        EXPECT_EQ(figures.compiled, 2u);
      } else {
        EXPECT_EQ(figures.made, 2u) << "the first start's list, still there";
        EXPECT_EQ(figures.known, 2u);
        EXPECT_EQ(figures.compiled, 0u);
      }
    }
    EXPECT_NE(stores[0], stores[1]) << "what Dawn compiles is kept apart too";
    EXPECT_EQ(stores[0], stores[2]);
  }
}

TEST(PipelineWarmupGpu, AListedPipelineTheDeviceCannotMakeIsAMissNotAnError) {
  const Folder folder;
  const webgpu::gpu_testing::ScopedEnv cache_home("XDG_CACHE_HOME", folder.path.c_str());
  auto instance = gpu::create_instance({WGPUBackendType_Vulkan});
  ASSERT_TRUE(instance) << instance.error();
  WGPULimits large = WGPU_LIMITS_INIT;
  {
    START_GPU(context, std::nullopt);
    if (context->fallbacks.separate_depth) GTEST_SKIP() << "the adapter's limits are WebGPU's";
    large = context->limits;
    warmup::Session session(*context);
    make_limits_variant(*context);
    EXPECT_EQ(session.finish().compiled, 2u);
  }
  // A device of smaller limits that finds the list of the larger ones, as a
  // list damaged in a way no check sees would be found.
  START_GPU(context, gpu::webgpu_default_limits());
  context->limits = large;
  context->fallbacks = gpu::choose_fallbacks(large);
  CapturedErrors errors(context->gpu());
  warmup::Session session(*context);
  const warmup::Figures figures = session.finish();
  ASSERT_TRUE(webgpu::wait_for_queue(context->gpu()));
  EXPECT_TRUE(errors.take().empty()) << "none reaches the device's own route";
  EXPECT_EQ(figures.made, 1u) << "the render pipeline fits; the five outputs do not";
}

// A start: the pipelines made while a session records; the helpers' figures.
warmup::Figures start_recorded(const gpu::GpuContext& context) {
  warmup::Session session(context);
  make_pipelines(context);
  return session.finish();
}

// A first start in the context's bake folder; the lists it leaves there.
std::vector<fs::path> first_start_lists(const gpu::GpuContext& context) {
  EXPECT_EQ(start_recorded(context).compiled, 3u);
  std::vector<fs::path> lists;
  for (const auto& entry : fs::directory_iterator(*context.bake_folder)) lists.push_back(entry.path());
  EXPECT_EQ(lists.size(), 2u) << "what was compiled, and how each was made";
  return lists;
}

TEST(PipelineWarmupGpu, AListCutShortOrDamagedIsAMissAndIsWrittenWholeAgain) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  gpu::GpuContext context = render::testing::context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  const auto spoil_bytes = [](const fs::path& file, const std::function<void(std::string&)>& change) {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    change(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) * 2 / 3); }},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
      {"a byte changed",
       [&](const fs::path& file) { spoil_bytes(file, [](std::string& b) { b[b.size() - 9] ^= 0x10; }); }},
      {"its header changed", [&](const fs::path& file) { spoil_bytes(file, [](std::string& b) { b[3] = 'x'; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Folder folder;
    context.bake_folder = folder.path;
    const auto start = [&] { return start_recorded(context); };
    const std::vector<fs::path> lists = first_start_lists(context);
    ASSERT_EQ(lists.size(), 2u);
    for (const fs::path& list : lists) c.spoil(list);

    const warmup::Figures spoilt = start();
    EXPECT_EQ(spoilt.made, 0u);
    EXPECT_EQ(spoilt.known, 0u);
    EXPECT_EQ(spoilt.compiled, 3u) << "compiled again";
    const warmup::Figures later = start();
    EXPECT_EQ(later.made, 3u) << "the lists were written whole again";
    EXPECT_EQ(later.known, 3u);
    EXPECT_EQ(later.compiled, 0u);
    ASSERT_TRUE(webgpu::wait_for_queue(gpu));
    EXPECT_TRUE(errors.take().empty());
  }
}

// What stands in the lists' places (a folder, a FIFO, a device, a huge
// file) is a miss told once, never read whole or waited on: the start
// compiles as a first one does, and the lists are written anew unless a
// folder stands there.
TEST(PipelineWarmupGpu, WhatStandsInAListsPlaceIsAMissWithOneWarning) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  gpu::GpuContext context = render::testing::context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  for (const testing::CacheDamage& damage : testing::cache_damages()) {
    SCOPED_TRACE(damage.name);
    const Folder folder;
    context.bake_folder = folder.path;
    const auto start = [&] { return start_recorded(context); };
    const std::vector<fs::path> lists = first_start_lists(context);
    ASSERT_EQ(lists.size(), 2u);
    for (const fs::path& list : lists) {
      fs::remove(list);
      damage.put(list);
    }

    tarnwick::CapturedStderr captured;
    const warmup::Figures damaged = start();
    const std::string log = captured.end();
    EXPECT_EQ(damaged.made, 0u);
    EXPECT_EQ(damaged.known, 0u);
    EXPECT_EQ(damaged.compiled, 3u) << "compiled again";
    for (const fs::path& list : lists) EXPECT_EQ(testing::warnings_naming(log, list), 1u) << list << "\n" << log;

    const warmup::Figures later = start();
    EXPECT_EQ(later.made, damage.stays ? 0u : 3u);
    EXPECT_EQ(later.known, damage.stays ? 0u : 3u);
    EXPECT_EQ(later.compiled, damage.stays ? 3u : 0u);
    for (const fs::path& list : lists) {
      EXPECT_EQ(fs::symlink_status(list).type(), damage.stays ? fs::file_type::directory : fs::file_type::regular);
    }
    ASSERT_TRUE(webgpu::wait_for_queue(gpu));
    EXPECT_TRUE(errors.take().empty());
  }
}

TEST(PipelineWarmup, ProgressReadsAsTheLoadingScreenShowsIt) {
  EXPECT_EQ(warmup::progress_text(34, 61), "compiling shaders: 34 of 61");
}

}  // namespace
}  // namespace tarnwick::render
