/*
 * Reads ponds from text, with semicolons between ponds and commas between the five numbers of
 * each. parse_ponds hands every non-empty piece to parse_pond, and the first bad piece ends the
 * reading with its error instead of a list.
 */
#include "tarnwick/render/ocean/pond.h"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::render::ocean::pond {


Expected<Pond, std::string> parse_pond(std::string_view piece) {
  std::vector<float> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = piece.find(',', start);
    const std::string_view part =
        text::trim(piece.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const auto number = text::read_f32(part);
    if (!number) return unexpected(fmt::format("{} is not a number", excerpt(part)));
    numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 5) {
    return unexpected(fmt::format("a pond is x0,z0,x1,z1,level; found {} numbers", numbers.size()));
  }
  // Opposite corners may come in either order: 10,0,-5,8,2 gives x from -5 to 10, z from 0 to 8
  // and level 2.
  return Pond{std::min(numbers[0], numbers[2]), std::min(numbers[1], numbers[3]),
              std::max(numbers[0], numbers[2]), std::max(numbers[1], numbers[3]), numbers[4]};
}

Expected<std::vector<Pond>, std::string> parse_ponds(std::string_view text) {
  std::vector<Pond> ponds;
  std::size_t start = 0;
  // After the last piece start is size + 1, which ends the loop; empty text gives an empty list.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text::trim(text.substr(start, end - start));
    if (!piece.empty()) {
      auto pond = parse_pond(piece);
      if (!pond) return unexpected(pond.error());
      ponds.push_back(*pond);
    }
    start = end + 1;
  }
  return ponds;
}

}  // namespace tarnwick::render::ocean::pond
