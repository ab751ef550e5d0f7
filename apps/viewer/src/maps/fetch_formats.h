#pragma once
// The map site's two text formats: the maps list (one map a line: NAME
// VERSION MEGABYTES TITLE) and a map's piece list (OFFSET LENGTH SHA256),
// and the SHA-256 digests that pieces are checked by.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::maps::fetch {

// Neighbouring missing pieces are fetched together in ranges of at most
// this many bytes, held in memory while they are checked: a list with a
// longer piece is refused.
inline constexpr std::uint64_t MAX_RANGE = 16u << 20;

using Bytes = std::vector<std::uint8_t>;
// A SHA-256 digest as its 32 bytes.
using Digest = std::array<std::uint8_t, 32>;

// One line of a site's maps list: NAME VERSION MEGABYTES TITLE.
struct MapEntry {
  std::string name;     // the local and remote file names
  std::string version;  // compared with the version file
  std::string title;    // what messages and progress show; may be empty
  std::uint32_t megabytes = 0;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// One line of a piece list: OFFSET LENGTH SHA256, the digest held as its
// bytes.
struct Piece {
  Digest sha256{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};
static_assert(sizeof(Piece) == 48);

// The fewest bytes a piece's line takes: "0 1 ", 64 digits and a line end.
// A list of n bytes holds at most (n + 1) / 69 pieces (its last line may
// have no end), so the largest list that a site may send (64 MiB) holds at
// most 972,592: 47 MB as Pieces.
inline constexpr std::size_t SHORTEST_PIECE_LINE = 69;

// Whether a map's name (or version) is one the maps list allows: one or
// more letters, digits, '-' and '_'.
bool valid_name(std::string_view name);

// Why a maps-list line is no map's line: the first rule it breaks, in the
// order of its fields, with the field that breaks it.
struct MapLineFault {
  enum class Is {
    Blank,      // nothing but white space
    Comment,    // begins with '#'
    EndsEarly,  // ends before `field`
    TwoSpaces,  // `field` is empty: two spaces in a row before it
    BadChar,    // `word`, the field, holds `character`, which no name or version holds
    BadNumber,  // `word`, the MEGABYTES, is no unsigned 32-bit number
  };
  Is is = Is::Blank;
  std::string_view field;      // "NAME", "VERSION" or "MEGABYTES"
  std::string_view word;       // the field as the line holds it
  std::string_view character;  // the first character of `word` that breaks the rule
  friend bool operator==(const MapLineFault&, const MapLineFault&) = default;
};

// One maps-list line, or the rule it breaks. Views into `line`.
Expected<MapEntry, MapLineFault> read_map_line(std::string_view line);

// One maps-list line, or none when it breaks the format.
std::optional<MapEntry> parse_map_line(std::string_view line);

// The name or version that makes a line of a map's form unusable: one that
// could lead a file out of the folder.
std::optional<std::string> refused_name(std::string_view line);

// Reads a piece list a line at a time, checking each piece as its line
// comes, so that a reader keeps only what it needs of each: every piece
// starts where the one before ended, none is empty or longer than a range,
// and each digest is 64 lower-case hexadecimal digits (no other text can
// match a piece, so a list with one could never be finished).
class PieceListReader {
 public:
  // The piece of the list's next line: none for a blank line, and none for
  // a line that breaks a rule, which makes the whole list invalid.
  std::optional<Piece> read(std::string_view line);
  // Whether a line broke a rule.
  bool broken() const { return broken_; }
  // Whether every line so far kept the rules and gave at least one piece.
  bool valid() const { return !broken_ && total_ > 0; }
  // The bytes that the pieces so far cover.
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  bool broken_ = false;
};

// A piece list's pieces, or none for a list that breaks a rule or has no
// pieces.
std::optional<std::vector<Piece>> parse_pieces(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// SHA-256 as its bytes.
Digest sha256(std::span<const std::uint8_t> bytes);
// SHA-256 of the whole open file, read a stretch at a time from its
// start; none when it can't be read.
std::optional<Digest> sha256_of_file(int fd);
// A digest as 64 lower-case hexadecimal digits.
std::string hex_of(const Digest& digest);
// The digest that 64 lower-case hexadecimal digits write, or none for any
// other text (which no computed digest can match).
std::optional<Digest> digest_of_hex(std::string_view hex);

// Splits a whole file's text into its lines at '\n'.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  text = text::without_bom(text);
  while (true) {
    const size_t newline = text.find('\n');
    f(text.substr(0, newline));
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

inline std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace tarnwick::viewer::maps::fetch
