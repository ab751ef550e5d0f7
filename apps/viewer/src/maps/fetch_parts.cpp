/*
 * Handles the files that surround one map's scene while it downloads: the part being filled, the
 * mark saying how that part was begun, and the version file that records a finished map. A part is
 * opened or found again, written and read back by offset, checked to still hold its name, and at
 * the end renamed over the scene. The version file ties the steps together: it is removed before
 * the scene changes and written last, and up_to_date trusts it without reading the scene's bytes.
 * Failures come back as text that names the path, or as an empty result.
 */
#include "fetch_parts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <unordered_set>

#include "fetch_headers.h"
#include "files.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/replace_file.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::strerror(error); }

std::string file_error(const fs::path& path, int error) { return fmt::format("{}: {}", path_excerpt(path), system_text(error)); }

Expected<void, std::string> write_at(int fd, const fs::path& path, std::span<const std::uint8_t> bytes,
                                     std::uint64_t offset) {
  while (!bytes.empty()) {
    // The offset and the span move on together after a short write: if 4 of 10 bytes go out at
    // offset 100, the next turn writes the other 6 at 104.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(file_error(path, errno));
    }
    // A write of nothing sets no errno, so EIO is given in its place; going on would loop forever.
    if (n == 0) return unexpected(file_error(path, EIO));
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Expected<void, std::string> write_whole_file(const fs::path& path, std::string_view text) {
  if (auto written = replace_file(path, text); !written) {
    return unexpected(fmt::format("{}: {}", path_excerpt(path), written.error()));
  }
  return {};
}

std::string open_failure_text(const fs::path& path, std::string_view what, int error) {
  if (error == EISDIR) {
    return fmt::format("{}: a folder stands where the download keeps its {}: move it away", path_excerpt(path), what);
  }
  return file_error(path, error);
}

Expected<OwnFile, std::string> open_part(const fs::path& path) {
  auto opened = open_own_file(path, true);
  if (!opened) return unexpected(open_failure_text(path, "part file", opened.error()));
  return std::move(*opened);
}

Expected<std::optional<OwnFile>, std::string> existing_part(const fs::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link that leads nowhere still counts as something
  // standing there and goes on to open_part.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<OwnFile>();
    return unexpected(file_error(path, errno));
  }
  auto opened = open_part(path);
  if (!opened) return unexpected(opened.error());
  if (opened->existed) return std::optional<OwnFile>(std::move(*opened));
  // What stood there was no part (a link, a FIFO) and is gone: nothing takes its place yet.
  ::unlink(path.c_str());
  return std::optional<OwnFile>();
}

Expected<void, std::string> still_named(int fd, const fs::path& path) {
  auto named = names_file(path, fd);
  // A check that could not be made and a name that now leads to another file are separate
  // failures, each with its own words.
  if (!named) return unexpected(file_error(path, named.error()));
  if (!*named) return unexpected(fmt::format("{}: replaced by another file while the download ran", path_excerpt(path)));
  return {};
}

// Version "7" gives "7 whole" or "7 pieces", closed by a line break. marked compares this text
// whole, whole_part_validator takes it as a beginning, and begun_by_pieces looks only at its end,
// so a change of form must suit all three.
std::string part_mark(std::string_view version, bool whole) {
  return fmt::format("{} {}\n", version, whole ? "whole" : "pieces");
}

std::string whole_part_mark(std::string_view version, std::string_view validator) {
  std::string mark = part_mark(version, true);
  if (!validator.empty()) mark += fmt::format("{}\n", validator);
  return mark;
}

std::optional<std::string> whole_part_validator(const fs::path& mark_file, std::string_view version) {
  auto text = common::files::read_text(mark_file, common::files::DESCRIPTION_LIMIT);
  const std::string begun = part_mark(version, true);
  // The closing line break shows that the validator's line was written to its end. When the mark
  // has only its first line, the length below wraps to the largest size_t and substr gives an
  // empty string, which usable_validator then judges.
  if (!text || !text->starts_with(begun) || !text->ends_with('\n')) return std::nullopt;
  std::string validator = text->substr(begun.size(), text->size() - begun.size() - 1);
  if (!usable_validator(validator)) return std::nullopt;
  return validator;
}

bool marked(const fs::path& mark_file, std::string_view mark) {
  auto text = common::files::read_text(mark_file, common::files::DESCRIPTION_LIMIT);
  return text && *text == mark;
}

bool begun_by_pieces(const MapFiles& files) {
  struct stat st {};
  if (::lstat(files.part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = common::files::read_text(files.part_mark, common::files::DESCRIPTION_LIMIT);
  // An empty version leaves " pieces" and the line break, the end that such a mark has for every
  // version.
  return text && text->ends_with(part_mark("", false));
}

void drop_part_mark(const MapFiles& files) {
  std::error_code ec;
  fs::remove(files.part_mark, ec);
}

namespace {
// written_files builds names from these endings and written_file recognises names by them, so a
// new kind of written file needs its ending here for its temporaries to be found.
constexpr std::string_view WRITTEN_ENDINGS[] = {".version", ".tarnwick.chunks", ".tarnwick.part.version"};
}  // namespace

std::vector<std::string> written_files(const MapEntry& map) {
  std::vector<std::string> names;
  for (std::string_view ending : WRITTEN_ENDINGS) names.push_back(map.name + std::string(ending));
  return names;
}

bool written_file(std::string_view file_name) {
  for (std::string_view ending : WRITTEN_ENDINGS) {
    // A name can match two endings, as ".tarnwick.part.version" also ends with ".version"; when
    // valid_name refuses what is left before one, the others are still tried.
    if (file_name.ends_with(ending) && valid_name(file_name.substr(0, file_name.size() - ending.size()))) return true;
  }
  return false;
}

Expected<void, std::string> names_fit(const fs::path& folder, const MapEntry& map) {
  // pathconf gives -1 both for no limit and for a failure; 255 is used for either.
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // The files made whole under a name of their own are the longest: a temporary adds to the longest name.
  std::size_t longest = 0;
  for (const std::string& name : written_files(map)) longest = std::max(longest, longest_temporary_name(name));
  if (longest <= most) return {};
  // With a 200-byte map name, a longest name of 260 and a limit of 255, 60 are added and a map's
  // name may have 195. The max in the message keeps the unsigned subtraction from going below
  // zero.
  const std::size_t added = longest - map.name.size();
  return unexpected(fmt::format("its name is {} characters long, and {} holds file names of at most {} bytes: the "
                                "download keeps files under a map's name with up to {} characters more, so a map's "
                                "name there may be at most {} characters",
                                map.name.size(), path_excerpt(folder), most, added, std::max(most, added) - added));
}

// Names are gathered first and removed after the walk, so the folder is not changed while it is
// being listed. The set makes several temporaries of one file a single call.
void remove_own_leftovers(const fs::path& folder) {
  std::unordered_set<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto temporary = temporary_of(name);
    if (temporary && written_file(temporary->file_name)) found.emplace(temporary->file_name);
  }
  for (const std::string& name : found) remove_leftovers(folder, name);
}

bool up_to_date(const MapEntry& map, const MapFiles& files) {
  std::error_code ec;
  const fs::file_status scene = fs::status(files.scene, ec);
  if (ec || !fs::exists(scene)) return false;
  auto version = common::files::read_text(files.version, common::files::DESCRIPTION_LIMIT);
  return version && text::trim(*version) == map.version;
}

std::optional<Bytes> read_piece(int fd, std::uint64_t offset, std::uint64_t length) {
  // A file too short to hold the piece fails before anything is allocated.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Subtracting after the offset is checked avoids an overflowing sum: in a file of 100 bytes, 20
  // bytes from offset 90 fail because only 10 remain.
  if (S_ISREG(st.st_mode) &&
      (offset > static_cast<std::uint64_t>(st.st_size) || length > static_cast<std::uint64_t>(st.st_size) - offset)) {
    return std::nullopt;
  }
  if (length > std::numeric_limits<size_t>::max() || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::nullopt;
  }
  Bytes bytes;
  try {
    bytes.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file ended early, for example because it shrank after fstat; a partial piece is never
    // given back.
    if (n == 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

StepWatch step_watch;

void step_taken(std::string_view step) {
  if (step_watch) step_watch(step);
}

Expected<void, std::string> remove_version(const fs::path& version_file) {
  std::error_code ec;
  // Removing a file that isn't there sets no error, so a map's first download passes this step.
  fs::remove(version_file, ec);
  if (ec) {
    return unexpected(fmt::format("{}: {}: the map's version file can't be removed, so the map here is left as it was",
                                  path_excerpt(version_file), ec.message()));
  }
  step_taken("version removed");
  return {};
}

Expected<void, std::string> move_in_place(const fs::path& part, const fs::path& scene) {
  // rename needs both names on one file system, which holds while the part is kept in the scene's
  // folder.
  if (::rename(part.c_str(), scene.c_str()) != 0) return unexpected(file_error(scene, errno));
  step_taken("in place");
  return {};
}

Expected<void, std::string> record_version(const fs::path& version_file, std::string_view version) {
  if (auto written = write_whole_file(version_file, std::string(version) + "\n"); !written) return written;
  step_taken("version written");
  return {};
}

Expected<void, std::string> finish_map(const fs::path& part, const fs::path& scene, const fs::path& version_file,
                                       std::string_view version) {
  // The version file goes first and comes back last, so a map interrupted
  // anywhere in between counts as not done. The scene is replaced in one
  // step, never removed first: an interruption leaves the old scene or the
  // new one whole.
  if (auto removed = remove_version(version_file); !removed) return removed;
  // A failure here leaves the version file gone, so up_to_date answers no and the next run takes
  // the map up again.
  if (auto moved = move_in_place(part, scene); !moved) return moved;
  return record_version(version_file, version);
}

Expected<void, std::string> finish_in_place(const MapEntry& map, const MapFiles& files) {
  // Whatever stands at the part's name, only that name goes: a file with
  // other names keeps them.
  ::unlink(files.part.c_str());
  step_taken("part removed");
  drop_part_mark(files);
  step_taken("part mark dropped");
  return record_version(files.version, map.version);
}

}  // namespace tarnwick::viewer::maps::fetch
