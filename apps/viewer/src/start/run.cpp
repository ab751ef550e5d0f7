/*
 * Turns a command line into one run: printing help or the version, listing instances, a flyover, a
 * capture or the windowed game. The words are parsed twice: lock_save_folder reads them before the
 * log is opened, to decide whether this run needs the save folder's lock, and run reads them again
 * to carry them out. In run, load_world comes before the scene is opened, as it may replace
 * options.scene with the hub's. Errors travel back as text in the result, and app_main tells them
 * and picks the exit code.
 */
#include "run.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "app.h"
#include "capture.h"
#include "desktop.h"
#include "files.h"
#include "flyover.h"
#include "profile.h"
#include "scene_open.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/frame.h"

namespace tarnwick::viewer::start {

namespace fs = std::filesystem;

namespace {

constexpr float DEGREES_PER_RADIAN = 57.29578f;

// The turn about the up axis: the first angle of the rotation in Y-X-Z
// order. The column of the local z axis alone gives it, whatever the scale.
float yaw_of(const glm::mat4& m) {
  // Column 2 is the rotated z axis times its scale. In Y-X-Z order its x and z are sin(yaw) and
  // cos(yaw), both times cos(pitch), which atan2 cancels while the pitch stays within a quarter
  // turn: an axis of (1, 0, 0) gives atan2(1, 0), listed as 90.0.
  const glm::vec3 z_axis = glm::normalize(glm::vec3(m[2]));
  return std::atan2(z_axis.x, z_axis.z);
}

}  // namespace

common::RunResult find_default_scene(const fs::path& scene) {
  std::error_code error;
  // Looks at the link itself, not at its target: a dangling link passes here and is left for the
  // opening of the scene to report.
  if (fs::exists(fs::symlink_status(scene, error))) return {};
  std::error_code ignored;
  const fs::path folder = fs::current_path(ignored);
  return unexpected(fmt::format(
      "no scene was given, and the default map {} is not in {}; bash scripts/run makes and captures the sample "
      "scene, then {} --play out/sample.tarnwick plays it; {} --help lists the options",
      excerpt(scene.string()), excerpt(folder.string()), options::PROGRAM_NAME, options::PROGRAM_NAME));
}

common::RunResult check_picture_size(std::string_view run, const options::ViewerOptions& options) {
  // The window keeps each side at least 1, but off-screen pictures take the
  // size as given, and an empty one has no pixels to render or write.
  if (options.width == 0 || options.height == 0) {
    return unexpected(fmt::format("the {} needs pictures of at least 1x1 pixels, not {}x{} (--size)", run, options.width,
                                  options.height));
  }
  return {};
}

Expected<std::optional<menus::shell::Shell>, std::string> load_world(options::ViewerOptions& options) {
  // No world is a success holding an empty optional, so the caller tests twice: the result for an
  // error, then its value for menus.
  if (!options.world) return std::optional<menus::shell::Shell>();
  const fs::path& world = *options.world;
  auto text = common::files::read_text(world, common::files::LIST_LIMIT);
  if (!text) return unexpected(fmt::format("{}: {}", path_excerpt(world), text.error()));
  auto game = menus::shell::parse_game_file(*text);
  if (!game) return unexpected(fmt::format("{}: {}", path_excerpt(world), game.error()));

  // A missing or unreadable profile is a new player's; an unreadable one is
  // kept by the windowed run before it saves anything.
  gameplay::profile::ProfileFile profile = gameplay::profile::read_profile_file(gameplay::profile::profile_path(options.trial));
  std::optional<menus::shell::Shell> menus(std::in_place, game->maps, game->hub, profile.text);
  menus->trial = options.trial.has_value();
  menus->profile_unreadable = std::move(profile.unreadable);

  // Points into menus->maps, so that list must not change while it is in use. Paths compare
  // element by element: "maps//a" matches "maps/a", but "./maps/a" does not. The first match wins.
  const menus::shell::MapEntry* matched = nullptr;
  for (const menus::shell::MapEntry& map : menus->maps) {
    if (fs::path(map.scene) == options.scene) {
      matched = &map;
      break;
    }
  }
  if (options.scene_given) {
    // A path of no map is opened as it is, and the hub stays current.
    if (matched) menus->select_map(matched->name);
  } else {
    // The hub's scene takes the place of the default one. When no map bears the hub's name,
    // options.scene stays as it was parsed.
    for (const menus::shell::MapEntry& map : menus->maps) {
      if (map.name == game->hub) {
        options.scene = fs::path(map.scene);
        break;
      }
    }
  }
  return menus;
}

bool saves_profile(const options::ViewerOptions& options) {
  // Keep this in step with the branches of run: a run that reaches the window with a world must be
  // true here, or it would play without the lock.
  return options.world && !options.capture && !options.flyover && !options.instances_near;
}

Expected<SaveFolderLock, std::string> lock_save_folder(const std::vector<std::string>& args) {
  auto options = options::parse_options(args);
  // Bad options also count as success with nothing held: run parses the same words and returns the
  // error, by then with the logger installed.
  if (!options || options->help || options->version || !saves_profile(*options)) return SaveFolderLock{};
  const fs::path profile = gameplay::profile::profile_path(options->trial);
  const TakeLock take = app::test_seams.take_save_lock != nullptr ? TakeLock(app::test_seams.take_save_lock)
                                                                   : TakeLock(take_lock_now);
  auto locked = gameplay::profile::lock_profile_folder(profile, take);
  if (locked) return SaveFolderLock{std::move(*locked), std::nullopt};
  const fs::path lock = gameplay::profile::profile_lock_path(profile);
  const fs::path folder = lock.parent_path();
  const LockFailure& failure = locked.error();
  // Busy and Failed stop the start. Unlockable lets the game run with an empty lock, and app_main
  // logs the text that comes with it as a warning.
  switch (failure.refusal) {
    case LockRefusal::Busy: {
      std::error_code ignored;
      return unexpected(fmt::format(
          "the game is already running from {}: close that copy first, as two copies would write over each "
          "other's progress",
          path_excerpt(fs::absolute(folder, ignored).lexically_normal())));
    }
    case LockRefusal::Unlockable:
      return SaveFolderLock{gameplay::profile::SaveFolder(), gameplay::profile::unguarded_saves(profile, failure)};
    case LockRefusal::Failed:
      break;
  }
  return unexpected(fmt::format("{} can't be locked ({}), so the game can't make sure that no other copy of it plays "
                                "from {}",
                                path_excerpt(lock), failure.text, path_excerpt(folder)));
}

common::RunResult keep_unreadable_profile(const options::ViewerOptions& options, menus::shell::Shell& menus) {
  if (!menus.profile_unreadable) return {};
  const fs::path path = gameplay::profile::profile_path(options.trial);
  // Taking the reason out also clears it, so a second call does nothing.
  const std::string reason = *std::exchange(menus.profile_unreadable, std::nullopt);
  // Has to succeed before the window opens, since a later save would go over the only copy of the
  // old progress.
  auto kept = gameplay::profile::keep_unreadable_profile(path);
  if (!kept) {
    return unexpected(fmt::format("{} can't be read ({}) and can't be kept aside ({}), so the game would write over it",
                                  path_excerpt(path), reason, kept.error()));
  }
  log::warn(common::NATIVE_TARGET, "{} can't be read ({}); it is kept as {} and a new profile begins", path_excerpt(path),
            reason, path_excerpt(*kept));
  menus.notice = fmt::format("Your saved progress could not be read, so a new game begins. The old file is kept as {}.",
                             path_excerpt(kept->filename()));
  return {};
}

std::string list_instances(const asset::SceneIndex& index, const options::InstancesNear& near) {
  std::string out = "instance  mesh  material  x y z  yaw\n";
  const glm::vec3 centre(near.centre[0], near.centre[1], near.centre[2]);
  // The number listed is the place in the whole index, so it stays the same whatever centre and
  // radius are asked for.
  for (std::size_t i = 0; i < index.instances.size(); ++i) {
    const asset::Instance& instance = index.instances[i];
    const glm::mat4 transform = glm::make_mat4(instance.transform.data());
    const glm::vec3 at(transform[3]);
    // Written as a negation so that a NaN distance is skipped too. The edge counts as near: with
    // radius 5 around the origin, an instance at (3, 0, 4) is listed.
    if (!(glm::distance(at, centre) <= near.radius)) continue;
    out += fmt::format("{}  {}  {}  {:.3f} {:.3f} {:.3f}  {:.1f}\n", i, instance.mesh, instance.material, at.x, at.y,
                       at.z, yaw_of(transform) * DEGREES_PER_RADIAN);
  }
  return out;
}

common::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& map_sites,
                      gameplay::profile::SaveFolder save_folder) {
  auto parsed = options::parse_options(args);
  if (!parsed) return unexpected(parsed.error());
  options::ViewerOptions options = std::move(*parsed);
  if (options.help) {
    headless::write_stdout(options::usage_text());
    return {};
  }
  if (options.version) {
    headless::write_stdout(options::version_text());
    return {};
  }

  auto menus = load_world(options);
  if (!menus) return unexpected(menus.error());
  // The listing, the flyover and the window have no frames for them.
  if (!options.capture || options.flyover || options.instances_near) {
    if (std::optional<std::string> unused = options::unused_capture_inputs(options)) {
      log::warn(common::NATIVE_TARGET, "{}", *unused);
    }
  }

  // Only a windowed run with map sites starts without a scene. The listing, flyover and capture
  // below dereference the scene unchecked, which holds because each of them makes this false.
  const bool waits_for_maps =
      !options.instances_near && !options.flyover && !options.capture && !map_sites.empty();
  if (!waits_for_maps && !options.scene_given && !options.world) {
    if (auto found = find_default_scene(options.scene); !found) return found;
  }
  std::optional<scene::OpenedScene> scene;
  if (!waits_for_maps) {
    auto opened = scene::check_maps(options.stream, options.scene);
    if (!opened) return unexpected(opened.error().text());
    scene = std::move(*opened);
  }

  // The order decides when several are asked for: the listing goes before the flyover, and the
  // flyover before the capture.
  if (options.instances_near) {
    headless::write_stdout(list_instances(scene->index(), *options.instances_near));
    return {};
  }
  if (options.flyover) {
    if (scene->streamed()) return unexpected(std::string(FLYOVER_STREAM_ERROR));
    if (auto size = check_picture_size("flyover", options); !size) return size;
    return headless::flyover(options, *scene);
  }
  if (options.capture) {
    if (auto size = check_picture_size("capture", options); !size) return size;
    return headless::capture(options, *scene);
  }
  // Done only on the way to the window: the other runs read the profile but leave an unreadable
  // one where it is.
  if (*menus) {
    if (auto kept = keep_unreadable_profile(options, **menus); !kept) return kept;
  }
  return app::run_windowed(std::move(options), std::move(*menus), std::move(scene), map_sites, std::move(save_folder));
}

}  // namespace tarnwick::viewer::start
