#pragma once
// Character classes and simple case mappings of Unicode code points, for the
// string methods.

#include <cstdint>

namespace tarnwick::starlark::unicode {

enum : uint8_t {
  kLetter = 1,  // general category L*
  kDigit = 2,   // Nd
  kUpper = 4,   // Lu
  kLower = 8,   // Ll
  kTitle = 16,  // Lt
  kSpace = 32,  // the White_Space property
};

// The classes a code point belongs to (0 for anything else, U+FFFD included).
uint8_t props(uint32_t cp);

// Simple (one code point to one) case mappings; a code point without one
// maps to itself.
uint32_t to_upper(uint32_t cp);
uint32_t to_lower(uint32_t cp);
uint32_t to_title(uint32_t cp);

}  // namespace tarnwick::starlark::unicode
