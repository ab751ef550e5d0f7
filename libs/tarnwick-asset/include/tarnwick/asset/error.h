#pragma once
// The scene file's error: what makes a scene or shared file unreadable.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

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
  // Compressed data that does not inflate: bytes the file holds whole, and
  // damaged (a file cut short is Truncated).
  Damaged,
};

inline constexpr std::uint32_t SCENE_FILE_VERSION = 5;

// How compressed data is damaged.
enum class Damage : std::uint8_t {
  DoesNotInflate,    // the decoder fails on it
  InflatesPastMost,  // it inflates to more than what it holds may be
  LongerThanMost,    // its compressed bytes alone are more than that
};

// Where damaged data lies in its file: what it holds and its bytes.
struct DamagedPart {
  std::string what;  // "the index", "page 12"
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Damage damage = Damage::DoesNotInflate;
  std::uint64_t most = 0;  // the bytes it may hold, for the two "past most" kinds
  friend bool operator==(const DamagedPart&, const DamagedPart&) = default;
};

struct SceneError {
  SceneErrorKind kind = SceneErrorKind::Truncated;
  std::uint32_t version = 0;  // the version found, for UnsupportedVersion
  std::optional<DamagedPart> where;  // for Damaged, once its reader knows

  SceneError() = default;
  SceneError(SceneErrorKind k) : kind(k) {}  // NOLINT: a kind is an error
  static SceneError unsupported_version(std::uint32_t found) {
    SceneError e(SceneErrorKind::UnsupportedVersion);
    e.version = found;
    return e;
  }

  // Damaged, at this part of the file.
  static SceneError damaged(DamagedPart where) {
    SceneError e(SceneErrorKind::Damaged);
    e.where = std::move(where);
    return e;
  }

  std::uint32_t number() const { return static_cast<std::uint32_t>(kind); }
  // The sentence the app logs and shows.
  std::string message() const;
  // The variant's name; UnsupportedVersion as "UnsupportedVersion(4)".
  std::string debug() const;

  friend bool operator==(const SceneError& a, const SceneError& b) {
    return a.kind == b.kind && (a.kind != SceneErrorKind::UnsupportedVersion || a.version == b.version) &&
           a.where == b.where;
  }
};

std::string_view scene_error_name(SceneErrorKind kind);

inline std::ostream& operator<<(std::ostream& os, const SceneError& e) { return os << e.debug(); }

}  // namespace tarnwick::asset
