#pragma once
// Test helper: a scene written to a file, as the builder would write it.

#include <filesystem>
#include <fstream>

#include "tarnwick/asset/testing/writer.h"

namespace tarnwick::viewer::testing_support {

inline void save_scene(const std::filesystem::path& path, asset::SceneFile scene) {
  const asset::Bytes bytes = asset::testing::write_scene(scene);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarnwick::viewer::testing_support
