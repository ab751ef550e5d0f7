#pragma once
// Test helper: a game folder of its own for the built program, with the
// tiny sample scene in scenes/sample.tarnwick and the log in logs/run.log.

#include <filesystem>
#include <string>

#include "child.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::testing_support {

inline void make_sample_game(const std::filesystem::path& game) {
  std::filesystem::create_directories(game / "scenes");
  std::filesystem::copy_file(TARNWICK_PROGRAM, game / "tarnwick");
  write_file(game / "game.txt", "log logs/run.log\n");
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const asset::Bytes bytes = asset::testing::write_scene(scene);
  write_file(game / "scenes" / "sample.tarnwick", std::string(bytes.begin(), bytes.end()));
}

}  // namespace tarnwick::viewer::testing_support
