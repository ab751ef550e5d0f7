#pragma once
// Whole-file reads and writes whose failure is the system's own text, as the
// program's messages show it after a path. Every read names the most bytes
// the kind of file may hold, and only regular files are read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::common::files {

// The most bytes read of each kind of file.
// A description: a weather, ocean or effect, game.txt, engine.txt.
inline constexpr std::uint64_t DESCRIPTION_LIMIT = std::uint64_t{1} << 20;
// A list that grows with the game: a world file, the profile, a camera path,
// a map's piece list.
inline constexpr std::uint64_t LIST_LIMIT = std::uint64_t{64} << 20;
// A gameplay file or script of a game folder, and a file of the menus' page.
inline constexpr std::uint64_t GAMEPLAY_LIMIT = std::uint64_t{64} << 20;
// A sound of the sound folder.
inline constexpr std::uint64_t SOUND_LIMIT = std::uint64_t{256} << 20;
// A scene opened whole (a larger one is streamed).
inline constexpr std::uint64_t SCENE_LIMIT = std::uint64_t{8} << 30;

// The file's bytes, or why they can't be read: the system's text, "not a
// regular file", or that it holds more than `limit` bytes.
Expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path, std::uint64_t limit);

inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// The file as UTF-8 text, read as read_bytes; a file that is not UTF-8
// fails with NOT_UTF8.
Expected<std::string, std::string> read_text(const std::filesystem::path& path, std::uint64_t limit);

// Writes the text as the whole file, replacing an older one; the system's
// text on failure.
Expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick::viewer::common::files
