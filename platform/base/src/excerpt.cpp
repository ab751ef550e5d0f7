#include "tarnwick/base/excerpt.h"

namespace tarnwick {

std::string excerpt(std::string_view text) {
  if (text.size() <= EXCERPT_BYTES) return std::string(text);
  std::size_t cut = EXCERPT_BYTES;
  // Continuation bytes are 10xxxxxx; a character has at most three of them.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string path_excerpt(const std::filesystem::path& path) { return excerpt(path.native()); }

}  // namespace tarnwick
