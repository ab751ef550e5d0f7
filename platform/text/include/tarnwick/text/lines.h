#pragma once
// The rules shared by the game's line-based text files: numbered lines, `#`
// comments, words split at Unicode white space, numbers, names, and file
// names written inside a file. Every line format of the system uses these
// helpers so that they all read words and numbers the same way.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::text {

// The error of every line-based format: the 1-based line it belongs to and
// what is wrong. Shown as "line N: message".
struct FileError {
  std::uint64_t line = 1;
  std::string message;

  std::string to_string() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

// Diagnostic form: FileError { line: 3, message: "..." }.
std::ostream& operator<<(std::ostream& out, const FileError& error);

// The largest magnitude of a bounded number (positions, sizes, offsets).
inline constexpr float MAX_MAGNITUDE = 1'000'000.0f;

// --- Words -----------------------------------------------------------------

// The byte length of the white-space character that starts at `at` in
// `text`, or 0 when the character there is not white space. White space is
// the Unicode White_Space property, read from UTF-8.
std::size_t white_space_length(std::string_view text, std::size_t at);

// The next word of `rest`, which is advanced past it; none when only white
// space is left.
std::optional<std::string_view> next_word(std::string_view& rest);

// The words of a text, in order: maximal runs of characters that are not
// white space, never empty. Views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// --- Lines -----------------------------------------------------------------

// The lines of a file: the text cut at each line feed, one carriage return
// before it removed; text after the last line feed is a line only when it is
// not empty. A byte-order mark at the start of the text is no part of line 1
// (without_bom). Views into `text`; line N is at index N - 1.
std::vector<std::string_view> split_lines(std::string_view text);

// A line without its comment: everything from the first `#` is dropped.
std::string_view drop_comment(std::string_view line);

struct LineWords {
  std::uint64_t number = 0;  // 1-based
  std::vector<std::string_view> words;
};

// The words of the line at 0-based `index`, its comment dropped; none when
// no word is left.
std::optional<LineWords> line_words(std::size_t index, std::string_view line);

// Splits a `key=value` word at its first `=`; none when it has no `=`.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view word);

// --- Numbers and names -----------------------------------------------------

// Reads a decimal number in the usual notation (optional `+`/`-`, digits with
// an optional point, digits on at least one side of it, optional exponent),
// rounded to the nearest 32-bit float. Nothing else may stand in the word.
// Infinity and NaN words are not read. A value beyond the 32-bit range gives
// none; one below the smallest subnormal rounds to a signed zero.
std::optional<float> read_f32(std::string_view word);

// The word as a finite 32-bit float, or "`WORD` is not a number".
Expected<float, std::string> parse_number(std::string_view word);

// As parse_number, with a magnitude of at most 1,000,000 (tested on the
// rounded value), else "`WORD` is too big: the most is 1000000".
Expected<float, std::string> parse_bounded_number(std::string_view word);

// An unsigned whole number: ASCII digits with an optional leading `+`, not
// empty, not above `max`. None otherwise.
std::optional<std::uint64_t> read_unsigned(std::string_view word,
                                           std::uint64_t max = UINT64_MAX);

// A signed 64-bit whole number: an optional `+` or `-`, then ASCII digits.
std::optional<std::int64_t> read_signed(std::string_view word);

// Whether a text may serve as a name: not empty, no leading ASCII digit, only
// ASCII letters, digits and `_`.
bool is_name(std::string_view text);

// The file name that `relative`, written inside the file named `base`,
// stands for. It only computes a name: `..` that climbs above the base's
// folder is kept, and nothing is checked against a disk.
std::string resolve_path(std::string_view base, std::string_view relative);

// --- Printing numbers ------------------------------------------------------

// The shortest decimal text that reads back as the same 32-bit float, never
// with an exponent, without a fraction when whole: 2 -> "2", -0.5 -> "-0.5",
// 1e-7 -> "0.0000001", -0 -> "-0". Not-finite values print as "NaN", "inf",
// "-inf".
std::string format_number(float value);

// "[x, y, z]" with each number printed by format_number.
std::string format_vec3(float x, float y, float z);
std::string format_vec3(const std::array<float, 3>& v);

}  // namespace tarnwick::text

template <>
struct fmt::formatter<tarnwick::text::FileError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tarnwick::text::FileError& error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "line {}: {}", error.line, error.message);
  }
};
