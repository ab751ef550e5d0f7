#pragma once
// The loop shared by the render library's line formats: numbered lines,
// `#` comments, words split at white space. Each format keeps its own
// keywords and messages.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::render::line_format {

// Calls `apply` with the words of each line that has any, in order; the first
// message it returns comes back as "line N: message".
template <class Apply>
Expected<void, std::string> for_each_line(std::string_view text, Apply&& apply) {
  const auto lines = text::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = text::line_words(i, lines[i]);
    if (!line) continue;
    Expected<void, std::string> applied = apply(line->words);
    if (!applied) return unexpected(fmt::format("line {}: {}", line->number, applied.error()));
  }
  return {};
}

// A built-in text parsed with `parse`; none when there is no such text. A
// built-in that fails to parse is a fault of the program: `fail` ends it.
template <class Parse, class Fail>
auto parse_built_in(std::string_view name, std::optional<std::string_view> source, Parse&& parse, Fail&& fail)
    -> std::optional<std::decay_t<decltype(*parse(std::string_view{}))>> {
  if (!source) return std::nullopt;
  auto parsed = parse(*source);
  if (!parsed) fail(name, parsed.error());
  return std::move(*parsed);
}

}  // namespace tarnwick::render::line_format
