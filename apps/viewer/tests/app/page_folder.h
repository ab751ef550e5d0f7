#pragma once
// The game's own page, in the source tree, for the tests that show it.

#include <filesystem>

namespace tarnwick::viewer::testing_support {

inline const std::filesystem::path PAGE = std::filesystem::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";

}  // namespace tarnwick::viewer::testing_support
