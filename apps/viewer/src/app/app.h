#pragma once
// The windowed game: the App that the event loop calls for every event.
// It makes the window when the loop first lets it, waits for the maps when
// the game fetches them first (the loading screen), shows the scene, runs
// a frame for every redraw, carries out the menus' requests, switches maps
// and saves the profile when the window closes.

#include <glm/vec2.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "event_loop.h"
#include "gamepad.h"
#include "maps.h"
#include "options.h"
#include "overlay.h"
#include "profile.h"
#include "program.h"
#include "scene_open.h"
#include "scene_view.h"
#include "shell.h"
#include "sony.h"
#include "starting.h"
#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu_context.h"
#include "window.h"

namespace tarnwick::viewer::app {

// How long after the maps finished, or after a map change was asked for,
// the scene is opened.
inline constexpr std::chrono::milliseconds SCENE_DELAY{400};
// How often the loop wakes while the maps load.
inline constexpr std::chrono::milliseconds LOADING_POLL{50};

inline constexpr std::string_view MAPS_FAILED_TITLE = "The maps could not be downloaded";
inline constexpr std::string_view NO_MAPS_TEXT =
    "The game downloads its maps the first time it is played, and could not get them. Check the internet "
    "connection and open the game again: it carries on where it stopped.";

// The options' weather and clock as they were at start; map changes fall
// back to them.
struct StartValues {
  render::clouds::WeatherPreset weather;
  float weathered = 0.0f;
  bool had_clock = false;
  float hour = 0.0f;
};
StartValues start_values(const options::ViewerOptions& options);

// While the maps load, before the first scene is shown.
struct LoadingState {
  maps::MapsReceiver maps;
  std::shared_ptr<devices::Window> window;
  std::unique_ptr<menus::overlay::Overlay> overlay;
  std::string screen_json;  // the loading screen's document
  std::string status_json;  // the download's status
  std::optional<std::string> failure;
  std::optional<Clock::time_point> finished;
  bool status_sent = false;
};

struct PendingMapChange {
  MapChange change;
  Clock::time_point asked;
};

// How the App starts the maps thread; tests give their own.
using MapsStarter = std::function<void(std::vector<std::string> sites, maps::MapsSender sender)>;
// How the App writes the profile's text to its file (the system's text on
// failure); tests give their own.
using ProfileWriter = std::function<Expected<void, std::string>(const std::filesystem::path& path, std::string_view text)>;

class App {
 public:
  App(options::ViewerOptions options, std::optional<menus::shell::Shell> shell, std::optional<scene::OpenedScene> opened,
      std::vector<std::string> map_sites);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void dispatch_event(const AppEvent& event, EventLoop& loop);
  void resumed(EventLoop& loop);
  void about_to_wait(EventLoop& loop);
  void window_event(const WindowEvent& event, EventLoop& loop);
  // Hands the shown scene's named texts to the menus.
  void send_places_to_shell();

  options::ViewerOptions options;
  std::optional<menus::shell::Shell> shell;
  std::shared_ptr<devices::Window> window;
  std::optional<SceneView> view;
  std::optional<scene::OpenedScene> scene;
  std::optional<LoadingState> loading;
  // While the scene's renderer is made; after `scene`, so gone before it.
  std::optional<StartingScene> starting;
  // While a map change's renderer is made; after `view`, whose device it
  // uses, so gone before it.
  std::optional<MapChanging> changing;
  std::optional<devices::Gamepads> gamepads;
  std::optional<devices::sony::PlayStationPads> controllers;
  std::vector<std::string> map_sites;
  MapsStarter start_maps = maps::start_maps_thread;
  ProfileWriter write_profile = gameplay::profile::write_profile_file;
  // The save folder's lock, taken by the program's start: every save goes
  // through it. Holds nothing when the App is made without one.
  gameplay::profile::SaveFolder save_folder;
  // Given to every renderer's making; none in the program.
  MakingHold hold_making;
  // Given to a map change's making in its place, when set: in the windowed
  // run, test_seams.hold_map_change.
  MakingHold hold_map_change;
  // Given to the first start's making in its place, when set: in the
  // windowed run, test_seams.hold_start.
  MakingHold hold_start;
  std::optional<PendingMapChange> pending_map;
  StartValues start;
  std::uint32_t weather_index = 0;
  std::unordered_set<devices::KeyCode> held;
  glm::dvec2 cursor{0.0};
  glm::vec2 look{0.0f};
  bool grab_requested = false;
  bool pointer_move_sent = false;
  menus::overlay::PointerRelay pointer;
  // Asked for by the menus or the automation: why the run ends at the end
  // of this frame, after its last save.
  std::optional<std::string> quit;
  // When the profile was last saved, or tried: a failed save is tried again
  // a while after (retry_failed_save).
  Clock::time_point save_tried;
  // Why the window could not be made, the scene could not start or be
  // shown, or the maps could not be had: the run's error, which ends it with
  // 1. The program's main tells it, unless the page already does (the maps'
  // failure, shown until the window is closed).
  std::optional<std::string> start_failure;
  bool suspended = false;
  bool mouse_grabbed = false;
  // What the window's frames may take until a view has its GPU's figure:
  // the fixed one, then the started GPU's.
  std::uint64_t frame_budget = render::gpu::FIXED_FRAME_BUDGET;

 private:
  void frame(EventLoop& loop);
  void key_input(const KeyInput& key);
  void mouse_input(const MouseInput& input);
  void close_requested(EventLoop& loop, const std::string& why);
  void open_after_maps(EventLoop& loop);
  // Begins making the scene's renderer for the window; false (the run ends)
  // when the GPU can't be had.
  bool begin_start(EventLoop& loop, std::unique_ptr<menus::overlay::Overlay> overlay);
  // Shows the loading screen while the scene starts, and the scene once it
  // is ready.
  void tend_start(EventLoop& loop);
  // The same for a map change.
  void tend_change(EventLoop& loop);
};

// Makes the game window, hidden, with its backdrop (and the web view over it
// when the options name a page folder); the error is the windowing library's
// text. The App shows it.
struct CreatedWindow {
  std::shared_ptr<devices::Window> window;
  std::unique_ptr<menus::overlay::Overlay> overlay;
};
Expected<CreatedWindow, std::string> create_window(EventLoop& loop, const options::ViewerOptions& options);

// Takes the mouse for the camera (locked, else confined, and hidden) or
// gives it back. Nothing before a scene is shown.
void grab_mouse(App& app, bool grab);

// What the windowed run takes in place of its own ways when set. Only the
// program as its tests build it (tests/support/program_with_holds.cpp) sets
// any, so that a test can reach states the program can't be put in from
// outside; the program itself sets none.
struct TestSeams {
  // What a map change's renderer, once made, waits on before it is handed
  // over, so that a test can close the window during a change that can't
  // finish first.
  void (*hold_map_change)() = nullptr;
  // The same for the first start's renderer, so that a test can resize the
  // window while the game starts.
  void (*hold_start)() = nullptr;
  // What the profile is written with in place of
  // profile::write_profile_file, so that a test can have the saves fail as
  // on a full disk, which its user (root) can't be kept from writing
  // otherwise.
  Expected<void, std::string> (*write_profile)(const std::filesystem::path& path, std::string_view text) = nullptr;
  // How the save folder's locks are taken in place of take_lock_now, at the
  // start and for a folder made anew after a move, so that a test can have
  // them fail as on a file system that keeps no locks, which it can't mount.
  int (*take_save_lock)(int fd, const std::filesystem::path& path) = nullptr;
  // What the GPU gives the window's frames in place of its own figure (0:
  // its own), so that a test can see the frames fitted to their memory at
  // small sizes.
  std::uint64_t frame_budget = 0;
};
inline TestSeams test_seams;

// The windowed run: the event loop, the gamepads and the App, until the
// loop ends. A window closed while a renderer is still being made (the
// first start's or a map change's) ends the process there: the thread that
// makes it can't be stopped, and every cache file is written whole under
// another name first, so nothing half-written stays. A scene that could not
// start (or maps that could not be had) is the run's error, and so is a
// last save of the profile that failed. The App holds the save folder's
// lock from then on.
common::RunResult run_windowed(options::ViewerOptions options, std::optional<menus::shell::Shell> shell, std::optional<scene::OpenedScene> shown,
                       std::vector<std::string> map_sites, gameplay::profile::SaveFolder save_folder = {});

}  // namespace tarnwick::viewer::app
