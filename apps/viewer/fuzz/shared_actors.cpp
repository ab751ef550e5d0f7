// A map's and a shared file's gameplay texts come from scene files: any
// texts must move instances or give a message, never read outside the
// scene's instances.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

// The input is the map's gameplay text, a NUL, the shared file's text, a
// NUL and the borrow list; the joined scene has eight instances, the shared
// file's from the fifth on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts(1);
  for (char c : input) {
    if (c == '\0' && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  parts.resize(3);

  tarnwick::asset::SceneIndex joined;
  joined.instances.resize(8);
  joined.meshes.resize(2);
  joined.gameplay_files = {{"scene.game", parts[0]}, {"shared.borrows", parts[2]}};
  const std::vector<tarnwick::asset::GameplayFile> shared_texts = {{"scene.game", parts[1]},
                                                                    {"shared.lends", "mesh 0 rock\n"}};
  tarnwick::asset::JoinBases bases;
  bases.instance_base = 4;
  bases.mesh_base = 1;

  const bool uses = tarnwick::viewer::gameplay::shared::uses_shared_file(joined.gameplay_files);
  auto applied = tarnwick::viewer::gameplay::shared::apply_shared_file(joined, shared_texts, bases);
  check(applied || !applied.error().empty());
  check(joined.instances.size() == 8);
  if (applied && uses) {
    // The map's text was rewritten and ends in a line feed.
    check(!joined.gameplay_files[0].text.empty() && joined.gameplay_files[0].text.back() == '\n');
  }
  return 0;
}
