#pragma once
// What exists while a scene is on screen (SceneView), and how the App
// replaces it: the GPU device and the window's surface made once, the
// renderer, the play state and the fly camera made for each scene; the
// script files the frame watches; the places handed to the menus; the
// weather key.

#include <webgpu/webgpu.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "app_renderer.h"
#include "event_loop.h"
#include "menu_input.h"
#include "options.h"
#include "overlay.h"
#include "play.h"
#include "scene_open.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"
#include "window.h"

namespace tarnwick::viewer::app {

class App;

// The free camera: a camera, its speed (m/s) and its velocity.
struct FlyCamera {
  render::Camera camera;
  float speed = 8.0f;
  glm::vec3 velocity{0.0f};
};

// The camera a shown scene starts from: --camera, else the scene's starting
// view, else (0, 2, 10) looking along yaw 0; speed 8, at rest.
FlyCamera reset_camera(const options::ViewerOptions& options, const asset::SceneIndex& scene);

// A script file of the play state that the frame looks at for changes.
struct WatchedScript {
  std::string name;                                    // as the play state names it
  std::filesystem::path path;                          // under the options' scripts folder
  std::optional<std::filesystem::file_time_type> modified;  // none when it could not be looked at
};

// The watch list of these script names: each name inside the scripts
// folder whose file is there, with its modification time now. A name that
// would reach outside the folder is logged and left out; a script with no
// file on disk runs from the scene and is not watched.
std::vector<WatchedScript> watch_scripts(const std::filesystem::path& folder, const std::vector<std::string>& names);

// The frame's clocks and counters.
struct FrameClocks {
  Clock::time_point frame;  // when the last frame began
  float run = 0.0f;         // seconds of frames since the view was made
  float reload = 0.0f;      // seconds since the scripts were looked at
  float rate_time = 0.0f;
  std::uint32_t rate_frames = 0;
  float fps = 0.0f;
  float readout = 0.0f;  // seconds since the car readout went to the title
  float told = 0.0f;     // run clock of the last "told at" line
  // A trial's frames since the last one drawn, and their summed time.
  std::uint32_t undrawn = 0;
  float undrawn_time = 0.0f;
};

struct SceneView {
  render::gpu::GpuContext context;
  // None after a new surface failed (frames are skipped until one works).
  std::optional<webgpu::Surface> surface;
  // Its format is the surface format the renderers draw into; its size the
  // frames', which is the window's unless the GPU draws no frame so large.
  devices::SurfaceConfig config;
  // The scale the renderers render at: --scale, or lower while the window
  // is larger than the GPU renders at --scale.
  float render_scale = 1.0f;
  // The frames are fitted to the GPU's limits (the log said so).
  bool fitted = false;
  std::unique_ptr<scene::AppRenderer> renderer;
  std::optional<gameplay::Bobbing> bobbing;  // --bob's floating instances
  std::optional<gameplay::play::PlayState> play;
  std::vector<WatchedScript> scripts;
  std::unique_ptr<menus::overlay::Overlay> overlay;
  FlyCamera camera;
  Clock::time_point shown;
  FrameClocks clocks;
  // A picture the next frame renders in place of presenting.
  std::optional<std::filesystem::path> picture;
  // The page still shows the loading screen's count: the first frame on
  // screen takes it away.
  bool loading_on_page = false;
  // The window's backdrop is still up: the first frame on screen takes it
  // down.
  bool backdrop_up = true;
  // The title tells the player something until then: the frame's own
  // titles wait.
  std::optional<Clock::time_point> title_held;
  // Without the menus, the enter hold that gets out of the truck and back in.
  menus::shell::BareBoarding boarding;
};

// How long the player is shown why a map change failed.
inline constexpr std::chrono::seconds FAILED_CHANGE_SHOWN{10};

// "compiling shaders: 34 of 61" in the window's title and, with a web view,
// on its loading screen, drawn at once: nothing else runs while the renderer
// waits for its shaders. `screen_json`, when not empty, is the loading
// screen's document, sent first (the menus' state replaces it afterwards).
void show_compile_progress(devices::Window& window, menus::overlay::Overlay* overlay, std::string_view screen_json, std::uint32_t done,
                           std::uint32_t total);

// The frame's last pass for the view: its web view's page over the picture;
// none without a web view.
render::Renderer::LastPass page_pass(SceneView& view);

// Says in the log when a window's frames come to be fitted to the GPU's
// limits (what they are and why), and when they are the window's own again;
// `fitted` keeps which they are.
void tell_fitted(bool& fitted, const scene::WindowFrame& frame);

// What a window's frames may take: the shown view's GPU's figure, else the
// App's (the fixed one until the GPU has started).
std::uint64_t window_budget(const App& app);

// The size a window of this size is kept to (scene::kept_window), said in
// the log; none when it is within the most pixels its frames' budget allows.
std::optional<std::array<std::uint32_t, 2>> window_kept_to(const App& app, std::uint32_t width,
                                                            std::uint32_t height);

// Sizes a window past the most pixels its frames' budget allows back to
// the largest of its shape within them, saying so; true when it did (its
// resize event follows).
bool keep_window(App& app, std::uint32_t width, std::uint32_t height);

// Whether the window is within the most pixels its frames' budget allows.
// One past it shows no frames until it is sized back: presenting to it
// would give the surface images of its size.
bool window_within_budget(const App& app);

// Fits the view's frames to a window of this size (each side at least 1):
// the surface's size (configured by the caller), the renderer's scale and,
// with a web view, the page's size, which is the frames'. False when the
// surface keeps its size.
bool fit_frames(SceneView& view, const options::ViewerOptions& options, std::uint32_t width, std::uint32_t height,
                double scale_factor);

// Where a point of the window (physical pixels) lies on the view's page,
// which is laid out at the frames' size.
glm::dvec2 page_point(const SceneView& view, const devices::Window& window, glm::dvec2 at);

// A map change the menus asked for.
struct MapChange {
  std::string scene;  // the scene file's path
  std::optional<std::string> weather;  // a built-in weather's name
  float hour = 0.0f;
  float weathered = 0.0f;  // seconds the new weather runs ahead
  friend bool operator==(const MapChange&, const MapChange&) = default;
};

// The options' weather, weathered value and hour for a map change: the
// request's (an unknown weather falls back to the start weather), or the
// start values when it names no weather.
void take_map_weather(App& app, const MapChange& change);

// Replaces the scene on screen, keeping the device, surface, web view and
// menus. The new scene is opened at once; with a view on screen its
// renderer is then made on a thread of its own (`App::changing`), and
// finish_map_change puts it on screen; without one the scene is replaced
// here. On failure the old scene stays (the weather and hour of the request
// are taken all the same); the error names the scene file once.
Expected<void, std::string> switch_map(App& app, const MapChange& change);

// What the player is told when the change to the map titled `wanted`
// failed: that it could not be opened and why, in the game's words, and
// the map they are still on when it is known. A missing map file is one
// the next start downloads when the game fetches its maps.
struct FailedChange {
  std::string_view wanted;
  std::optional<std::string_view> kept;
  bool missing = false;
  bool fetches_maps = false;
  std::string_view error;  // the log's line, for any other failure
};
std::string failed_change_words(const FailedChange& failed);

// After a failed map change (logged already): the menus go back to the map
// the player is on and the page shows why for a while; without a page the
// window's title does.
void tell_failed_change(App& app, const MapChange& change, std::string_view error);

// The rest of a map change once its renderer is made (waited for here): the
// play set up for the new scene with the sound carried over, the watch
// list, the camera, the places to the menus; the old renderer goes last.
void finish_map_change(App& app);

// The weather key: the next built-in weather becomes the target, reached
// with a 30 s time constant.
void next_weather(App& app);

}  // namespace tarnwick::viewer::app
