#pragma once
// The road from the options to the chosen run: the world file and the
// menus' state, the scene opened now or after the maps are fetched, and one
// of the instance listing, the flyover, the capture or the windowed game.
// start::run itself is declared in desktop.h.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "profile.h"
#include "shell.h"
#include "tarnwick/asset/file.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::start {

inline constexpr std::string_view FLYOVER_STREAM_ERROR = "flyovers load the whole scene, so they can't use --stream";

// Without a scene on the command line the default map must be there; when
// it is not, the message says what was looked for and what to run instead.
Expected<void, std::string> find_default_scene(const std::filesystem::path& scene);

// A flyover's or capture's picture size, checked when the run starts: both
// sides at least 1.
Expected<void, std::string> check_picture_size(std::string_view run, const options::ViewerOptions& options);


// With --world: reads the world file and the profile into the menus' state
// and chooses the scene (a positional path of one of the maps makes that map
// current; without a positional path the hub's scene). Without --world there
// is no Shell and nothing is read.
Expected<std::optional<menus::shell::Shell>, std::string> load_world(options::ViewerOptions& options);

// Whether the run may write the profile: the windowed game with --world (a
// capture, a flyover or a listing never does).
bool saves_profile(const options::ViewerOptions& options);

// The save folder's lock for the run that the arguments ask for, taken by
// the program's start before it opens its log: held by the one copy of the
// game that plays from that folder, for as long as the value lives. Nothing
// is held for a run that never writes the profile, nor for arguments the
// run will refuse. Another copy playing from there is the error, which ends
// the start before it writes anything, its log included. A folder that
// keeps no locks, or where nothing can be written, is no error: `unlocked`
// says so, for the log once it is open, and the run goes on holding nothing.
struct SaveFolderLock {
  gameplay::profile::SaveFolder lock;
  std::optional<std::string> unlocked;
};
Expected<SaveFolderLock, std::string> lock_save_folder(const std::vector<std::string>& args);

// Before a run that saves the profile: a profile file that was there but
// could not be read is moved aside (profile::keep_unreadable_profile), and
// the log and the menus' notice say where it is kept. When it can't be
// moved the run must not go on, as its first save would write over it.
Expected<void, std::string> keep_unreadable_profile(const options::ViewerOptions& options, menus::shell::Shell& menus);

// The listing of the scene's instances within the radius of the centre:
// a header line, then "N  MESH  MATERIAL  x y z  yaw" lines in file order.
std::string list_instances(const asset::SceneIndex& index, const options::InstancesNear& near);

}  // namespace tarnwick::viewer::start
