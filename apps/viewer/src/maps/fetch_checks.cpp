#include "fetch_checks.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "tarnwick/asset/file.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

// A part file as the scene container's reader sees it.
class PartBytes final : public asset::file::SceneBytes {
 public:
  PartBytes(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  std::uint64_t length() const override { return length_; }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override {
    auto bytes = read_piece(fd_, offset, count);
    if (!bytes) return std::nullopt;
    held_ = std::move(*bytes);
    return std::span<const std::uint8_t>(held_);
  }

 private:
  int fd_;
  std::uint64_t length_;
  Bytes held_;
};

}  // namespace

std::optional<std::string> scene_fault(int fd, std::uint64_t length) {
  // What earlier maps freed goes back to the system first: the index may take nearly all of the run's room.
  ::malloc_trim(0);
  PartBytes bytes(fd, length);
  auto index = asset::file::read_index(bytes);
  std::optional<asset::SceneError> error;
  if (!index) {
    error = index.error();
  } else if (asset::file::named_end(*index) > length) {
    error = asset::SceneError(asset::SceneErrorKind::Truncated);
  }
  if (!error) return std::nullopt;
  return error->message();
}

Expected<void, std::string> check_scene(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(file_error(path, errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::optional<std::string> fault = scene_fault(fd, length);
  if (!fault) return {};
  return unexpected(
      fmt::format("the site's file ({} bytes) is no scene file the game can open: {}; it is not kept", length, *fault));
}

SpaceQuery space_query = [](const fs::path& folder) -> std::optional<fs::space_info> {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec) return std::nullopt;
  return space;
};

Expected<void, std::string> room_for(const fs::path& folder, const fs::path& part, std::uint64_t size) {
  const std::optional<fs::space_info> space = space_query(folder);
  // A file system of no size tells nothing of its room: its free space reads 0 too.
  if (!space || space->capacity == 0) return {};
  std::uint64_t free = space->available;
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) free += static_cast<std::uint64_t>(st.st_blocks) * 512u;
  if (size <= free) return {};
  std::string said =
      fmt::format("the map takes {} and {} has {} free", size_text(size), path_excerpt(folder), size_text(free));
  // Figures that round alike would not say why.
  if (size_text(size) == size_text(free)) said += fmt::format(": it needs {} bytes, and {} are free", size, free);
  return unexpected(std::move(said));
}

std::uint64_t largest_listed_file(std::uint32_t megabytes) {
  return 2ull * megabytes * 1'000'000ull + MAX_RANGE;
}

}  // namespace tarnwick::viewer::maps::fetch
