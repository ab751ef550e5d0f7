#pragma once
// The scene's gameplay file: which surfaces grid, track and input bindings
// the scene uses, its blocker boxes, and its actor placements. Single
// `actor` lines can also be read and written on their own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/file_error.h"

namespace tarnwick::game::scene {

// One `blocker` line: a box's centre, its full lengths (each above 0) and its
// turn about the vertical axis in degrees as written.
struct Blocker {
  float x = 0, y = 0, z = 0;
  float sx = 0, sy = 0, sz = 0;
  float yaw = 0;
  friend bool operator==(const Blocker&, const Blocker&) = default;
};

// One `actor` line.
struct ActorPlacement {
  std::string file;  // the actor file's name as written
  // NAME=VALUE words in line order; values stay text until checked against
  // the actor file's declared properties.
  std::vector<std::pair<std::string, std::string>> properties;
  // (first, end): the scene instances first .. end - 1.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> instances;
  float x = 0, y = 0, z = 0;
  float yaw = 0;  // degrees as written
  bool shared = false;

  // The placement as the text of one `actor` line, without a line end; it
  // reads back to an equal placement.
  std::string write_line() const;

  friend bool operator==(const ActorPlacement&, const ActorPlacement&) = default;
};

struct GameplayFile {
  std::vector<ActorPlacement> actors;
  std::vector<Blocker> blockers;
  std::optional<std::string> input;     // file names exactly as written
  std::optional<std::string> track;
  std::optional<std::string> surfaces;
  friend bool operator==(const GameplayFile&, const GameplayFile&) = default;
};

Expected<GameplayFile, FileError> parse_gameplay_file(std::string_view text);

// The words after `blocker`; the caller adds the line number to an error.
Expected<Blocker, std::string> parse_blocker_line(std::span<const std::string_view> words);

// The words after `actor`; the caller adds the line number to an error.
Expected<ActorPlacement, std::string> parse_actor_line(std::span<const std::string_view> words);

}  // namespace tarnwick::game::scene
