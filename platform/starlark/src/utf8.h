#pragma once
// Reading UTF-8 text a code point at a time.

#include <cstdint>
#include <string_view>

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

// The code point whose encoding starts at s[i]. A byte that starts no valid
// sequence (a lone continuation byte, a sequence cut short, an overlong form
// or an encoded surrogate) reads as U+FFFD, one byte long.
inline CodePoint decode_utf8(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  uint32_t n, cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {kReplacementChar, 1};
  }
  if (i + n > s.size()) return {kReplacementChar, 1};
  for (uint32_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {cp, n};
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
