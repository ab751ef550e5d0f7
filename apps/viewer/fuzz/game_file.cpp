// The game file, a scene's places, chart, track, slot and item files come
// from outside the program: any bytes must read without fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "tarnwick/text/lines.h"

namespace {

using namespace tarnwick::viewer;

// Traps in every build, where an assert would vanish under NDEBUG, so a broken rule ends the run
// on the input that broke it.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool has_white_space(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Asked at every byte offset, as white space may be longer than one byte and start anywhere in
    // the word.
    if (tarnwick::text::white_space_length(word, i) != 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto game = menus::shell::parse_game_file(text)) {
    bool hub_listed = false;
    for (const auto& map : game->maps) {
      check(!map.name.empty() && !has_white_space(map.name));
      check(!has_white_space(map.scene));
      hub_listed = hub_listed || map.name == game->hub;
    }
    // The flag starts false, so an accepted file that lists no maps fails here too.
    check(hub_listed);
  } else {
    check(!game.error().empty());
  }

  const std::vector<gameplay::gold::NamedFile> files = {
      {"scene.places", text}, {"scene.chart", text}, {"scene.track", text}, {"nugget.slots", text}, {"scene.items", text},
  };
  for (const auto& place : menus::shell::parse_places_file(files)) {
    check(!place.name.empty());
  }
  gameplay::gold::Gold gold;
  // The input's length is the second argument, so the same input repeats the same run.
  gold.new_scene(files, size);
  // All or nothing: a scene that is only partly filled fails.
  check(gold.buried.empty() || gold.buried.size() == gameplay::gold::BURIED_PER_SCENE);
  // without places the track decides alone
  gold.new_scene(std::vector<gameplay::gold::NamedFile>{files[2]}, size);
  // `gold` is used again, so a second call that added to the first one's nuggets would fail here.
  check(gold.buried.empty() || gold.buried.size() == gameplay::gold::BURIED_PER_SCENE);

  menus::shell::Shell shell({menus::shell::MapEntry{"hub", "hub.tarnwick", "Hub", "", "", ""}}, "hub", "");
  shell.load_places(files);
  check(shell.places.size() == menus::shell::parse_places_file(files).size());
  return 0;
}
