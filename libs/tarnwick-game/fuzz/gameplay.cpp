// Every placement read from a gameplay file writes back as a line that
// reads to an equal placement.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tarnwick/game/scene.h"

using namespace tarnwick::game;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto file = scene::parse_gameplay_file(input);
  if (!file) {
    if (file.error().line == 0) std::abort();
    return 0;
  }
  for (const auto& placement : file->actors) {
    const std::string line = placement.write_line();
    const auto words = tarnwick::text::split_words(line);
    if (words.empty() || words[0] != "actor") std::abort();
    auto back = scene::parse_actor_line(std::span(words).subspan(1));
    if (!back || !(*back == placement)) std::abort();
  }
  return 0;
}
