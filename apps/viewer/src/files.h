#pragma once
// Whole-file reads and writes whose failure is the system's own text, as the
// program's messages show it after a path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::files {

// The file's bytes, or the system's text for why they can't be read.
Expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; a file that is not UTF-8 fails with "stream did
// not contain valid UTF-8".
Expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Writes the text as the whole file, replacing an older one; the system's
// text on failure.
Expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick::viewer::files
