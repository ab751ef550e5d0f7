#pragma once
// Reading UTF-8 text a code point at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/text/utf8.h"

namespace tarnwick::starlark {

struct CodePoint {
  uint32_t cp;
  uint32_t len;  // bytes taken
};

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// Whether cp is a code point that text may hold: at most U+10FFFF and no
// surrogate (U+D800 to U+DFFF), which UTF-8 can't encode.
inline constexpr bool is_scalar_value(int64_t cp) {
  return cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// The code point whose encoding starts at s[i]. A byte that starts no
// well-formed sequence, as the text library reads UTF-8 (a lone
// continuation byte, a sequence cut short, an overlong form, an encoded
// surrogate), reads as U+FFFD, one byte long.
inline CodePoint decode_utf8(std::string_view s, size_t i) {
  const size_t n = text::utf8_length(s, i);
  if (n == 0) return {kReplacementChar, 1};
  return {static_cast<uint32_t>(text::code_point_at(s, i, n)), static_cast<uint32_t>(n)};
}

// The code point that ends just before s[end] (end > 0), read as decode_utf8
// would read it going forward.
inline CodePoint decode_utf8_before(std::string_view s, size_t end) {
  size_t start = end - 1;
  // A sequence is at most four bytes: step back over continuation bytes.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  while (start < end) {
    CodePoint c = decode_utf8(s, start);
    if (start + c.len == end) return c;
    start += c.len;
  }
  return {kReplacementChar, 1};
}

}  // namespace tarnwick::starlark
