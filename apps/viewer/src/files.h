#pragma once
// Whole-file reads whose failure is the system's own text, as the program's
// messages show it after a path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::files {

// The file's bytes, or the system's text for why they can't be read.
Expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; a file that is not UTF-8 fails with "stream did
// not contain valid UTF-8".
Expected<std::string, std::string> read_text(const std::filesystem::path& path);

}  // namespace tarnwick::viewer::files
