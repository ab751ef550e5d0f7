// game.txt comes from the player's folder: any bytes must parse without
// fault, into words that hold no white space and a trimmed title.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop.h"

namespace {

bool ascii_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void check_word(std::string_view word) {
  if (word.empty()) __builtin_trap();
  for (char c : word) {
    if (ascii_space(c)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto game = tarnwick::viewer::start::parse_game_txt(text);
  for (const auto& w : game.run) check_word(w);
  for (const auto& w : game.maps) check_word(w);
  if (!game.title.empty() && (ascii_space(game.title.front()) || ascii_space(game.title.back()))) __builtin_trap();
  if (game.log && game.log->empty()) __builtin_trap();
  return 0;
}
