/*
 * Carries the window's events into the App and runs its frame, on top of small functions for the
 * fly camera, the day clock, script reloading and the choice of which frames to draw. Event
 * handlers mostly record state, such as held keys, the cursor and the controls of the play, and
 * `App::frame` uses it at the next redraw. A frame settles its time step and sky, moves the
 * camera, hands page messages and devices to the input, steps the menus and the play, and then
 * draws. Quitting, grabbing the mouse and changing the map come last, when the frame is done with
 * the view.
 */
#include "frame.h"

#include "tarnwick/script/host.h"

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include <cmath>
#include <span>
#include <system_error>
#include <type_traits>

#include "app.h"
#include "capture.h"
#include "files.h"
#include "loading.h"
#include "menu_input.h"
#include "page_loader.h"
#include "play_setup.h"
#include "program.h"
#include "requests.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/rain/mod.h"
#include "timelines.h"
#include "tarnwick/base/log.h"
#include "ui_messages.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::app {

namespace fs = std::filesystem;
using game::input::InputDevice;

namespace {

// A name that has no key code counts as not held.
bool held_key(const std::unordered_set<devices::KeyCode>& held, std::string_view name) {
  const std::optional<devices::KeyCode> key = devices::key_of_name(name);
  return key && held.contains(*key);
}

// Gives 1, -1 or 0; holding both keys cancels out.
float pair(const std::unordered_set<devices::KeyCode>& held, std::string_view plus, std::string_view minus) {
  return (held_key(held, plus) ? 1.0f : 0.0f) - (held_key(held, minus) ? 1.0f : 0.0f);
}

// A standing clock made by the day-clock key when none runs.
constexpr float KEY_CLOCK_DAY = 172.0f;
constexpr float KEY_CLOCK_HOUR = 10.0f;
constexpr float KEY_CLOCK_LATITUDE = 38.0f;

constexpr float DARK_SHARE = 0.05f;

// What the enter hold without the menus reads of the last frame's play.
std::optional<menus::shell::BoardingView> boarding_view(const gameplay::play::PlayState& play, bool camera_flies) {
  if (camera_flies || !play.game.readout) return std::nullopt;
  const game::drive::CarReadout& r = *play.game.readout;
  return menus::shell::BoardingView{r.on_foot, r.walker_position, r.position, glm::length(r.velocity)};
}

}  // namespace

FlyKeys fly_keys(const std::unordered_set<devices::KeyCode>& held) {
  return FlyKeys{pair(held, FLY_KEYS[0], FLY_KEYS[1]), pair(held, FLY_KEYS[2], FLY_KEYS[3]),
                 pair(held, FLY_KEYS[4], FLY_KEYS[5]), held_key(held, FLY_KEYS[6])};
}

// At zero yaw and pitch, forward is (0, 0, -1) and right is (1, 0, 0); a positive yaw turns
// towards -X. The up keys follow the world's vertical however the camera is pitched.
void fly(FlyCamera& fly, glm::vec2 look, const FlyKeys& keys, float dt) {
  render::Camera& camera = fly.camera;
  camera.yaw += look.x;
  // The limit is just short of a quarter turn (about 1.571), so the camera never looks straight up
  // or down.
  camera.pitch = std::clamp(camera.pitch + look.y, -FLY_PITCH_LIMIT, FLY_PITCH_LIMIT);
  const float sy = std::sin(camera.yaw), cy = std::cos(camera.yaw);
  const float sp = std::sin(camera.pitch), cp = std::cos(camera.pitch);
  const glm::vec3 forward(-sy * cp, sp, -cy * cp);
  const glm::vec3 right(cy, 0.0f, -sy);
  const glm::vec3 target =
      (keys.forward * forward + keys.right * right + glm::vec3(0.0f, keys.up, 0.0f)) * fly.speed * (keys.fast ? FLY_FAST : 1.0f);
  // The exponential makes the easing independent of the frame rate: a step of 0.1 s closes 1 -
  // e^-1, about 63% of the gap, and two steps of 0.05 s close the same share.
  fly.velocity += (target - fly.velocity) * (1.0f - std::exp(-FLY_EASING * dt));
  camera.position += fly.velocity * dt;
}

void step_hour(std::optional<options::TimeOfDay>& clock, const render::sky::SkyLighting& fixed_sky) {
  if (clock) {
    clock->hour += 1.0f;
  } else {
    // The press that makes the clock adds no hour: it shows 10:00, and the next press 11:00.
    clock = options::TimeOfDay{fixed_sky, KEY_CLOCK_DAY, KEY_CLOCK_HOUR, KEY_CLOCK_LATITUDE, 0.0f, 0.0f};
  }
  // An hour of 23.5 becomes 24.5 above, which is one whole day here and leaves 0.5.
  const float days = std::floor(clock->hour / 24.0f);
  clock->hour -= 24.0f * days;
  // Days count from 1, so the wrap is done from 0: day 365 plus one gives fmod(365, 365) = 0,
  // which is day 1 again. `fmod` keeps the sign of its input, hence the correction for a negative
  // result.
  float day = std::fmod(clock->day - 1.0f + days, 365.0f);
  if (day < 0.0f) day += 365.0f;
  clock->day = day + 1.0f;
  // Rounded down first, as the format alone would show 13.7 as 14:00.
  log::info(common::NATIVE_TARGET, "time {:.0f}:00", std::floor(clock->hour));
}

FrameSky frame_sky(std::optional<options::TimeOfDay>& clock, const render::sky::SkyLighting& fixed_sky, bool night_eyes,
                   float dt) {
  // `advance` moves the clock itself, so this belongs once in a frame. Both illuminances come from
  // the sky before the night adjustment, which therefore can't sway `is_dark`.
  const render::sky::SkyLighting sky = clock ? clock->advance(dt) : fixed_sky;
  return FrameSky{headless::night_adjusted(sky, night_eyes), sky.sun_illuminance, sky.daylight_illuminance};
}

// With a daylight of 1000 the scene is dark below 50. With no daylight the light is compared with
// a twentieth of itself, so a light of zero or more never counts as dark.
bool is_dark(float light, float daylight) { return light < DARK_SHARE * (daylight > 0.0f ? daylight : light); }

std::vector<ChangedScript> changed_scripts(std::vector<WatchedScript>& scripts) {
  std::vector<ChangedScript> changed;
  for (WatchedScript& script : scripts) {
    std::error_code error;
    // With an error code a missing file does not throw. Its old time is kept, so it is looked at
    // again on the next call.
    const fs::file_time_type modified = fs::last_write_time(script.path, error);
    if (error) continue;
    if (script.modified == modified) continue;
    script.modified = modified;
    auto text = common::files::read_text(script.path, common::files::GAMEPLAY_LIMIT);
    if (!text) {
      log::error(common::NATIVE_TARGET, "{}: {}", path_excerpt(script.path), text.error());
      continue;
    }
    changed.push_back(ChangedScript{script.name, script.path, std::move(*text)});
  }
  return changed;
}

// ---- The window's events ------------------------------------------------------

void App::window_event(const WindowEvent& event, EventLoop& loop) {
  // An event type without a branch still compiles and does nothing, so a new member of
  // `WindowEvent` needs its own branch here.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Resized>) {
          // Sized back at once: nothing is laid out or made at that size.
          if (keep_window(*this, e.width, e.height)) return;
          if (loading && loading->overlay) loading->overlay->set_bounds(*loading->window);
          if (starting && starting->overlay) starting->overlay->set_bounds(*starting->window);
          // A zero width or height is passed over, because a surface can't be configured with it.
          if (view && e.width > 0 && e.height > 0) {
            (void)fit_frames(*view, options, e.width, e.height, window->scale_factor());
            // During a map change the device is the making thread's: the
            // change's end configures the new size.
            if (view->surface && !changing) {
              devices::configure_surface(view->surface->get(), view->context.device.get(), view->config);
            }
          }
        } else if constexpr (std::is_same_v<E, CloseRequested>) {
          close_requested(loop, e.why);
        } else if constexpr (std::is_same_v<E, Focused>) {
          if (!e.focused) {
            // The releases of keys held now will go to another window. Without this the camera
            // would fly on and the play's controls would stay pressed.
            held.clear();
            if (view && view->play) {
              view->play->input.clear_values();
              view->play->input.clear_pressed();
            }
          }
        } else if constexpr (std::is_same_v<E, KeyInput>) {
          key_input(e);
        } else if constexpr (std::is_same_v<E, CursorMoved>) {
          cursor = glm::dvec2(e.x, e.y);
          // Only the flag is reset here; the frame sends the page the latest position, so many
          // motions between two frames cost one message.
          if (pointer.moved_to(cursor)) pointer_move_sent = false;
        } else if constexpr (std::is_same_v<E, MouseInput>) {
          mouse_input(e);
        } else if constexpr (std::is_same_v<E, RedrawRequested>) {
          frame(loop);
        }
      },
      event);
}

void App::close_requested(EventLoop& loop, const std::string& why) {
  // The save comes before the exit, while the loop and the view are still up.
  save_at_end(*this);
  loop.exit(why);
}

void App::key_input(const KeyInput& key) {
  const std::string_view name = devices::key_name(key.key);
  gameplay::play::PlayState* play = view && view->play ? &*view->play : nullptr;
  // The fly, weather and hour keys act on the scene the player sees: not on
  // one a map change is leaving, nor before the first is up.
  const bool shown = view && !changing && !pending_map;
  // Repeats are kept out so that holding KeyV flips the flying mode once and not over and over.
  if (play && !key.repeat) {
    play->input.set_control(InputDevice::Key, name, key.pressed ? 1.0f : 0.0f);
    if (shown && key.pressed && name == "KeyV" && play->game.player_kind() != 2) {
      play->game.flying = !play->game.flying;
      log::info(common::NATIVE_TARGET, "{}", play->game.flying ? "flying" : "playing");
    }
  }
  // Releases are recorded with or without a play, since the fly camera reads `held` in both cases.
  if (!key.pressed) {
    held.erase(key.key);
    return;
  }
  held.insert(key.key);
  // Worked out after KeyV was handled, so it reflects the new mode. While the player plays, KeyC
  // and KeyT are left to the play's controls; otherwise they act on the scene, and again on each
  // repeat, as nothing here filters those.
  const bool playing = play && play->game.player_kind() != 2 && !play->game.flying;
  if (name == "Escape") {
    grab_mouse(*this, false);
  } else if (name == "KeyC" && shown && !playing) {
    next_weather(*this);
  } else if (name == "KeyT" && shown && !playing) {
    step_hour(options.clock, options.sky);
  }
}

void App::mouse_input(const MouseInput& input) {
  const std::optional<std::string_view> name = devices::button_name(input.button);
  // The play gets buttons only while the mouse is grabbed. Otherwise the left button, press and
  // release alike, goes to the page if there is one.
  if (view && view->play && name && mouse_grabbed) {
    view->play->input.set_control(InputDevice::Mouse, *name, input.pressed ? 1.0f : 0.0f);
  }
  if (input.button != devices::MouseButton::Left) return;
  if (view && view->overlay && !mouse_grabbed) {
    const glm::dvec2 at = page_point(*view, *window, cursor);
    pointer.told(cursor);
    view->overlay->pointer(input.pressed ? "down" : "up", at.x, at.y, window->scale_factor());
    return;
  }
  // With a web view the page asks for the mouse itself.
  if (input.pressed && (!view || !view->overlay)) grab_mouse(*this, true);
}

// ---- The frame ----------------------------------------------------------------

std::optional<float> drawn_time(FrameClocks& clocks, bool trial, bool picture, float dt) {
  clocks.undrawn_time += dt;
  if (trial && !picture && clocks.run >= TRIAL_DRAWN_START && ++clocks.undrawn < TRIAL_DRAWS_ONE_IN) return std::nullopt;
  const float time = clocks.undrawn_time;
  clocks.undrawn = 0;
  clocks.undrawn_time = 0.0f;
  return time;
}

void App::frame(EventLoop& loop) {
  // During a map change the loading screen stands in for the frames, which
  // would need the device.
  if (suspended || changing) return;
  FrameSky sky{options.sky, options.sky.sun_illuminance, options.sky.daylight_illuminance};
  if (view) {
    SceneView& v = *view;
    render::Renderer& renderer = v.renderer->renderer;
    if (v.renderer->loader) scene::pump_page_requests(*v.renderer->loader, renderer);

    const Clock::time_point now = Clock::now();
    // A frame mark at or ahead of the present gives a step of 0, never a negative one.
    const float measured = now > v.clocks.frame ? std::chrono::duration<float>(now - v.clocks.frame).count() : 0.0f;
    v.clocks.frame = now;
    // A trial's taps, shots and quits fall on the same frame, and find the
    // same scene there, however fast the machine draws.
    const float dt = options.trial ? headless::FRAME_STEP : measured;

    sky = frame_sky(options.clock, options.sky, options.night_eyes, dt);
    if (v.bobbing) v.bobbing->update(renderer, dt);

    gameplay::play::PlayState* play = v.play ? &*v.play : nullptr;
    // The camera is free when there is no play, for player kind 2, and while KeyV has the play
    // flying.
    const bool camera_flies = !play || play->game.player_kind() == 2 || play->game.flying;
    if (camera_flies) fly(v.camera, look, fly_keys(held), dt);
    // Cleared whether or not the camera flew: a look must not be applied twice, and one gathered
    // during play must not swing the camera when flying starts.
    look = glm::vec2(0.0f);

    std::vector<std::string> messages;
    if (v.overlay) {
      v.overlay->pump();
      messages = v.overlay->take_messages();
    }
    if (!pointer_move_sent && !mouse_grabbed) {
      // The flag is set even without a page, so a move is dropped then and not kept for later.
      pointer_move_sent = true;
      if (v.overlay) {
        const glm::dvec2 at = page_point(v, *window, cursor);
        pointer.told(cursor);
        v.overlay->pointer("move", at.x, at.y, window->scale_factor());
      }
    }

    if (play) {
      // Counted in the frame's own step, so the files are looked at every half second of run time
      // and not on every frame.
      v.clocks.reload += dt;
      if (v.clocks.reload >= SCRIPT_RELOAD_PERIOD) {
        v.clocks.reload = 0.0f;
        for (const ChangedScript& script : changed_scripts(v.scripts)) {
          // A script that does not build leaves the running one in place.
          auto built = script::host::build_script_host(*play->game.script_host.borrow(), script.name, script.text);
          if (built) {
            log::info(common::NATIVE_TARGET, "reloaded {}", path_excerpt(script.path));
          } else {
            log::error(common::NATIVE_TARGET, "{}", built.error().text);
          }
        }
      }
      // Set before the play is stepped, so the lamps follow this frame's sky.
      play->lamps_on = is_dark(sky.light, sky.daylight);

      // Handled before the menus and the play read the input, so a press on the page counts in the
      // same frame.
      for (const std::string& message : messages) {
        if (shell) {
          menus::shell::handle_page_message(*shell, message, play->input);
        } else {
          menus::shell::handle_key_message(message, play->input);
        }
      }

      // The automation's timelines run on this clock.
      const float before = v.clocks.run;
      v.clocks.run += dt;
      const bool tap_down = run_automation(*this, v, *play, before);

      // A tap holding a control keeps the real pads out.
      if (!options.trial && !tap_down) {
        if (gamepads) gamepads->read_into(play->input);
        if (controllers) (void)devices::sony::poll_controllers(*controllers, play->input, dt);
      }

      std::vector<gameplay::play::LogEntry> played;
      if (shell) {
        // One owner for each key: what the flying camera reads is no menu key.
        const std::span<const std::string_view> taken =
            camera_flies ? std::span<const std::string_view>(FLY_KEYS) : std::span<const std::string_view>();
        // The menus decide whether the play moves at all: on a hold neither call below is made,
        // and `played` stays empty.
        const menus::shell::MenuFrame menus = menus::shell::menu_input(*shell, play->input, dt, taken, v.overlay != nullptr);
        if (menus.run == menus::shell::MenuRun::Play) {
          played = gameplay::play::play_frame(*play, renderer, v.camera.camera, dt);
        } else if (menus.run == menus::shell::MenuRun::Orbit) {
          played = gameplay::play::play_frame_with_mouse(*play, renderer, v.camera.camera, dt, menus.number);
        }
        if (menus.run == menus::shell::MenuRun::Hold && play->sound) {
          // The ambience and the detector's tone go on under the menus.
          play->sound->play_surface_cues(nullptr, 0, 0.0f, renderer.weather().current.wind_speed,
                                         renderer.rain_state().rate, dt);
        }
      } else {
        // Judged on the readout the last frame left, before the play is stepped; the walk itself
        // is carried out after the step.
        const bool walk = menus::shell::bare_boarding(v.boarding, play->input, boarding_view(*play, camera_flies), dt);
        played = gameplay::play::play_frame(*play, renderer, v.camera.camera, dt);
        if (walk) scene::carry_out_walk(play->game);
      }
      scene::log_play_messages(std::move(played));

      if (shell) {
        shell_steps(*this, v, dt);
        // The list is emptied before its requests are carried out, so one added meanwhile waits in
        // the new list and does not disturb the one being gone through.
        carry_out_requests(*this, std::exchange(shell->commands, {}));
      }
    }

    const game::drive::CarReadout* readout = play && play->game.readout ? &*play->game.readout : nullptr;
    // Uses the measured time even in a trial, whose fixed step says nothing of the machine's real
    // speed.
    if (auto title = update_title(v.clocks, measured, readout, [&] { return renderer.stats(); })) {
      if (shell && !v.overlay) title = pageless_title(*title, *shell);
      // While a title is held, the new one is dropped, and the next that `update_title` gives
      // after that time is shown.
      if (!v.title_held || Clock::now() >= *v.title_held) window->set_title(*title);
    }

    const std::optional<float> drawn = drawn_time(v.clocks, options.trial.has_value(), v.picture.has_value(), dt);
    const float drawn_dt = drawn.value_or(0.0f);
    if (!drawn) {
      // Left undrawn: its time goes to the next frame drawn.
    } else if (v.picture) {
      // Taken out before use, so one request makes one picture. Such a frame is not drawn to the
      // window as well.
      const fs::path path = std::move(*v.picture);
      v.picture.reset();
      take_picture(v, path, sky.sky, drawn_dt);
    } else if (v.surface && window_within_budget(*this)) {
      WGPUSurfaceTexture frame = WGPU_SURFACE_TEXTURE_INIT;
      wgpuSurfaceGetCurrentTexture(v.surface->get(), &frame);
      // Adopted before the status is looked at, so the texture is released in each of the cases
      // below.
      const webgpu::Texture texture = webgpu::Texture::adopt(frame.texture);
      switch (frame.status) {
        case WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal:
        case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal: {
          const auto target = webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), nullptr));
          // A first start's first frame waits for its last shaders: the
          // loading screen goes on counting them meanwhile (told at least once).
          const bool counted = renderer.compiling();
          if (counted) {
            v.context.compile_progress = [&](std::uint32_t done, std::uint32_t total) {
              show_compile_progress(*window, v.overlay.get(), shell ? menus::shell::loading_state_json(*shell) : "",
                                    done, total);
            };
          }
          renderer.render_frame(v.context, v.camera.camera, sky.sky, target, v.config.width, v.config.height,
                                drawn_dt, page_pass(v));
          // The callback refers to locals of this frame, and the context outlives them, so it must
          // be gone before they are.
          v.context.compile_progress = nullptr;
          wgpuSurfacePresent(v.surface->get());
          // The backdrop comes down only once a picture has been presented, which leaves no empty
          // window between the two.
          if (std::exchange(v.backdrop_up, false)) window->set_backdrop(std::nullopt);
          // The count stays on the page until a picture is there to replace it.
          const bool was_loading = std::exchange(v.loading_on_page, false);
          if (counted || was_loading) {
            // The page shows the loading screen: the menus' state goes to it again.
            if (v.overlay) v.overlay->eval(menus::overlay::status_script("null"));
            if (shell) shell->last_screen = menus::shell::NO_SCREEN;
          }
          break;
        }
        case WGPUSurfaceGetCurrentTextureStatus_Outdated:
        case WGPUSurfaceGetCurrentTextureStatus_Lost:
          // The surface no longer fits the window or is gone. It is configured anew, nothing is
          // shown this time, and the next redraw tries again.
          devices::configure_surface(v.surface->get(), v.context.device.get(), v.config);
          break;
        default:
          break;
      }
    }
  }

  if (quit) {
    // As a close does: a failed save before it may work now, and what the
    // run ends with says how the last one went.
    save_at_end(*this);
    loop.exit(*quit);
    return;
  }
  // The release comes second, so a grab asked for while the menus are not in play is undone in the
  // same frame.
  if (std::exchange(grab_requested, false)) grab_mouse(*this, true);
  if (mouse_grabbed && shell && !shell->playing()) grab_mouse(*this, false);
  if (pending_map && Clock::now() - pending_map->asked > SCENE_DELAY) {
    // Moved out and cleared before the switch, so a change that fails is reported once and not
    // tried again on each frame.
    const PendingMapChange pending = std::move(*pending_map);
    pending_map.reset();
    if (auto switched = switch_map(*this, pending.change); !switched) {
      log::error(common::NATIVE_TARGET, "{}", switched.error());
      tell_failed_change(*this, pending.change, switched.error());
    }
  }
  // The pending redraw keeps `pump` from waiting, which is what makes frames follow one another.
  // During a map change none is asked for here, so the loop can wait for events.
  if (view && !changing) window->request_redraw();
}

}  // namespace tarnwick::viewer::app
