#pragma once
// The frame's steps between the menus and the window: the shell's steps
// after play (placed items, its per-frame update, the detector, the state
// for the page, the profile), the menus' requests carried out, the window
// title, and the pictures taken in place of presenting.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "hud_state.h"
#include "program.h"
#include "shell.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/render/renderer.h"

namespace tarnwick::viewer::app {

class App;
struct SceneView;
struct FrameClocks;

// How often the title shows the car readout and the frame rate.
inline constexpr float READOUT_PERIOD = 0.1f;
inline constexpr float RATE_PERIOD = 0.5f;
// The hour a night's sleep ends at.
inline constexpr float WAKING_HOUR = 6.5f;

// What the shell reads of the game and the truck's instruments, from the
// game's car readout (none while the game has no player).
menus::shell::PlayReadout play_readout(const game::drive::CarReadout* readout);
menus::shell::CarReadout car_readout(const game::drive::CarReadout& readout);

// The shell's steps after the play frame; only with a shell and a play
// state.
void shell_steps(App& app, SceneView& view, float dt);

// Writes the profile's text with the App's writer, into the save folder the
// App holds (SaveFolder::ready_to_save). Every save goes through here: the
// regular ones of play, the retries and the run's last. A failure is kept as
// the shell's `unsaved`, which the page and the title tell the player, until
// a save works again (logged "PATH: saved again"); it is logged ("PATH:
// ERROR") when the saves begin to fail and whenever the reason changes, not
// for every save that fails as the one before did. Only with a shell.
void save_profile(App& app, std::string_view text);

// How long after a save that failed it is tried again, while the progress
// is unsaved: on every screen, the menus' too, where nothing else saves
// until the screen changes.
inline constexpr std::chrono::seconds SAVE_RETRY{3};

// Saves the profile again when the last save failed and SAVE_RETRY has
// passed since it was tried. Called on every pass of the loop, frames or
// not (a map change runs none while its renderer is made).
void retry_failed_save(App& app, Clock::time_point now);

// The run's last save, as it ends: by a close, or by a quit from the menus
// or the automation. Only with a shell.
void save_at_end(App& app);

// How the run's error ends when its last save failed, by what the player
// has on disk: a profile saved before (this run or earlier), or none, a
// new player's.
inline constexpr std::string_view KEPT_AS_IT_WAS = "what was saved before is kept as it was";
inline constexpr std::string_view NOTHING_SAVED = "nothing has been saved, so the next game begins as a new one";

// What the run ends with: its error when the last save of the profile
// failed, as the player's progress since the save before is lost.
common::RunResult last_save(const App& app);

// Carries out the requests in order; a map change is kept for the end of a
// later frame.
void carry_out_requests(App& app, std::deque<menus::shell::ShellCommand> requests);

// "{readout}   |   {fps} fps".
std::string readout_title(const std::string& readout, float fps);
// "Tarnwick | {fps} fps | {M}M tris of {M}M | {n} clusters ({n} sw)".
std::string rate_title(float fps, const render::RenderStats& stats);

// Without the menus' page the title says, after its own words, how to play
// and how to quit: on the title screen, then in play.
inline constexpr std::string_view NO_PAGE_TITLE_HELP = "no menus: Return starts, close the window to quit";
inline constexpr std::string_view NO_PAGE_PLAY_HELP =
    "no menus: W A S D drive, hold Return to get out or back in, V flies, close the window to quit";
std::string_view no_page_help(menus::shell::Screen screen);
// "{title}   |   {help}".
std::string with_help(std::string_view title, std::string_view help);
// A title of the frame as the player sees it without the page: the help
// after it and, while the saves fail, what the page would show before it.
std::string pageless_title(std::string_view title, const menus::shell::Shell& shell);

// The title's clocks moved on by one frame; the new title when one is due.
// `readout` is the game's car readout when it holds one (the title then
// never shows the renderer's line); `stats` is asked only when the frame
// rate is due.
std::optional<std::string> update_title(FrameClocks& clocks, float dt, const game::drive::CarReadout* readout,
                                        const std::function<render::RenderStats()>& stats);

// Swaps the first and third byte of every pixel: BGRA rows to RGBA.
void swap_red_and_blue(std::vector<std::uint8_t>& pixels);

// Renders the frame into a texture of the surface's size and format and
// writes it as an RGBA PNG; logs "a picture: PATH" or the failure.
void take_picture(SceneView& view, const std::filesystem::path& path, const render::sky::SkyLighting& sky, float dt);

}  // namespace tarnwick::viewer::app
