#include "tarnwick/text/numbers.h"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace tarnwick::text::numbers {
namespace {

constexpr std::string_view INVALID_FLOAT = "invalid float literal";
constexpr std::string_view EMPTY_FLOAT = "cannot parse float from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view EMPTY_INTEGER = "cannot parse integer from empty string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits with an optional point (a digit on at least one side), then an
// optional exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

template <class U>
Expected<U, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return unexpected(std::string(EMPTY_INTEGER));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(std::string(INVALID_DIGIT));
  // Left to right: whichever of a bad digit and an overflow comes first.
  U value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return unexpected(std::string(INVALID_DIGIT));
    const U digit = static_cast<U>(c - '0');
    if (value > (std::numeric_limits<U>::max() - digit) / 10) return unexpected(std::string(TOO_LARGE));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return unexpected(std::string(EMPTY_FLOAT));
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) {
    return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
  }
  if (!is_decimal(body)) return unexpected(std::string(INVALID_FLOAT));
  // strtof rounds correctly, gives infinity past the range and zero or a
  // subnormal below it; the syntax was checked above, so nothing of its
  // own (hex, spaces) is accepted. In the C locale whatever the process's
  // locale: the point is always ".".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  return strtof_l(copy.c_str(), nullptr, c_locale);
}

Expected<std::uint32_t, std::string> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
Expected<std::uint64_t, std::string> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace tarnwick::text::numbers
