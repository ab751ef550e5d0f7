#include "fetch_whole.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "fetch_checks.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

// Where a part of this version carries on: after the bytes it holds, a
// whole file's and no larger than the file may be, while the site's file
// is the one its validator names.
std::optional<Resume> resume_of(const MapEntry& map, const MapFiles& files, std::uint64_t most) {
  struct stat st {};
  if (::lstat(files.part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > most) return std::nullopt;
  auto validator = whole_part_validator(files.part_mark, map.version);
  if (!validator) return std::nullopt;
  return Resume{size, std::move(*validator)};
}

// The part, made when the answer's first byte comes, for the answer's
// bytes from where they begin: a whole file's answer empties it first, and
// only then marks it with its validator, so that no mark ever names bytes
// of another file.
Expected<FileDescriptor, std::string> part_for(const MapEntry& map, const MapFiles& files, const Answer& answer) {
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) return unexpected(file_error(files.part, errno));
  if (static_cast<std::uint64_t>(st.st_size) < answer.from) {
    return unexpected(fmt::format("{}: shortened while the download ran", path_excerpt(files.part)));
  }
  if (::ftruncate(opened->fd.get(), static_cast<off_t>(answer.from)) != 0) {
    return unexpected(file_error(files.part, errno));
  }
  if (answer.from == 0) {
    if (auto written = write_whole_file(files.part_mark, whole_part_mark(map.version, answer.validator)); !written) {
      return unexpected(written.error());
    }
  }
  return std::move(opened->fd);
}

// Nothing of a file that is not the map is kept.
void drop_part(const MapFiles& files) {
  ::unlink(files.part.c_str());
  drop_part_mark(files);
}

}  // namespace

Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter,
                                                    const MapEntry& map, const MapFiles& files,
                                                    std::optional<PieceIndex>& index) {
  const std::string title = shown_title(map);
  reporter.say(fmt::format("  {}: {} MB to download", title, map.megabytes));
  reporter.progress(title, 0, std::uint64_t{map.megabytes} * 1'000'000u);
  const std::uint64_t most = largest_listed_file(map.megabytes);
  // A part of another version, of another file, or one that came by
  // pieces would join two files into one: the download starts afresh.
  const std::optional<Resume> resume = resume_of(map, files, most);
  FileDescriptor part;  // none until the answer's first byte
  std::uint64_t at = 0;
  const auto begin = [&](const Answer& answer) -> std::optional<std::string> {
    auto made = part_for(map, files, answer);
    if (!made) return made.error();
    part = std::move(*made);
    at = answer.from;
    return std::nullopt;
  };
  const auto receive = [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
    if (auto written = write_at(part.get(), files.part, bytes, at); !written) return unexpected(written.error());
    at += bytes.size();
    return Flow::More;
  };
  const auto downloaded = transport.download(files.remote, resume, most, begin, receive);
  if (!downloaded && downloaded.error() != too_large_answer(most)) return unexpected(downloaded.error());
  struct stat st {};
  if (part && ::fstat(part.get(), &st) != 0) return unexpected(file_error(files.part, errno));
  if (!downloaded || static_cast<std::uint64_t>(st.st_size) > most) {
    if (part) drop_part(files);
    return unexpected(fmt::format("the site's file is larger than {} bytes, more than its listed size of {} MB allows",
                                  most, map.megabytes));
  }
  if (!part) return unexpected(std::string("the site's answer was no file"));
  if (auto ours = still_named(part.get(), files.part); !ours) return unexpected(ours.error());
  // Not held beside the check: a later map by pieces reads it from the folder again.
  index.reset();
  if (auto scene = check_scene(part.get(), files.part); !scene) {
    // The site's answer as it stands: carrying it on later would only add to it.
    drop_part(files);
    return unexpected(scene.error());
  }
  part.reset();
  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  std::error_code ec;
  fs::remove(files.local_list, ec);
  const std::uintmax_t size = fs::file_size(files.scene, ec);
  return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
}

}  // namespace tarnwick::viewer::maps::fetch
