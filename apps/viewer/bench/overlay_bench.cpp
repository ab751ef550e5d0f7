// The menus' page at 1280x720 on the main thread: each frame the web view's
// pump (GTK's main context, the page's messages and snapshots), the copy
// of what it repainted and the upload into the page's texture with the
// pass that draws it, while the heads-up display changes every third frame
// as it does on the Drive screen at 60 frames a second. Frames are paced at
// 60 a second; only the main thread's part of each is timed.
// `main_thread_ms` is the mean per frame in wall time beside `budget_ms`;
// `main_thread_cpu_ms` the same in the thread's CPU time, which a busy
// machine does not inflate. Needs an X display (run it under
// scripts/with-xvfb). Its short form (TARNWICK_BENCH_SHORT) times twelve
// frames at 320x180.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "event_loop.h"
#include "hud_state.h"
#include "overlay.h"
#include "shell.h"
#include "tarnwick/base/short_run.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/gpu.h"

using namespace tarnwick;
using namespace tarnwick::viewer;

namespace {

const std::uint32_t WIDTH = tarnwick::bench_pick(1280u, 320u), HEIGHT = tarnwick::bench_pick(720u, 180u);
constexpr double BUDGET_MS = 1.0;
constexpr auto FRAME = std::chrono::microseconds(16'667);
const int FRAMES = tarnwick::bench_pick(360, 12);
const int WARM_UP_FRAMES = tarnwick::bench_pick(30, 5);

using BenchClock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The window, its page loaded, and a GPU device, made once.
struct Page {
  std::optional<app::EventLoop> loop;
  std::shared_ptr<devices::Window> window;
  std::unique_ptr<menus::overlay::Overlay> overlay;
  std::optional<render::gpu::GpuContext> context;
  std::string error;
};

Page& page() {
  static Page p = [] {
    Page made;
    setenv("LP_NUM_THREADS", "2", 0);
    auto loop = app::EventLoop::start();
    if (!loop) {
      made.error = loop.error();
      return made;
    }
    made.loop.emplace(std::move(*loop));
    devices::WindowSettings settings;
    settings.width = WIDTH;
    settings.height = HEIGHT;
    auto window = devices::make_window(settings);
    if (!window) {
      made.error = window.error();
      return made;
    }
    made.window = *window;
    made.overlay = menus::overlay::make_overlay(made.window, std::filesystem::path(TARNWICK_SOURCE_DIR) / "apps/viewer/page");
    if (!made.overlay) {
      made.error = "no web view (see the log)";
      return made;
    }
    auto instance = render::gpu::create_instance();
    if (!instance) {
      made.error = instance.error();
      return made;
    }
    auto started = render::gpu::start(*instance);
    if (!started) {
      made.error = started.error().text();
      return made;
    }
    made.context.emplace(std::move(*started));
    // The page says hello once it has loaded.
    const auto deadline = BenchClock::now() + std::chrono::seconds(30);
    bool hello = false;
    while (!hello && BenchClock::now() < deadline) {
      made.overlay->pump();
      for (const std::string& message : made.overlay->take_messages()) hello = hello || message == "hello";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!hello) made.error = "the page did not load";
    return made;
  }();
  return p;
}

void BM_Page_main_thread_per_frame(benchmark::State& state) {
  Page& p = page();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const render::gpu::GpuContext& context = *p.context;
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {WIDTH, HEIGHT, 1};
  desc.format = WGPUTextureFormat_BGRA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));

  menus::shell::Shell menus({menus::shell::MapEntry{"ridge", "ridge.tarnwick", "Red Ridge", "", "climb", "3 km"}}, "ridge", "");
  menus.screen = menus::shell::Screen::Drive;
  menus.places = {menus::shell::Place{"ridge", 0, 0, -120, 8}};
  menus::shell::PlayReadout play;
  play.has_player = true;
  play.wheel_contacts = {glm::vec3(-1, 0, -1.5f), glm::vec3(1, 0, -1.5f), glm::vec3(-1, 0, 1.5f), glm::vec3(1, 0, 1.5f)};
  menus::shell::PageGame game{play, {}};
  game.car.rev_limit = 4800.0f;
  game.car.gear = 2;

  // One frame of the page; its main-thread part is timed, in wall time and
  // in the thread's own CPU time (the machine may be shared).
  std::int64_t frame = 0;
  auto next = BenchClock::now();
  const auto run_frame = [&](double& wall_ms, double& cpu_ms) {
    // The truck speeds up; the menus send a document every third frame.
    game.car.speed = 0.1f * static_cast<float>(frame % 300);
    game.car.rpm = 900.0f + 10.0f * static_cast<float>(frame % 300);
    ++frame;
    const std::optional<std::string> doc = menus::shell::ui_state_json(menus, &game, 1.0f / 60.0f);

    const auto start = BenchClock::now();
    const double cpu_start = thread_cpu_ms();
    if (doc) p.overlay->stream(*doc);
    p.overlay->pump();
    (void)p.overlay->take_messages();
    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    p.overlay->encode(context, encoder, view, desc.format, WIDTH, HEIGHT);
    wall_ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
    cpu_ms = thread_cpu_ms() - cpu_start;

    const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
    context.poll();
    next += FRAME;
    std::this_thread::sleep_until(next);
  };
  // The page's first full picture and the pipeline are made while warming up.
  for (int i = 0; i < WARM_UP_FRAMES; ++i) {
    double wall = 0.0, cpu = 0.0;
    run_frame(wall, cpu);
  }

  double total_ms = 0.0, total_cpu_ms = 0.0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    double wall = 0.0, cpu = 0.0;
    run_frame(wall, cpu);
    state.SetIterationTime(wall / 1000.0);
    total_ms += wall;
    total_cpu_ms += cpu;
    ++frames;
  }
  state.counters["main_thread_ms"] = total_ms / static_cast<double>(frames);
  state.counters["main_thread_cpu_ms"] = total_cpu_ms / static_cast<double>(frames);
  state.counters["budget_ms"] = BUDGET_MS;
}
BENCHMARK(BM_Page_main_thread_per_frame)->Iterations(FRAMES)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
