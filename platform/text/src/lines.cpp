#include "tarnwick/text/lines.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::text {

std::string FileError::to_string() const { return fmt::format("line {}: {}", line, message); }

std::ostream& operator<<(std::ostream& out, const FileError& error) {
  return out << "FileError { line: " << error.line << ", message: \"" << error.message << "\" }";
}

// --- Words -----------------------------------------------------------------

std::size_t white_space_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto b = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100u;
  };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2) {
    // U+0085, U+00A0
    return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  }
  if (c0 == 0xE1) {
    // U+1680
    return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  }
  if (c0 == 0xE2) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
      return 0;
    }
    // U+205F
    return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;
  }
  if (c0 == 0xE3) {
    // U+3000
    return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  }
  return 0;
}

// The byte length of the (possibly malformed) UTF-8 character at `at`, so
// that a word never ends inside a character.
static std::size_t char_length(std::string_view text, std::size_t at) {
  const unsigned c = static_cast<unsigned char>(text[at]);
  std::size_t want = 1;
  if (c >= 0xF0 && c <= 0xF4) want = 4;
  else if (c >= 0xE0) want = c >= 0xF0 ? 1 : 3;
  else if (c >= 0xC2) want = 2;
  std::size_t n = 1;
  while (n < want && at + n < text.size() &&
         (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

std::optional<std::string_view> next_word(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t w = white_space_length(rest, i);
    if (w == 0) break;
    i += w;
  }
  if (i >= rest.size()) {
    rest = rest.substr(rest.size());
    return std::nullopt;
  }
  const std::size_t start = i;
  while (i < rest.size() && white_space_length(rest, i) == 0) i += char_length(rest, i);
  const std::string_view word = rest.substr(start, i - start);
  rest = rest.substr(i);
  return word;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (auto word = next_word(text)) words.push_back(*word);
  return words;
}

std::string_view trim(std::string_view text) {
  std::string_view rest = text;
  const auto first = next_word(rest);
  if (!first) return text.substr(0, 0);
  const char* begin = first->data();
  const char* end = first->data() + first->size();
  while (auto word = next_word(rest)) end = word->data() + word->size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// --- Lines -----------------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text) {
  text = without_bom(text);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

std::string_view drop_comment(std::string_view line) {
  const std::size_t hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

std::optional<LineWords> line_words(std::size_t index, std::string_view line) {
  auto words = split_words(drop_comment(line));
  if (words.empty()) return std::nullopt;
  return LineWords{static_cast<std::uint64_t>(index) + 1, std::move(words)};
}

std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{word.substr(0, eq), word.substr(eq + 1)};
}

// --- Numbers and names -----------------------------------------------------

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<float> read_f32(std::string_view word) {
  // Check the whole grammar first: from_chars alone takes "inf", "nan" and
  // hexadecimal forms, and refuses a leading "+".
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  const std::size_t mantissa_start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  // The position of the first non-zero digit relative to the point, to tell
  // an overflow from an underflow when the value is out of range.
  std::int64_t lead_exponent = 0;
  bool seen_nonzero = false;
  while (i < word.size() && is_digit(word[i])) {
    if (seen_nonzero) ++lead_exponent;
    else if (word[i] != '0') seen_nonzero = true;
    ++int_digits;
    ++i;
  }
  if (i < word.size() && word[i] == '.') {
    ++i;
    while (i < word.size() && is_digit(word[i])) {
      if (!seen_nonzero) {
        --lead_exponent;
        if (word[i] != '0') seen_nonzero = true;
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
      exp_negative = word[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < word.size() && is_digit(word[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (word[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != word.size()) return std::nullopt;

  float value = 0.0f;
  const char* first = word.data() + mantissa_start;
  const char* last = word.data() + word.size();
  const auto result = std::from_chars(first, last, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range: below the smallest subnormal it rounds to zero, above the
    // largest float it is too large.
    if (!seen_nonzero || lead_exponent + exponent < 0) return negative ? -0.0f : 0.0f;
    return std::nullopt;
  }
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

Expected<float, std::string> parse_number(std::string_view word) {
  if (auto value = read_f32(word)) return *value;
  return unexpected(fmt::format("`{}` is not a number", excerpt(word)));
}

Expected<float, std::string> parse_bounded_number(std::string_view word) {
  auto value = parse_number(word);
  if (!value) return value;
  if (std::fabs(*value) > MAX_MAGNITUDE) {
    return unexpected(fmt::format("`{}` is too big: the most is {}", excerpt(word), format_number(MAX_MAGNITUDE)));
  }
  return value;
}

std::optional<std::uint64_t> read_unsigned(std::string_view word, std::uint64_t max) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> read_signed(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || word[0] == '+') return std::nullopt;
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(INT64_MAX);
  const auto magnitude = read_unsigned(word, negative ? max_positive + 1 : max_positive);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude == max_positive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(*magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

bool is_name(std::string_view text) {
  if (text.empty() || is_digit(text[0])) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
    if (!ok) return false;
  }
  return true;
}

static std::vector<std::string> split_slashes(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(std::move(part));
  return parts;
}

std::string resolve_path(std::string_view base, std::string_view relative) {
  std::vector<std::string> kept = split_slashes(base);
  kept.pop_back();  // the file's own name
  for (auto& part : split_slashes(relative)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty() || kept.back() == "..") kept.push_back(std::move(part));
      else kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined += kept[i];
  }
  return joined;
}

// --- Printing numbers ------------------------------------------------------

std::string format_number(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from to_chars in scientific form;
  // they are then laid out without an exponent.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  while (i < sci.size() && sci[i] != 'e') {
    if (sci[i] != '.') digits.push_back(sci[i]);
    ++i;
  }
  int exponent = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= 0) {
    if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string format_vec3(float x, float y, float z) {
  return fmt::format("[{}, {}, {}]", format_number(x), format_number(y), format_number(z));
}

std::string format_vec3(const std::array<float, 3>& v) { return format_vec3(v[0], v[1], v[2]); }

}  // namespace tarnwick::text
