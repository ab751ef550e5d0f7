#pragma once
// A renderer on its way into the window, made on a thread of its own while
// the loop answers the window (a close ends the run at once) and the
// loading screen counts a first start's shaders and its sky bake. Two roads lead there: the first start
// (StartingScene), whose GPU, window surface and configuration are made on
// the loop's thread, which alone talks to the X server; and a map change
// (MapChanging), whose renderer is made with the shown view's device. In
// both, the making thread alone uses the device until it is done, and when
// the renderer's making left shaders compiling it draws one frame off
// screen, which waits for them and has the driver take up every pipeline.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_renderer.h"
#include "options.h"
#include "overlay.h"
#include "scene_open.h"
#include "scene_view.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/camera.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/sky/mod.h"
#include "window.h"

namespace tarnwick::viewer::app {

class App;

// How far the renderer's making has come, once any count was told: the
// shaders compiled and, on a first start, the steps of the sky's bake
// (which runs while the shaders are counted, after their making), each of
// how many, and which of the two was told last: the one the screen names.
struct StartCount {
  enum class Stage : std::uint8_t { Compiling, Baking };
  struct Steps {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    friend bool operator==(const Steps&, const Steps&) = default;
  };
  Stage stage = Stage::Compiling;
  Steps shaders;
  Steps sky;

  // The count of the stage told last.
  const Steps& told() const { return stage == Stage::Baking ? sky : shaders; }
  // The whole making's share done: the steps of both counts together (1
  // when there is nothing to count).
  double share() const;
  friend bool operator==(const StartCount&, const StartCount&) = default;
};

// The window title's words for a count: "baking the sky: 2 of 5",
// "compiling shaders: 34 of 61".
std::string start_count_title(const StartCount& count);

// The thread that makes a renderer, and what it hands over.
struct RendererMaking {
  struct Made;  // shared with the thread

  RendererMaking() = default;
  RendererMaking(RendererMaking&&) = default;
  // Both wait for a thread of their own first: it reads the scene and uses
  // the device.
  RendererMaking& operator=(RendererMaking&& other) noexcept;
  ~RendererMaking();

  std::shared_ptr<Made> made;
  std::thread maker;
};

// Runs on the making thread once the renderer is made, before it is handed
// over; tests hold the making there to look at the App meanwhile.
using MakingHold = std::function<void()>;

// Begins making the renderer of `scene` for frames of `config` with
// `context`, whose device the thread alone uses until it is done. The scene
// must stay put until then; the rest is the thread's own copy.
RendererMaking begin_making(render::gpu::GpuContext context, const scene::OpenedScene& scene,
                            const options::ViewerOptions& options, const render::Camera& camera,
                            const render::sky::SkyLighting& sky, const devices::SurfaceConfig& config,
                            MakingHold hold = {});

// Whether the thread is done.
bool making_finished(const RendererMaking& making);
// The count so far; none before the first.
std::optional<StartCount> making_count(const RendererMaking& making);

// What the thread made, taken once it is done (waited for here): the
// context it made it with and the renderer.
struct MadeRenderer {
  render::gpu::GpuContext context;
  std::unique_ptr<scene::AppRenderer> renderer;
};
MadeRenderer take_made(RendererMaking& making);

// What the loading screen showed last.
struct LoadingShown {
  // The count last told; none before the first time.
  std::optional<std::optional<StartCount>> count;
  // The bar's share last shown. It never goes back: a first start's shaders
  // are counted as they are made, so their total grows as the count does.
  double share = 0.0;
  // The page said hello, or drew frames before: it paints, and its picture
  // goes into the window.
  bool page_up = false;
};

// The loading screen's status while the renderer is made: "Loading" before
// any count, then the bake's steps or the shaders compiled, of how many,
// over a bar of `share`.
std::string start_status_json(const std::optional<StartCount>& count, double share);

// The title, and with a web view its loading screen, showing the count
// ("Loading" before there is one), painted into the window once the page is
// up. The document and the count are sent again only when the count changed
// or the page said hello since; `screen_json`, when not empty, is the
// loading screen's document, sent before the count.
void show_loading(devices::Window& window, menus::overlay::Overlay* overlay, const std::optional<StartCount>& count,
                  LoadingShown& shown, std::string_view screen_json);

// ---- The first start ----------------------------------------------------------

struct StartingScene {
  StartingScene() = default;
  StartingScene(StartingScene&&) = default;
  StartingScene& operator=(StartingScene&&) = delete;
  // The thread first, then the surface, configured with the thread's
  // device, then the device: a swapchain outliving its device crashes its
  // release.
  ~StartingScene();

  std::shared_ptr<devices::Window> window;
  std::unique_ptr<menus::overlay::Overlay> overlay;
  // The loop's own: the making thread never touches the window's surface.
  std::optional<webgpu::Surface> surface;
  devices::SurfaceConfig config;
  // As the SceneView's: the scale the renderer is made with, and whether
  // the frames are fitted to the GPU's limits.
  float render_scale = 1.0f;
  bool fitted = false;
  RendererMaking making;
  LoadingShown shown;
};

// Starts the GPU for the window's surface and begins making the App's
// scene's renderer on a thread of its own, for frames fitted to the
// window's size. Errors are one line.
Expected<StartingScene, std::string> start_scene(App& app, const std::shared_ptr<devices::Window>& window,
                                                 std::unique_ptr<menus::overlay::Overlay> overlay);

// Whether the making thread is done.
bool start_finished(const StartingScene& starting);

// show_loading for the first start.
void show_start(StartingScene& starting, std::string_view screen_json);

// The scene shown once its renderer is made: the play state, the sound, the
// watch list and the camera beside the GPU, the surface and the renderer.
// Waits for the making thread.
Expected<SceneView, std::string> finish_scene(App& app, StartingScene starting);

// ---- A map change -------------------------------------------------------------

// While a map change's renderer is made; the shown view, its renderer and
// play stay as they were, and no frame runs.
struct MapChanging {
  // The new map's scene, which the thread reads: on the heap, so that it
  // stays put while this moves.
  std::unique_ptr<scene::OpenedScene> scene;
  // The surface's configuration when the change began; a resize meanwhile
  // is configured once the device is the loop's again.
  devices::SurfaceConfig config;
  // After the scene: waited for before it goes.
  RendererMaking making;
  LoadingShown shown;
  Clock::time_point began;
};

}  // namespace tarnwick::viewer::app
