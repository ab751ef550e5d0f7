#include "app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <type_traits>

#include "loading.h"
#include "program.h"
#include "requests.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::app {

namespace fs = std::filesystem;

namespace {

// The loading screen's document without a menus' state.
constexpr std::string_view BARE_LOADING_SCREEN = R"({"map":{},"screen":"loading"})";
constexpr double BYTES_PER_MEGABYTE = 1'000'000.0;

}  // namespace

StartValues start_values(const options::ViewerOptions& options) {
  return StartValues{options.weather, options.weathered, options.clock.has_value(),
                     options.clock ? options.clock->hour : 0.0f};
}

App::App(options::ViewerOptions options_, std::optional<menus::shell::Shell> shell_, std::optional<scene::OpenedScene> scene_,
         std::vector<std::string> map_sites_)
    : options(std::move(options_)),
      shell(std::move(shell_)),
      scene(std::move(scene_)),
      map_sites(std::move(map_sites_)),
      start(start_values(options)) {}

void App::dispatch_event(const AppEvent& event, EventLoop& loop) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WindowEvent>) {
          window_event(e, loop);
        } else if constexpr (std::is_same_v<E, RawMouseMotion>) {
          if (!mouse_grabbed) return;
          look += glm::vec2(static_cast<float>(e.dx), static_cast<float>(e.dy)) * -0.002f;
          if (view && view->play) {
            view->play->input.add_control(game::input::InputDevice::Mouse, "x", static_cast<float>(e.dx));
            view->play->input.add_control(game::input::InputDevice::Mouse, "y", static_cast<float>(e.dy));
          }
        } else if constexpr (std::is_same_v<E, Suspended>) {
          suspended = true;
          held.clear();
          if (view && view->play) {
            view->play->input.clear_values();
            view->play->input.clear_pressed();
            if (view->play->sound) view->play->sound->poll();
          }
        } else if constexpr (std::is_same_v<E, Resumed>) {
          resumed(loop);
        } else if constexpr (std::is_same_v<E, AboutToWait>) {
          about_to_wait(loop);
        }
      },
      event);
}

void App::resumed(EventLoop& loop) {
  if (std::exchange(suspended, false) && view) {
    // The old surface goes first: a window holds one presenting surface.
    view->surface.reset();
    auto surface = devices::make_surface(view->context.instance, *window);
    if (surface) {
      const auto [w, h] = window->inner_size();
      (void)fit_frames(*view, options, w, h, window->scale_factor());
      devices::configure_surface(surface->get(), view->context.device.get(), view->config);
      view->surface = std::move(*surface);
    } else {
      log::error(common::NATIVE_TARGET, "no surface to draw on: {}", surface.error());
    }
    // The time away is no frame time.
    view->clocks.frame = Clock::now();
    window->request_redraw();
  }
  if (view || loading || starting) return;

  // A size asked past what any frames may take is kept within it from the
  // start: the page and the surface are never made at that size.
  options::ViewerOptions sized = options;
  if (const auto kept = window_kept_to(*this, options.width, options.height)) {
    sized.width = (*kept)[0];
    sized.height = (*kept)[1];
  }
  auto made = create_window(loop, sized);
  if (!made) {
    // The run's error: the program's main tells it and ends with 1.
    start_failure = made.error();
    loop.exit("the window could not be made");
    return;
  }
  window = made->window;
  // Only now, the web view made (which holds the loop up for a while), does
  // the window show: from its first moment it is painted and a close soon
  // ends the run.
  window->show();
  if (!scene) {
    maps::MapsChannel channel = maps::maps_channel();
    start_maps(map_sites, std::move(channel.sender));
    LoadingState state{std::move(channel.receiver), window, std::move(made->overlay), {}, {}, {}, {}, false};
    state.screen_json = shell ? menus::shell::loading_state_json(*shell) : std::string(BARE_LOADING_SCREEN);
    state.status_json = scene::loading_json("Checking the maps", "", 0.0);
    loading = std::move(state);
    return;
  }
  if (!begin_start(loop, std::move(made->overlay))) return;
  tend_start(loop);
}

bool App::begin_start(EventLoop& loop, std::unique_ptr<menus::overlay::Overlay> overlay) {
  auto begun = start_scene(*this, window, std::move(overlay));
  if (!begun) {
    // The run's error: the program's main tells it and ends with 1.
    start_failure = begun.error();
    loop.exit("the scene could not start");
    return false;
  }
  starting.emplace(std::move(*begun));
  return true;
}

void App::tend_start(EventLoop& loop) {
  if (!start_finished(*starting)) {
    show_start(*starting, shell ? menus::shell::loading_state_json(*shell) : std::string());
    loop.wait_until(Clock::now() + LOADING_POLL);
    return;
  }
  StartingScene made = std::move(*starting);
  starting.reset();
  auto shown = finish_scene(*this, std::move(made));
  if (!shown) {
    start_failure = shown.error();
    loop.exit("the scene could not be shown");
    return;
  }
  view = std::move(*shown);
  window->request_redraw();
  send_places_to_shell();
  if (shell && !view->overlay) {
    // Nobody sees the title screen: the log and the window's title say how
    // to play.
    log::info(common::NATIVE_TARGET, "{}", NO_PAGE_TITLE_HELP);
    window->set_title(with_help("Tarnwick", no_page_help(shell->screen)));
  }
  loop.wait();
}

void App::tend_change(EventLoop& loop) {
  if (!making_finished(changing->making)) {
    show_loading(*window, view->overlay.get(), making_count(changing->making), changing->shown,
                 shell ? menus::shell::loading_state_json(*shell) : std::string());
    loop.wait_until(Clock::now() + LOADING_POLL);
    return;
  }
  finish_map_change(*this);
  window->request_redraw();
  loop.wait();
}

void App::about_to_wait(EventLoop& loop) {
  retry_failed_save(*this, Clock::now());
  if (starting) {
    tend_start(loop);
    return;
  }
  if (changing) {
    tend_change(loop);
    return;
  }
  if (!loading) {
    loop.wait();
    return;
  }
  for (maps::MapsProgress& message : loading->maps.drain()) {
    loading->status_sent = false;
    if (const auto* progress = std::get_if<maps::MapsProgress::Progress>(&message.value)) {
      const std::string detail = fmt::format("{:.0f} of {:.0f} MB", static_cast<double>(progress->done) / BYTES_PER_MEGABYTE,
                                             static_cast<double>(progress->total) / BYTES_PER_MEGABYTE);
      window->set_title(fmt::format("Downloading {}: {}", progress->title, detail));
      const double share =
          progress->total == 0 ? 1.0 : static_cast<double>(progress->done) / static_cast<double>(progress->total);
      loading->status_json = scene::loading_json("Downloading " + progress->title, detail, share);
    } else {
      const auto& finished = std::get<maps::MapsProgress::Finished>(message.value);
      if (!finished.all_here) log::warn(common::NATIVE_TARGET, "maps: not all of the maps are here");
      window->set_title("Loading");
      loading->status_json = scene::loading_json("Loading", "", 0.0);
      loading->finished = Clock::now();
    }
  }

  if (loading->overlay) {
    loading->overlay->pump();
    // Nothing draws the window on the GPU yet.
    loading->overlay->present_alone();
    for (const std::string& message : loading->overlay->take_messages()) {
      if (message == "hello") loading->status_sent = false;
    }
    if (!loading->status_sent) {
      loading->status_sent = true;
      loading->overlay->stream(loading->screen_json);
      if (loading->failure) {
        loading->overlay->eval("window.ui&&window.ui.stuck&&window.ui.stuck(" + nlohmann::json(*loading->failure).dump() +
                               ")");
      } else {
        loading->overlay->eval(menus::overlay::status_script(loading->status_json));
      }
    }
  }

  if (loading->finished && Clock::now() - *loading->finished > SCENE_DELAY && !loading->failure) open_after_maps(loop);

  if (loading || starting) {
    loop.wait_until(Clock::now() + LOADING_POLL);
  } else {
    loop.wait();
  }
}

void App::open_after_maps(EventLoop& loop) {
  auto opened = scene::check_maps(options.stream, options.scene);
  if (!opened) {
    const std::string text = opened.error().text();
    log::error(common::NATIVE_TARGET, "{}", text);
    window->set_title(std::string(MAPS_FAILED_TITLE));
    std::error_code ignored;
    loading->failure = fs::exists(options.scene, ignored) ? text : std::string(NO_MAPS_TEXT);
    loading->status_sent = false;
    // However it is told, the run ends with it, and with 1.
    start_failure = loading->failure;
    if (loading->overlay) {
      // The page tells it, until the player closes the window.
      common::note_told(*start_failure);
    } else {
      loop.exit("the maps could not be had");
    }
    return;
  }
  scene = std::move(*opened);
  LoadingState state = std::move(*loading);
  loading.reset();
  if (!begin_start(loop, std::move(state.overlay))) return;
  // The page is up: it showed the maps' loading screen.
  starting->shown.page_up = starting->overlay != nullptr;
}

void App::send_places_to_shell() {
  if (!shell || !scene) return;
  std::vector<menus::shell::NamedFile> files;
  for (const asset::GameplayFile& file : scene->index().gameplay_files) files.push_back({file.name, file.text});
  if (const char* place = std::getenv("TARNWICK_PLACE"); place != nullptr && text::valid_utf8(place)) {
    files.push_back({"trial.places", fmt::format("place {}\n", place)});
  }
  shell->load_places(files);
}

Expected<CreatedWindow, std::string> create_window(EventLoop& loop, const options::ViewerOptions& options) {
  devices::WindowSettings settings = devices::window_settings(options);
  settings.hidden = true;
  auto window = devices::make_window(settings);
  if (!window) return unexpected(window.error());
  loop.set_window(*window);
  // Painted by the X server from now on, before the web view (which takes a
  // while) and the GPU are there.
  (*window)->set_backdrop(devices::BACKDROP);
  CreatedWindow made{std::move(*window), nullptr};
  if (options.ui) made.overlay = menus::overlay::make_overlay(made.window, *options.ui);
  return made;
}

void grab_mouse(App& app, bool grab) {
  if (!app.view) return;
  devices::Window& window = *app.window;
  if (grab) {
    // A system that can't hold the cursor in place may still keep it inside.
    if (!window.set_cursor_grab(devices::CursorGrab::Locked)) window.set_cursor_grab(devices::CursorGrab::Confined);
    window.set_cursor_visible(false);
  } else {
    window.set_cursor_grab(devices::CursorGrab::Free);
    window.set_cursor_visible(true);
    if (app.mouse_grabbed) app.pointer.given_back();
  }
  app.mouse_grabbed = grab;
}

common::RunResult run_windowed(options::ViewerOptions options, std::optional<menus::shell::Shell> shell, std::optional<scene::OpenedScene> shown,
                       std::vector<std::string> map_sites, gameplay::profile::SaveFolder save_folder) {
  // The web view's some 180 libraries load while SDL starts and the window
  // is made.
  std::future<void> web_view;
  if (options.ui) web_view = menus::overlay::load_web_view_early();
  auto loop = EventLoop::start();
  if (!loop) return unexpected(loop.error());
  App app(std::move(options), std::move(shell), std::move(shown), std::move(map_sites));
  app.save_folder = std::move(save_folder);
  if (test_seams.hold_map_change != nullptr) app.hold_map_change = test_seams.hold_map_change;
  if (test_seams.write_profile != nullptr) app.write_profile = test_seams.write_profile;
  if (test_seams.hold_start != nullptr) app.hold_start = test_seams.hold_start;
  if (auto opened = devices::Gamepads::open()) {
    app.gamepads.emplace(std::move(*opened));
  } else {
    log::warn(common::NATIVE_TARGET, "gamepads can't be read: {}", opened.error());
  }
  app.controllers = devices::sony::open_controllers();
  loop->run(app);
  log::info(common::NATIVE_TARGET, "the run ends: {}", loop->end_reason());
  // What follows tears the game down: an ending signal now is no close.
  loop->stop_answering_signals();
  const char* closed_while = app.starting && !start_finished(*app.starting)             ? "the scene was starting"
                             : app.changing && !making_finished(app.changing->making) ? "the map was changing"
                                                                                       : nullptr;
  if (closed_while != nullptr) {
    log::info(common::NATIVE_TARGET, "closed while {}", closed_while);
    // The close's save is the last: a failed one is told here, as the
    // program's main would, which this end never reaches.
    const common::RunResult saved = last_save(app);
    if (!saved) common::tell_run_error(saved.error());
    std::fflush(nullptr);
    std::_Exit(saved ? 0 : 1);
  }
  if (app.start_failure) return unexpected(*app.start_failure);
  return last_save(app);
}

}  // namespace tarnwick::viewer::app
