#include "tarnwick/asset/error.h"

#include <fmt/format.h>

namespace tarnwick::asset {

std::string_view scene_error_name(SceneErrorKind kind) {
  switch (kind) {
    case SceneErrorKind::BadMagic: return "BadMagic";
    case SceneErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case SceneErrorKind::Truncated: return "Truncated";
    case SceneErrorKind::BadInstanceReference: return "BadInstanceReference";
    case SceneErrorKind::BadTextures: return "BadTextures";
    case SceneErrorKind::BadPages: return "BadPages";
    case SceneErrorKind::BadSea: return "BadSea";
    case SceneErrorKind::BadStillWater: return "BadStillWater";
    case SceneErrorKind::BadGameplay: return "BadGameplay";
    case SceneErrorKind::BadCollision: return "BadCollision";
    case SceneErrorKind::BadSkin: return "BadSkin";
    case SceneErrorKind::BadGlow: return "BadGlow";
    case SceneErrorKind::BadCards: return "BadCards";
    case SceneErrorKind::BadSources: return "BadSources";
    case SceneErrorKind::SplitForBrowsers: return "SplitForBrowsers";
    case SceneErrorKind::Damaged: return "Damaged";
  }
  return "SceneError";
}

namespace {

// What is wrong with a damaged part's compressed bytes, after "they".
std::string what_is_wrong(const DamagedPart& part) {
  switch (part.damage) {
    case Damage::DoesNotInflate: break;
    case Damage::InflatesPastMost: return fmt::format("inflate to more than the {} bytes it may hold", part.most);
    case Damage::LongerThanMost: return fmt::format("are more than the {} bytes it may hold", part.most);
  }
  return "do not inflate";
}

}  // namespace

std::string SceneError::message() const {
  switch (kind) {
    case SceneErrorKind::BadMagic: return "not a Tarnwick scene file";
    case SceneErrorKind::UnsupportedVersion:
      return fmt::format("unsupported file version {} (expected {})", version, SCENE_FILE_VERSION);
    case SceneErrorKind::Truncated: return "file is truncated";
    case SceneErrorKind::BadInstanceReference: return "an instance refers to a mesh or material that does not exist";
    case SceneErrorKind::BadTextures: return "the texture data does not match its stated format";
    case SceneErrorKind::BadPages: return "the page tables are inconsistent";
    case SceneErrorKind::BadSea: return "the sea's description is not text";
    case SceneErrorKind::BadStillWater: return "the scene's ponds are malformed";
    case SceneErrorKind::BadGameplay: return "the scene's gameplay files are malformed";
    case SceneErrorKind::BadCollision: return "the scene's collision shapes are malformed";
    case SceneErrorKind::BadSkin: return "the scene's skeletons or skins are malformed";
    case SceneErrorKind::BadGlow: return "the scene's emissive maps are malformed";
    case SceneErrorKind::BadCards: return "the scene's cards are malformed";
    case SceneErrorKind::BadSources: return "the map of the scene's entities is malformed";
    case SceneErrorKind::SplitForBrowsers: return "this is the file made for browsers: open the .tarnwick file";
    case SceneErrorKind::Damaged:
      if (!where) return "compressed data is damaged: it does not inflate";
      return fmt::format("{} is damaged: its compressed bytes {} to {} of the file {}", where->what, where->offset,
                         where->offset + where->length, what_is_wrong(*where));
  }
  return "unknown scene error";
}

std::string SceneError::debug() const {
  if (kind == SceneErrorKind::UnsupportedVersion) return fmt::format("UnsupportedVersion({})", version);
  return std::string(scene_error_name(kind));
}

}  // namespace tarnwick::asset
