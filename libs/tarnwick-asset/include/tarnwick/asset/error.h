#pragma once
// The scene file's error: what makes a scene or shared file unreadable.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnwick::asset {

// Numbered in this order; the number is part of the error's identity.
enum class SceneErrorKind : std::uint8_t {
  BadMagic,
  UnsupportedVersion,
  Truncated,
  BadInstanceReference,
  BadTextures,
  BadPages,
  BadSea,
  BadStillWater,
  BadGameplay,
  BadCollision,
  BadSkin,
  BadGlow,
  BadCards,
  BadSources,
  SplitForBrowsers,
};

inline constexpr std::uint32_t SCENE_FILE_VERSION = 5;

struct SceneError {
  SceneErrorKind kind = SceneErrorKind::Truncated;
  std::uint32_t version = 0;  // the version found, for UnsupportedVersion

  SceneError() = default;
  SceneError(SceneErrorKind k) : kind(k) {}  // NOLINT: a kind is an error
  static SceneError unsupported_version(std::uint32_t found) {
    SceneError e(SceneErrorKind::UnsupportedVersion);
    e.version = found;
    return e;
  }

  std::uint32_t number() const { return static_cast<std::uint32_t>(kind); }
  // The sentence the app logs and shows.
  std::string message() const;
  // The variant's name; UnsupportedVersion as "UnsupportedVersion(4)".
  std::string debug() const;

  friend bool operator==(const SceneError& a, const SceneError& b) {
    return a.kind == b.kind && (a.kind != SceneErrorKind::UnsupportedVersion || a.version == b.version);
  }
};

std::string_view scene_error_name(SceneErrorKind kind);

inline std::ostream& operator<<(std::ostream& os, const SceneError& e) { return os << e.debug(); }

}  // namespace tarnwick::asset
