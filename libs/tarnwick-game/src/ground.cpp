/*
 * Reads a text map of ground surfaces and answers which surface lies under a point.
 * parse_surfaces_grid takes a header with origin, spacing and size, then rows of run-length
 * letters, which it stores row after row as small codes. surface_at turns a position's x and z
 * into a cell of that store.
 */
#include "tarnwick/game/ground.h"

#include <algorithm>
#include <cmath>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/saturate.h"

namespace tarnwick::game::ground {

std::uint8_t SurfaceGrid::surface_at(const std::array<float, 3>& position) const {
  // This also keeps the `columns - 1` and `rows - 1` below from wrapping round at 0.
  if (columns == 0 || rows == 0) return ASPHALT;
  // With x0 at -10 and spacing 2, x = 3.5 gives 6.75 and so column 6. A point beyond the far edge
  // takes the last column.
  const auto c = std::min(saturating_cast<std::uint32_t>(std::floor((position[0] - x0) / spacing)), columns - 1);
  const auto r = std::min(saturating_cast<std::uint32_t>(std::floor((position[2] - z0) / spacing)), rows - 1);
  const std::size_t at = std::size_t{c} + std::size_t{columns} * r;
  // Covers a grid whose cells do not match its stated size, as the fields can be filled in without
  // the parser.
  if (at >= cells.size()) return ASPHALT;
  const std::uint8_t cell = cells[at];
  return cell < SURFACE_COUNT ? cell : ASPHALT;
}

namespace {

using Result = Expected<SurfaceGrid, FileError>;

Result fail(std::uint64_t line, std::string message) { return unexpected(FileError{line, std::move(message)}); }

std::optional<std::uint32_t> read_side(std::string_view word) {
  const auto n = text::read_unsigned(word, UINT32_MAX);
  if (!n || *n < 1 || *n > MAX_GRID_SIDE) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The whole UTF-8 character at `at`, to name it in a message.
std::string_view character_at(std::string_view row, std::size_t at) {
  std::size_t n = 1;
  const unsigned c = static_cast<unsigned char>(row[at]);
  // The lead byte tells how many bytes the character should have. The loop stops early at the end
  // of the row or at a byte that is no continuation, so broken text still gives a piece inside the
  // row.
  const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  while (n < want && at + n < row.size() && (static_cast<unsigned char>(row[at + n]) & 0xC0) == 0x80) ++n;
  return row.substr(at, n);
}

}  // namespace

Expected<SurfaceGrid, FileError> parse_surfaces_grid(std::string_view text) {
  SurfaceGrid grid;
  bool have_header = false;
  // Rows are counted on their own so that extra rows cost no memory: only
  // the first `rows` rows are stored.
  std::uint64_t rows_given = 0;
  const auto lines = text::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::uint64_t number = index + 1;
    const std::string_view line = text::trim(text::drop_comment(lines[index]));
    if (line.empty()) continue;
    if (!have_header) {
      const auto words = text::split_words(line);
      if (words.size() != 6 || words[0] != "surfaces") {
        return fail(number, "expected `surfaces X0 Z0 SPACING COLUMNS ROWS` first");
      }
      auto spacing = text::parse_number(words[3]);
      if (!spacing) return fail(number, spacing.error());
      // surface_at divides by the spacing, so 0 can't be let through.
      if (*spacing <= 0.0f) return fail(number, "the spacing must be above 0");
      std::uint32_t sides[2] = {0, 0};
      for (std::size_t i = 0; i < 2; ++i) {
        const auto side = read_side(words[4 + i]);
        if (!side) return fail(number, fmt::format("`{}` should be from 1 to 8192", excerpt(words[4 + i])));
        sides[i] = *side;
      }
      auto x0 = text::parse_number(words[1]);
      if (!x0) return fail(number, x0.error());
      auto z0 = text::parse_number(words[2]);
      if (!z0) return fail(number, z0.error());
      grid.x0 = *x0;
      grid.z0 = *z0;
      grid.spacing = *spacing;
      grid.columns = sides[0];
      grid.rows = sides[1];
      // Both sides have been checked by now, so the size reserved is bounded: 8192 by 8192 is
      // about 67 million one-byte cells.
      grid.cells.reserve(std::size_t{grid.columns} * grid.rows);
      have_header = true;
      continue;
    }

    // A row: runs of an optional count and one letter.
    const bool keep = rows_given < grid.rows;
    // total counts the row's squares so far; count and counting hold a run length whose letter has
    // not come yet.
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    bool counting = false;
    for (std::size_t i = 0; i < line.size();) {
      const char ch = line[i];
      if (ch >= '0' && ch <= '9') {
        count = count * 10 + static_cast<std::uint64_t>(ch - '0');
        // Checked after each digit, so count is at most UINT32_MAX before the next multiplication
        // and can't overflow 64 bits.
        if (count > UINT32_MAX) return fail(number, "a run is too long");
        counting = true;
        ++i;
        continue;
      }
      if (ch < 'a' || ch > 'l') {
        return fail(number, fmt::format("`{}` is no surface", character_at(line, i)));
      }
      // A letter without a number stands for one square: `3ab` is three of a and one of b, four
      // squares in all.
      const std::uint64_t run = counting ? count : 1;
      total += run;
      // Tested before the insert, so an oversized run is refused without its memory being taken.
      if (total > grid.columns) return fail(number, fmt::format("more than {} squares", grid.columns));
      if (keep) grid.cells.insert(grid.cells.end(), static_cast<std::size_t>(run), static_cast<std::uint8_t>(ch - 'a'));
      count = 0;
      counting = false;
      ++i;
    }
    // counting still set here means the row ended in a number with no letter after it.
    if (total != grid.columns || counting) {
      return fail(number, fmt::format("{} squares, where a row has {}", total, grid.columns));
    }
    ++rows_given;
  }
  if (!have_header) return fail(1, "no `surfaces` line");
  if (rows_given != grid.rows) {
    return fail(lines.size(), fmt::format("{} rows, where the map has {}", rows_given, grid.rows));
  }
  return grid;
}

}  // namespace tarnwick::game::ground
