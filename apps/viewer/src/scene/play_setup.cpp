/*
 * Gathers what play needs, starts the play state and carries out a few requests on the running
 * game. Gameplay comes from a folder or from the scene, and collision from the opened scene or,
 * for a streamed one, block by block from its file. Missing gameplay turns play off, while missing
 * collision is only logged and play starts without it. Inputs are read before the start, and the
 * lamps are looked up after it, because they are found through the actors the started game has
 * placed. Failures end in the log and an empty result, so the caller can go on showing the scene.
 */
#include "play_setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "files.h"
#include "nugget.h"
#include "program.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/game/boarding.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::scene {

namespace fs = std::filesystem;

// Every level of the recursion appends to the same list, and the prefix carries the path so far: a
// folder with "b.txt" and "a/c.txt" gives "a/c.txt", then "b.txt". An error leaves the files read
// until then in the list, so the caller must discard it.
Expected<void, std::string> read_game_folder(const fs::path& folder, const std::string& prefix,
                                             std::vector<asset::GameplayFile>& files) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return unexpected(error.message());
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& entry : listing) entries.push_back(entry);
  // The directory iterator promises no order, so the names are sorted to give the same list on
  // every run. The comparison is by bytes, which puts "Zoo" before "ant".
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& entry : entries) {
    const std::string name = prefix + entry.path().filename().string();
    // The code itself is not looked at: when the status can't be had, the type isn't a directory,
    // and the entry goes on to the read below, which reports its own failure.
    std::error_code kind_error;
    // A link to a folder is not followed: it is read as a file, which fails.
    if (entry.symlink_status(kind_error).type() == fs::file_type::directory) {
      // A subfolder that can't be listed fails the whole read, unlike a single file, which is only
      // skipped.
      if (auto inner = read_game_folder(entry.path(), name + "/", files); !inner) return inner;
      continue;
    }
    auto text = common::files::read_text(entry.path(), common::files::GAMEPLAY_LIMIT);
    if (text) {
      files.push_back(asset::GameplayFile{name, std::move(*text)});
    } else if (text.error() != common::files::NOT_UTF8) {
      // Pictures and other binary files are no gameplay and pass quietly;
      // a file that can't be read at all is worth a word.
      log::warn(common::NATIVE_TARGET, "{}: {}", path_excerpt(entry.path()), text.error());
    }
  }
  return {};
}

Expected<asset::SceneCollision, std::string> read_streamed_collision(const fs::path& file,
                                                                     const asset::SceneIndex& index) {
  if (!index.collision) return unexpected(std::string("the scene has no collision section"));
  const asset::CollisionTables& tables = *index.collision;
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected(fmt::format("{}: can't be opened", path_excerpt(file)));
  const std::vector<asset::collision::BlockRange> ranges = asset::collision::block_ranges(tables);
  const std::vector<std::uint64_t> sizes = asset::collision::expected_sizes(tables);
  std::vector<asset::Bytes> blocks;
  std::error_code size_error;
  const std::uint64_t length = fs::file_size(file, size_error);
  if (size_error) return unexpected(fmt::format("{}: {}", path_excerpt(file), size_error.message()));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // A block is checked against the file's length before memory is asked for it.
    const std::uint64_t at = index.data_start + ranges[i].offset;
    // The first test catches a sum that wrapped around, and the second keeps the subtraction in
    // the third from wrapping. With data from byte 100, a block at offset 50 and a file of 400
    // bytes, 250 bytes are left, so a block of 300 is refused.
    if (at < index.data_start || at > length || ranges[i].length > length - at)
      return unexpected(fmt::format("{}: collision block {} lies past the file's end", path_excerpt(file), i));
    asset::Bytes block(ranges[i].length, 0);
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!in) return unexpected(fmt::format("{}: failed to fill whole buffer", path_excerpt(file)));
    // Sizes are matched to blocks by position; a block beyond the end of that list is passed an
    // expected size of 0.
    auto inflated = asset::collision::inflate_block(block, i < sizes.size() ? sizes[i] : 0);
    if (!inflated) return unexpected(fmt::format("{}: {}", path_excerpt(file), inflated.error().message()));
    blocks.push_back(std::move(*inflated));
  }
  auto decoded = asset::collision::decode_shapes(tables, blocks);
  if (!decoded) return unexpected(fmt::format("{}: {}", path_excerpt(file), decoded.error().message()));
  return std::move(*decoded);
}

std::optional<PlayInputs> play_inputs(const options::ViewerOptions& options, const OpenedScene& opened) {
  if (!options.play) return std::nullopt;
  PlayInputs inputs;
  if (options.game) {
    if (auto read = read_game_folder(*options.game, "", inputs.gameplay); !read) {
      log::error(common::NATIVE_TARGET, "--game {}: {}", path_excerpt(*options.game), read.error());
      return std::nullopt;
    }
  } else {
    inputs.gameplay = opened.index().gameplay_files;
  }
  // This comes before the scene's slot table is added, so a folder without any readable text
  // counts as no gameplay, even if the scene has a table.
  if (inputs.gameplay.empty()) {
    log::warn(common::NATIVE_TARGET, "--play: this scene has no gameplay, so there is nothing to play");
    return std::nullopt;
  }
  if (options.game) {
    // The nugget slots were joined onto the scene: the folder's gameplay
    // keeps the scene's table of them unless it brings its own.
    const auto is_table = [](const asset::GameplayFile& f) { return f.name == gameplay::nugget::SLOT_TABLE_NAME; };
    // The table is matched by its full name, prefix included, and is copied only when the scene
    // has one and the folder has none, so the folder's own table is never doubled or overridden.
    const auto& scene_files = opened.index().gameplay_files;
    const auto table = std::find_if(scene_files.begin(), scene_files.end(), is_table);
    if (table != scene_files.end() && std::none_of(inputs.gameplay.begin(), inputs.gameplay.end(), is_table))
      inputs.gameplay.push_back(*table);
  }

  // A scene opened whole already holds its shapes; a streamed one has only the tables in its
  // index, so its blocks are read from the file named in the options.
  if (const auto* whole = std::get_if<asset::SceneFile>(&opened.scene)) {
    inputs.collision = whole->collision_shapes;
  } else if (opened.index().collision) {
    auto read = read_streamed_collision(options.scene, opened.index());
    if (read) {
      inputs.collision = std::move(*read);
    } else {
      log::error(common::NATIVE_TARGET, "the scene's collision can't be read: {}", read.error());
    }
  }
  // After a failed read this line follows the error above. The inputs are still returned, and
  // start_play then passes a null collision.
  if (!inputs.collision) log::warn(common::NATIVE_TARGET, "this scene has no collision: rebake it to walk on it");
  return inputs;
}

// Instances or materials outside the index's tables are skipped, so a piece that doesn't match the
// scene can't be read out of bounds. The order is that of the actors and their pieces.
Lamps find_lamps(const game::play::Game& game, const asset::SceneIndex& index) {
  Lamps lamps;
  for (const game::play::PlacedActor& actor : game.placed) {
    for (const game::play::Piece& piece : actor.pieces) {
      if (piece.instance >= index.instances.size()) continue;
      const asset::Instance& instance = index.instances[piece.instance];
      if (instance.material >= index.materials.size()) continue;
      const auto& emissive = index.materials[instance.material].emissive;
      // One channel above 0 is enough: 0, 0, 0.2 glows, while 0, 0, 0 does not.
      if (!std::any_of(emissive.begin(), emissive.end(), [](float e) { return e > 0.0f; })) continue;
      // An origin at 1.4 counts as behind and one at exactly 1.0 as in front. A mesh outside the
      // table also falls to the front.
      const bool behind = instance.mesh < index.meshes.size() && index.meshes[instance.mesh].quant_origin[2] > 1.0f;
      (behind ? lamps.behind : lamps.in_front).push_back(piece.instance);
    }
  }
  return lamps;
}

std::optional<gameplay::play::PlayState> set_up_play(const options::ViewerOptions& options, const OpenedScene& opened,
                                           render::Renderer& renderer) {
  std::optional<PlayInputs> inputs = play_inputs(options, opened);
  if (!inputs) return std::nullopt;
  return start_play(options, *inputs, opened, renderer);
}

std::optional<gameplay::play::PlayState> start_play(const options::ViewerOptions& options, const PlayInputs& inputs,
                                                    const OpenedScene& opened, render::Renderer& renderer) {
  const asset::SceneIndex& index = opened.index();
  const game::animation::SceneSkins skins{index.skeletons, index.clips, index.skins, index.instance_skins};
  auto started =
      gameplay::play::play_start(renderer, inputs.gameplay, inputs.collision ? &*inputs.collision : nullptr, skins);
  if (!started) {
    // The text is passed as an argument, not as the format, so braces in it are printed as they
    // stand.
    for (const std::string& text : started.error()) log::error(common::NATIVE_TARGET, "{}", text);
    return std::nullopt;
  }
  gameplay::play::PlayState& state = *started;
  // Only a scene opened whole has its lamps looked up; for a streamed one both lists stay as
  // play_start left them.
  if (!opened.streamed()) {
    Lamps lamps = find_lamps(state.game, index);
    log::info(common::NATIVE_TARGET, "lamps: {} behind, {} in front", lamps.behind.size(), lamps.in_front.size());
    state.red_lamps = std::move(lamps.behind);
    state.plain_lamps = std::move(lamps.in_front);
  }
  // Counts pieces, not actors: two actors with 3 and 4 pieces are logged as 7 instances.
  std::size_t moving = 0;
  for (const game::play::PlacedActor& actor : state.game.placed) moving += actor.pieces.size();
  log::info(common::NATIVE_TARGET, "playing: {} instances move, scripts {}", moving,
            fmt::join(state.game.loaded_scripts, ", "));
  state.game.flying = options.fly;
  return std::move(*started);
}

void carry_out_walk(game::play::Game& game) {
  // on_foot chooses the action here and is read again for the log after the call, so on success
  // the line tells the new state, not the one the request began in.
  const bool done = game.on_foot ? game.get_back_in(game::boarding::REACH) : game.get_out();
  log::info(common::NATIVE_TARGET, "driver: {}",
            !done ? "stays where they are" : game.on_foot ? "out of the truck" : "back in the truck");
}

void carry_out_place_truck(game::play::Game& game, glm::vec3 position, float heading_degrees) {
  if (const auto truck = game.truck()) game::play::place_car(game.world, *truck, position, heading_degrees);
  log::info(common::NATIVE_TARGET, "the truck is where it was left: {}",
            text::format_vec3(position.x, position.y, position.z));
}

void log_play_messages(std::vector<gameplay::play::LogEntry> messages) {
  for (const gameplay::play::LogEntry& m : messages) {
    if (m.problem) {
      log::error(common::NATIVE_TARGET, "{}", m.text);
    } else {
      log::info(common::NATIVE_TARGET, "{}", m.text);
    }
  }
}

}  // namespace tarnwick::viewer::scene
