/*
 * Carries data between the running game, the menus' shell and the window. After a play frame,
 * shell_steps turns the game's car readout into the shell's own structs, lets the shell update,
 * then sends the resulting state to the page and the profile to disk. Commands from the menus pass
 * through carry_out_requests, which acts on the play state at once or leaves a mark in the App for
 * later. Save failures are shared through the shell's `unsaved` reason: save_profile sets and
 * clears it, while the retry, the pageless title and the run's result read it.
 */
#include "requests.h"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>

#include "app.h"
#include "capture.h"
#include "hud_state.h"
#include "profile.h"
#include "play_setup.h"
#include "program.h"
#include "sound.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::app {

namespace fs = std::filesystem;

// A null readout gives a default PlayReadout whose has_player was not set here, so callers can
// pass the pointer on without testing it.
menus::shell::PlayReadout play_readout(const game::drive::CarReadout* readout) {
  menus::shell::PlayReadout play;
  if (readout == nullptr) return play;
  play.has_player = true;
  play.afoot = readout->on_foot;
  play.walker_at = readout->walker_position;
  play.walker_heading = readout->walker_heading;
  play.truck_at = readout->position;
  play.truck_turn = readout->rotation;
  play.truck_step_at = readout->step_position;
  play.truck_step_turn = readout->step_rotation;
  play.truck_forward = readout->forward;
  play.truck_velocity = readout->velocity;
  if (readout->tray) play.tray = gameplay::gold::TrayBox{readout->tray->size, readout->tray->centre};
  // The bound is the shell's array, so the readout must have at least as many wheels as
  // wheel_contacts has entries.
  for (std::size_t i = 0; i < play.wheel_contacts.size(); ++i) play.wheel_contacts[i] = readout->wheels[i].contact_point;
  if (readout->lap) {
    const game::race::Lap& lap = *readout->lap;
    // The current time is passed on only while a lap runs. Otherwise it is nullopt, not zero, and
    // the last and best laps still go through.
    play.lap = menus::shell::LapRecord{lap.running ? std::optional<double>(lap.time) : std::nullopt,
                                lap.last,
                                lap.best,
                                lap.laps,
                                lap.valid,
                                lap.last_valid};
    play.lap_timing = lap.running;
  }
  return play;
}

menus::shell::CarReadout car_readout(const game::drive::CarReadout& readout) {
  menus::shell::CarReadout car;
  car.speed = readout.speed;
  car.rpm = readout.rpm;
  car.gear = readout.gear;
  car.rev_limit = readout.rev_limit;
  car.throttle = readout.driver_throttle;
  car.brake = readout.driver_brake;
  car.abs = readout.abs;
  car.traction = readout.traction;
  car.drive_mode = readout.drive;
  car.four_wheel_drive = readout.four_wheel_drive;
  car.front_locked = readout.front_locked;
  car.rear_locked = readout.rear_locked;
  car.aired_down = readout.aired_down;
  car.descent = readout.descent;
  car.pitch = readout.pitch;
  car.roll = readout.roll;
  return car;
}

// The order matters: positions and the play update go in first, so the detector signal and the
// page's state are taken from a shell that has seen this frame. Both app.shell and view.play are
// dereferenced unchecked.
void shell_steps(App& app, SceneView& view, float dt) {
  menus::shell::Shell& shell = *app.shell;
  gameplay::play::PlayState& play = *view.play;
  shell.set_item_positions(gameplay::play::item_positions(play));

  // With player kind 2, or with no readout held, this is null. The shell's update then gets null
  // and the page gets no game part.
  const game::drive::CarReadout* readout =
      play.game.player_kind() != 2 && play.game.readout ? &*play.game.readout : nullptr;
  const menus::shell::PlayReadout game_readout = play_readout(readout);
  shell.play_update(readout ? &game_readout : nullptr);

  const std::optional<float> signal = shell.detector_signal();
  // A missing signal switches the detector sound off and sets its level to 0, so no old level is
  // left behind.
  if (play.sound) {
    play.sound->detector_on = signal.has_value();
    play.sound->detector_signal = signal.value_or(0.0f);
  }

  std::optional<menus::shell::PageGame> page;
  if (readout) page.emplace(menus::shell::PageGame{game_readout, car_readout(*readout)});
  if (const std::optional<std::string> state = menus::shell::ui_state_json(shell, page ? &*page : nullptr, dt)) {
    if (view.overlay) view.overlay->stream(*state);
    // At most one line per second of run time: after one at 12.4 the next waits for 13.4 or later,
    // and for a frame that has a state to send.
    if (app.options.trial && view.clocks.run >= view.clocks.told + 1.0f) {
      view.clocks.told = view.clocks.run;
      log::info(common::NATIVE_TARGET, "told at {:.1f}: {}", view.clocks.run, *state);
    }
  }

  // The save comes after the page's state was built, so a failure recorded here can reach the page
  // with a later frame's state at the earliest.
  if (const std::optional<std::string> text = shell.profile_text()) save_profile(app, *text);
}

void save_profile(App& app, std::string_view text) {
  const fs::path path = gameplay::profile::profile_path(app.options.trial);
  std::optional<std::string>& unsaved = app.shell->unsaved;
  // Set before the outcome is known, so the retry delay counts from the attempt itself and each
  // failed retry starts a new wait.
  app.save_tried = Clock::now();
  Expected<void, std::string> written = app.save_folder.ready_to_save();
  // The writer runs only when the folder is ready; otherwise the folder's own error is kept as the
  // reason.
  if (written) written = app.write_profile(path, text);
  if (!written) {
    std::string why = fmt::format("{}: {}", path_excerpt(path), written.error());
    // Logged once for each reason, whichever save fails: while it lasts,
    // play saves every few seconds and a failed save is tried again.
    const bool logged = unsaved == why;
    // The comparison has to come before this move, which overwrites the earlier reason in the
    // shell.
    unsaved = std::move(why);
    if (!logged) log::warn(common::NATIVE_TARGET, "{}", *unsaved);
  } else if (std::exchange(unsaved, std::nullopt)) {
    // The exchange clears the reason and returns the old one, so this is logged only for the first
    // save that works after a failure.
    log::info(common::NATIVE_TARGET, "{}: saved again", path_excerpt(path));
  }
}

void retry_failed_save(App& app, Clock::time_point now) {
  // A save tried at 10.0 s that failed is left alone at 12.9 s and tried again from 13.0 s.
  if (!app.shell || !app.shell->unsaved || now - app.save_tried < SAVE_RETRY) return;
  app.shell->profile_due = true;
  save_profile(app, app.shell->profile_text().value_or(""));
}

// Does not wait for SAVE_RETRY or need an earlier failure. It must run before last_save, which
// only reads the reason this save leaves.
void save_at_end(App& app) {
  if (!app.shell) return;
  app.shell->profile_due = true;
  save_profile(app, app.shell->profile_text().value_or(""));
}

common::RunResult last_save(const App& app) {
  if (!app.shell || !app.shell->unsaved) return {};
  // The saves write whole files, so one there now is the last that worked,
  // this run's or an earlier one's.
  std::error_code error;
  // The error_code overload reports failure without throwing. Only not_found counts as nothing on
  // disk: a dangling link, or a status that could not be read, counts as a profile being there.
  const bool on_disk =
      fs::symlink_status(gameplay::profile::profile_path(app.options.trial), error).type() != fs::file_type::not_found;
  return unexpected(fmt::format("the game could not save your progress ({}): {}", *app.shell->unsaved,
                                on_disk ? KEPT_AS_IT_WAS : NOTHING_SAVED));
}

void carry_out_requests(App& app, std::deque<menus::shell::ShellCommand> requests) {
  // Null without a view or a play state; requests that need play are then dropped silently. The
  // pointer holds for the whole loop because a map change is only noted here, not carried out.
  gameplay::play::PlayState* play = app.view && app.view->play ? &*app.view->play : nullptr;
  for (menus::shell::ShellCommand& request : requests) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          using Command = menus::shell::ShellCommand;
          if constexpr (std::is_same_v<R, Command::OpenMap>) {
            log::info(common::NATIVE_TARGET, "going to {}: {}", r.map, r.scene);
            // Without a choice the weather stays nullopt, which take_map_weather reads as a return
            // to the start weather.
            MapChange change{r.scene, std::nullopt, 0.0f, 0.0f};
            if (r.choice) change = MapChange{r.scene, std::string(r.choice->weather), r.choice->hour, r.choice->head_start};
            // There is one slot, so of two map requests in the same queue the later one wins.
            app.pending_map = PendingMapChange{std::move(change), Clock::now()};
          } else if constexpr (std::is_same_v<R, Command::Quit>) {
            app.quit = "quit from the menus";
          } else if constexpr (std::is_same_v<R, Command::GrabMouse>) {
            app.grab_requested = true;
          } else if constexpr (std::is_same_v<R, Command::Sleep>) {
            // Without a clock, sleeping changes nothing. With one, day 3 at hour 22 becomes day 4
            // at hour 6.5.
            if (app.options.clock) {
              app.options.clock->hour = WAKING_HOUR;
              app.options.clock->day += 1.0f;
            }
          } else if constexpr (std::is_same_v<R, Command::ShowNugget>) {
            if (play) gameplay::play::show_nugget(*play, app.view->renderer->renderer, r.record);
          } else if constexpr (std::is_same_v<R, Command::PlaceItem>) {
            if (play) gameplay::play::place_item(*play, r.record);
          } else if constexpr (std::is_same_v<R, Command::ShowDetector>) {
            if (play) {
              // Capped before the cast, so a kind of 300 arrives as 255.
              play->detector_place = static_cast<gameplay::play::DetectorPlace>(std::min<std::uint32_t>(r.kind, 255));
              const auto& p = r.pose;
              // The pose holds the position in 0 to 2 and the quaternion as x, y, z, w in 3 to 6.
              // The glm constructor takes w first, hence p[6] in front.
              play->detector_pose = gameplay::play::DetectorPose{{p[0], p[1], p[2]}, glm::quat(p[6], p[3], p[4], p[5])};
            }
          } else if constexpr (std::is_same_v<R, Command::PlayCue>) {
            if (play) sound::queue_cue(play->sound, r.cue);
          } else if constexpr (std::is_same_v<R, Command::Walk>) {
            if (play) scene::carry_out_walk(play->game);
          } else if constexpr (std::is_same_v<R, Command::PlaceTruck>) {
            if (play) scene::carry_out_place_truck(play->game, glm::vec3(r.x, r.y, r.z), r.heading);
          }
        },
        request.value);
  }
}

std::string readout_title(const std::string& readout, float fps) { return fmt::format("{}   |   {:.0f} fps", readout, fps); }

std::string rate_title(float fps, const render::RenderStats& stats) {
  // 2,340,000 of 51,000,000 triangles at 59.6 fps reads "60 fps | 2.34M tris of 51M".
  return fmt::format("Tarnwick | {:.0f} fps | {:.2f}M tris of {:.0f}M | {} clusters ({} sw)", fps,
                     static_cast<double>(stats.main_triangles) / 1'000'000.0,
                     static_cast<double>(stats.source_triangles) / 1'000'000.0, stats.main_clusters,
                     stats.main_software_clusters);
}

std::string_view no_page_help(menus::shell::Screen screen) {
  return screen == menus::shell::Screen::Title ? NO_PAGE_TITLE_HELP : NO_PAGE_PLAY_HELP;
}

std::string with_help(std::string_view title, std::string_view help) { return fmt::format("{}   |   {}", title, help); }

std::string pageless_title(std::string_view title, const menus::shell::Shell& shell) {
  const std::string helped = with_help(title, no_page_help(shell.screen));
  // with_help is used a second time with the warning in the title's place, giving warning, title,
  // help from left to right.
  return shell.unsaved ? with_help(menus::shell::unsaved_words(*shell.unsaved), helped) : helped;
}

std::optional<std::string> update_title(FrameClocks& clocks, float dt, const game::drive::CarReadout* readout,
                                        const std::function<render::RenderStats()>& stats) {
  std::optional<std::string> title;
  if (readout) {
    clocks.readout += dt;
    // The clock restarts at zero and drops the excess: with 0.016 s frames the title changes on
    // every seventh, at 0.112 s.
    if (clocks.readout > READOUT_PERIOD) {
      clocks.readout = 0.0f;
      // The rate is the one last measured, since this runs before the measurement below; it is 0
      // until the first period has passed.
      title = readout_title(game::drive::format_car_hud(*readout), clocks.fps);
    }
  }
  clocks.rate_time += dt;
  clocks.rate_frames += 1;
  if (clocks.rate_time > RATE_PERIOD) {
    const render::RenderStats figures = stats();
    // An average over the period, not the last frame's rate: 32 frames in 0.512 s give 62.5.
    clocks.fps = static_cast<float>(clocks.rate_frames) / clocks.rate_time;
    // With a readout the new rate is only stored, and the next readout title shows it.
    if (!readout) title = rate_title(clocks.fps, figures);
    clocks.rate_time = 0.0f;
    clocks.rate_frames = 0;
  }
  return title;
}

void swap_red_and_blue(std::vector<std::uint8_t>& pixels) {
  // Testing i + 3 keeps the loop within whole pixels: an empty buffer is left alone, and of 10
  // bytes the last two stay as they are. Green and alpha do not move.
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

void take_picture(SceneView& view, const fs::path& path, const render::sky::SkyLighting& sky, float dt) {
  const std::uint32_t width = view.config.width, height = view.config.height;
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("a trial's picture");
  desc.size = {width, height, 1};
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  desc.dimension = WGPUTextureDimension_2D;
  // The renderer draws into the surface's format, so the texture must share it; the byte order is
  // put right after reading back.
  desc.format = view.config.format;
  // CopySrc is what allows the pixels to be copied out after rendering.
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(view.context.device.get(), &desc));
  const auto target = webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), nullptr));
  view.renderer->renderer.render_frame(view.context, view.camera.camera, sky, target, width, height, dt,
                                       page_pass(view));

  auto pixels = headless::read_capture(view.context, texture, width, height);
  // A failed read becomes the same kind of result as a failed write, so one warning below covers
  // both.
  Expected<void, std::string> written = pixels ? Expected<void, std::string>() : unexpected(pixels.error());
  if (pixels) {
    // Only the BGRA formats need the swap for the RGBA picture; other formats are written in the
    // order they were read.
    if (view.config.format == WGPUTextureFormat_BGRA8Unorm || view.config.format == WGPUTextureFormat_BGRA8UnormSrgb) {
      swap_red_and_blue(*pixels);
    }
    written = headless::write_png(path, width, height, *pixels);
  }
  if (written) {
    log::info(common::NATIVE_TARGET, "a picture: {}", path_excerpt(path));
  } else {
    log::warn(common::NATIVE_TARGET, "{}: {}", path_excerpt(path), written.error());
  }
}

}  // namespace tarnwick::viewer::app
