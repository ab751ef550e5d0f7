// The whole frame of the sample scene at 1280 x 720 from its starting view:
// the GPU time of each section from the profiler, and the frame's time from
// submission until the queue is done; then the same in a storm after ten
// minutes of rain, with the wind's and the rain's sections and the rain's
// share of the frame's GPU time (at most a fifth).
// Beside the sections, after every frame, a bandwidth-only reference pass of
// the same size: one compute pass that reads a G-buffer of the resolve's five
// formats once per pixel and writes one HDR target, nothing else. A section's
// cost is printed as a multiple of it, a measure that holds still while the
// machine's load comes and goes.
// One run of the reference after a frame is a poor yardstick on lavapipe:
// the driver's threads have gone to sleep and the other processes' work
// lands on a pass of a few milliseconds, so its mean is 1.5 to 4 times its
// least while a section's is about 1.2 times. So the reference runs
// REFERENCE_RUNS times back to back after each frame and the least of them is
// the frame's yardstick: the first run wakes the threads, and of the rest one
// almost always runs undisturbed. Each section is printed as the median over
// the frames of its own time over its frame's yardstick, "references", with
// the least and the most of those ratios beside it; judge a change by the
// medians of both builds run alternately in one sitting. The older figures,
// from the first run of each frame alone, are still printed ("reference",
// "the three together" and "per frame"), with the spread of both yardsticks.
// For a change to one pass's own work, the sections' least times with
// LP_NUM_THREADS=1 also move by only a few percent between runs; a change to
// how the work is shared out between the driver's threads shows only with
// all of them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_rig.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::render;

const std::uint32_t WIDTH = bench_pick<std::uint32_t>(1280, 320);
const std::uint32_t HEIGHT = bench_pick<std::uint32_t>(720, 180);
// Frames rendered before measuring: targets made, histories and read-backs
// settled.
const int WARM_FRAMES = bench_pick(8, 1);

// The index of a section by its name.
std::size_t section(std::string_view name) {
  return static_cast<std::size_t>(std::find(profiler::GPU_SECTIONS.begin(), profiler::GPU_SECTIONS.end(), name) -
                                  profiler::GPU_SECTIONS.begin());
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The reference pass's shader: five loads and one store a pixel.
constexpr std::string_view REFERENCE_SHADER = R"(
@group(0) @binding(0) var albedo: texture_2d<f32>;
@group(0) @binding(1) var normal: texture_2d<f32>;
@group(0) @binding(2) var emissive: texture_2d<f32>;
@group(0) @binding(3) var motion: texture_2d<f32>;
@group(0) @binding(4) var depth: texture_2d<f32>;
@group(0) @binding(5) var hdr: texture_storage_2d<rgba16float, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if (any(id.xy >= textureDimensions(hdr))) {
        return;
    }
    let p = vec2i(id.xy);
    let sum = textureLoad(albedo, p, 0) + textureLoad(normal, p, 0) + textureLoad(emissive, p, 0)
        + vec4f(textureLoad(motion, p, 0).xy, textureLoad(depth, p, 0).x, 1.0);
    textureStore(hdr, p, sum);
}
)";

// The median, least and most of a column of rows, or of plain values.
struct Spread {
  double median = 0.0;
  double least = 0.0;
  double most = 0.0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
  return {median, values.front(), values.back()};
}

template <typename Row>
Spread spread_of(const std::vector<Row>& rows, std::size_t column) {
  std::vector<double> values;
  for (const Row& row : rows) values.push_back(row[column]);
  return spread_of(std::move(values));
}

// Runs of the reference pass after each frame; the least is the frame's
// yardstick.
constexpr std::uint32_t REFERENCE_RUNS = 5;
static_assert(REFERENCE_RUNS < profiler::END_SECTION);

// The bandwidth-only reference, timed by a profiler of its own, each run a
// section of its own.
class ReferencePass {
 public:
  explicit ReferencePass(const gpu::GpuContext& context) : timing_(context) {
    const WGPUTextureFormat formats[] = {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_RGBA16Float,
                                         WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RG32Float,
                                         WGPUTextureFormat_R32Float};
    std::vector<gpu::Resource> resources;
    for (WGPUTextureFormat format : formats) {
      inputs_.push_back(gpu::storage_texture(context, "reference input", WIDTH, HEIGHT, format));
      resources.push_back(gpu::Resource::of(inputs_.back().view));
    }
    output_ = gpu::storage_texture(context, "reference output", WIDTH, HEIGHT, WGPUTextureFormat_RGBA16Float);
    resources.push_back(gpu::Resource::of(output_.view));
    const webgpu::ShaderModule module = shaders::module_from_text(context.device, REFERENCE_SHADER, "reference");
    WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    desc.label = webgpu::view("reference");
    desc.compute.module = module.get();
    desc.compute.entryPoint = webgpu::view("main");
    pipeline_ = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
    const auto layout =
        webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline_.get(), 0));
    group_ = gpu::bind_group(context, "reference", layout, resources);
  }

  // The first and the least of one frame's runs.
  struct Runs {
    double first = 0.0;
    double least = 0.0;
  };

  // Runs the pass REFERENCE_RUNS times back to back, each run timed apart;
  // the timings of an earlier call arrive with a later one and are returned.
  std::optional<Runs> run(const gpu::GpuContext& context) {
    const auto encoder =
        webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    for (std::uint32_t k = 0; k < REFERENCE_RUNS; ++k) {
      timing_.mark(encoder, k);
      WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
      desc.label = webgpu::view("reference");
      const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
      wgpuComputePassEncoderSetPipeline(pass.get(), pipeline_.get());
      wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group_.get(), 0, nullptr);
      wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (WIDTH + 7) / 8, (HEIGHT + 7) / 8, 1);
      wgpuComputePassEncoderEnd(pass.get());
    }
    timing_.mark(encoder, profiler::END_SECTION);
    timing_.resolve(encoder);
    const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
    timing_.request_map();
    (void)webgpu::wait_for_queue(context.gpu());
    context.poll();
    if (timing_.state() != profiler::GpuProfiler::TimingsValid) return std::nullopt;
    const auto& ms = timing_.timings();
    const double least = *std::min_element(ms.begin(), ms.begin() + REFERENCE_RUNS);
    if (!(ms[0] > 0.0f) || !(least > 0.0)) return std::nullopt;
    sum_ms_ += ms[0];
    least_ms_ = std::min(least_ms_, static_cast<double>(ms[0]));
    ++count_;
    return Runs{ms[0], least};
  }

  // Of the first run of each call.
  double mean_ms() const { return count_ > 0 ? sum_ms_ / count_ : 0.0; }
  double least_ms() const { return count_ > 0 ? least_ms_ : 0.0; }

 private:
  profiler::GpuProfiler timing_;
  std::vector<gpu::TextureTarget> inputs_;
  gpu::TextureTarget output_;
  webgpu::ComputePipeline pipeline_;
  webgpu::BindGroup group_;
  double sum_ms_ = 0.0;
  double least_ms_ = 1e30;
  int count_ = 0;
};

// Renders the sample scene's frames under `weather` (the built-in "fair"
// when none), held, after `weathered` seconds of it.
void sample_frames(benchmark::State& state, std::optional<std::string_view> weather, float weathered) {
  auto instance = gpu::create_instance();
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto started = gpu::start(*instance);
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const gpu::GpuContext& context = *started;

  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Full);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  if (weather) {
    clouds::WeatherState& held = renderer.weather();
    held.current = *clouds::WeatherPreset::built_in(*weather);
    held.target = held.current;
    held.time_constant = 0.0f;
    rain::update_wetness(renderer.rain_state(), held.current, renderer.wind_state(), weathered);
  }

  const bench::BenchOutput output = bench::bench_output(context, WIDTH, HEIGHT);
  const webgpu::TextureView& view = output.view;

  Camera camera = bench::starting_view(scene.index);
  sky::SkyLighting sky = bench::afternoon_sky();

  // The process's CPU time over the frames: on a CPU driver, the work the
  // frame took, whatever else the machine was doing.
  double cpu_ms = 0.0;
  const auto frame = [&] {
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_begin = process_cpu_ms();
    renderer.render_frame(context, camera, sky, view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)webgpu::wait_for_queue(context.gpu());
    cpu_ms += process_cpu_ms() - cpu_begin;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  ReferencePass reference(context);
  for (int i = 0; i < WARM_FRAMES; ++i) frame();
  reference.run(context);
  cpu_ms = 0.0;

  const profiler::GpuProfiler& timing = renderer.profiler();
  double total_ms = 0.0;
  int frames = 0;
  // Each frame's section timings arrive with a later frame's poll: they
  // are summed over the measured frames as they come.
  // The least of each section is the figure least disturbed by the
  // machine's other work.
  std::array<double, profiler::GPU_SECTIONS.size()> section_ms{};
  std::array<double, profiler::GPU_SECTIONS.size()> least_ms{};
  least_ms.fill(1e30);
  int timed = 0;
  // Per frame, the full-screen sections over the first reference run beside
  // them: the two see the same load, so their ratio holds stiller than either.
  std::vector<std::array<double, 4>> ratios;
  // Per frame, every section and their sum (last) over the frame's yardstick.
  std::vector<std::array<double, profiler::GPU_SECTIONS.size() + 1>> in_references;
  // The yardstick of each frame, for its spread.
  std::vector<double> yardsticks;
  std::optional<std::array<float, profiler::GPU_SECTIONS.size()>> last_sections;
  // The main view's visibility clear, timed apart from the sections.
  double clear_ms = 0.0;
  int clears = 0;
  const auto take_timings = [&] {
    if (timing.state() != profiler::GpuProfiler::TimingsValid) return;
    last_sections = timing.timings();
    for (std::size_t i = 0; i < section_ms.size(); ++i) {
      section_ms[i] += timing.timings()[i];
      least_ms[i] = std::min(least_ms[i], static_cast<double>(timing.timings()[i]));
    }
    ++timed;
    if (const auto clear = renderer.visibility_clear_ms()) {
      clear_ms += *clear;
      ++clears;
    }
  };
  for (auto _ : state) {
    const double ms = frame();
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    ++frames;
    last_sections.reset();
    take_timings();
    const std::optional<ReferencePass::Runs> runs = reference.run(context);
    if (last_sections && runs) {
      const auto& ms = *last_sections;
      const double resolve = ms[section("resolve")], lighting = ms[section("lighting")], post = ms[section("post")];
      ratios.push_back({resolve / runs->first, lighting / runs->first, post / runs->first,
                        (resolve + lighting + post) / runs->first});
      std::array<double, profiler::GPU_SECTIONS.size() + 1> row{};
      for (std::size_t i = 0; i < ms.size(); ++i) {
        row[i] = ms[i] / runs->least;
        row.back() += row[i];
      }
      in_references.push_back(row);
      yardsticks.push_back(runs->least);
    }
  }

  const double frame_ms = frames > 0 ? total_ms / frames : 0.0;
  state.counters["frame_ms"] = frame_ms;
  state.counters["frame_cpu_ms"] = frames > 0 ? cpu_ms / frames : 0.0;
  if (timed > 0) {
    double sections = 0.0;
    for (std::size_t i = 0; i < section_ms.size(); ++i) {
      section_ms[i] /= timed;
      sections += section_ms[i];
      fmt::print("{:>18} {:8.3f} ms, least {:8.3f} ms\n", profiler::GPU_SECTIONS[i], section_ms[i], least_ms[i]);
    }
    state.counters["gpu_ms"] = sections;
    fmt::print("{:>18} {:8.3f} ms\n", "gpu, all sections", sections);
    if (clears > 0) {
      state.counters["visibility_clear_ms"] = clear_ms / clears;
      fmt::print("{:>18} {:8.3f} ms (before the sections, in none of them)\n", "visibility clear",
                 clear_ms / clears);
    }
    // The full-screen sections beside the reference of the same run.
    const double reference_ms = reference.mean_ms();
    if (reference_ms > 0.0) {
      const auto screen_of = [&](const auto& ms) {
        return ms[section("resolve")] + ms[section("lighting")] + ms[section("post")];
      };
      const double screen = screen_of(section_ms), least_screen = screen_of(least_ms);
      const double least_reference = reference.least_ms();
      state.counters["reference_ms"] = reference_ms;
      state.counters["screen_ms"] = screen;
      state.counters["screen_references"] = screen / reference_ms;
      fmt::print("{:>18} {:8.3f} ms, least {:8.3f} ms (reads a {} x {} G-buffer once, writes one target)\n",
                 "reference", reference_ms, least_reference, WIDTH, HEIGHT);
      for (const std::string_view name : {"resolve", "lighting", "post"})
        fmt::print("{:>18} {:8.1f} references, least {:5.1f}\n", name, section_ms[section(name)] / reference_ms,
                   least_ms[section(name)] / least_reference);
      fmt::print("{:>18} {:8.1f} references, least {:5.1f} ({:.3f} ms, least {:.3f} ms)\n", "the three together",
                 screen / reference_ms, least_screen / least_reference, screen, least_screen);
      if (!ratios.empty()) {
        // The median over frames of each frame's sections over its reference.
        std::array<double, 4> median{};
        for (std::size_t k = 0; k < median.size(); ++k) median[k] = spread_of(ratios, k).median;
        state.counters["screen_references_median"] = median[3];
        fmt::print("{:>18} resolve {:.2f}, lighting {:.2f}, post {:.2f}, the three {:.2f} references "
                   "(median over {} frames of each frame's own ratio)\n",
                   "per frame", median[0], median[1], median[2], median[3], ratios.size());
      }
    }
    if (!in_references.empty()) {
      const Spread yardstick = spread_of(yardsticks);
      fmt::print("{:>18} {:8.3f} ms, least {:.3f} ms, most {:.3f} ms (the least of {} runs after each frame; "
                 "the first runs' mean is {:.2f} times their least)\n",
                 "yardstick", yardstick.median, yardstick.least, yardstick.most, REFERENCE_RUNS,
                 reference.mean_ms() / reference.least_ms());
      fmt::print("{:>18} in references, the median over {} frames of each frame's own ratio (least to most):\n",
                 "sections", in_references.size());
      for (std::size_t i = 0; i <= profiler::GPU_SECTIONS.size(); ++i) {
        const Spread ratio = spread_of(in_references, i);
        const bool all = i == profiler::GPU_SECTIONS.size();
        // Sections well under a tenth of a reference are noise in this measure.
        if (!all && ratio.median < 0.1) continue;
        fmt::print("{:>18} {:8.2f} references ({:.2f} to {:.2f})\n", all ? "gpu, all sections" : profiler::GPU_SECTIONS[i],
                   ratio.median, ratio.least, ratio.most);
        if (all) state.counters["gpu_references"] = ratio.median;
      }
    }
    if (weather) {
      const double rain = section_ms[section("rain")] + section_ms[section("rain draw")];
      state.counters["rain_share"] = rain / sections;
      fmt::print("{}: wind {:.3f} ms, rain {:.3f} ms, wet line {:.3f} ms, rain draw {:.3f} ms; the rain's passes "
                 "take {:.1f}% of the frame's GPU time (at most 20%)\n",
                 *weather, section_ms[section("wind")], section_ms[section("rain")], section_ms[section("wet line")],
                 section_ms[section("rain draw")], 100.0 * rain / sections);
    }
  } else {
    fmt::print("no GPU section timings on this device (no timestamps)\n");
  }
  const RenderStats stats = renderer.stats();
  fmt::print("frame {:.2f} ms at {} x {}; {} clusters, {} triangles of {} source\n", frame_ms, WIDTH, HEIGHT,
             stats.main_clusters, stats.main_triangles, stats.source_triangles);
}
void BM_SampleSceneFrame(benchmark::State& state) { sample_frames(state, std::nullopt, 0.0f); }
BENCHMARK(BM_SampleSceneFrame)->Iterations(bench_pick(12, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SampleSceneInAStorm(benchmark::State& state) { sample_frames(state, "storm", 600.0f); }
BENCHMARK(BM_SampleSceneInAStorm)->Iterations(bench_pick(12, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
