#include "tarnwick/base/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarnwick {

std::size_t utf8_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !continuation(1) || !continuation(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  // The lead byte's own bits, by the sequence's length.
  static constexpr char32_t LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & LEAD_BITS[length];
  for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (byte(k) & 0x3F);
  return cp;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The text with each byte that starts no well-formed sequence replaced by
// U+FFFD, and each well-formed sequence (its bytes and code point) written
// by `write`.
template <typename Write>
std::string repaired(std::string_view text, Write write) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    write(out, text.substr(i, n), code_point_at(text, i, n));
    i += n;
  }
  return out;
}

// Characters that a terminal or a title bar would let move the text around
// them, or start a line: the C1 controls (U+009B begins a terminal's
// command, U+0085 a line), the bidirectional embeddings, overrides and
// isolates, the marks (which turn the digits and punctuation beside them,
// the program's own words after a title among them), and the line and
// paragraph separators.
bool shown_as_code(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  return repaired(text, [](std::string& out, std::string_view sequence, char32_t) { out += sequence; });
}

std::string escape_controls(std::string_view text) {
  return repaired(text, [](std::string& out, std::string_view sequence, char32_t cp) {
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<std::uint32_t>(cp));
    } else if (shown_as_code(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += sequence;
    }
  });
}

std::string escape_controls_by_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t feed = text.find('\n');
    out += escape_controls(text.substr(0, feed));
    if (feed == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(feed + 1);
  }
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

}  // namespace tarnwick
