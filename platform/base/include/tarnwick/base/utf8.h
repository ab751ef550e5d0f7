#pragma once
// UTF-8 as every reader of outside text checks and repairs it, and as every
// message shows outside text (excerpt, the logger). Readers take these
// names from tarnwick/text/utf8.h; white space, trimming and splitting into
// words are the line toolkit's (tarnwick/text/lines.h).

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The byte length of the well-formed UTF-8 sequence at `at` in `text`, or 0
// when it is not one (an overlong form, a surrogate, a code point past
// U+10FFFF, a stray or cut-off byte).
std::size_t utf8_length(std::string_view text, std::size_t at);

// The code point that the well-formed sequence of `length` bytes at `at`
// writes, `length` being its utf8_length (not 0).
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length);

// Well-formed UTF-8 throughout.
bool valid_utf8(std::string_view text);

// The text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view text);

// The text as a terminal, a log or a window title may show it: every
// control character (U+0000-U+001F, U+007F, U+0080-U+009F) and every
// character that reorders or breaks a line (the bidirectional marks
// U+061C, U+200E and U+200F, embeddings and overrides U+202A-U+202E,
// isolates U+2066-U+2069, the separators U+2028 and U+2029) written as an
// escape (\n, \r, \t, \x1b, \u009b, \u202e), so outside text can't
// move the cursor, recolour a terminal, turn the rest of a line around or
// start a line of its own; bytes that are not UTF-8 become U+FFFD. Other
// text, backslashes included, stays as it is, so an escaped text escapes
// to itself.
std::string escape_controls(std::string_view text);

// escape_controls for a text whose line feeds are its own, such as a message
// of several lines: each line is escaped, the line feeds between them kept.
std::string escape_controls_by_line(std::string_view text);

// The byte-order mark (U+FEFF in UTF-8) that some editors, Notepad among
// them, write at the start of a text file.
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// `text` without one byte-order mark at its start: a file read as text takes
// it as nothing. Only one is dropped; a second is the text's own character.
std::string_view without_bom(std::string_view text);

}  // namespace tarnwick
