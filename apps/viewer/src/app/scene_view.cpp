#include "scene_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app.h"
#include "capture.h"
#include "frame.h"
#include "loading.h"
#include "play_setup.h"
#include "program.h"
#include "sound.h"
#include "starting.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/game/folder.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/render/pipeline_warmup.h"

namespace tarnwick::viewer::app {

namespace fs = std::filesystem;

namespace {

// The weather key's time constant: the sky takes about this long to move
// most of the way to the new weather.
constexpr float WEATHER_KEY_SECONDS = 30.0f;

}  // namespace

FlyCamera reset_camera(const options::ViewerOptions& options, const asset::SceneIndex& scene) {
  return FlyCamera{headless::start_camera(options, scene), 8.0f, glm::vec3(0.0f)};
}

std::vector<WatchedScript> watch_scripts(const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<WatchedScript> watched;
  for (const std::string& name : names) {
    // Script names come from the scene: one that reaches outside the
    // scripts folder is never looked at.
    auto inside = game::folder::name_inside(name);
    if (!inside) {
      log::warn(common::NATIVE_TARGET, "{}", inside.error());
      continue;
    }
    WatchedScript script{name, folder / *inside, std::nullopt};
    std::error_code error;
    const fs::file_time_type modified = fs::last_write_time(script.path, error);
    // The scene carries its scripts: one with no file on disk is simply
    // run from the scene, with nothing to watch.
    if (error) {
      log::debug(common::NATIVE_TARGET, "{} runs from the scene: no file to watch at {}", name, path_excerpt(script.path));
      continue;
    }
    script.modified = modified;
    watched.push_back(std::move(script));
  }
  return watched;
}

void show_compile_progress(devices::Window& window, menus::overlay::Overlay* overlay, std::string_view screen_json, std::uint32_t done,
                           std::uint32_t total) {
  window.set_title(render::warmup::progress_text(done, total));
  if (overlay == nullptr) return;
  overlay->pump();
  // Sent every time: the page may have loaded since.
  if (!screen_json.empty()) overlay->stream(screen_json);
  const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const std::string status = scene::loading_json("Compiling shaders", fmt::format("{} of {}", done, total), share);
  overlay->eval(menus::overlay::status_script(status));
  overlay->present_alone();
}

render::Renderer::LastPass page_pass(SceneView& view) {
  if (!view.overlay) return {};
  return [&view](const webgpu::CommandEncoder& encoder, const webgpu::TextureView& output) {
    view.overlay->encode(view.context, encoder, output, view.config.format, view.config.width, view.config.height);
  };
}

void tell_fitted(bool& fitted, const scene::WindowFrame& frame) {
  if (frame.fitted && !fitted) log::warn(common::NATIVE_TARGET, "{}", *frame.fitted);
  if (!frame.fitted && fitted) log::info(common::NATIVE_TARGET, "frames are drawn at the window's size and --scale again");
  fitted = frame.fitted.has_value();
}

std::uint64_t window_budget(const App& app) { return app.view ? app.view->context.frame_budget : app.frame_budget; }

std::optional<std::array<std::uint32_t, 2>> window_kept_to(const App& app, std::uint32_t width,
                                                            std::uint32_t height) {
  const std::uint64_t budget = window_budget(app);
  const auto kept = scene::kept_window(budget, width, height);
  if (kept) {
    log::warn(common::NATIVE_TARGET,
              "the game keeps its window within {} pixels on this GPU (its frames take at most {} MiB), not {}x{}: "
              "the window is made {}x{}",
              scene::most_window_pixels(budget), budget >> 20, width, height, (*kept)[0], (*kept)[1]);
  }
  return kept;
}

bool keep_window(App& app, std::uint32_t width, std::uint32_t height) {
  if (!app.window) return false;
  const auto kept = window_kept_to(app, width, height);
  if (!kept) return false;
  app.window->set_size((*kept)[0], (*kept)[1]);
  return true;
}

bool window_within_budget(const App& app) {
  if (!app.window) return true;
  const auto [width, height] = app.window->inner_size();
  return !scene::kept_window(window_budget(app), width, height);
}

bool fit_frames(SceneView& view, const options::ViewerOptions& options, std::uint32_t width, std::uint32_t height,
                double scale_factor) {
  const scene::WindowFrame frame =
      scene::window_frame(options, view.context.limits, view.context.frame_budget, view.overlay != nullptr,
                          std::max(width, 1u), std::max(height, 1u));
  tell_fitted(view.fitted, frame);
  view.render_scale = frame.render_scale;
  if (view.renderer) view.renderer->renderer.set_render_scale(frame.render_scale);
  const bool resized = view.config.width != frame.width || view.config.height != frame.height;
  view.config.width = frame.width;
  view.config.height = frame.height;
  if (view.overlay) view.overlay->lay_out(menus::overlay::web_view_bounds(frame.width, frame.height), scale_factor);
  return resized;
}

glm::dvec2 page_point(const SceneView& view, const devices::Window& window, glm::dvec2 at) {
  const auto [width, height] = window.inner_size();
  if (width == view.config.width && height == view.config.height) return at;
  return {at.x * view.config.width / std::max(width, 1u), at.y * view.config.height / std::max(height, 1u)};
}

void take_map_weather(App& app, const MapChange& change) {
  options::ViewerOptions& options = app.options;
  if (change.weather) {
    const std::optional<render::clouds::WeatherPreset> preset = render::clouds::WeatherPreset::built_in(*change.weather);
    options.weather = preset ? *preset : app.start.weather;
    options.weathered = change.weathered;
    if (options.clock) options.clock->hour = change.hour;
  } else {
    options.weather = app.start.weather;
    options.weathered = app.start.weathered;
    if (app.start.had_clock && options.clock) options.clock->hour = app.start.hour;
  }
}

Expected<void, std::string> switch_map(App& app, const MapChange& change) {
  take_map_weather(app, change);
  options::ViewerOptions& options = app.options;
  auto opened = scene::check_maps(options.stream, change.scene);
  if (!opened) {
    const scene::OpenError& error = opened.error();
    if (!error.file.empty()) return unexpected(error.text());
    return unexpected(fmt::format("{}: {}", path_excerpt(change.scene), error.text()));
  }
  options.scene = change.scene;
  if (!app.view) {
    app.scene = std::move(*opened);
    return {};
  }

  // The old scene, renderer and play stay until the new renderer is made:
  // the making thread alone uses the device meanwhile, and no frame runs.
  SceneView& view = *app.view;
  MapChanging changing;
  changing.scene = std::make_unique<scene::OpenedScene>(std::move(*opened));
  changing.config = view.config;
  // The page has been drawn in the frames: it paints its loading screen.
  changing.shown.page_up = view.overlay != nullptr;
  std::optional<options::TimeOfDay> clock = options.clock;
  const render::sky::SkyLighting sky = frame_sky(clock, options.sky, options.night_eyes, 0.0f).sky;
  const render::Camera camera = reset_camera(options, changing.scene->index()).camera;
  changing.began = Clock::now();
  // Rendered at the scale the window's frames have now; a resize meanwhile
  // sets the new renderer's once it is made.
  options::ViewerOptions scaled = options;
  scaled.render.render_scale = view.render_scale;
  // No frame of the old renderer runs meanwhile: its frames' memory goes
  // before the new one takes as much (it makes them again if it stays).
  view.renderer->renderer.release_targets(view.context);
  changing.making = begin_making(view.context, *changing.scene, scaled, camera, sky, view.config,
                                 app.hold_map_change ? app.hold_map_change : app.hold_making);
  app.changing.emplace(std::move(changing));
  return {};
}

std::string failed_change_words(const FailedChange& failed) {
  std::string words = fmt::format("{} could not be opened: ", failed.wanted);
  if (failed.missing) {
    words += "its map is not on this computer.";
    if (failed.fetches_maps) words += " Open the game again and it downloads it.";
  } else {
    words += fmt::format("its map file could not be read ({}).", failed.error);
  }
  if (failed.kept) words += fmt::format(" You are still on {}.", *failed.kept);
  return words;
}

void tell_failed_change(App& app, const MapChange& change, std::string_view error) {
  // The menus have the map asked for as the current one until they go back.
  const std::string file_name = fs::path(change.scene).filename().string();
  std::string wanted = file_name;
  std::optional<std::string> kept;
  if (app.shell) {
    const menus::shell::MapEntry* asked = app.shell->find_map(app.shell->current_map);
    if (asked && asked->scene == change.scene) wanted = asked->title;
    if (app.shell->previous_map) {
      if (const menus::shell::MapEntry* map = app.shell->find_map(*app.shell->previous_map)) kept = map->title;
    }
  }
  std::error_code error_code;
  const bool missing = !fs::exists(change.scene, error_code) && !error_code;
  const std::string words = failed_change_words(FailedChange{wanted, kept, missing, !app.map_sites.empty(), error});
  if (app.shell) {
    app.shell->restore_previous_map();
    app.shell->alert = words;
  }
  if (app.view && !app.view->overlay) {
    app.window->set_title(words);
    app.view->title_held = Clock::now() + FAILED_CHANGE_SHOWN;
  }
}

void finish_map_change(App& app) {
  MapChanging changing = std::move(*app.changing);
  app.changing.reset();
  std::unique_ptr<scene::AppRenderer> renderer = take_made(changing.making).renderer;
  const options::ViewerOptions& options = app.options;
  SceneView& view = *app.view;
  renderer->renderer.set_render_scale(view.render_scale);
  if (view.surface && view.config != changing.config) {
    // Resized while the renderer was made.
    devices::configure_surface(view.surface->get(), view.context.device.get(), view.config);
  }
  // The sound carries on into the new map's play.
  std::optional<sound::Sound> kept_sound;
  if (view.play && view.play->sound) kept_sound = std::exchange(view.play->sound, std::nullopt);
  view.play.reset();
  view.scripts.clear();
  app.scene = std::move(*changing.scene);
  view.bobbing = scene::start_bobbing(options, renderer->renderer);
  view.play = scene::set_up_play(options, *app.scene, renderer->renderer);
  if (view.play) {
    if (kept_sound) {
      sound::install_loaded_sound(view.play->sound, std::move(*kept_sound));
    } else if (!options.trial) {
      view.play->sound = sound::start_sound(sound::FOLDER);
    }
    view.scripts = watch_scripts(options.scripts, view.play->game.loaded_scripts);
  } else if (kept_sound) {
    sound::drop_sound(std::move(*kept_sound));
  }
  // Both renderers live until here; the old one's loader threads finish on
  // their own and their pages are lost.
  view.renderer = std::move(renderer);
  view.camera = reset_camera(options, app.scene->index());
  view.shown = Clock::now();
  // The time the change took is no frame time.
  view.clocks.frame = view.shown;
  // The page shows the loading screen: the first frame hands it back to the
  // menus.
  view.loading_on_page = view.overlay != nullptr;
  app.send_places_to_shell();
  log::info(common::NATIVE_TARGET, "the map changed to {} in {:.2f}s", path_excerpt(app.options.scene),
            std::chrono::duration<double>(view.shown - changing.began).count());
}

void next_weather(App& app) {
  if (!app.view) return;
  const auto& names = render::clouds::WEATHER_NAMES;
  app.weather_index = (app.weather_index + 1) % static_cast<std::uint32_t>(names.size());
  const std::string_view name = names[app.weather_index];
  log::info(common::NATIVE_TARGET, "weather: {}", name);
  const std::optional<render::clouds::WeatherPreset> preset = render::clouds::WeatherPreset::built_in(name);
  if (!preset) fatal("listed weather");
  render::clouds::WeatherState& weather = app.view->renderer->renderer.weather();
  weather.target = *preset;
  weather.time_constant = WEATHER_KEY_SECONDS;
}

}  // namespace tarnwick::viewer::app
