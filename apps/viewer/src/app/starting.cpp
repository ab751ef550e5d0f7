#include "starting.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app.h"
#include "capture.h"
#include "frame.h"
#include "loading.h"
#include "play_setup.h"
#include "program.h"
#include "signal_stack.h"
#include "sound.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/clouds/bake_count.h"
#include "tarnwick/render/pipeline_warmup.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::app {

struct RendererMaking::Made {
  std::mutex mutex;
  std::optional<StartCount> count;
  bool finished = false;
  // The thread's until `finished`, then the loop's.
  render::gpu::GpuContext context;
  std::unique_ptr<scene::AppRenderer> renderer;
};

namespace {

// How long the making thread waits for the off-screen frame's work: a first
// start's on a busy CPU driver, with room to spare.
constexpr std::chrono::minutes FIRST_FRAME_WAIT{10};

// One frame of the new renderer drawn into a picture of the surface's size
// and format, and waited for: it waits for the shaders the renderer's
// making left compiling, and the driver takes up every pipeline of a frame,
// so the first frame on screen finds them ready.
void draw_unseen_frame(render::Renderer& renderer, const render::gpu::GpuContext& context,
                       const devices::SurfaceConfig& config, const render::Camera& camera,
                       const render::sky::SkyLighting& sky) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("first frame off screen");
  desc.size = {config.width, config.height, 1};
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  desc.dimension = WGPUTextureDimension_2D;
  desc.format = config.format;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  const auto texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto target = webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), nullptr));
  renderer.render_frame(context, camera, sky, target, config.width, config.height, headless::FRAME_STEP);
  if (auto waited = webgpu::wait_for_queue(context.gpu(), FIRST_FRAME_WAIT); !waited) {
    log::warn(common::NATIVE_TARGET, "the first frame off screen: {}", waited.error().message);
  }
}

}  // namespace

RendererMaking& RendererMaking::operator=(RendererMaking&& other) noexcept {
  if (maker.joinable()) maker.join();
  made = std::move(other.made);
  maker = std::move(other.maker);
  return *this;
}

RendererMaking::~RendererMaking() {
  if (maker.joinable()) maker.join();
}

RendererMaking begin_making(render::gpu::GpuContext context, const scene::OpenedScene& scene,
                            const options::ViewerOptions& options, const render::Camera& camera,
                            const render::sky::SkyLighting& sky, const devices::SurfaceConfig& config,
                            MakingHold hold) {
  RendererMaking making;
  making.made = std::make_shared<RendererMaking::Made>();
  making.made->context = std::move(context);
  making.maker = std::thread([made = making.made, &scene, options, camera, sky, config, hold = std::move(hold)] {
    const common::SignalStack signal_stack;
    render::gpu::GpuContext& context = made->context;
    // Weak: the context holds the count's teller, and may hand it on.
    context.compile_progress = [told = std::weak_ptr(made)](std::uint32_t done, std::uint32_t total) {
      const std::shared_ptr<RendererMaking::Made> to = told.lock();
      if (!to) return;
      std::lock_guard lock(to->mutex);
      StartCount& count = to->count ? *to->count : to->count.emplace();
      count.stage = StartCount::Stage::Compiling;
      count.shaders = {done, total};
    };
    // A first start bakes the cloud noise once its passes are made, between
    // the shaders' counts: one count holds both.
    const render::clouds::BakeCount baking([&made](std::uint32_t done, std::uint32_t total) {
      std::lock_guard lock(made->mutex);
      StartCount& count = made->count ? *made->count : made->count.emplace();
      count.stage = StartCount::Stage::Baking;
      count.sky = {done, total};
    });
    auto renderer = std::make_unique<scene::AppRenderer>(scene::make_renderer(scene, context, config.format, options));
    if (renderer->renderer.compiling()) draw_unseen_frame(renderer->renderer, context, config, camera, sky);
    context.compile_progress = nullptr;
    if (hold) hold();
    std::lock_guard lock(made->mutex);
    made->renderer = std::move(renderer);
    made->finished = true;
  });
  return making;
}

bool making_finished(const RendererMaking& making) {
  std::lock_guard lock(making.made->mutex);
  return making.made->finished;
}

std::optional<StartCount> making_count(const RendererMaking& making) {
  std::lock_guard lock(making.made->mutex);
  return making.made->count;
}

MadeRenderer take_made(RendererMaking& making) {
  making.maker.join();
  std::lock_guard lock(making.made->mutex);
  return MadeRenderer{std::move(making.made->context), std::move(making.made->renderer)};
}

double StartCount::share() const {
  const std::uint64_t done = std::uint64_t{shaders.done} + sky.done;
  const std::uint64_t total = std::uint64_t{shaders.total} + sky.total;
  return total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

std::string start_count_title(const StartCount& count) {
  const StartCount::Steps& told = count.told();
  if (count.stage == StartCount::Stage::Baking) return fmt::format("baking the sky: {} of {}", told.done, told.total);
  return render::warmup::progress_text(told.done, told.total);
}

std::string start_status_json(const std::optional<StartCount>& count, double share) {
  if (!count) return scene::loading_json("Loading", "", share);
  const StartCount::Steps& told = count->told();
  const std::string_view what = count->stage == StartCount::Stage::Baking ? "Baking the sky" : "Compiling shaders";
  return scene::loading_json(what, fmt::format("{} of {}", told.done, told.total), share);
}

void show_loading(devices::Window& window, menus::overlay::Overlay* overlay, const std::optional<StartCount>& count,
                  LoadingShown& shown, std::string_view screen_json) {
  bool told = shown.count && *shown.count == count;
  if (!told) {
    window.set_title(count ? start_count_title(*count) : std::string("Loading"));
    if (count) shown.share = std::max(shown.share, count->share());
  }
  if (overlay == nullptr) {
    shown.count = count;
    return;
  }
  overlay->pump();
  for (const std::string& message : overlay->take_messages()) {
    if (message == "hello") {
      told = false;
      shown.page_up = true;
    }
  }
  if (!told) {
    if (!screen_json.empty()) overlay->stream(screen_json);
    overlay->eval(menus::overlay::status_script(start_status_json(count, shown.share)));
    shown.count = count;
  }
  // Nothing draws the window on the GPU meanwhile; until the page is up,
  // the backdrop stays.
  if (shown.page_up) overlay->present_alone();
}

// ---- The first start ----------------------------------------------------------

StartingScene::~StartingScene() {
  if (making.maker.joinable()) making.maker.join();
  surface.reset();
}

Expected<StartingScene, std::string> start_scene(App& app, const std::shared_ptr<devices::Window>& window,
                                                 std::unique_ptr<menus::overlay::Overlay> overlay) {
  if (!app.scene) return unexpected(std::string("there is no scene to show"));
  const options::ViewerOptions& options = app.options;

  auto instance = render::gpu::create_instance();
  if (!instance) return unexpected(instance.error());
  auto surface = devices::make_surface(instance->handle, *window);
  if (!surface) return unexpected(surface.error());
  auto started = render::gpu::start(*instance, surface->get(), options.limits, options.power);
  if (!started) return unexpected(started.error().text());
  render::gpu::GpuContext context = std::move(*started);
  if (options.unpack_textures) context.compressed_textures = false;
  if (test_seams.frame_budget != 0) context.frame_budget = test_seams.frame_budget;
  app.frame_budget = context.frame_budget;

  // A window past what this GPU's frames may take is sized back, and the
  // frames are made for the size it comes back at.
  auto size = window->inner_size();
  if (keep_window(app, size[0], size[1])) {
    size = *scene::kept_window(app.frame_budget, size[0], size[1]);
  }
  // A window, or --scale, past what the GPU draws: the frames are the
  // largest it does, and the log says so.
  const scene::WindowFrame frame =
      scene::window_frame(options, context.limits, context.frame_budget, overlay != nullptr,
                          std::max<std::uint32_t>(size[0], 1), std::max<std::uint32_t>(size[1], 1));
  bool fitted = false;
  tell_fitted(fitted, frame);
  auto config = devices::default_surface_config(surface->get(), context.adapter.get(), frame.width, frame.height);
  if (!config) return unexpected(std::string("this surface cannot be presented to"));
  // The renderer writes display values itself; an sRGB surface would encode
  // them a second time.
  config->format = devices::non_srgb_twin(config->format);
  devices::configure_surface(surface->get(), context.device.get(), *config);

  StartingScene starting;
  starting.window = window;
  starting.overlay = std::move(overlay);
  starting.surface = std::move(*surface);
  starting.config = *config;
  starting.render_scale = frame.render_scale;
  starting.fitted = fitted;
  // The thread reads the App's scene, which stays put until it is done.
  std::optional<options::TimeOfDay> clock = options.clock;
  const render::sky::SkyLighting sky = frame_sky(clock, options.sky, options.night_eyes, 0.0f).sky;
  const render::Camera camera = reset_camera(options, app.scene->index()).camera;
  options::ViewerOptions scaled = options;
  scaled.render.render_scale = frame.render_scale;
  starting.making = begin_making(std::move(context), *app.scene, scaled, camera, sky, *config,
                                 app.hold_start ? app.hold_start : app.hold_making);
  return starting;
}

bool start_finished(const StartingScene& starting) { return making_finished(starting.making); }

void show_start(StartingScene& starting, std::string_view screen_json) {
  show_loading(*starting.window, starting.overlay.get(), making_count(starting.making), starting.shown, screen_json);
}

Expected<SceneView, std::string> finish_scene(App& app, StartingScene starting) {
  MadeRenderer made = take_made(starting.making);
  const options::ViewerOptions& options = app.options;
  SceneView view;
  view.context = std::move(made.context);
  view.renderer = std::move(made.renderer);
  view.surface = std::move(starting.surface);
  view.config = starting.config;
  view.render_scale = starting.render_scale;
  view.fitted = starting.fitted;
  view.overlay = std::move(starting.overlay);
  const auto size = starting.window->inner_size();
  // Resized while the renderer was made: the frames fitted to the new size.
  if (size[0] > 0 && size[1] > 0 && fit_frames(view, options, size[0], size[1], starting.window->scale_factor())) {
    devices::configure_surface(view.surface->get(), view.context.device.get(), view.config);
  }
  view.bobbing = scene::start_bobbing(options, view.renderer->renderer);
  view.play = scene::set_up_play(options, *app.scene, view.renderer->renderer);
  if (view.play) {
    // A trial runs silent.
    if (!options.trial) sound::start_and_install(view.play->sound, sound::FOLDER);
    view.scripts = watch_scripts(options.scripts, view.play->game.loaded_scripts);
  }
  // The page may show a count, or the maps' loading screen: the first frame
  // hands it back to the menus.
  view.loading_on_page = view.overlay != nullptr;
  view.camera = reset_camera(options, app.scene->index());
  view.shown = Clock::now();
  view.clocks.frame = view.shown;
  return view;
}

}  // namespace tarnwick::viewer::app
