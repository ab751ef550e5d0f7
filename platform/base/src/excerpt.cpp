#include "tarnwick/base/excerpt.h"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwick/base/utf8.h"

namespace tarnwick {

namespace {

// `at` moved back to the start of the UTF-8 character it falls in.
std::size_t character_start(std::string_view text, std::size_t at) {
  // Continuation bytes are 10xxxxxx; a character has at most three of them.
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
  return at;
}

}  // namespace

std::string excerpt(std::string_view text) {
  std::string out;
  // Character by character, so that the cut never splits a character or
  // an escape, and a huge input is read no further than the cut.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::max<std::size_t>(utf8_length(text, at), 1);
    const std::string shown = escape_controls(text.substr(at, length));
    if (out.size() + shown.size() > EXCERPT_BYTES) {
      out += "...";
      break;
    }
    out += shown;
    at += length;
  }
  return out;
}

std::string bound_lines(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), std::size_t{1} << 16));
  while (true) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    if (line.size() <= most) {
      out += line;
    } else {
      // The note's count is at most the line's length, so a note as long as
      // that one always fits.
      const std::size_t note = fmt::formatted_size("... ({} bytes more)", line.size());
      const std::size_t cut = character_start(line, most > note ? most - note : 0);
      out += line.substr(0, cut);
      if (most >= note) fmt::format_to(std::back_inserter(out), "... ({} bytes more)", line.size() - cut);
    }
    if (feed == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(feed + 1);
  }
  return out;
}

std::string path_excerpt(const std::filesystem::path& path) { return excerpt(path.native()); }

}  // namespace tarnwick
