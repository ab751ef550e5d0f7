#pragma once
// A scene on its way into the window. The GPU, the window's surface and its
// configuration are made on the loop's thread, which alone talks to the X
// server; the renderer (the bakes, the shaders) is made on a thread of its
// own, and on a first start that thread also draws one frame off screen,
// which waits for the last shaders and has the driver take them up. The
// loop meanwhile answers the window (a close ends the run at once) and the
// loading screen counts the shaders.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "overlay.h"
#include "scene_view.h"
#include "tarnwick/base/expected.h"
#include "window.h"

namespace tarnwick::viewer::app {

class App;

// How far the renderer's making has come: the shaders compiled of those to
// compile, once any count was told.
struct StartCount {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  friend bool operator==(const StartCount&, const StartCount&) = default;
};

struct StartingScene {
  struct Made;  // shared with the making thread

  StartingScene() = default;
  StartingScene(StartingScene&&) = default;
  StartingScene& operator=(StartingScene&&) = default;
  // Waits for the making thread, which reads the App's scene.
  ~StartingScene();

  std::shared_ptr<devices::Window> window;
  std::unique_ptr<menus::overlay::Overlay> overlay;
  // The loop's own: the making thread never touches the window's surface.
  std::optional<webgpu::Surface> surface;
  devices::SurfaceConfig config;
  std::shared_ptr<Made> made;
  std::thread maker;
  // What the loading screen showed last; none before the first time.
  std::optional<std::optional<StartCount>> shown;
  // The page said hello: it paints, and its picture goes into the window.
  bool page_up = false;
};

// Starts the GPU for the window's surface and begins making the App's
// scene's renderer on a thread of its own. Errors are one line; those of
// the thread, finish_scene gives.
Expected<StartingScene, std::string> start_scene(App& app, const std::shared_ptr<devices::Window>& window,
                                                 std::unique_ptr<menus::overlay::Overlay> overlay);

// Whether the making thread is done.
bool start_finished(const StartingScene& starting);
// The count so far; none before the first.
std::optional<StartCount> start_count(const StartingScene& starting);

// The loading screen's status while the renderer is made: "Loading" before
// any count, then the shaders compiled of how many.
std::string start_status_json(const std::optional<StartCount>& count);

// The title, and with a web view its loading screen, showing the count
// ("Loading" before there is one), painted into the window once the page is
// up. The document and the count are sent again only when the count changed
// or the page said hello since; `screen_json`, when not empty, is the
// loading screen's document, sent before the count.
void show_start(StartingScene& starting, std::string_view screen_json);

// The scene shown once its renderer is made: the play state, the sound, the
// watch list and the camera beside the GPU, the surface and the renderer.
// Waits for the making thread.
Expected<SceneView, std::string> finish_scene(App& app, StartingScene starting);

}  // namespace tarnwick::viewer::app
