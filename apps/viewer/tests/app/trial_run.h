#pragma once
// Test helper: what a trial run leaves: the states it told in its log
// ("told at T: {...}", once a second of its run clock, as the page was sent
// them), and where its profile has the truck.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::viewer::app {

// A told state, when on the run clock and where it stands in the log.
struct Told {
  float at = 0.0f;
  std::size_t where = 0;
  nlohmann::json state;
};

inline std::vector<Told> told_states(const std::string& log) {
  const std::string_view TOLD = "] told at ";
  std::vector<Told> out;
  for (std::size_t at = log.find(TOLD); at != std::string::npos; at = log.find(TOLD, at + 1)) {
    const std::size_t colon = log.find(": ", at), end = log.find('\n', at);
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    const std::string when = log.substr(at + TOLD.size(), colon - at - TOLD.size());
    out.push_back({std::strtof(when.c_str(), nullptr), at,
                   nlohmann::json::parse(log.substr(colon + 2, end - colon - 2), nullptr, false)});
  }
  return out;
}

// A text field of a state; empty when it is no text (null, say).
inline std::string text_in(const nlohmann::json& state, const char* key) {
  return state.contains(key) && state[key].is_string() ? state[key].get<std::string>() : std::string();
}

// The first state told between two places in the log that passes the test.
inline const Told* told_between(const std::vector<Told>& states, std::size_t from, std::size_t to,
                                const std::function<bool(const nlohmann::json&)>& test) {
  for (const Told& t : states) {
    if (t.where > from && t.where < to && t.state.is_object() && test(t.state)) return &t;
  }
  return nullptr;
}

// The "at MAP X Y Z HEADING" line of a profile, as its four numbers.
inline std::optional<std::array<float, 4>> truck_left_in(const std::string& profile, const std::string& map) {
  const std::regex AT("(^|\n)at " + map + " (\\S+) (\\S+) (\\S+) (\\S+)\n");
  std::smatch m;
  if (!std::regex_search(profile, m, AT)) return std::nullopt;
  return std::array<float, 4>{std::stof(m[2].str()), std::stof(m[3].str()), std::stof(m[4].str()), std::stof(m[5].str())};
}

}  // namespace tarnwick::viewer::app
