#include "scene_open.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "files.h"
#include "nugget.h"
#include "page_json.h"
#include "program.h"
#include "shared.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/read_file.h"

namespace tarnwick::viewer::scene {

namespace {

namespace fs = std::filesystem;

OpenError text_error(std::string text) { return OpenError{std::move(text), {}}; }

// An error about the file at `path`: its text then names it.
OpenError about(const fs::path& path, OpenError error) {
  error.file = excerpt(path.string());
  return error;
}

// A scene file read a stretch at a time, at the offsets the container
// names: the rest of the file is never read. A failed read keeps the
// system's text; a file that ends early is left to the container's
// Truncated.
class FileBytes final : public asset::file::SceneBytes {
 public:
  explicit FileBytes(RegularFile file) : file_(std::move(file)) {}

  std::uint64_t length() const override { return file_.size(); }

  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override {
    buffer_.resize(static_cast<std::size_t>(count));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n = ::pread(file_.fd(), buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = std::strerror(errno);
        return std::nullopt;
      }
      if (n == 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return std::span<const std::uint8_t>(buffer_);
  }

  // Why a read failed, when the system said.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  RegularFile file_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::string> failure_;
};

// The container's error, or the system's text when a read failed.
OpenError open_error(const FileBytes& bytes, asset::SceneError error) {
  if (bytes.failure()) return text_error(*bytes.failure());
  return OpenError{error, {}};
}

// A file longer than what its index names is opened all the same: the
// rest is never read, and the log says so.
void warn_of_unread_tail(const fs::path& path, std::uint64_t length, const asset::SceneIndex& index) {
  const std::uint64_t end = asset::file::named_end(index);
  if (length <= end) return;
  log::warn(common::NATIVE_TARGET, "{}: its last {} bytes lie past everything its index names and are not read",
            path_excerpt(path), length - end);
}

}  // namespace

std::string OpenError::text() const {
  struct Visit {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const asset::SceneError& e) const { return e.message(); }
    std::string operator()(const asset::JoinError& e) const { return e.message(); }
  };
  const std::string said = std::visit(Visit{}, kind);
  return file.empty() ? said : fmt::format("{}: {}", file, said);
}

const asset::SceneIndex& OpenedScene::index() const {
  if (const auto* whole = std::get_if<asset::SceneFile>(&scene)) return whole->index;
  return std::get<asset::SceneIndex>(scene);
}

Expected<asset::SceneFile, OpenError> read_whole_scene(const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  auto file = open_regular_file(path);
  if (!file) return unexpected(about(path, text_error(file.error())));
  if (file->size() > common::files::SCENE_LIMIT) {
    return unexpected(about(path, text_error(too_large(file->size(), common::files::SCENE_LIMIT))));
  }
  FileBytes bytes(std::move(*file));
  auto scene = asset::file::read_scene(bytes);
  if (!scene) return unexpected(about(path, open_error(bytes, scene.error())));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log::info(common::NATIVE_TARGET, "loaded {} ({:.0f} MB) in {:.2f}s", path_excerpt(path),
            static_cast<double>(bytes.length()) / 1'000'000.0, seconds);
  warn_of_unread_tail(path, bytes.length(), scene->index);
  return std::move(*scene);
}

Expected<asset::SceneIndex, OpenError> open_streamed_scene(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return unexpected(about(path, text_error(file.error())));
  // The header and the index alone, read as the whole open reads them, so
  // that a damaged file is refused in the same words.
  FileBytes bytes(std::move(*file));
  auto index = asset::file::read_index(bytes);
  if (!index) return unexpected(about(path, open_error(bytes, index.error())));
  warn_of_unread_tail(path, bytes.length(), *index);
  return std::move(*index);
}

Expected<OpenedScene, OpenError> check_maps(bool stream, const fs::path& path) {
  const fs::path shared_path = fs::path(path).replace_filename(asset::file::SHARED_FILE_NAME);
  auto shared_unreadable = [&](const OpenError& error) {
    return text_error(
        fmt::format("{}, which the game's maps are read with, could not be read: {}", path_excerpt(shared_path), error.text()));
  };

  // Every map gets the nugget display slots, shared file or not.
  if (!stream) {
    auto scene = read_whole_scene(path);
    if (!scene) return unexpected(scene.error());
    if (gameplay::shared::uses_shared_file(scene->index.gameplay_files)) {
      auto shared_file = read_whole_scene(shared_path);
      if (!shared_file) return unexpected(shared_unreadable(shared_file.error()));
      // Joining keeps only the first scene's gameplay files.
      const std::vector<asset::GameplayFile> shared_texts = shared_file->index.gameplay_files;
      auto bases = asset::join::join(*scene, std::move(*shared_file));
      if (!bases) return unexpected(OpenError{bases.error(), {}});
      if (auto applied = gameplay::shared::apply_shared_file(scene->index, shared_texts, *bases); !applied) {
        return unexpected(text_error(applied.error()));
      }
    }
    if (auto joined = gameplay::nugget::join_with_nuggets(*scene); !joined) return unexpected(text_error(joined.error()));
    return OpenedScene{std::move(*scene)};
  }

  auto index = open_streamed_scene(path);
  if (!index) return unexpected(index.error());
  if (gameplay::shared::uses_shared_file(index->gameplay_files)) {
    auto shared_index = open_streamed_scene(shared_path);
    if (!shared_index) return unexpected(shared_unreadable(shared_index.error()));
    const std::vector<asset::GameplayFile> shared_texts = shared_index->gameplay_files;
    std::error_code size_error;
    const std::uintmax_t scene_length = fs::file_size(path, size_error);
    if (size_error) return unexpected(text_error(size_error.message()));
    auto joined = asset::join::join_scenes(*index, std::move(*shared_index), scene_length);
    if (!joined) return unexpected(OpenError{joined.error(), {}});
    if (auto applied = gameplay::shared::apply_shared_file(*index, shared_texts, joined->bases); !applied) {
      return unexpected(text_error(applied.error()));
    }
  }
  if (auto joined = gameplay::nugget::join_pages_with_nuggets(*index); !joined) return unexpected(text_error(joined.error()));
  return OpenedScene{std::move(*index)};
}

std::string loading_json(std::string_view title, std::string_view much, double fraction) {
  menus::page_json::Object message;
  message.set("busy", menus::page_json::boolean(true))
      .set("fades", menus::page_json::boolean(false))
      .set("much", menus::page_json::string(much))
      .set("share", menus::page_json::number(fraction))  // null when not finite
      .set("what", menus::page_json::string(title));
  return message.text();
}

}  // namespace tarnwick::viewer::scene
