#pragma once
// One download into a folder at a time: the locks every download of this
// program takes in the target folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fetch_parts.h"
#include "fetch_reporters.h"

namespace tarnwick::viewer::maps::fetch {

// The file in the target folder whose lock a download holds while it runs.
inline constexpr std::string_view LOCK_FILE = ".maps.lock";

// What a download holds while it runs: an flock on LOCK_FILE, which every
// download of this program takes, and one on the folder itself, which no
// one can remove or replace while the folder holds files. Either may be
// missing where the folder's file system keeps no locks of that kind.
struct FolderLock {
  FileDescriptor file;
  FileDescriptor folder;
};

// Takes the folder's locks, in any process (the game's maps thread too).
// Another download's lock is waited for, at most `wait` when given. A lock
// file made read-only is locked through a descriptor for reading, and one
// removed or replaced while the lock was awaited is locked again at its
// name. A folder that can be locked in neither way is said and gone on
// with.
Expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder, FetchReporter& reporter,
                                              std::optional<std::chrono::milliseconds> wait);

// How a lock is taken: flock(2) unless tests replace it, to play a folder
// whose file system keeps no locks.
using LockCall = int (*)(int fd, int operation);
extern LockCall lock_call;

}  // namespace tarnwick::viewer::maps::fetch
