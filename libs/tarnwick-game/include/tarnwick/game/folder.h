#pragma once
// Reading a named file from a folder of gameplay files on disk. Names come
// from outside (options, files written by hand), so a name that is absolute
// or climbs out of the folder is refused and never opened.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"

namespace tarnwick::game::folder {

// The name as a path inside the folder (separators made `/`, `.` and empty
// parts dropped, `..` applied), or "`NAME` is not inside the folder" when it
// is absolute, has a drive, climbs above the folder or names nothing.
Expected<std::string, std::string> name_inside(std::string_view name);

// The most bytes of one gameplay file read from a folder.
inline constexpr std::uint64_t GAMEPLAY_FILE_LIMIT = std::uint64_t{64} << 20;

// The whole text of the file `name` inside `folder`, or a message: the
// refusal of name_inside, or "`NAME` can't be read: REASON" (a folder, FIFO
// or device is "not a regular file", and a file past GAMEPLAY_FILE_LIMIT is
// too large).
Expected<std::string, std::string> read_text(const std::filesystem::path& folder, std::string_view name);

}  // namespace tarnwick::game::folder
