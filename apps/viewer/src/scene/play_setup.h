#pragma once
// Play for the shown scene when the options ask for it: the gameplay files
// (the scene's own, or those of the --game folder), the scene's collision
// made ready (read from the file for a streamed scene), the play state
// started, the actors' lamps found, and what went missing logged. A scene
// that can't be played is still shown: nothing here ends the app.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "play.h"
#include "scene_open.h"
#include "tarnwick/asset/collision.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/renderer.h"

namespace tarnwick::viewer::scene {

// What the game needs of the options and the scene.
struct PlayInputs {
  std::vector<asset::GameplayFile> gameplay;
  std::optional<asset::SceneCollision> collision;
};

// The gameplay files and the collision, each problem logged; none (play
// off) without --play, --game or --world, when the --game folder can't be
// read, or when there is no gameplay.
std::optional<PlayInputs> play_inputs(const options::ViewerOptions& options, const OpenedScene& opened);

// The streamed scene's collision, read from its file: every block inflated
// to its expected size, then the shapes decoded.
Expected<asset::SceneCollision, std::string> read_streamed_collision(const std::filesystem::path& file,
                                                                     const asset::SceneIndex& index);

// The play state of the shown scene, or none with the reasons logged.
std::optional<gameplay::play::PlayState> set_up_play(const options::ViewerOptions& options, const OpenedScene& opened,
                                           render::Renderer& renderer);
// The same from inputs already read.
std::optional<gameplay::play::PlayState> start_play(const options::ViewerOptions& options, const PlayInputs& inputs,
                                                    const OpenedScene& opened, render::Renderer& renderer);

// Appends (prefix + name, text) for every file below `folder` that reads as
// UTF-8 text, entries in byte order of their names, subfolders (not links
// to them) read the same way with "name/" after the prefix; files that
// can't be read are skipped, with a warning unless they only are not UTF-8
// (a FIFO, a device or an oversize file is never waited on or read whole).
// A folder that can't be listed is the error.
Expected<void, std::string> read_game_folder(const std::filesystem::path& folder, const std::string& prefix,
                                             std::vector<asset::GameplayFile>& files);

// Logs each of the play frame's messages on its own line: problems at
// error level, the others at info.
void log_play_messages(std::vector<gameplay::play::LogEntry> messages);

// The menus' request to walk: out of the truck while driving, back in
// (within 5.2 m) while on foot; logs "driver: " and what came of it.
void carry_out_walk(game::play::Game& game);

// The menus' request to put the truck where the profile says it was left:
// placed there when the player has the truck; logs the place either way.
void carry_out_place_truck(game::play::Game& game, glm::vec3 position, float heading_degrees);

// The actors' lamps among their instances: instances whose material glows
// (an emissive value above 0), behind when their mesh's quantisation
// origin lies at z above 1 (towards a truck's rear), else in front.
struct Lamps {
  std::vector<std::uint32_t> behind;
  std::vector<std::uint32_t> in_front;
};
Lamps find_lamps(const game::play::Game& game, const asset::SceneIndex& index);

}  // namespace tarnwick::viewer::scene
