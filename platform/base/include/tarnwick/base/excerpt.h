#pragma once
// What a message repeats of its input: a word, a line or a value from a file,
// an argument or the environment. Input can be any length, so a message
// never repeats more than a fixed part of it, and can hold any byte, so a
// message shows its control characters escaped.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

// The most bytes of an input that a message repeats.
inline constexpr std::size_t EXCERPT_BYTES = 200;

// `text` as a message shows it: with its control characters escaped and
// bytes that are not UTF-8 replaced (escape_controls, utf8.h), whole when
// that has at most EXCERPT_BYTES bytes; else as many of its first
// characters and escapes as fit in EXCERPT_BYTES bytes, and "...". Text
// escaped before shows as it is: nothing is escaped twice.
std::string excerpt(std::string_view text);

// The path as a message quotes it: an excerpt of its text.
std::string path_excerpt(const std::filesystem::path& path);

// The most bytes of one line that the program writes in a message or a log
// record, with whatever stands before the message on that line.
inline constexpr std::size_t LINE_BYTES = 2000;

// `text` with each of its lines (cut at line feeds) that has more than
// `most` bytes cut back to the start of a UTF-8 character and ended with
// "... (N bytes more)", all within `most` bytes; shorter lines stay as they
// are. What a message holds whatever went into it.
std::string bound_lines(std::string_view text, std::size_t most);

}  // namespace tarnwick
