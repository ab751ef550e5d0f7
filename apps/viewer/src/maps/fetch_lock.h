#pragma once
// One download into a folder at a time: the locks every download of this
// program takes in the target folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fetch_reporters.h"
#include "tarnwick/base/file_lock.h"

namespace tarnwick::viewer::maps::fetch {

// The file in the target folder whose lock a download holds while it runs.
inline constexpr std::string_view LOCK_FILE = ".maps.lock";

// Takes the folder's lock (lock_folder, with LOCK_FILE), which every
// download of this program takes, in any process (the game's maps thread
// too). Another download's lock is waited for, at most `wait` when given. A
// folder that can be locked in neither way is said and gone on with.
Expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder, FetchReporter& reporter,
                                              std::optional<std::chrono::milliseconds> wait);

// How a lock is taken: flock(2) unless tests replace it, to play a folder
// whose file system keeps no locks.
using LockCall = int (*)(int fd, int operation);
extern LockCall lock_call;

}  // namespace tarnwick::viewer::maps::fetch
