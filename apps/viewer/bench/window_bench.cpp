// Presenting into the game window against rendering off screen: the sample
// scene at 1280x720 from its starting view, each frame waited for on the
// GPU. `offscreen_fps` is the headless capture's frame (a renderer drawing
// into a texture), `window_fps` the App's whole frame drawn into the
// window's surface and presented; `over_offscreen_percent` is what
// presenting costs beside `budget_percent`. Needs an X display (run it
// under scripts/with-xvfb). Its short form (TARNWICK_BENCH_SHORT) draws the
// tiny sample at 160x90 for three iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "capture.h"
#include "tarnwick/base/short_run.h"
#include "tarnwick/render/testing/sample_scene.h"

using namespace tarnwick;
using namespace tarnwick::viewer;

namespace {

const std::uint32_t WIDTH = tarnwick::bench_pick(1280u, 160u), HEIGHT = tarnwick::bench_pick(720u, 90u);
const int WARM_UP_FRAMES = tarnwick::bench_pick(11, 2);
const int ITERATIONS = tarnwick::bench_pick(40, 3);
const render::testing::SampleSize SAMPLE = tarnwick::bench_pick(render::testing::SampleSize::Full, render::testing::SampleSize::Tiny);
constexpr double BUDGET_PERCENT = 10.0;

using BenchClock = std::chrono::steady_clock;
// A first start on a busy CPU driver compiles every shader.
constexpr std::chrono::minutes START_LIMIT{15};

// The window with the sample scene shown, made once.
struct Shown {
  std::optional<app::EventLoop> loop;
  std::unique_ptr<app::App> app;
  std::string error;
};

Shown& shown() {
  static Shown s = [] {
    Shown made;
    setenv("LP_NUM_THREADS", "2", 0);
    auto loop = app::EventLoop::start();
    if (!loop) {
      made.error = loop.error();
      return made;
    }
    made.loop.emplace(std::move(*loop));
    options::ViewerOptions options;
    options.width = WIDTH;
    options.height = HEIGHT;
    made.app = std::make_unique<app::App>(std::move(options), std::nullopt,
                                          scene::OpenedScene{render::testing::sample_scene(SAMPLE)},
                                          std::vector<std::string>{});
    // The renderer is made on a thread of its own: the loop runs, as the
    // program's does, until the start is over, shown or failed.
    const auto deadline = BenchClock::now() + START_LIMIT;
    made.loop->pump(*made.app, false);
    while (made.app->starting && !made.loop->exiting() && BenchClock::now() < deadline) made.loop->pump(*made.app, true);
    if (made.app->starting) {
      made.error = "the scene did not start in time";
    } else if (!made.app->view) {
      // Its own words: the smoke run tells a machine without a GPU by them.
      made.error = made.app->start_failure.value_or("the scene could not be shown (see the log)");
    }
    return made;
  }();
  return s;
}

double seconds_of(const std::function<void()>& frame) {
  const auto start = BenchClock::now();
  frame();
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// One frame of each kind an iteration, in turn, so that whatever else the
// machine does falls on both alike.
void BM_SampleScene_window_beside_offscreen(benchmark::State& state) {
  Shown& s = shown();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  app::SceneView& view = *s.app->view;
  const render::gpu::GpuContext& context = view.context;
  // The capture's renderer and target, beside the window's.
  scene::AppRenderer capture = scene::make_renderer(*s.app->scene, context, WGPUTextureFormat_RGBA8Unorm, s.app->options);
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {WIDTH, HEIGHT, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto target_view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  const render::Camera camera = headless::start_camera(s.app->options, s.app->scene->index());
  const auto offscreen = [&] {
    capture.renderer.render_frame(context, camera, s.app->options.sky, target_view, WIDTH, HEIGHT, 1.0f / 60.0f);
    (void)headless::wait_for_gpu(context);
  };
  const auto window = [&] {
    s.loop->pump(*s.app, false);
    (void)headless::wait_for_gpu(context);
  };
  for (int i = 0; i < WARM_UP_FRAMES; ++i) {
    offscreen();
    window();
  }
  double offscreen_total = 0.0, window_total = 0.0;
  for (auto _ : state) {
    offscreen_total += seconds_of(offscreen);
    const double seconds = seconds_of(window);
    window_total += seconds;
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["window_fps"] = n / window_total;
  state.counters["offscreen_fps"] = n / offscreen_total;
  state.counters["over_offscreen_percent"] = (window_total / offscreen_total - 1.0) * 100.0;
  state.counters["budget_percent"] = BUDGET_PERCENT;
}

}  // namespace

BENCHMARK(BM_SampleScene_window_beside_offscreen)->Iterations(ITERATIONS)->UseManualTime()->Unit(benchmark::kMillisecond);
