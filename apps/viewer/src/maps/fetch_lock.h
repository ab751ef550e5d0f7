#pragma once
// One download into a folder at a time: the lock every download of this
// program takes on a file in the target folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fetch_parts.h"
#include "fetch_reporters.h"

namespace tarnwick::viewer::maps::fetch {

// The file in the target folder whose lock a download holds while it runs:
// one download at a time into a folder.
inline constexpr std::string_view LOCK_FILE = ".maps.lock";

// The lock of one download into the folder, held while the descriptor
// stays open: an flock on LOCK_FILE, which every download of this program
// takes (the game's maps thread too), in any process. Another download's lock is
// waited for, at most `wait` when given; none when the folder can't be
// written at all, as nothing can be written there either.
Expected<FileDescriptor, std::string> lock_folder(const std::filesystem::path& folder, FetchReporter& reporter,
                                                  std::optional<std::chrono::milliseconds> wait);

}  // namespace tarnwick::viewer::maps::fetch
