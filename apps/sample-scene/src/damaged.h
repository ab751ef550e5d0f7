#pragma once
// Damaged copies of a scene, each with one bad word: the scene block's
// values, a page-table entry, a part, a dependency, a table's count, a
// block's offset or length, the header. The damaged-scene script opens each
// with the program, whole and streamed, and looks at how each run ends.

#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/asset/file.h"

namespace tarnwick::sample_scene {

struct DamagedCopy {
  std::string name;  // the file's stem
  std::string what;  // the bad word, for the report
  asset::Bytes bytes;
};

// The copies of `scene` (whose description write_scene has not filled yet).
std::vector<DamagedCopy> damaged_copies(asset::SceneFile scene);

}  // namespace tarnwick::sample_scene
