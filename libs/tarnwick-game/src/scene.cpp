#include "tarnwick/game/scene.h"

#include <algorithm>

#include "tarnwick/base/excerpt.h"

namespace tarnwick::game::scene {

namespace {

std::string usage_blocker() { return "expected `blocker X Y Z SX SY SZ YAW`"; }
std::string usage_actor() { return "expected `actor FILE X Y Z YAW [NAME=VALUE...]`"; }

// `FIRST+COUNT` as (first, end), both within 32 bits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_instances(std::string_view value) {
  const std::size_t plus = value.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  const std::string_view first_word = value.substr(0, plus);
  // A leading `+` would be taken as the split, so FIRST can't carry one.
  const auto first = text::read_unsigned(first_word, UINT32_MAX);
  const auto count = text::read_unsigned(value.substr(plus + 1), UINT32_MAX);
  if (!first || !count || *first + *count > UINT32_MAX) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*first + *count)};
}

}  // namespace

Expected<Blocker, std::string> parse_blocker_line(std::span<const std::string_view> words) {
  if (words.size() != 7) return unexpected(usage_blocker());
  float v[7] = {};
  // Sizes first, then the position, then the yaw.
  for (int i : {3, 4, 5, 0, 1, 2}) {
    auto n = text::parse_bounded_number(words[static_cast<std::size_t>(i)]);
    if (!n) return unexpected(n.error());
    v[i] = *n;
    if (i == 5) {
      const float smallest = std::min({v[3], v[4], v[5]});
      if (smallest <= 0.0f) {
        return unexpected(fmt::format("a blocker's size must be above 0, not {}", text::format_vec3(v[3], v[4], v[5])));
      }
    }
  }
  auto yaw = text::parse_number(words[6]);
  if (!yaw) return unexpected(yaw.error());
  return Blocker{v[0], v[1], v[2], v[3], v[4], v[5], *yaw};
}

Expected<ActorPlacement, std::string> parse_actor_line(std::span<const std::string_view> words) {
  if (words.size() < 5) return unexpected(usage_actor());
  ActorPlacement placement;
  placement.file = std::string(words[0]);
  float* position[3] = {&placement.x, &placement.y, &placement.z};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = text::parse_bounded_number(words[1 + i]);
    if (!n) return unexpected(n.error());
    *position[i] = *n;
  }
  auto yaw = text::parse_number(words[4]);
  if (!yaw) return unexpected(yaw.error());
  placement.yaw = *yaw;

  for (const std::string_view word : words.subspan(5)) {
    if (word == "shared") {
      placement.shared = true;
      continue;
    }
    const auto key_value = text::split_key_value(word);
    if (!key_value) return unexpected(fmt::format("`{}` should be NAME=VALUE", excerpt(word)));
    const std::string_view key = key_value->first;
    const std::string_view value = key_value->second;
    if (key == "instances") {
      const auto range = read_instances(value);
      if (!range) return unexpected(fmt::format("`{}` should be instances=FIRST+COUNT", excerpt(word)));
      placement.instances = range;
      continue;
    }
    if (!text::is_name(key) || value.empty()) return unexpected(fmt::format("`{}` should be NAME=VALUE", excerpt(word)));
    const bool repeated = std::any_of(placement.properties.begin(), placement.properties.end(),
                                      [&](const auto& p) { return p.first == key; });
    if (repeated) return unexpected(fmt::format("`{}` is set twice", excerpt(key)));
    placement.properties.emplace_back(std::string(key), std::string(value));
  }
  return placement;
}

std::string ActorPlacement::write_line() const {
  std::string line = fmt::format("actor {} {} {} {} {}", file, text::format_number(x), text::format_number(y),
                                 text::format_number(z), text::format_number(yaw));
  for (const auto& [name, value] : properties) line += fmt::format(" {}={}", name, value);
  if (instances) {
    const auto [first, end] = *instances;
    line += fmt::format(" instances={}+{}", first, end >= first ? end - first : 0u);
  }
  if (shared) line += " shared";
  return line;
}

Expected<GameplayFile, FileError> parse_gameplay_file(std::string_view text) {
  GameplayFile file;
  const auto lines = text::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    auto line = text::line_words(index, lines[index]);
    if (!line) continue;
    const auto fail = [&](std::string message) {
      return Expected<GameplayFile, FileError>(unexpected(FileError{line->number, std::move(message)}));
    };
    const std::span<const std::string_view> words = line->words;
    const std::string_view keyword = words[0];
    std::optional<std::string>* once = nullptr;
    if (keyword == "surfaces") once = &file.surfaces;
    else if (keyword == "track") once = &file.track;
    else if (keyword == "input") once = &file.input;
    if (once) {
      if (words.size() != 2) return fail(fmt::format("expected `{} FILE`", keyword));
      if (once->has_value()) return fail(fmt::format("`{}` is given twice", keyword));
      *once = std::string(words[1]);
    } else if (keyword == "blocker") {
      auto blocker = parse_blocker_line(words.subspan(1));
      if (!blocker) return fail(blocker.error());
      file.blockers.push_back(*blocker);
    } else if (keyword == "actor") {
      auto placement = parse_actor_line(words.subspan(1));
      if (!placement) return fail(placement.error());
      file.actors.push_back(std::move(*placement));
    } else {
      return fail(fmt::format("unknown line `{}`", excerpt(keyword)));
    }
  }
  return file;
}

}  // namespace tarnwick::game::scene
