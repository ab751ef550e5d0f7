#pragma once
// Opening the scene the app shows: the scene file whole or, for streaming,
// only its header and index; when its gameplay places shared actors, the
// shared file beside it joined onto it; and the nugget display slots joined
// onto every scene.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::scene {

// Why a scene could not be opened; it keeps its kind, but callers show only
// its text, which begins with the file it is about when there is one.
struct OpenError {
  std::variant<std::string, asset::SceneError, asset::JoinError> kind;
  // The file it is about, when there is one.
  std::string file;
  std::string text() const;
};

// A scene opened whole (every page and texture level in memory) or for
// streaming (the index alone; pages stay on disk). After a streamed join,
// the shared file's blocks lie after the scene file's length in one byte
// space.
struct OpenedScene {
  std::variant<asset::SceneFile, asset::SceneIndex> scene;

  bool streamed() const { return scene.index() == 1; }
  const asset::SceneIndex& index() const;
};

// Opens the scene at `path`, joins the shared file beside it when its
// gameplay needs it, then the nugget display slots. A join's refusal is
// the error.
Expected<OpenedScene, OpenError> check_maps(bool stream, const std::filesystem::path& path);

// The whole file read and opened; logs how long it took.
Expected<asset::SceneFile, OpenError> read_whole_scene(const std::filesystem::path& path);

// The header and index only; refuses a file made for browsers.
Expected<asset::SceneIndex, OpenError> open_streamed_scene(const std::filesystem::path& path);

// The loading screen's progress as compact JSON: busy, fades, much, share
// (null when the fraction is not finite) and what, in that order.
std::string loading_json(std::string_view title, std::string_view much, double fraction);

}  // namespace tarnwick::viewer::scene
